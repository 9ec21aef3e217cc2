// Item-set sequence matching and TF-IDF term weights in the engine binding.
//
// Items and terms are any hashable Python values: each call interns them to engine ids
// through a dict (so 1, 1.0 and True are one item, as in a set). Values that cannot be
// hashed match no item.
#include "corvid_engine_parts.hpp"

#include <kvx/ml/sequence_match.hpp>
#include <kvx/ml/tfidf.hpp>

#include <string>

namespace corvid {

using namespace nb::literals;

namespace {

// A file-local twin of the analytics TypeError helper, with the same message shape.
[[noreturn]] void not_a(handle v, const char *who, const char *param, const char *wanted) {
    kvx::raise(kvx::TypeError(), std::string(who) + "() argument '" + param + "' must be " + wanted + ", not " +
                                     Py_TYPE(v.ptr())->tp_name);
}

// Id of a value already interned, -1 for any other (or an unhashable) value.
std::int64_t known_id(const nb::dict &ids, handle v) {
    // PyDict_GetItemWithError returns a borrowed reference. A missing key gives null with no
    // error, so -1. An unhashable key raises TypeError, which is cleared, so also -1. Other errors
    // propagate. Interned ids are never negative, so -1 matches nothing.
    PyObject *got = PyDict_GetItemWithError(ids.ptr(), v.ptr());
    if (got) return PyLong_AsLongLong(got);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kvx::rethrow();
        PyErr_Clear();
    }
    return -1;
}

// Id of a value, interning it when new (`values` collects the values by id).
std::int64_t intern(nb::dict &ids, nb::list &values, handle v) {
    // A new id is the current count of values, so ids run 0, 1, 2 in first-seen order and
    // values[id] gives the value back. Example: interning "a", "b", "a" gives 0, 1, 0.
    std::int64_t id = known_id(ids, v);
    if (id >= 0) return id;
    id = static_cast<std::int64_t>(nb::len(values));
    if (PyDict_SetItem(ids.ptr(), v.ptr(), kvx::py_int(id).ptr()) < 0) kvx::rethrow();
    values.append(v);
    return id;
}

// A value that holds several items (lists, tuples, sets); text counts as one item.
bool holds_items(handle v) {
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr());
}

// ---------------------------------------------------------------------------
// Matchers and item-set sequences

struct SequenceMatcher {
    // Holds the gap policy, the max_gap and the coverage that each matcher built from it copies.
    kvx::ml::MatchPolicy policy;
};
struct SequenceMatchers {};

// A sequence of item sets, each a tuple of distinct items in first-seen order.
struct ItemSetSequenceHandle {
    // A tuple of tuples, built once in make_itemsets and never changed after.
    nb::tuple itemsets;
};

// Each set is deduplicated through dict keys, which keep first-seen order. A value that is not a
// list, tuple or set becomes a one-item set. Example: [["a", "b", "a"], "c"] gives (("a", "b"),
// ("c",)). An unhashable item raises from PyDict_SetItem.
ItemSetSequenceHandle make_itemsets(handle itemsets) {
    if (kvx::is_str(itemsets) || kvx::is_none(itemsets)) not_a(itemsets, "ItemSetSequence", "itemsets", "a sequence of item sets");
    nb::list sets;
    for (handle set : nb::iter(itemsets)) {
        nb::dict seen;
        if (holds_items(set)) {
            for (handle item : nb::iter(set))
                if (PyDict_SetItem(seen.ptr(), item.ptr(), Py_None) < 0) kvx::rethrow();
        } else if (PyDict_SetItem(seen.ptr(), set.ptr(), Py_None) < 0) {
            kvx::rethrow();
        }
        sets.append(nb::tuple(seen.keys()));
    }
    return ItemSetSequenceHandle{nb::tuple(sets)};
}

// Accepts a bound ItemSetSequence directly, or an object that carries one in
// `_j_itemset_sequence`. The reference returned points into the Python-owned object.
ItemSetSequenceHandle &itemsets_arg(handle v, const char *who) {
    handle h = (!nb::isinstance<ItemSetSequenceHandle>(v) && kvx::has_attr(v, "_j_itemset_sequence"))
                   ? handle(v.attr("_j_itemset_sequence"))
                   : v;
    ItemSetSequenceHandle *p = nullptr;
    if (!nb::try_cast(h, p) || !p) not_a(v, who, "sequence", "an item-set sequence");
    return *p;
}

