// The event aligner: time-stamped events onto an equidistant grid.
//
// Only the grid points that receive an event are materialised; the padding
// runs between them are emitted from their lengths, so the cost follows the
// number of events and of emitted points, not the span of the time stamps.
// The stock bucket and reconciliation functions run in the event_grid
// kernel; functions supplied by a caller are called as given.
#include "causal_feed_shims_parts.hpp"

#include <kvx/kernels/event_grid.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace feeds {

namespace {

// Arithmetic goes through Python's number protocol, so grid times keep the type of the stamps and
// resolution given (int, float, numpy scalar); a failed operation is rethrown as the pending
// Python error.
object sub(handle a, handle b) {
    PyObject *r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}
object tdiv(handle a, handle b) {
    PyObject *r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}
object add(handle a, handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}
object mul(handle a, handle b) {
    PyObject *r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}
// Rich comparison returns -1 on error, which is rethrown rather than read as false.
bool ge(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) rethrow();
    return r == 1;
}

// The stock rule on any grid sequence: entries (grid time, candidates).
object bucket_quotient(handle grid, handle t, int64_t &edge) {
    // Out-of-range stamps are clamped through edge: a stamp before the first grid time gives
    // bucket 0, one at or after the last gives n - 1. Otherwise the fractional position (t - t0) /
    // step is returned, step being the gap between the first two entries. With grid times 10, 15,
    // 20, 25: t 9 gives 0, t 25 gives 3, t 17 gives 1.4. A one-entry grid always lands in a clamp,
    // so its missing second entry is never read.
    object t0 = item(item(grid, 0), 0);
    edge = -1;
    if (lt(t, t0)) {
        edge = 0;
        return none();
    }
    Py_ssize_t n = length(grid);
    if (ge(t, item(item(grid, n - 1), 0))) {
        edge = n - 1;
        return none();
    }
    object step = sub(item(item(grid, 1), 0), t0);
    return tdiv(sub(t, t0), step);
}

// Looked up through the module on each call, so the class that register_grid_view registered is
// the one used.
object grid_view_class() {
    return import("korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims")
        .attr("_GridView");
}

}  // namespace

// --- the grid a caller's bucket function sees: a read-only sequence of
// [grid time, set()] entries made on demand (the candidate sets are not kept).
void register_grid_view(handle m) {
    Class c(m, "_GridView", {},
            "Read-only grid of the aligner: entry k is [t0 + k * r, set()], made on demand.");
    c.init_storing({arg("t0"), arg("r"), arg("n")});
    c.def("__len__", {}, [](handle self) { return to_int64(self.attr("n")); })
        .def("__getitem__", {arg("k")}, [](handle self, handle k) -> object {
            // Negative indexes wrap once, as for a list, and anything else out of range raises
            // IndexError. That error also ends for-loops over the view, which iterate through
            // __getitem__ because the class defines no __iter__.
            int64_t n = to_int64(self.attr("n")), i = to_int64(k);
            if (i < 0) i += n;
            if (i < 0 || i >= n) raise(IndexError(), "list index out of range");
            // Each entry is computed fresh as t0 + k * r with a new empty set, so nothing a
            // caller's function puts into the set survives; with t0 10 and r 5, entry 2 is [20,
            // set()].
            object t = add(self.attr("t0"), mul(py_int(i), self.attr("r")));
            return list_of({t, builtin("set")()});
        });
    c.finish();
}

void aligner_init(handle self, handle time_resolution, handle padding_object,
                  handle reconciliation_func, handle bucket_assignment_func, handle verbose) {
    set_attr(self, "verbose", verbose);
    set_attr(self, "verbose_prefix", self.type().attr("__name__"));
    set_attr(self, "time_resolution", time_resolution);
    // Read through self, a static method yields its plain function, which is the very object
    // occupy compares against when choosing the kernel; a caller's function is stored as given.
    set_attr(self, "reconciliation_func", is_none(reconciliation_func)
                                               ? self.attr("_default_reconciliation_function")
                                               : nb::borrow(reconciliation_func));
    set_attr(self, "_default_bucket_assignment_function",
             self.attr("_causal_bucket_assignment_function"));
    // Without a caller's function, the bucket rule is the causal one (the preceding grid point).
    set_attr(self, "_bucket_assignment_func", is_none(bucket_assignment_func)
                                                  ? self.attr("_default_bucket_assignment_function")
                                                  : nb::borrow(bucket_assignment_func));
    // A list padding object is converted to an array once, here; any other value, a scalar
    // included, is stored unchanged.
    set_attr(self, "padding_object", is_list(padding_object)
                                         ? numpy().attr("asarray")(padding_object)
                                         : nb::borrow(padding_object));
}

