// The item-set sequence matcher: picks the engine's list or singleton match function by
// the first observation's value, runs it and wraps a match as a BoundTimeSeries.
//
// The context and the engine matcher are kept as given; each call walks the class tree
// anew and builds a new match object. Nothing is checked or caught here.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {

// A series whose first value is a list is matched item list by item list; any other
// series (an empty one included, without asking for its first observation) item by item.
const char *match_function(handle tsc, handle series) {
    if (length(series) != 0) {
        object is_list_test = tsc.attr("java_bridge").attr("is_instance_of_java_class");
        object value = series.attr("first")().attr("value");
        if (truthy(is_list_test(value, "java.util.List"))) return "PythonListMatcher";
    }
    return "PythonSingletonMatcher";
}

object matches(const Globals &g, handle self, handle py_itemset_sequence, handle series) {
    object tsc = self.attr("_tsc");
    const char *chosen = match_function(tsc, series);
    object cls = tsc.attr("packages").attr("chronoseq").attr("ml").attr("sequence_mining").attr("functions").attr(chosen);
    object matcher = cls(self.attr("_j_matcher"), series.attr("_j_observations"));
    object result = matcher.attr("matches")(py_itemset_sequence.attr("_j_itemset_sequence"));
    if (is_none(result)) return none();
    return g["BoundTimeSeries"](tsc, result);
}

const char *const kClassDoc =
    "\n    Function which matches an "
    ":class:`korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.ItemSetSequence.ItemSetSequence` "
    "to a "
    ":class:`korvex_ts_libs.deps.corvid.data_structures.observations.ObservationCollection.ObservationCollection`"
    "\n    ";

const char *const kInitDoc =
    "Keep the context and the engine matcher.\n\n"
    "Parameters\n----------\n"
    "tsc : context\n    The time-series context.\n"
    "j_matcher : engine sequence matcher\n    Carries the match policy (gaps, coverage).";

const char *const kMatchesDoc =
    "Match an item-set sequence against a series of observations.\n\n"
    "Parameters\n----------\n"
    "py_itemset_sequence : ItemSetSequence\n    The item sets to find, in order.\n"
    "series : BoundTimeSeries\n    Observations whose values are single items, or item lists\n"
    "    (decided by the first observation).\n\n"
    "Returns\n-------\n"
    "BoundTimeSeries or None\n    The matched observations, or None when nothing matches.";

}  // namespace

KVX_MODULE(PatternAligner, "korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.PatternAligner") {
    Globals g(m);
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.observations.BoundTimeSeries", {"BoundTimeSeries"});

    Class c(m, "PatternAligner", {}, kClassDoc);
    c.def("__init__", {arg("tsc"), arg("j_matcher")},
          [](handle self, handle tsc, handle j_matcher) {
              set_attr(self, "_tsc", tsc);
              set_attr(self, "_j_matcher", j_matcher);
          },
          kInitDoc)
        .def("matches", {arg("py_itemset_sequence"), arg("series")},
             [g](handle self, handle sequence, handle series) { return matches(g, self, sequence, series); },
             kMatchesDoc);
    c.finish();
}