// Observations: ticks (as given and as float64) and values, from a series' data, a wrapper
// of one, or a sequence of observations or (tick, value) pairs.
struct Observed {
    // The ticks as given, returned in match results.
    nb::list ticks;
    // The values as given, one per tick.
    nb::list values;
    // The float copies of the ticks that the engine receives.
    std::vector<double> tick_values;
};

// Unwraps `_j_observations` and then `_j_ts`. Series-like data gives ticks through `tolist` and
// values through series_items. Otherwise each element may have `time_tick` and `value` attributes,
// have `getTimeTick`/`getValue` methods, or be a two-item (tick, value) pair.
Observed observations_of(handle observations, const char *who) {
    object o = nb::borrow(observations);
    if (kvx::has_attr(o, "_j_observations")) o = o.attr("_j_observations");
    if (kvx::has_attr(o, "_j_ts")) o = o.attr("_j_ts");
    Observed out;
    if (kvx::has_attr(o, "ticks") && kvx::has_attr(o, "columns")) {
        object ticks = o.attr("ticks");
        out.ticks = nb::list(kvx::has_attr(ticks, "tolist") ? object(ticks.attr("tolist")()) : ticks);
        out.values = series_items(o);
    } else {
        if (kvx::is_str(o) || kvx::is_none(o)) not_a(observations, who, "observations", "a series of observations");
        for (handle obs : nb::iter(o)) {
            if (kvx::has_attr(obs, "time_tick")) {
                out.ticks.append(obs.attr("time_tick"));
                out.values.append(obs.attr("value"));
            } else if (kvx::has_attr(obs, "getTimeTick")) {
                out.ticks.append(obs.attr("getTimeTick")());
                out.values.append(obs.attr("getValue")());
            } else {
                auto [tick, value] = kvx::unpack<2>(obs);
                out.ticks.append(tick);
                out.values.append(value);
            }
        }
    }
    // Built after the lists are filled, so tick_values[i], ticks[i] and values[i] describe the
    // same observation, which `matched` relies on.
    for (handle t : out.ticks) out.tick_values.push_back(real_arg(t, who, "tick"));
    return out;
}

struct ListMatcherHandle {
    kvx::ml::MatchPolicy policy;
    // Kept as given and read again on every matches call, so a mutable observation list is seen as
    // it is at call time.
    object observations;
};
struct SingletonMatcherHandle {
    kvx::ml::MatchPolicy policy;
    object observations;
};

// Copies the matcher's policy by value and keeps a new reference to the observations.
template <typename H> H make_matcher(handle matcher, handle observations, const char *who) {
    SequenceMatcher *p = nullptr;
    if (!nb::try_cast(matcher, p) || !p) not_a(matcher, who, "matcher", "a sequence matcher");
    return H{p->policy, nb::borrow(observations)};
}

// The item sets as ids; `ids` maps every item of the sequence to its id.
std::vector<kvx::ml::ItemSet> sequence_ids(const ItemSetSequenceHandle &s, nb::dict &ids) {
    nb::list items;
    std::vector<kvx::ml::ItemSet> out;
    for (handle set : s.itemsets) {
        kvx::ml::ItemSet ids_of_set;
        for (handle item : set) ids_of_set.push_back(intern(ids, items, item));
        out.push_back(std::move(ids_of_set));
    }
    return out;
}

// The matched observations as (tick, value) pairs, or None.
object matched(const Observed &obs, const std::optional<std::vector<std::size_t>> &positions) {
    // The engine's positions index the observations and are mapped back to the original tick and
    // value objects. No match gives None.
    if (!positions) return nb::none();
    nb::list out;
    for (std::size_t i : *positions) out.append(nb::make_tuple(obs.ticks[i], obs.values[i]));
    return out;
}