// Floors the fractional position: with grid 10, 15, 20, 25, t 19.9 gives floor(1.98) = 1, the
// point at 15.
int64_t bucket_causal(handle grid, handle timestamp) {
    int64_t edge;
    object q = bucket_quotient(grid, timestamp, edge);
    if (edge >= 0) return edge;
    return to_int64(builtin("int")(import("math").attr("floor")(q)));
}

// Python's round sends halves to the even integer: t 17.5 gives round(1.5) = 2, and t 12.5 gives
// round(0.5) = 0.
int64_t bucket_nearest(handle grid, handle timestamp) {
    int64_t edge;
    object q = bucket_quotient(grid, timestamp, edge);
    if (edge >= 0) return edge;
    return to_int64(builtin("int")(builtin("round")(q)));
}

// argmin returns the first of equal minima. With target 20 and stamps [18, 22, 21] the distances
// 2, 2, 1 pick position 2, while [18, 22] picks position 0. The result is a numpy integer giving a
// position among the candidates, not an index into the whole input.
object reconcile_nearest(const Globals &g, handle target, handle candidates, handle timestamps) {
    require_ndarray(g, none(), timestamps, "the candidates' time stamps");
    if (length(candidates) == 0) fail(g, assertion_kind(ValueError()), none(), "KORVEXTSLIBS1322E");
    require_same_length(g, none(), "the candidates", candidates, "their time stamps", timestamps);
    object np = g["np"];
    return np.attr("argmin")(np.attr("abs")(sub(target, timestamps)));
}

object sort_events_by_time(const Globals &g, handle events, handle timestamps) {
    require_ndarray(g, none(), events, "event_list");
    require_ndarray(g, none(), timestamps, "timestamp_list");
    require_same_length(g, none(), "event_list", events, "timestamp_list", timestamps);
    // A stable sort keeps equal stamps in input order; the order is also returned as a list of
    // Python ints.
    object order = g["np"].attr("argsort")(timestamps, "kind"_a = "stable");
    return nb::make_tuple(item(events, order), item(timestamps, order), order.attr("tolist")());
}

bool is_sorted_ascending(const Globals &g, handle x) {
    // A 1-D numeric array is checked in one vectorised pass comparing each element with its
    // predecessor; NaN compares false, so it never counts as a descent. Other inputs are walked
    // pair by pair with Python's <.
    if (is_ndarray(g, x) && to_int64(x.attr("ndim")) == 1 &&
        contains_text(nb::str("biuf"), to_str(x.attr("dtype").attr("kind")).c_str())) {
        Py_ssize_t n = length(x);
        if (n < 2) return true;
        object slice_hi = nb::slice(py_int(1), none(), none()), slice_lo = nb::slice(none(), py_int(-1), none());
        return !truthy(g["np"].attr("any")(g["np"].attr("less")(item(x, slice_hi), item(x, slice_lo))));
    }
    Py_ssize_t n = length(x);
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        if (lt(item(x, i + 1), item(x, i))) return false;
    return true;
}

object timeseries_class(const Globals &g) {
    import("korvex_ts_libs.deps.corvid.data_structures.chronoseq.TimeSeries");
    return g["korvex_ts_libs"].attr("deps").attr("corvid").attr("data_structures")
        .attr("chronoseq").attr("TimeSeries").attr("TimeSeries");
}

object aligner_transform(const Globals &g, handle self, handle events, handle timestamp_list,
                         handle drop_n) {
    // Anything that is not a TimeSeries, lists included, takes the array path and gets the triple
    // back; a TimeSeries gets the pair.
    if (!is_instance(events, timeseries_class(g)))
        return self.attr("_align_with_reconciliation_func")(events, timestamp_list,
                                                            "drop_n_consecutive_paddings"_a = drop_n);
    return self.attr("_transform_ts")(events, "drop_n_consecutive_paddings"_a = drop_n);
}

