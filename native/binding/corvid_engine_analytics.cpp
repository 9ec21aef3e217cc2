// Matrix profiles, discords, motifs and FLUSS in the engine binding, and the reading of the
// package's series handles that every analytics call shares.
//
// Results are plain Python values: a profile is a pair whose left() is the profile (floats,
// +inf where a subsequence has no neighbour) and right() the index (ints, -1 for none).
#include "corvid_engine_parts.hpp"

#include <kvx/ml/matrix_profile.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace corvid {

using namespace nb::literals;

namespace {

// Builds a TypeError message of the form "who() argument 'param' must be wanted, not <type name>",
// naming the Python type of the rejected value. Being [[noreturn]], it can close a check with no
// return after it.
[[noreturn]] void not_a(handle v, const char *who, const char *param, const char *wanted) {
    kvx::raise(kvx::TypeError(), std::string(who) + "() argument '" + param + "' must be " + wanted + ", not " +
                                     Py_TYPE(v.ptr())->tp_name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Series handles

object series_data(handle series, const char *who) {
    // A wrapper that exposes `_j_ts` is unwrapped to that object, and any other value is taken as
    // it is. The result must then have both `ticks` and `columns`, so a value missing either is
    // rejected as not a time series before any analytics reads it.
    object data = kvx::has_attr(series, "_j_ts") ? object(series.attr("_j_ts")) : nb::borrow(series);
    if (!kvx::has_attr(data, "ticks") || !kvx::has_attr(data, "columns")) not_a(series, who, "series", "a time series");
    return data;
}

// Copies the one value column into a vector of float64, converting it first with as_f64 so that
// int or other numeric columns work too. Example: a series with two value columns raises
// ValueError "stomp: the series has 2 value columns; one is needed".
std::vector<double> series_values(handle data, const char *who) {
    object columns = data.attr("columns");
    Py_ssize_t count = kvx::length(columns);
    if (count != 1)
        kvx::raise(kvx::ValueError(), std::string(who) + ": the series has " + std::to_string(count) +
                                          " value columns; one is needed");
    kvx::View v = kvx::view(kvx::as_f64(kvx::item(columns, 0)));
    // A two-dimensional column, such as shape (n, 1), is refused rather than flattened.
    if (v.shape.size() != 1)
        kvx::raise(kvx::ValueError(), std::string(who) + ": the value column must be one-dimensional");
    return std::vector<double>(v.f64(), v.f64() + v.size());
}

// The ticks are converted to float64 without a dimension check, and every element of the view is
// copied in order.
std::vector<double> series_ticks(handle data) {
    kvx::View v = kvx::view(kvx::as_f64(data.attr("ticks")));
    return std::vector<double>(v.f64(), v.f64() + v.size());
}

namespace {

// Prefers `tolist()` so that numpy columns yield plain Python scalars instead of numpy scalar
// objects. Any other iterable is copied into a list.
nb::list list_of_items(handle column) {
    if (kvx::has_attr(column, "tolist")) return nb::list(column.attr("tolist")());
    return nb::list(column);
}

}  // namespace

// One column gives its items directly. With several columns, each tick becomes a row holding that
// tick's value from every column, so columns [1, 2] and [3, 4] give [[1, 3], [2, 4]]. With no
// columns, each tick yields None. The row count comes from the ticks, and each column is indexed
// by tick position.
nb::list series_items(handle data) {
    object columns = data.attr("columns");
    Py_ssize_t count = kvx::length(columns);
    if (count == 1) return list_of_items(kvx::item(columns, 0));
    nb::list out;
    Py_ssize_t n = kvx::length(data.attr("ticks"));
    std::vector<nb::list> cols;
    for (Py_ssize_t c = 0; c < count; ++c) cols.push_back(list_of_items(kvx::item(columns, c)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (count == 0) {
            out.append(nb::none());
            continue;
        }
        nb::list row;
        for (const nb::list &col : cols) row.append(col[i]);
        out.append(row);
    }
    return out;
}

// Unwraps `_j_mts` the way series_data unwraps `_j_ts`, and requires a dict. Each value is checked
// by series_data. The pairs keep the dict's iteration order, which the k-Shape keys and labels
// rely on.
std::vector<std::pair<object, object>> multi_series(handle mts, const char *who) {
    object data = kvx::has_attr(mts, "_j_mts") ? object(mts.attr("_j_mts")) : nb::borrow(mts);
    if (!PyDict_Check(data.ptr())) not_a(mts, who, "mts", "a multi-series");
    std::vector<std::pair<object, object>> out;
    for (auto [key, series] : nb::borrow<nb::dict>(data))
        out.emplace_back(nb::borrow(key), series_data(series, who));
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Results

// A pair of results: left() and right().
struct Pair {
    // first is what left() returns and second is what right() returns.
    object first, second;
};

// A discord: the series tick at its start and its profile distance.
struct TimedValue {
    // The series' own tick object, already turned into a plain value by `item()` when it has one.
    object tick;
    // The profile distance at that discord.
    double value;
};

// Fills a new list through the C API. PyList_SET_ITEM takes over the reference to each new float,
// so none is released here. If an allocation fails, the pending Python error is raised through
// kvx::rethrow.
object float_list(const std::vector<double> &values) {
    object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!out.is_valid()) kvx::rethrow();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (!f) kvx::rethrow();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

// Works like float_list, but for int64 values, so a -1 "no neighbour" entry becomes the Python int
// -1.
object int_list(const std::vector<std::int64_t> &values) {
    object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!out.is_valid()) kvx::rethrow();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject *v = PyLong_FromLongLong(values[i]);
        if (!v) kvx::rethrow();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

// Puts the profile floats on the left and the neighbour indices on the right.
object profile_pair(const kvx::ml::MatrixProfile &mp) {
    return nb::cast(Pair{float_list(mp.profile), int_list(mp.index)});
}

// Whole numbers of a sequence (a profile index): int, __index__ or float items.
std::vector<std::int64_t> whole_numbers(handle seq, const char *who, const char *param) {
    // Strings are Python sequences but are refused here, and so is None. PySequence_Fast then
    // gives a list or tuple whose items can be read through a pointer.
    if (kvx::is_str(seq) || kvx::is_none(seq) || !PySequence_Check(seq.ptr()))
        not_a(seq, who, param, "a sequence of integers");
    object fast = nb::steal(PySequence_Fast(seq.ptr(), "expected a sequence"));
    if (!fast.is_valid()) kvx::rethrow();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    // Each item goes through int_arg, so a float 3.7 becomes 3.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = int_arg(items[i], who, param);
    return out;
}

// At most 1024 threads; <= 0 means one.
int thread_count(handle v, const char *who) {
    // int_arg truncates first, so 2.9 gives 2. The clamp then turns 5000 into 1024 and -3 into 0.
    std::int64_t t = int_arg(v, who, "num_threads");
    return static_cast<int>(std::clamp<std::int64_t>(t, 0, 1024));
}

// ---------------------------------------------------------------------------
// MatrixProfiles

struct MatrixProfiles {};

// All Python conversions run while the GIL is held. Only the engine call, which works on plain C++
// vectors, runs with the GIL released.
object stomp(handle series, handle m, handle num_threads) {
    const char *W = "stomp";
    std::vector<double> t = series_values(series_data(series, W), W);
    std::int64_t length = int_arg(m, W, "m");
    int threads = thread_count(num_threads, W);
    kvx::ml::MatrixProfile mp;
    {
        nb::gil_scoped_release release;
        mp = kvx::ml::stomp(t, length, threads);
    }
    return profile_pair(mp);
}

// Whether STOMP accepts these arguments (otherwise STAMP reports what is wrong in its name).
bool stomp_takes(const std::vector<double> &t, std::int64_t m) {
    // STOMP is chosen only for m of at least 4 and at most half the series length, with every
    // value finite. Example: 100 values accept m from 4 to 50, because 100 / 2 = 50.
    if (m < 4 || static_cast<std::uint64_t>(m) > t.size() / 2) return false;
    return std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); });
}

// stamp(series, m, sampling) or stamp(series, m, other or None, sampling, num_threads).
object stamp(nb::args args) {
    // The argument count picks the form. With three arguments, sampling sits at position 2 and the
    // call runs on one thread. With five, position 2 is the join series, 3 is sampling and 4 is
    // the thread count.
    const char *W = "stamp";
    if (args.size() != 3 && args.size() != 5)
        kvx::raise(kvx::TypeError(), "stamp() takes (series, m, sampling) or (series, m, other, sampling, "
                                     "num_threads) (" + std::to_string(args.size()) + " given)");
    std::vector<double> t = series_values(series_data(args[0], W), W);
    std::int64_t length = int_arg(args[1], W, "m");
    bool five = args.size() == 5;
    double sampling = real_arg(args[five ? 3 : 2], W, "sampling");
    int threads = five ? thread_count(args[4], W) : 1;
    std::vector<double> other;
    // None as the other series in the five-argument form means a self-join, the same as the
    // three-argument form.
    bool join = five && !kvx::is_none(args[2]);
    if (join) other = series_values(series_data(args[2], W), W);
    kvx::ml::MatrixProfile mp;
    {
        nb::gil_scoped_release release;
        // A join always goes to stamp_join. A self-join uses STAMP whenever sampling is below 1 or
        // stomp_takes refuses the arguments.
        if (join)
            mp = kvx::ml::stamp_join(t, other, length, sampling, threads);
        else if (sampling >= 1.0 && stomp_takes(t, length))  // every query: the exact profile, fastest by STOMP
            mp = kvx::ml::stomp(t, length, threads);
        else
            mp = kvx::ml::stamp(t, length, sampling, threads);
    }
    return profile_pair(mp);
}

// real_arg accepts ints as well as floats, so a runtime of -1 arrives as -1.0. Both the step and
// the runtime go to the engine without further checks.
object scrimp_plus_plus(handle series, handle m, handle relative_step_size, handle runtime) {
    const char *W = "scrimpPlusPlus";
    std::vector<double> t = series_values(series_data(series, W), W);
    std::int64_t length = int_arg(m, W, "m");
    double step = real_arg(relative_step_size, W, "relative_step_size");
    double seconds = real_arg(runtime, W, "runtime");
    kvx::ml::MatrixProfile mp;
    {
        nb::gil_scoped_release release;
        mp = kvx::ml::scrimp_plus_plus(t, length, step, seconds);
    }
    return profile_pair(mp);
}

// ---------------------------------------------------------------------------
// PythonConnector of the matrix profiles: discords, motifs, FLUSS

struct MatrixProfileConnector {};

// `mp` here is the profile list itself, not the Pair. n is the number of ticks in the series. Each
// discord's index is mapped back to the tick object at that position.
nb::list discords(handle series, handle mp, handle exclusion_zone, handle k) {
    const char *W = "discords";
    object data = series_data(series, W);
    object ticks = data.attr("ticks");
    std::vector<double> profile = doubles_of(mp, W, "mp");
    double zone = real_arg(exclusion_zone, W, "exclusion_zone");
    std::int64_t count = int_arg(k, W, "k");
    auto n = static_cast<std::size_t>(kvx::length(ticks));
    std::vector<kvx::ml::Discord> found;
    {
        nb::gil_scoped_release release;
        found = kvx::ml::discords(profile, n, zone, count);
    }
    nb::list out;
    for (const kvx::ml::Discord &d : found) {
        object tick = kvx::item(ticks, d.index);
        // A numpy tick is turned into a plain Python value by `item()`, so a numpy int64 tick 42
        // is stored as the int 42.
        if (kvx::has_attr(tick, "item")) tick = tick.attr("item")();
        out.append(nb::cast(TimedValue{tick, d.value}));
    }
    return out;
}

// `index` is the profile index list, converted to whole numbers. The result Pair holds a list of
// member start lists on the left and the float distances on the right.
object motifs(handle series, handle mp, handle index, handle max_motifs, handle radius, handle n_neighbors,
              handle exclusion_zone) {
    const char *W = "motifs";
    std::vector<double> t = series_values(series_data(series, W), W);
    std::vector<double> profile = doubles_of(mp, W, "mp");
    std::vector<std::int64_t> idx = whole_numbers(index, W, "index");
    std::int64_t most = int_arg(max_motifs, W, "max_motifs");
    double r = real_arg(radius, W, "radius");
    std::int64_t neighbours = int_arg(n_neighbors, W, "n_neighbors");
    double zone = real_arg(exclusion_zone, W, "exclusion_zone");
    kvx::ml::Motifs found;
    {
        nb::gil_scoped_release release;
        found = kvx::ml::motifs(t, profile, idx, most, r, neighbours, zone);
    }
    nb::list members;
    for (const auto &m : found.members) members.append(int_list(m));
    return nb::cast(Pair{members, float_list(found.distances)});
}

// Needs only the profile index and m, and returns a plain float list rather than a Pair.
object fluss(handle index, handle m) {
    const char *W = "fluss";
    std::vector<std::int64_t> idx = whole_numbers(index, W, "index");
    std::int64_t length = int_arg(m, W, "m");
    std::vector<double> curve;
    {
        nb::gil_scoped_release release;
        curve = kvx::ml::fluss(idx, length);
    }
    return float_list(curve);
}

}  // namespace

// Pair and TimedValue must be bound for the nb::cast calls in the functions above to succeed when
// they return results.
void bind_matrix_profiles(nb::module_ &m) {
    nb::class_<Pair>(m, "Pair", "Two results: left() and right().")
        .def("left", [](const Pair &p) { return p.first; }, "The first result.")
        .def("right", [](const Pair &p) { return p.second; }, "The second result.");
    nb::class_<TimedValue>(m, "TimedValue", "A value at a series tick.")
        .def("getTimeTick", [](const TimedValue &v) { return v.tick; }, "The tick.")
        .def("getValue", [](const TimedValue &v) { return v.value; }, "The value.")
        .def("__repr__", [](const TimedValue &v) {
            // Uses the Python reprs of both fields, for example TimedValue(42, 3.5).
            return "TimedValue(" + kvx::to_repr(v.tick) + ", " + kvx::to_repr(nb::float_(v.value)) + ")";
        });

    // `.none()` on each argument lets None reach the handlers. There, int_arg and the other
    // converters reject it with a message that names the call, for example "stomp() argument 'm'
    // must be int, not NoneType". stamp is bound without named arguments because it reads its
    // positional args itself.
    nb::class_<MatrixProfiles>(m, "MatrixProfiles", "Self-join matrix profiles (z-normalised distance).")
        .def_static("stomp", &stomp, "series"_a.none(), "m"_a.none(), "num_threads"_a.none() = 1,
                    "Exact profile by the sliding dot-product recurrence; a pair (profile, index).")
        .def_static("stamp", &stamp,
                    "Profile from a sampled fraction of the queries: (series, m, sampling) or "
                    "(series, m, other, sampling, num_threads), other None for a self-join.")
        .def_static("scrimpPlusPlus", &scrimp_plus_plus, "series"_a.none(), "m"_a.none(),
                    "relative_step_size"_a.none(), "runtime"_a.none(),
                    "PreSCRIMP, then diagonals until done or `runtime` seconds (-1: to completion).");

    // These static methods take a profile already computed by MatrixProfiles (its left() list, or
    // its right() index for motifs and FLUSS) and return plain values or Pairs.
    nb::class_<MatrixProfileConnector>(m, "MatrixProfileConnector", "Discords, motifs and FLUSS from a profile.")
        .def_static("discords", &discords, "series"_a.none(), "mp"_a.none(), "exclusion_zone"_a.none(), "k"_a.none(),
                    "Up to k discords as (tick, profile distance) values, largest first.")
        .def_static("motifs", &motifs, "series"_a.none(), "mp"_a.none(), "index"_a.none(), "max_motifs"_a.none(),
                    "radius"_a.none(), "n_neighbors"_a.none(), "exclusion_zone"_a.none(),
                    "Motifs: a pair (member start lists, seed distances).")
        .def_static("fluss", &fluss, "index"_a.none(), "m"_a.none(), "The corrected arc curve of a profile index.");
}

}  // namespace corvid