// An observation whose value is a list, tuple or set contributes all its items. Any other value
// contributes itself as one item.
object match_lists(const ListMatcherHandle &h, handle sequence) {
    const char *W = "PythonListMatcher.matches";
    nb::dict ids;
    std::vector<kvx::ml::ItemSet> sets = sequence_ids(itemsets_arg(sequence, W), ids);
    Observed obs = observations_of(h.observations, W);
    std::vector<std::vector<kvx::ml::Item>> values;
    values.reserve(nb::len(obs.values));
    for (handle v : obs.values) {
        std::vector<kvx::ml::Item> items;
        if (holds_items(v)) {
            for (handle item : nb::iter(v)) items.push_back(known_id(ids, item));
        } else {
            items.push_back(known_id(ids, v));
        }
        values.push_back(std::move(items));
    }
    std::optional<std::vector<std::size_t>> found;
    {
        nb::gil_scoped_release release;
        found = kvx::ml::match_lists(h.policy, obs.tick_values, values, sets);
    }
    return matched(obs, found);
}

// Each observation is one lookup key, so a list value is looked up whole, and being unhashable it
// becomes -1.
object match_singletons(const SingletonMatcherHandle &h, handle sequence) {
    const char *W = "PythonSingletonMatcher.matches";
    nb::dict ids;
    std::vector<kvx::ml::ItemSet> sets = sequence_ids(itemsets_arg(sequence, W), ids);
    Observed obs = observations_of(h.observations, W);
    std::vector<kvx::ml::Item> values;
    values.reserve(nb::len(obs.values));
    for (handle v : obs.values) values.push_back(known_id(ids, v));
    std::optional<std::vector<std::size_t>> found;
    {
        nb::gil_scoped_release release;
        found = kvx::ml::match_singletons(h.policy, obs.tick_values, values, sets);
    }
    return matched(obs, found);
}

// Example: gapped with max_gap -1 and coverage 1 gives "SequenceMatcher(gapped, max_gap=-1.0,
// coverage=1.0)", and contiguous gives "SequenceMatcher(contiguous, coverage=1.0)".
std::string policy_repr(const SequenceMatcher &s) {
    const kvx::ml::MatchPolicy &p = s.policy;
    std::string text = p.gap == kvx::ml::GapPolicy::Contiguous ? "SequenceMatcher(contiguous"
                                                                 : "SequenceMatcher(gapped, max_gap=" +
                                                                       kvx::to_repr(nb::float_(p.max_gap));
    return text + ", coverage=" + kvx::to_repr(nb::float_(p.coverage)) + ")";
}

void bind_matchers(nb::module_ &m) {
    nb::class_<SequenceMatcher>(m, "SequenceMatcher", "How item sets may be matched: gap policy and coverage.")
        .def_prop_ro("contiguous", [](const SequenceMatcher &s) { return s.policy.gap == kvx::ml::GapPolicy::Contiguous; })
        .def_prop_ro("max_gap", [](const SequenceMatcher &s) { return s.policy.max_gap; })
        .def_prop_ro("coverage", [](const SequenceMatcher &s) { return s.policy.coverage; })
        .def("__repr__", &policy_repr);
    nb::class_<SequenceMatchers>(m, "SequenceMatchers", "Sequence matchers by policy.")
        .def_static("contiguous", [](handle coverage) {
            // Contiguous matchers store max_gap as -1.0, which is what their max_gap property then
            // reads.
            return SequenceMatcher{{kvx::ml::GapPolicy::Contiguous, -1.0, real_arg(coverage, "contiguous", "coverage")}};
        }, "coverage"_a.none() = 1.0, "Each item set matched right after the previous one.")
        .def_static("gapped", [](handle max_gap, handle coverage) {
            return SequenceMatcher{{kvx::ml::GapPolicy::Gapped, real_arg(max_gap, "gapped", "max_gap"),
                                    real_arg(coverage, "gapped", "coverage")}};
        }, "max_gap"_a.none() = -1.0, "coverage"_a.none() = 1.0,
           "Any observations between item sets, at most `max_gap` ticks apart (negative: no limit).");

    nb::class_<ItemSetSequenceHandle>(m, "ItemSetSequence", "A sequence of item sets.")
        .def("__init__", [](ItemSetSequenceHandle *self, handle itemsets) {
            // Constructs the handle in place in the storage nanobind provides for the new Python
            // object.
            new (self) ItemSetSequenceHandle(make_itemsets(itemsets));
        }, "itemsets"_a.none())
        .def("__len__", [](const ItemSetSequenceHandle &s) { return nb::len(s.itemsets); })
        .def("itemsets", [](const ItemSetSequenceHandle &s) { return s.itemsets; },
             "The item sets, each a tuple of distinct items.")
        .def("__repr__", [](const ItemSetSequenceHandle &s) { return "ItemSetSequence" + kvx::to_repr(s.itemsets); });

    nb::class_<ListMatcherHandle>(m, "PythonListMatcher", "Matches item sets within the item list of one observation.")
        .def("__init__", [](ListMatcherHandle *self, handle matcher, handle observations) {
            new (self) ListMatcherHandle(make_matcher<ListMatcherHandle>(matcher, observations, "PythonListMatcher"));
        }, "matcher"_a.none(), "observations"_a.none())
        .def("matches", &match_lists, "sequence"_a.none(),
             "The earliest matching observations as (tick, value) pairs, or None.");
    nb::class_<SingletonMatcherHandle>(m, "PythonSingletonMatcher",
                                       "Matches item sets by runs of observations of single items.")
        .def("__init__", [](SingletonMatcherHandle *self, handle matcher, handle observations) {
            new (self) SingletonMatcherHandle(
                make_matcher<SingletonMatcherHandle>(matcher, observations, "PythonSingletonMatcher"));
        }, "matcher"_a.none(), "observations"_a.none())
        .def("matches", &match_singletons, "sequence"_a.none(),
             "The earliest matching observations as (tick, value) pairs, or None.");
}