object aligner_transform_ts(const Globals &g, handle self, handle event_ts, handle drop_n) {
    if (!is_instance(event_ts, timeseries_class(g)))
        fail(g, assertion_kind(TypeError()), self, "KORVEXTSLIBS1323E", {builtin("type")(event_ts).attr("__name__")});
    // Column 0 of the frame's array is taken as the stamps and the remaining columns as the
    // events.
    object aux = event_ts.attr("to_df")("convert_dates"_a = false).attr("to_numpy")();
    object timestamps = item(aux, nb::make_tuple(nb::slice(none(), none(), none()), py_int(0)));
    object events = item(aux, nb::make_tuple(nb::slice(none(), none(), none()),
                                             nb::slice(py_int(1), none(), none())));
    // The grid times become the new frame's time column; only the series and the input indexes are
    // returned.
    auto [aligned, times, back_idx] = unpack<3>(self.attr("_align_with_reconciliation_func")(
        events, timestamps, "drop_n_consecutive_paddings"_a = drop_n));
    object name = g["CORVID_TIMESTAMP_COLNAME"];
    object auxdf = g["util"].attr("numpy_to_dataframe")("data"_a = aligned, "timestamps"_a = times,
                                                        "time_column_name"_a = name);
    object series = g["korvex_ts_libs"].attr("deps").attr("corvid").attr("chronoseq")(auxdf, "ts_column"_a = name);
    return nb::make_tuple(series, back_idx);
}

namespace {

// Inputs of one alignment after conversion and checks.
struct Input {
    object events, stamps;   // as given (converted from lists)
    object pad;              // the padding object for this call
    // Number of events, equal to the number of stamps.
    int64_t n = 0;
    int64_t limit = 0;       // 0: no run limit
    bool integral = false;   // int64 grid
    object stamps_c;         // contiguous int64 or float64 stamps
};

// The first stamp is the grid origin and the resolution is converted to the grid's type. n is
// given as 0 here and replaced once grid_points has counted the points.
template <typename T> K::EventGrid<T> make_grid(const View &v, handle r, int64_t n_grid) {
    const T *t = reinterpret_cast<const T *>(v.data);
    if constexpr (std::is_same_v<T, int64_t>)
        return {t[0], to_int64(r), n_grid};
    else
        return {t[0], to_double(r), n_grid};
}

// Check that the stamps are finite and in ascending order.
template <typename T>
void check_stamps(const Globals &g, handle self, const View &v, int64_t n) {
    // Only float stamps can be non-finite. The first failing index is reported, so [0, 5, 3] fails
    // at index 2 with the values 3 and 5.
    const T *t = reinterpret_cast<const T *>(v.data);
    for (int64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, double>)
            if (!std::isfinite(t[i]))
                fail(g, ValueError(), self, "KORVEXTSLIBS0522E", {py_int(i), nb::float_(t[i])});
        if (i > 0 && t[i] < t[i - 1])
            fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS0521E",
                 {py_int(i), nb::cast(t[i]), nb::cast(t[i - 1])});
    }
}

// The number of grid points, ceil((last stamp - first stamp) / r) + 1, or 0
// when the grid cannot be indexed. Integer grids are counted exactly (in 128
// bits) and must keep every grid time, up to the first one at or after the
// last stamp, within int64; other grids hold fewer than 9e18 points.
int64_t grid_points(const int64_t *t, int64_t n, int64_t r) {
    // With stamps 0 to 10 and r 3: span 10 and last = ceil(10 / 3) = 4, giving 5 points at 0, 3,
    // 6, 9, 12, the last at or after 10. The 128-bit arithmetic keeps the span and the final grid
    // time exact even for stamps near both ends of int64.
    const __int128 span = static_cast<__int128>(t[n - 1]) - t[0];  // >= 0: stamps ascend
    const __int128 last = (span + r - 1) / r;
    if (last >= INT64_MAX || t[0] + last * r > INT64_MAX) return 0;
    return static_cast<int64_t>(last) + 1;
}
int64_t grid_points(const double *t, int64_t n, double r) {
    // A quotient too large for int64, infinity included, yields 0; by the time this runs, the
    // stamps are finite and r is finite and positive.
    const double points = std::ceil((t[n - 1] - t[0]) / r) + 1.0;
    return points < 9.0e18 ? static_cast<int64_t>(points) : 0;
}

// Grid positions and winners of the occupied grid points.
template <typename T>
void occupy(const Globals &g, handle self, const Input &in, const View &v, const K::EventGrid<T> &grid,
            std::vector<int64_t> &occ, std::vector<int64_t> &winner, int64_t &ndropped) {
    object cls = g["timeStampedToTimeEquidistant"];
    object bucket_fn = self.attr("_bucket_assignment_func");
    object reconcile_fn = self.attr("reconciliation_func");
    const T *t = reinterpret_cast<const T *>(v.data);
    std::vector<int64_t> bucket(static_cast<size_t>(in.n));
    // The compiled kernel is used only when the stored function is one of the two stock static
    // functions, compared by identity; a wrapper or a subclass override goes through the Python
    // path.
    if (bucket_fn.is(cls.attr("_causal_bucket_assignment_function")) ||
        bucket_fn.is(cls.attr("_min_distance_bucket_assignment_function"))) {
        auto rule = bucket_fn.is(cls.attr("_causal_bucket_assignment_function")) ? K::BucketRule::Causal
                                                                                 : K::BucketRule::Nearest;
        // The GIL is released here because the kernel reads only the contiguous stamps and writes
        // only into bucket.
        without_gil([&] { K::assign_buckets(t, bucket.size(), grid, rule, bucket.data()); });
    } else {
        // A caller's function sees a _GridView built from the first stamp as given, the resolution
        // and the grid size, along with each stamp as an element of the original array. Any result
        // outside 0 to grid.n - 1 raises IndexError.
        object view_obj = grid_view_class()(item(in.stamps, 0), self.attr("time_resolution"), py_int(grid.n));
        for (int64_t i = 0; i < in.n; ++i) {
            object stamp = item(in.stamps, i);
            int64_t b = to_int64(bucket_fn(view_obj, stamp));
            if (b < 0 || b >= grid.n)
                fail(g, IndexError(), self, "KORVEXTSLIBS0525E", {stamp, py_int(b), py_int(grid.n)});
            bucket[static_cast<size_t>(i)] = b;
        }
    }
    K::BucketGroups groups;
    // groups lists each occupied bucket once along with its candidates: those of the k-th bucket
    // are order[start[k]] up to order[start[k + 1]], as positions in the input.
    without_gil([&] { groups = K::group_by_bucket(bucket.data(), bucket.size()); });
    const bool stock = reconcile_fn.is(cls.attr("_default_reconciliation_function"));
    const object np = g["np"];
    occ = groups.bucket;
    winner.resize(occ.size());
    ndropped = 0;
    for (size_t k = 0; k < occ.size(); ++k) {
        const int64_t *cand = groups.order.data() + groups.start[k];
        size_t m = static_cast<size_t>(groups.start[k + 1] - groups.start[k]);
        // A lone event wins without any reconciliation function being called, a caller's included.
        if (m == 1) {
            winner[k] = cand[0];
            continue;
        }
        // Each collision keeps one event and drops the rest, so three events in one bucket add 2.
        ndropped += static_cast<int64_t>(m) - 1;
        if (stock) {
            // The stock rule runs in the kernel against the grid time of the bucket.
            winner[k] = cand[K::nearest_candidate(t, cand, m, grid.at(occ[k]))];
            continue;
        }
        std::vector<object> positions;
        for (size_t j = 0; j < m; ++j) positions.push_back(py_int(cand[j]));
        object pos = list_of(positions);
        // The grid time is rebuilt in Python from the first stamp as given, so its type follows
        // the stamps and resolution supplied: first stamp 10, resolution 5 and bucket 2 give 20.
        object grid_time = add(item(in.stamps, 0), mul(py_int(occ[k]), self.attr("time_resolution")));
        // The caller's function receives the colliding events and stamps picked by fancy indexing,
        // in input order, and returns a position among them.
        object won = reconcile_fn(grid_time, item(in.events, pos), item(in.stamps, pos));
        winner[k] = to_int64(item(pos, won));  // list indexing: negative positions count from the end
    }
}