// ---------------------------------------------------------------------------
// TF-IDF

// A filter from a non-callable anchor: equality with it, membership for a list or set.
struct FilterExpression {
    // The value given to toFilterFunction, kept as is and exposed as `anchor`.
    object anchor;
};
struct Expressions {};

// A list anchor tests membership with ==. A set anchor tests hash membership, where an unhashable
// value fails. Any other anchor, including a tuple, is compared with == as a whole. Example:
// anchor [1, 2] passes 2 and fails 3.
bool passes(const FilterExpression &f, handle value) {
    if (PyList_Check(f.anchor.ptr())) {
        int r = PySequence_Contains(f.anchor.ptr(), value.ptr());
        if (r < 0) kvx::rethrow();
        return r == 1;
    }
    if (PyAnySet_Check(f.anchor.ptr())) {
        int r = PySet_Contains(f.anchor.ptr(), value.ptr());
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) kvx::rethrow();
            PyErr_Clear();  // an unhashable value is in no set
            return false;
        }
        return r == 1;
    }
    int r = PyObject_RichCompareBool(value.ptr(), f.anchor.ptr(), Py_EQ);
    if (r < 0) kvx::rethrow();
    return r == 1;
}

struct TfIdfModelHandle {
    // The fitted weights keyed by engine term id.
    kvx::ml::TfIdfModel model;
    // Lets `weights` turn ids back into the original term values.
    nb::list terms;  // by id
    // Maps each term seen during fitting to its id, for lookups in `weight` and `score`.
    nb::dict ids;
};
struct TfIdf {};

// Every key must be a str, and so must each element. A single string is refused rather than split
// into characters.
std::vector<std::string> key_names(handle keys) {
    if (kvx::is_str(keys) || kvx::is_none(keys)) not_a(keys, "TFIDF.fit", "keys", "a sequence of str");
    std::vector<std::string> out;
    for (handle k : nb::iter(keys)) {
        if (!kvx::is_str(k)) not_a(k, "TFIDF.fit", "keys", "a sequence of str");
        out.push_back(nb::cast<std::string>(k));
    }
    return out;
}