// An empty vector leaves nothing to copy, so the copy is skipped.
object int64_array(const std::vector<int64_t> &values) {
    auto [arr, v] = empty_like_dtype({static_cast<Py_ssize_t>(values.size())}, numpy().attr("int64"));
    if (!values.empty()) std::memcpy(v.data, values.data(), values.size() * sizeof(int64_t));
    return arr;
}

template <typename T>
object run(const Globals &g, handle self, Input &in) {
    View v = view(in.stamps_c);
    // The stamps are checked before anything is counted, so the grid count can rely on finite,
    // ascending values.
    check_stamps<T>(g, self, v, in.n);
    auto grid = make_grid<T>(v, self.attr("time_resolution"), 0);
    grid.n = grid_points(reinterpret_cast<const T *>(v.data), in.n, grid.r);
    // 0 means the grid cannot be indexed (see grid_points); the message reports the first and last
    // stamp and the resolution.
    if (grid.n == 0)
        fail(g, ValueError(), self, "KORVEXTSLIBS0534E",
             {item(in.stamps, 0), item(in.stamps, -1), self.attr("time_resolution")});
    std::vector<int64_t> occ, winner;
    int64_t ndropped = 0;
    occupy<T>(g, self, in, v, grid, occ, winner, ndropped);

    // The emitted size is counted and checked against MAX_ALIGNED_POINTS before the emission plan
    // and the output arrays are built.
    int64_t count = K::emitted_count(occ.data(), occ.size(), in.limit);
    if (count > to_int64(self.attr("MAX_ALIGNED_POINTS")))
        fail(g, ValueError(), self, "KORVEXTSLIBS0523E",
             {py_int(in.n), item(in.stamps, 0), item(in.stamps, -1), self.attr("time_resolution"),
              py_int(count), self.attr("MAX_ALIGNED_POINTS")});
    K::Emission e;
    without_gil([&] { e = K::plan_emission(occ.data(), winner.data(), occ.size(), grid.n, in.limit); });

    const size_t M = e.position.size();
    // The grid times take the stamps' working type, float64 or int64.
    auto [times, tv] = empty_like_dtype({static_cast<Py_ssize_t>(M)},
                                        numpy().attr(std::is_same_v<T, double> ? "float64" : "int64"));
    // A C++17 lambda cannot capture a structured binding, so tv is bound through an explicit
    // reference capture.
    without_gil([&, &tv = tv] {
        K::grid_times(grid, e.position.data(), M, reinterpret_cast<T *>(tv.data));
    });
    // origins comes from the emission plan; together with the pad it feeds gather for the aligned
    // events, and it is also returned as the input-index array.
    object origins = int64_array(e.origin);
    object aligned = gather(g, in.events, origins, in.pad);

    if (truthy(self.attr("verbose"))) {
        const std::string prefix = prefix_of(self);
        // The progress lines are printed after the work, as a record of the phases rather than
        // live progress.
        progress_lines(self, "Bucket distribution", in.n);
        print({nb::str("")});
        progress_lines(self, "Candidate reconciliation", grid.n);
        print({nb::str("")});
        progress_lines(self, "Generating output arrays", grid.n);
        print({nb::str("")});
        if (e.skipped > 0)
            print({nb::str((prefix + " (INFO): Skipped total " + std::to_string(e.skipped) +
                            " frames due to consecutive padding (length=" +
                            std::to_string(in.limit) + ")").c_str())});
        // in.n is at least 1 here, since empty input returns early in align, so the ratios never
        // divide by zero.
        object summary = nb::str("%s (INFO): Aligned %d original objects onto %d grid points "
                                 "(resolution %d)\n Padded %d (pads/obj = %.4f)\n Dropped %d "
                                 "(drops/obj = %.4f)")
                             .attr("__mod__")(nb::make_tuple(
                                 prefix.c_str(), in.n, static_cast<int64_t>(M),
                                 builtin("int")(self.attr("time_resolution")), e.padded,
                                 static_cast<double>(e.padded) / static_cast<double>(in.n), ndropped,
                                 static_cast<double>(ndropped) / static_cast<double>(in.n)));
        print({summary});
    }
    return nb::make_tuple(aligned, times, origins);
}

}  // namespace