// The filter must be callable, and a FilterExpression is. Data series need one value column each,
// and their terms are interned in the order met across keys. Label ticks whose value passes the
// filter become anchors. All of this, including each filter call, runs with the GIL held before
// the fit.
TfIdfModelHandle fit_tfidf(handle data, handle label, handle filter, handle left_delta, handle right_delta,
                           handle keys, handle with_replacement) {
    const char *W = "TFIDF.fit";
    if (!PyCallable_Check(filter.ptr())) not_a(filter, W, "filter", "a filter function");
    TfIdfModelHandle h;
    std::vector<kvx::ml::TermSeries> terms;
    for (auto &[key, series] : multi_series(data, W)) {
        // Each document keeps its key as text and its ticks as float64. The term ids are added
        // below.
        kvx::ml::TermSeries ts{kvx::to_str(key), series_ticks(series), {}};
        if (kvx::length(series.attr("columns")) != 1)
            kvx::raise(kvx::ValueError(), std::string(W) + ": data key '" + ts.key +
                                              "' must have one value column (one term per observation)");
        for (handle v : series_items(series)) ts.terms.push_back(intern(h.ids, h.terms, v));
        terms.push_back(std::move(ts));
    }
    std::vector<kvx::ml::AnchorSeries> anchors;
    for (auto &[key, series] : multi_series(label, W)) {
        kvx::ml::AnchorSeries a{kvx::to_str(key), {}};
        std::vector<double> ticks = series_ticks(series);
        nb::list values = series_items(series);
        for (std::size_t i = 0; i < ticks.size(); ++i)
            if (kvx::truthy(filter(values[i]))) a.ticks.push_back(ticks[i]);
        anchors.push_back(std::move(a));
    }
    std::vector<std::string> names = key_names(keys);
    double left = real_arg(left_delta, W, "left_delta");
    double right = real_arg(right_delta, W, "right_delta");
    bool replace = bool_arg(with_replacement);
    {
        nb::gil_scoped_release release;
        h.model = kvx::ml::tfidf_fit(terms, anchors, left, right, names, replace);
    }
    return h;
}

// A string is one term. A value that PyObject_GetIter rejects with TypeError is also one term. Any
// iterable gives one id per item, repeats included. Unknown terms become -1.
std::vector<kvx::ml::Term> term_ids(const TfIdfModelHandle &h, handle terms) {
    std::vector<kvx::ml::Term> out;
    object it = kvx::is_str(terms) ? object() : nb::steal(PyObject_GetIter(terms.ptr()));
    if (!it.is_valid()) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) kvx::rethrow();
            PyErr_Clear();  // not iterable: one term
        }
        out.push_back(known_id(h.ids, terms));
        return out;
    }
    for (handle t : nb::borrow<nb::iterator>(it)) out.push_back(known_id(h.ids, t));
    return out;
}

void bind_tfidf(nb::module_ &m) {
    nb::class_<FilterExpression>(m, "FilterExpression", "Passes values equal to the anchor (members of a list or set).")
        .def("__call__", &passes, "value"_a.none())
        .def_prop_ro("anchor", [](const FilterExpression &f) { return f.anchor; });
    nb::class_<Expressions>(m, "Expressions", "Filters from plain values.")
        .def_static("toFilterFunction", [](handle anchor) { return FilterExpression{nb::borrow(anchor)}; },
                    "anchor"_a.none(), "A filter passing values equal to `anchor` (members, for a list or set).");

    nb::class_<TfIdfModelHandle>(m, "TfIdfModel", "Term weights learnt around anchor events.")
        .def("weights", [](const TfIdfModelHandle &h) {
            nb::dict out;
            // Each id indexes `terms`, so the returned dict is keyed by the original term values.
            for (const auto &[id, w] : h.model.weights) out[h.terms[static_cast<std::size_t>(id)]] = w;
            return out;
        }, "Term -> weight for every term found in an anchored document.")
        .def("weight", [](const TfIdfModelHandle &h, handle term) {
            // A term unseen at fit time, or an unhashable one, reaches the engine as id -1.
            return h.model.weight(known_id(h.ids, term));
        }, "term"_a.none(), "The weight of one term (0 when it has none).")
        .def("score", [](const TfIdfModelHandle &h, handle terms) {
            return h.model.score(term_ids(h, terms));
        }, "terms"_a.none(), "The sum of the weights of the terms, each occurrence counted (text is one term).")
        .def_prop_ro("documents", [](const TfIdfModelHandle &h) { return h.model.documents; })
        .def_prop_ro("anchored_documents", [](const TfIdfModelHandle &h) { return h.model.anchored_documents; });

    nb::class_<TfIdf>(m, "TFIDF", "TF-IDF of the terms around anchor events.")
        .def_static("fit", &fit_tfidf, "data"_a.none(), "label"_a.none(), "filter"_a.none(), "left_delta"_a.none(),
                    "right_delta"_a.none(), "keys"_a.none(), "with_replacement"_a.none(),
                    "Fit term weights: documents around the label ticks that pass the filter.");
}

}  // namespace

// Both entry points just forward to the file-local binders that the module init calls.
void bind_sequence_matching(nb::module_ &m) { bind_matchers(m); }
void bind_term_weights(nb::module_ &m) { bind_tfidf(m); }

}  // namespace corvid