object align(const Globals &g, handle self, handle event_list, handle timestamp_list, handle drop_n) {
    const object np = g["np"];
    Input in;
    // Lists become arrays; anything else must already be an ndarray.
    in.events = is_list(event_list) ? np.attr("asarray")(event_list) : nb::borrow(event_list);
    in.stamps = is_list(timestamp_list) ? np.attr("asarray")(timestamp_list) : nb::borrow(timestamp_list);
    require_ndarray(g, self, in.events, "event_list");
    require_ndarray(g, self, in.stamps, "timestamp_list");
    require_same_length(g, self, "event_list", in.events, "timestamp_list", in.stamps);
    in.n = length(in.events);

    // A scalar padding object stands for a one-column event as a one-element
    // array, for this call only (the aligner keeps what it was given).
    in.pad = self.attr("padding_object");
    const int64_t ndim = to_int64(in.events.attr("ndim"));
    // For example, events of shape (n, 1) with padding 0 get the pad array([0]), which matches a
    // row's shape (1,).
    if (truthy(np.attr("isscalar")(in.pad)) && ndim == 2 && to_int64(item(in.events.attr("shape"), 1)) == 1)
        in.pad = np.attr("asarray")(list_of({in.pad}));
    if (ndim >= 2) {
        // Multi-column events need a pad of exactly the row shape, and with no events there is no
        // row to compare against. 1-D events take a scalar pad, so a list or array pad is refused.
        if (in.n > 0) require_pad_shape(g, self, in.pad, item(in.events, 0).attr("shape"), "event");
    } else if (is_list(in.pad) || is_ndarray(g, in.pad)) {
        fail(g, assertion_kind(TypeError()), self, "KORVEXTSLIBS1325E", {builtin("repr")(in.pad)});
    }

    if (!is_none(drop_n)) {
        // drop_n goes through int(), so 3.7 becomes 3, and values below 1 are refused. With 3, a
        // run of padding keeps its first 2 points.
        object limit = builtin("int")(drop_n);
        if (lt(limit, py_int(1))) fail(g, ValueError(), self, "KORVEXTSLIBS0524E", {nb::borrow(drop_n)});
        in.limit = to_int64(limit);
    }
    object r = self.attr("time_resolution");
    double rd = to_double(r);
    // The negated test also catches NaN, for which r > 0 is false.
    if (!(rd > 0) || !std::isfinite(rd)) fail(g, ValueError(), self, "KORVEXTSLIBS0520E", {r});

    // Empty input returns after the resolution check but before the stamp type is inspected. The
    // events keep their shape and dtype, e.g. (0, 3), and both other arrays are empty.
    if (in.n == 0) {
        object shape = builtin("tuple")(in.events.attr("shape"));
        object empty_events = np.attr("empty")(shape, "dtype"_a = in.events.attr("dtype"));
        return nb::make_tuple(empty_events, np.attr("empty")(0, "dtype"_a = in.stamps.attr("dtype")),
                              np.attr("empty")(0, "dtype"_a = np.attr("int64")));
    }
    const std::string kind = to_str(in.stamps.attr("dtype").attr("kind"));
    // An int64 grid needs integer or bool stamps and also an integer resolution; int stamps with r
    // 2.0 take the float path.
    in.integral = (kind == "i" || kind == "u" || kind == "b") &&
                  (PyLong_Check(r.ptr()) || is_instance(r, np.attr("integer")));
    if (in.integral) {
        // The kernels read this contiguous copy; in.stamps stays as given, for messages and for
        // caller functions.
        in.stamps_c = np.attr("ascontiguousarray")(in.stamps, "dtype"_a = np.attr("int64"));
        return run<int64_t>(g, self, in);
    }
    in.stamps_c = np.attr("ascontiguousarray")(in.stamps, "dtype"_a = np.attr("float64"));
    return run<double>(g, self, in);
}

}  // namespace feeds
