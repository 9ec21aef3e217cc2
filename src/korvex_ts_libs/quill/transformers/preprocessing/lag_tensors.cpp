// Windowing transformers: cut a series table into look-back windows and
// look-ahead targets.
//
// Every cut runs in the window kernels (kvx/kernels/windows.hpp): the
// transform validates the table and the window specification through the
// object, then describes each output row as a list of (row offset, column)
// slots relative to the window end point and lets the kernel fill the final
// array in one pass with the interpreter lock released.
#include "lag_tensors_features.hpp"

#include <kvx/kernels/windows.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace kvx;
namespace kk = kvx::kernels;

namespace {

// ---------------------------------------------------------------------------
// Small helpers



object items_of(handle seq) {
    PyObject *f = PySequence_Fast(seq.ptr(), "expected a sequence");
    if (!f) rethrow();
    return nb::steal(f);
}

// Column indices of a list, negative ones counted from the end as the array
// library does; an index outside the table is an IndexError.
std::vector<int64_t> columns_of(handle list, int64_t n_cols) {
    object seq = items_of(list);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<int64_t> out;
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t c = to_int64(items[i]);
        if (c < -n_cols || c >= n_cols)
            raise(IndexError(), "index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                                    std::to_string(n_cols));
        out.push_back(c < 0 ? c + n_cols : c);
    }
    return out;
}

void set(handle self, const char *name, handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) rethrow();
}

object make_tuple2(handle a, handle b) { return nb::make_tuple(a, b); }

object tuple_of(const std::vector<Py_ssize_t> &shape) {
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)shape.size()));
    for (size_t i = 0; i < shape.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, PyLong_FromSsize_t(shape[i]));
    return t;
}

object f64_dtype() { return numpy().attr("dtype")("float64"); }

// ---------------------------------------------------------------------------
// Validated tables

struct Table {
    object arr;  // C-contiguous numpy array; read only
    View v;
    int64_t rows = 0, cols = 0;
    object dtype() const { return arr.attr("dtype"); }
};

Table table_of(object arr) {
    object np = numpy();
    if (!is_instance(arr, np.attr("ndarray")) && has_attr_safe(arr, "toarray"))
        arr = arr.attr("toarray")();  // sparse input: cut its dense form
    if (to_str(arr.attr("dtype").attr("kind")) == "O") arr = arr.attr("astype")(f64_dtype());
    Table t;
    t.arr = np.attr("ascontiguousarray")(arr);
    t.v = view(t.arr);
    if (t.v.shape.size() != 2) raise(ValueError(), "expected a two-dimensional table");
    t.rows = t.v.shape[0];
    t.cols = t.v.shape[1];
    return t;
}

// The table in another element type (a one-pass conversion of the table,
// which is small next to the windows cut from it).
Table as_dtype(const Table &t, handle dtype) {
    if (eq(t.dtype(), dtype)) return t;
    return table_of(t.arr.attr("astype")(dtype));
}

// scikit-learn's check_array as bound at import. While the module global still
// holds it, a plain numeric two-dimensional ndarray is validated here: such a
// table passes check_array unchanged exactly when all its values are finite,
// and anything else (or a non-finite value) goes to check_array itself, which
// raises its own error. This keeps the per-call cost of a transform small.
PyObject *g_sklearn_check_array = nullptr;

bool validated_natively(const Globals &g, handle data, Table &out) {
    if (!g_sklearn_check_array || g["check_array"].ptr() != g_sklearn_check_array) return false;
    if (Py_TYPE(data.ptr()) != (PyTypeObject *)numpy().attr("ndarray").ptr()) return false;
    object dtype = data.attr("dtype");
    std::string kind = to_str(dtype.attr("kind"));
    int64_t isz = nb::cast<int64_t>(dtype.attr("itemsize"));
    if (!(kind == "i" || kind == "u" || (kind == "f" && (isz == 8 || isz == 4)))) return false;
    if (nb::cast<int64_t>(data.attr("ndim")) != 2) return false;
    Table t = table_of(nb::borrow(data));
    if (t.rows < 1 || t.cols < 1) return false;
    if (kind == "f") {
        bool finite = true;
        int64_t n = t.rows * t.cols;
        const char *p = t.v.data;
        without_gil([&] {
            finite = isz == 8 ? kk::all_finite(reinterpret_cast<const double *>(p), n)
                              : kk::all_finite(reinterpret_cast<const float *>(p), n);
        });
        if (!finite) return false;
    }
    out = t;
    return true;
}

// The steps every transform shares: the object's own meta-data check on the
// table's shape, validation, the fitted state and the fitted column count.
Table validated_table(const Globals &g, handle self, handle X, bool legacy) {
    self.attr("_check_meta_data")(X.attr("shape"));
    object data = nb::borrow(X);
    if (is_instance(X, g["pd"].attr("DataFrame"))) data = X.attr("values");
    Table t;
    bool native = validated_natively(g, data, t);
    object arr = native ? t.arr : object();
    if (!native) {
        nb::dict kw;
        kw["accept_sparse"] = nb::bool_(true);
        if (!legacy) kw["dtype"] = nb::none();
        arr = g["check_array"](data, **kw);
    }
    g["check_is_fitted"](self, "n_features_");
    if (!eq(arr.attr("shape")[1], self.attr("n_features_")))
        raise_message(g, ValueError(), "KORVEXTSLIBS0032E");
    return native ? t : table_of(arr);
}

// A validated table and its window geometry.
struct Prepared {
    Table t;
    bool windowed = false;  // largest look-back above 0; otherwise no-windowing mode
    int64_t L = 0, H = 0, first_end = 0, n = 0;
};

Prepared prepare(const Globals &g, handle self, handle X, bool legacy) {
    Prepared p;
    p.t = validated_table(g, self, X, legacy);
    object lw = self.attr("lookback_win");
    object L = legacy ? lw : g["get_max_lookback"](lw);
    object zero = nb::int_(0);
    if (lt(zero, L)) {
        p.windowed = true;
    } else if (!lt(nb::int_(-1), L)) {
        p.windowed = false;
    } else {
        raise_message(g, Exception(), "KORVEXTSLIBS0033E", {nb::str(lw)});
    }
    p.H = to_int64(self.attr("pred_win"));
    int64_t skip = legacy ? 0 : to_int64(self.attr("skip_observation"));
    if (p.windowed) {
        p.L = to_int64(L);
        p.first_end = p.L + skip;
        p.n = std::max<int64_t>(0, p.t.rows - p.H - p.first_end + 1);
    } else {
        p.first_end = skip;
        p.n = std::max<int64_t>(0, p.t.rows - skip);
    }
    return p;
}

bool has_skip(handle self) { return has_attr_safe(self, "skip_observation"); }

// The target or look-ahead columns of a window cut. The no-windowing mode
// uses neither (only how many targets there are), so their indices are not
// looked at there.
std::vector<int64_t> window_columns(handle self, const char *name, const Prepared &p) {
    object list = self.attr(name);
    if (p.windowed) return columns_of(list, p.t.cols);
    return std::vector<int64_t>((size_t)length(list), 0);
}

// ---------------------------------------------------------------------------
// Gathering

struct Slots {
    std::vector<int64_t> row, col;
    void add(int64_t r, int64_t c) {
        row.push_back(r);
        col.push_back(c);
    }
    size_t size() const { return row.size(); }
};

// Every row a window addresses must lie inside the table.
void check_rows(int64_t lo_off, int64_t hi_off, int64_t first_end, int64_t n, int64_t rows) {
    if (n <= 0) return;
    int64_t lo = first_end + lo_off, hi = first_end + n - 1 + hi_off;
    if (lo < 0 || hi >= rows)
        raise(IndexError(), "the windows address rows " + std::to_string(lo) + " to " +
                                std::to_string(hi) + " of a table with " + std::to_string(rows) +
                                " rows");
}

object gather(const Table &t, const Slots &s, int64_t first_end, int64_t n,
              const std::vector<Py_ssize_t> &shape, handle dtype) {
    if (!s.row.empty()) {
        auto [lo, hi] = std::minmax_element(s.row.begin(), s.row.end());
        check_rows(*lo, *hi, first_end, n, t.rows);
    }
    auto [arr, out] = empty_like_dtype(shape, dtype);
    if (n > 0 && s.size() > 0) {
        std::vector<kk::Run> runs = kk::make_runs(s.row, s.col, t.cols);
        const char *src = t.v.data;
        int64_t cols = t.cols;
        size_t itemsize = (size_t)t.v.itemsize;
        without_gil([&] { kk::gather_windows(src, cols, itemsize, first_end, n, runs, out.data); });
    }
    return arr;
}

object empty_1d() { return numpy().attr("array")(nb::list()); }

[[noreturn]] void reshape_error(int64_t size, int64_t width) {
    raise(ValueError(), "cannot reshape array of size " + std::to_string(size) +
                            " into rows of " + std::to_string(width) + " values (pred_win " +
                            "must be at least 1)");
}

// ---------------------------------------------------------------------------
// Base extraction

// The look-back tensor (n, L, F) and the target tensor: (n, H, T) for H > 1,
// otherwise (n, T) holding row i + H - 1.
std::pair<object, object> base_blocks(const Prepared &p, const std::vector<int64_t> &fc,
                                      const std::vector<int64_t> &tc) {
    object dt = p.t.dtype();
    Py_ssize_t F = (Py_ssize_t)fc.size(), T = (Py_ssize_t)tc.size();
    if (!p.windowed) {
        Slots s;
        for (int64_t f : fc) s.add(0, f);
        object lb = gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n * F}, dt);
        return {lb, gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n * F}, dt)};
    }
    Slots ls;
    for (int64_t r = 0; r < p.L; ++r)
        for (int64_t f : fc) ls.add(r - p.L, f);
    object lb = gather(p.t, ls, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)p.L, F}, dt);
    Slots ts;
    object tg;
    if (p.H > 1) {
        for (int64_t s = 0; s < p.H; ++s)
            for (int64_t c : tc) ts.add(s, c);
        tg = gather(p.t, ts, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)p.H, T}, dt);
    } else {
        for (int64_t c : tc) ts.add(p.H - 1, c);
        tg = gather(p.t, ts, p.first_end, p.n, {(Py_ssize_t)p.n, T}, dt);
    }
    return {lb, tg};
}

object base_lookahead(const Prepared &p, const std::vector<int64_t> &ac) {
    if (!p.windowed || ac.empty()) return empty_1d();
    Slots s;
    for (int64_t k = 0; k < p.H; ++k)
        for (int64_t a : ac) s.add(k, a);
    return gather(p.t, s, p.first_end, p.n,
                  {(Py_ssize_t)p.n, (Py_ssize_t)std::max<int64_t>(p.H, 0), (Py_ssize_t)ac.size()},
                  p.t.dtype());
}

// ---------------------------------------------------------------------------
// Flatten layouts

// Targets as Flatten returns them: n x (H*T), step-major; in the no-windowing
// mode the flat copy of the look-back values reshaped the same way.
object flatten_targets(const Prepared &p, const std::vector<int64_t> &fc,
                       const std::vector<int64_t> &tc) {
    Py_ssize_t T = (Py_ssize_t)tc.size();
    if (!p.windowed) {
        Slots s;
        for (int64_t f : fc) s.add(0, f);
        int64_t N = p.n * (int64_t)fc.size();
        std::vector<Py_ssize_t> shape;
        if (p.H == 1) {
            shape = T == 1 ? std::vector<Py_ssize_t>{(Py_ssize_t)N, 1}
                           : std::vector<Py_ssize_t>{(Py_ssize_t)N};
        } else {
            int64_t w = p.H * T;
            if (w <= 0 || N % w != 0) reshape_error(N, w);
            shape = {(Py_ssize_t)(N / w), (Py_ssize_t)w};
        }
        return gather(p.t, s, p.first_end, p.n, shape, p.t.dtype());
    }
    if (p.H < 1) reshape_error(p.n * T, p.H * T);
    Slots s;
    for (int64_t k = 0; k < p.H; ++k)
        for (int64_t c : tc) s.add(k, c);
    return gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)(p.H * T)},
                  p.t.dtype());
}

// Whole-window look-back slots: rows oldest first, feature columns interleaved.
void whole_window_slots(Slots &s, int64_t L, const std::vector<int64_t> &fc) {
    for (int64_t r = 0; r < L; ++r)
        for (int64_t f : fc) s.add(r - L, f);
}

// Per-feature look-back slots: one block per entry of the look-back list.
void per_feature_slots(Slots &s, handle lookback_win, int64_t L, const std::vector<int64_t> &fc) {
    object entries = items_of(lookback_win);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(entries.ptr());
    PyObject **items = PySequence_Fast_ITEMS(entries.ptr());
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (j >= (Py_ssize_t)fc.size())
            raise(IndexError(), "index " + std::to_string(j) + " is out of bounds for axis 1 with size " +
                                    std::to_string(fc.size()));
        handle entry = items[j];
        int64_t f = fc[(size_t)j];
        if (is_list(entry)) {
            object lags = items_of(entry);
            Py_ssize_t m = PySequence_Fast_GET_SIZE(lags.ptr());
            PyObject **lv = PySequence_Fast_ITEMS(lags.ptr());
            for (Py_ssize_t k = 0; k < m; ++k) {
                int64_t lag = to_int64(lv[k]);
                // Lag l reads row L - l of the window: 1 <= l <= L.
                if (lag < 1 || lag > L)
                    raise(IndexError(), "index " + std::to_string(L - lag) +
                                            " is out of bounds for axis 0 with size " +
                                            std::to_string(L));
                s.add(-lag, f);
            }
        } else {
            // The last Lj rows of the window; an entry of 0 or below selects from
            // row -Lj on (0: all L rows; -k: the last L - k rows).
            int64_t lj = to_int64(entry);
            int64_t start = lj >= 1 ? std::max<int64_t>(0, L - lj) : std::min<int64_t>(-lj, L);
            for (int64_t r = start; r < L; ++r) s.add(r - L, f);
        }
    }
}

std::pair<object, object> flatten_current(const Globals &g, handle self, handle X) {
    Prepared p = prepare(g, self, X, false);
    std::vector<int64_t> fc = columns_of(self.attr("feature_col_index"), p.t.cols);
    std::vector<int64_t> tc = window_columns(self, "target_col_index", p);
    std::vector<int64_t> ac = window_columns(self, "look_ahead_fcol_index", p);
    object lw = self.attr("lookback_win");
    bool per_feature = is_list(lw);
    object np = numpy();

    if (!p.windowed) {
        object xt;
        int64_t N = p.n * (int64_t)fc.size();
        if (!per_feature) {
            Slots s;
            for (int64_t f : fc) s.add(0, f);
            xt = gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)N, 1}, p.t.dtype());
        } else if (length(lw) == 0) {
            xt = empty_like_dtype({(Py_ssize_t)N, 0}, f64_dtype()).first;
        } else {
            raise(IndexError(), "invalid index to scalar variable.");
        }
        object yt = flatten_targets(p, fc, tc);
        return {xt, yt};
    }

    Slots xs;
    bool lb_double = per_feature || fc.empty();
    if (per_feature)
        per_feature_slots(xs, lw, p.L, fc);
    else
        whole_window_slots(xs, p.L, fc);
    object yt = flatten_targets(p, fc, tc);
    for (int64_t k = 0; k < p.H; ++k)
        for (int64_t a : ac) xs.add(k, a);
    object lb_dtype = lb_double ? f64_dtype() : p.t.dtype();
    object x_dtype = ac.empty() ? lb_dtype : np.attr("result_type")(lb_dtype, p.t.dtype());
    Table tx = as_dtype(p.t, x_dtype);
    object xt = gather(tx, xs, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)xs.size()}, x_dtype);
    return {xt, yt};
}

std::pair<object, object> flatten_legacy(const Globals &g, handle self, handle X) {
    Prepared p = prepare(g, self, X, true);
    std::vector<int64_t> fc = columns_of(self.attr("feature_col_index"), p.t.cols);
    std::vector<int64_t> tc = window_columns(self, "target_col_index", p);
    object xt;
    if (!p.windowed) {
        Slots s;
        for (int64_t f : fc) s.add(0, f);
        xt = gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)(p.n * (int64_t)fc.size()), 1},
                    p.t.dtype());
    } else {
        Slots s;
        whole_window_slots(s, p.L, fc);
        xt = gather(p.t, s, p.first_end, p.n, {(Py_ssize_t)p.n, (Py_ssize_t)s.size()},
                    p.t.dtype());
    }
    return {xt, flatten_targets(p, fc, tc)};
}

// ---------------------------------------------------------------------------
// Per-column layouts of the target variants

struct PerColumn {
    Prepared p;
    std::vector<int64_t> fc, tc;
};

PerColumn per_column(const Globals &g, handle self, handle X) {
    PerColumn pc;
    pc.p = prepare(g, self, X, !has_skip(self));
    if (!pc.p.windowed)
        raise(IndexError(), "too many indices for array: the no-windowing mode yields no "
                            "look-back blocks to cut per column");
    pc.fc = columns_of(self.attr("feature_col_index"), pc.p.t.cols);
    pc.tc = columns_of(self.attr("target_col_index"), pc.p.t.cols);
    if (pc.p.H < 1) reshape_error(pc.p.n * (int64_t)pc.tc.size(), pc.p.H);
    check_rows(-pc.p.L, pc.p.H - 1, pc.p.first_end, pc.p.n, pc.p.t.rows);
    return pc;
}

// The statistics of a row belong to the same column of the same window, so the
// feature and target lists must have the same length.
void require_matching_columns(const PerColumn &pc) {
    if (pc.fc.size() != pc.tc.size())
        raise(ValueError(), "feature_col_index has " + std::to_string(pc.fc.size()) +
                                " columns but target_col_index has " +
                                std::to_string(pc.tc.size()) +
                                "; the per-column windows need one target per feature column");
}

// The per-column look-back rows (W*C x L) and target rows (W*C x H) of a
// table in its own element type.
std::pair<object, object> per_column_rows(const PerColumn &pc) {
    const Prepared &p = pc.p;
    Slots xs, ys;
    for (int64_t f : pc.fc)
        for (int64_t r = 0; r < p.L; ++r) xs.add(r - p.L, f);
    for (int64_t c : pc.tc)
        for (int64_t k = 0; k < p.H; ++k) ys.add(k, c);
    object dt = p.t.dtype();
    object xt = gather(p.t, xs, p.first_end, p.n,
                       {(Py_ssize_t)(p.n * (int64_t)pc.fc.size()), (Py_ssize_t)p.L}, dt);
    object yt = gather(p.t, ys, p.first_end, p.n,
                       {(Py_ssize_t)(p.n * (int64_t)pc.tc.size()), (Py_ssize_t)p.H}, dt);
    return {xt, yt};
}

std::pair<object, object> localized_transform(const Globals &g, handle self, handle X) {
    return per_column_rows(per_column(g, self, X));
}

template <typename T>
void run_difference(const Table &t, const PerColumn &pc, const View &xt, const View &yt,
                    const View &last) {
    const Prepared &p = pc.p;
    const T *X = reinterpret_cast<const T *>(t.v.data);
    without_gil([&] {
        kk::difference_windows<T>(X, t.cols, p.first_end, p.n, pc.fc.data(), pc.tc.data(),
                                  (int64_t)pc.fc.size(), p.L, p.H,
                                  reinterpret_cast<T *>(xt.data), reinterpret_cast<T *>(yt.data),
                                  reinterpret_cast<T *>(last.data));
    });
}

// Differences of element types the kernel does not cover (half and extended
// precision floats, booleans) keep the array library's arithmetic: its
// result types, and its refusal to subtract booleans.
std::pair<object, object> difference_by_array_library(handle self, const PerColumn &pc) {
    auto [windows, targets] = per_column_rows(pc);
    object slice = builtin("slice");
    object all = slice(none());
    object later = windows[nb::make_tuple(all, slice(nb::int_(1), none()))];
    object earlier = windows[nb::make_tuple(all, slice(none(), nb::int_(-1)))];
    object last = windows[nb::make_tuple(all, slice(nb::int_(-1), none()))].attr("copy")();
    object xt = later - earlier;
    object yt = targets - last;
    set(self, "_x_last", last);
    return {xt, yt};
}

std::pair<object, object> difference_transform(const Globals &g, handle self, handle X) {
    PerColumn pc = per_column(g, self, X);
    require_matching_columns(pc);
    const Prepared &p = pc.p;
    std::string kind = to_str(p.t.dtype().attr("kind"));
    int64_t isz = p.t.v.itemsize;
    const Table &t = p.t;
    if (!((kind == "f" && (isz == 8 || isz == 4)) || kind == "i" || kind == "u"))
        return difference_by_array_library(self, pc);
    object dt = t.dtype();
    Py_ssize_t R = (Py_ssize_t)(p.n * (int64_t)pc.fc.size());
    auto [xt, xv] = empty_like_dtype({R, (Py_ssize_t)(p.L - 1)}, dt);
    auto [yt, yv] = empty_like_dtype({R, (Py_ssize_t)p.H}, dt);
    auto [last, lv] = empty_like_dtype({R, 1}, dt);
    if (kind == "f" && t.v.itemsize == 4)
        run_difference<float>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 8) run_difference<int64_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 4) run_difference<int32_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 2) run_difference<int16_t>(t, pc, xv, yv, lv);
    else if (kind == "i" && isz == 1) run_difference<int8_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 8) run_difference<uint64_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 4) run_difference<uint32_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 2) run_difference<uint16_t>(t, pc, xv, yv, lv);
    else if (kind == "u" && isz == 1) run_difference<uint8_t>(t, pc, xv, yv, lv);
    else run_difference<double>(t, pc, xv, yv, lv);
    set(self, "_x_last", last);
    return {xt, yt};
}

std::pair<object, object> normalized_transform(const Globals &g, handle self, handle X) {
    PerColumn pc = per_column(g, self, X);
    require_matching_columns(pc);
    const Prepared &p = pc.p;
    Table t = as_dtype(p.t, f64_dtype());
    Py_ssize_t R = (Py_ssize_t)(p.n * (int64_t)pc.fc.size());
    auto [xt, xv] = empty_f64({R, (Py_ssize_t)p.L});
    auto [yt, yv] = empty_f64({R, (Py_ssize_t)p.H});
    auto [mean, mv] = empty_f64({R, 1});
    auto [sd, sv] = empty_f64({R, 1});
    without_gil([&] {
        kk::normalized_windows(t.v.f64(), t.cols, p.first_end, p.n, pc.fc.data(), pc.tc.data(),
                               (int64_t)pc.fc.size(), p.L, p.H, xv.f64(), yv.f64(), mv.f64(),
                               sv.f64());
    });
    set(self, "_x_mean", mean);
    set(self, "_x_std", sd);
    return {xt, yt};
}

std::pair<object, object> difference_normalized_transform(const Globals &g, handle self,
                                                          handle X) {
    PerColumn pc = per_column(g, self, X);
    require_matching_columns(pc);
    const Prepared &p = pc.p;
    Table t = as_dtype(p.t, f64_dtype());
    Py_ssize_t R = (Py_ssize_t)(p.n * (int64_t)pc.fc.size());
    auto [xt, xv] = empty_f64({R, (Py_ssize_t)(p.L - 1)});
    auto [yt, yv] = empty_f64({R, (Py_ssize_t)p.H});
    auto [last, lv] = empty_f64({R, 1});
    auto [mean, mv] = empty_f64({R, 1});
    auto [sd, sv] = empty_f64({R, 1});
    without_gil([&] {
        kk::difference_normalized_windows(t.v.f64(), t.cols, p.first_end, p.n, pc.fc.data(),
                                          pc.tc.data(), (int64_t)pc.fc.size(), p.L, p.H,
                                          xv.f64(), yv.f64(), lv.f64(), mv.f64(), sv.f64());
    });
    if (p.L == 1 && R > 0 &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Mean of empty slice.", 1) < 0)
        rethrow();
    set(self, "_x_last", last);
    set(self, "_x_mean", mean);
    set(self, "_x_std", sd);
    return {xt, yt};
}

// ---------------------------------------------------------------------------
// Inverse mappings

// Predictions in row-major order as rows of pred_win values (one column for 1).
object prediction_rows(handle self, handle y) {
    object np = numpy();
    object H = self.attr("pred_win");
    object shape = eq(H, nb::int_(1)) ? make_tuple2(nb::int_(-1), nb::int_(1))
                                      : make_tuple2(nb::int_(-1), H);
    return np.attr("reshape")(np.attr("asarray")(y), shape);
}

// A stored per-row column as contiguous float64 of exactly `rows` entries.
View stored_column(handle stored, int64_t rows, const char *name) {
    object col = numpy().attr("ascontiguousarray")(stored, f64_dtype()).attr("reshape")(-1);
    View v = view(col);
    if ((int64_t)v.size() != rows)
        raise(ValueError(), "inverse_transform got predictions for " + std::to_string(rows) +
                                " rows, but the most recent transform produced " +
                                std::to_string(v.size()) + " rows (" + name +
                                "); map predictions back right after the transform of the "
                                "same input");
    return v;
}

// out = y * scale + shift + shift2 row by row, in the promoted element type of
// the inputs. Double-precision results come from the kernel; any other
// result type (integer tables mapped back by DifferenceFlatten, half or
// extended precision) keeps the array library's own arithmetic, so integers
// stay exact and wrap around as its integers do.
object inverse_apply(handle self, handle y, handle scale, handle shift, handle shift2) {
    object np = numpy();
    object yr = prediction_rows(self, y);
    int64_t rows = nb::cast<int64_t>(yr.attr("shape")[0]);
    int64_t cols = nb::cast<int64_t>(yr.attr("shape")[1]);
    View sc, sh, sh2;
    nb::list types;
    types.append(yr);
    if (scale.is_valid()) { sc = stored_column(scale, rows, "_x_std"); types.append(np.attr("asarray")(scale)); }
    if (shift.is_valid()) { sh = stored_column(shift, rows, "_x_mean"); types.append(np.attr("asarray")(shift)); }
    if (shift2.is_valid()) { sh2 = stored_column(shift2, rows, "_x_last"); types.append(np.attr("asarray")(shift2)); }
    PyObject *rtp = PyObject_CallObject(np.attr("result_type").ptr(),
                                        nb::steal(PySequence_Tuple(types.ptr())).ptr());
    if (!rtp) rethrow();
    object rt = nb::steal(rtp);
    if (!eq(rt, f64_dtype())) {
        auto column = [&](handle stored) {
            return np.attr("asarray")(stored).attr("reshape")(nb::int_(-1), nb::int_(1));
        };
        object out = yr;
        if (scale.is_valid()) out = out * column(scale);
        if (shift.is_valid()) out = out + column(shift);
        if (shift2.is_valid()) out = out + column(shift2);
        return out;
    }
    View yv = view(np.attr("ascontiguousarray")(yr, f64_dtype()));
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)cols});
    const double *ps = scale.is_valid() ? sc.f64() : nullptr;
    const double *pm = shift.is_valid() ? sh.f64() : nullptr;
    const double *pl = shift2.is_valid() ? sh2.f64() : nullptr;
    without_gil([&] { kk::inverse_rows(yv.f64(), rows, cols, ps, pm, pl, ov.f64()); });
    return out;
}

// ---------------------------------------------------------------------------
// Constructors shared by several classes

object base_init(const Globals &g) { return g["TimeTensorTransformer"].attr("__init__"); }

void set_dims(handle self, handle feature_col_index, handle lookback_win) {
    object F = nb::int_(length(feature_col_index));
    set(self, "_input_data_dim", make_tuple2(nb::none(), F));
    PyObject *prod = PyNumber_Multiply(lookback_win.ptr(), F.ptr());
    if (!prod) rethrow();
    set(self, "_output_data_dim", make_tuple2(nb::none(), nb::steal(prod)));
}

// The target variants need the same columns, in the same order, on both sides.
void check_same_columns(const Globals &g, handle fcols, handle tcols) {
    if (length(fcols) != length(tcols)) raise_message(g, Exception(), "KORVEXTSLIBS0035E");
    object set_ = builtin("set");
    if (!eq(set_(fcols), set_(tcols))) raise_message(g, Exception(), "KORVEXTSLIBS0035E");
    Py_ssize_t n = length(fcols);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!eq(fcols[i], tcols[i])) raise_message(g, Exception(), "KORVEXTSLIBS0035E");
}

// LocalizedFlatten, DifferenceFlatten, NormalizedFlatten:
// (self, feature_col_index, target_col_index, lookback_win, pred_win, skip_observation)
object target_variant_init(const Globals &g, Args &a) {
    nb::dict kw;
    kw["feature_col_index"] = a[1];
    kw["target_col_index"] = a[2];
    kw["lookback_win"] = a[3];
    kw["pred_win"] = a[4];
    kw["skip_observation"] = a[5];
    base_init(g)(a[0], **kw);
    check_same_columns(g, a[1], a[2]);
    set_dims(a[0], a[1], a[3]);
    return none();
}

std::vector<Param> target_variant_params() {
    return {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
            arg("pred_win", 1), arg("skip_observation", 0)};
}

// ---------------------------------------------------------------------------
// Exogenous variants

struct XKind {
    const char *inner_class;
    const char *inner_attr;
    bool look_ahead;  // takes look_ahead_fcol_index
};

[[noreturn]] void raise_text(const char *text) { raise(Exception(), text); }

bool contains(handle seq, handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// Xt of the exogenous variants: every target-part row followed by the
// flatten-part row of its window (each flatten row repeated C times). Plain
// two-dimensional arrays are joined by the kernel in one pass; anything else
// goes through numpy's repeat and concatenate.
object join_parts(const Globals &g, handle Xd, handle Xf, int64_t C) {
    object np = g["np"];
    object ndarray = np.attr("ndarray");
    bool plain = is_instance(Xd, ndarray) && is_instance(Xf, ndarray) &&
                 nb::cast<int64_t>(Xd.attr("ndim")) == 2 &&
                 nb::cast<int64_t>(Xf.attr("ndim")) == 2 && C > 0 &&
                 nb::cast<int64_t>(Xd.attr("shape")[0]) ==
                     nb::cast<int64_t>(Xf.attr("shape")[0]) * C;
    object dt;
    if (plain) {
        dt = np.attr("result_type")(Xd, Xf);
        plain = to_str(dt.attr("kind")) != "O";
    }
    if (!plain) {
        nb::dict rkw;
        rkw["repeats"] = nb::int_(C);
        rkw["axis"] = nb::int_(0);
        object rep = np.attr("repeat")(Xf, **rkw);
        nb::dict ckw;
        ckw["axis"] = nb::int_(1);
        return np.attr("concatenate")(make_tuple2(Xd, rep), **ckw);
    }
    object left = np.attr("ascontiguousarray")(Xd, dt);
    object right = np.attr("ascontiguousarray")(Xf, dt);
    View lv = view(left), rv = view(right);
    int64_t W = rv.shape[0], a = lv.shape[1], b = rv.shape[1];
    auto [out, ov] = empty_like_dtype({(Py_ssize_t)(W * C), (Py_ssize_t)(a + b)}, dt);
    int64_t isz = ov.itemsize;
    without_gil([&] {
        kk::join_repeated_rows(lv.data, a * isz, rv.data, b * isz, W, C, ov.data);
    });
    return out;
}

void define_x_variant(handle m, const Globals &g, const char *name, const char *doc,
                      XKind kind) {
    Class cls(m, name, {g["TimeTensorTransformer"], g["TargetTransformer"]}, doc);
    std::vector<Param> init_params = {arg("feature_col_index"), arg("target_col_index")};
    if (kind.look_ahead) init_params.push_back(arg_empty_list("look_ahead_fcol_index"));
    init_params.push_back(arg("lookback_win", 1));
    init_params.push_back(arg("pred_win", 1));
    init_params.push_back(arg("skip_observation", 0));
    cls.def("__init__", init_params, [g, kind](Args &a) -> object {
        nb::dict kw;
        size_t i = 1;
        kw["feature_col_index"] = a[i++];
        kw["target_col_index"] = a[i++];
        if (kind.look_ahead) kw["look_ahead_fcol_index"] = a[i++];
        kw["lookback_win"] = a[i++];
        kw["pred_win"] = a[i++];
        kw["skip_observation"] = a[i++];
        base_init(g)(a[0], **kw);
        return none();
    });

    Body pre_fit = [g, kind](Args &a) -> object {
        handle self = a[0];
        object B = self.attr("lookback_win");
        object F = self.attr("feature_col_index");
        object T = self.attr("target_col_index");
        object A = self.attr("look_ahead_fcol_index");
        object H = self.attr("pred_win");
        set(self, "diff_lookback_win_", B);
        set(self, "flatten_lookback_win_", B);
        nb::list features;
        set(self, "flatten_features_", features);
        bool no_look_ahead = !kind.look_ahead || length(A) == 0;
        if (no_look_ahead) {
            if (length(F) > length(T)) {
                for (handle c : F)
                    if (!contains(T, c)) features.append(c);
            } else {
                raise_text("feature columns should be larger");
            }
        }
        if (is_list(B)) {
            nb::list d, f;
            set(self, "diff_lookback_win_", d);
            set(self, "flatten_lookback_win_", f);
            Py_ssize_t k = 0;
            for (handle c : F) {
                object entry = B[k++];
                (contains(T, c) ? d : f).append(entry);
            }
        }
        object gm = g["get_max_lookback"];
        object diff_lw = self.attr("diff_lookback_win_");
        object target_skip = gm(B) - gm(diff_lw);
        nb::dict ikw;
        ikw["feature_col_index"] = T;
        ikw["target_col_index"] = T;
        ikw["pred_win"] = H;
        ikw["lookback_win"] = diff_lw;
        ikw["skip_observation"] = target_skip;
        set(self, kind.inner_attr, g[kind.inner_class](**ikw));
        object flatten_skip = gm(B) - gm(self.attr("flatten_lookback_win_"));
        if (kind.look_ahead && length(A) > 0) {
            set(self, "flatten_lookback_win_", gm(diff_lw));
            flatten_skip = nb::int_(0);
        }
        nb::dict fkw;
        fkw["feature_col_index"] = self.attr("flatten_features_");
        fkw["target_col_index"] = T;
        if (kind.look_ahead) fkw["look_ahead_fcol_index"] = A;
        fkw["pred_win"] = H;
        fkw["lookback_win"] = self.attr("flatten_lookback_win_");
        fkw["skip_observation"] = flatten_skip;
        set(self, "tmp_flatten_", g["Flatten"](**fkw));
        return none();
    };
    Body check_meta = [](Args &a) -> object {
        handle self = a[0];
        object F = self.attr("feature_col_index");
        object T = self.attr("target_col_index");
        if (is_none(F))
            raise_text("`feature_col_index` is set to `None`. Set the value for `feature_col_index`");
        if (is_none(T))
            raise_text("`target_col_index` is set to `None`. Set the value for `target_col_index`");
        object set_ = builtin("set");
        if (!truthy(set_(T).attr("issubset")(set_(F))))
            raise_text("1 or more `target_col_index` are not present in `feature_col_index`");
        return none();
    };
    Body check_window = [](Args &a) -> object {
        handle self = a[0];
        object B = self.attr("lookback_win");
        if (is_list(B) && length(B) != length(self.attr("feature_col_index")))
            raise_text("1 or more feature columns should have mapping lookback window");
        return none();
    };
    std::vector<Param> xy = {arg("X"), arg_none("y")};
    cls.def("_pre_fit", xy, pre_fit);
    // LocalizedFlattenX declares the window check before the meta-data check.
    if (std::string(name) == "LocalizedFlattenX") {
        cls.def("_check_window_params", {}, check_window);
        cls.def("_check_meta_data", {}, check_meta);
    } else {
        cls.def("_check_meta_data", {}, check_meta);
        cls.def("_check_window_params", {}, check_window);
    }
    cls.def("fit", xy, [kind](Args &a) -> object {
        handle self = a[0];
        self.attr("_check_meta_data")();
        self.attr("_check_window_params")();
        self.attr("_pre_fit")(a[1], a[2]);
        self.attr(kind.inner_attr).attr("fit")(a[1], a[2]);
        self.attr("tmp_flatten_").attr("fit")(a[1], a[2]);
        return nb::borrow(self);
    });
    cls.def("transform", xy, [g, kind](Args &a) -> object {
        handle self = a[0];
        g["check_is_fitted"](self, kind.inner_attr);
        g["check_is_fitted"](self, "tmp_flatten_");
        object inner = self.attr(kind.inner_attr).attr("transform")(a[1], a[2]);
        object Xd = inner[0], yd = inner[1];
        object Xf = self.attr("tmp_flatten_").attr("transform")(a[1], a[2])[0];
        int64_t C = (int64_t)length(self.attr("target_col_index"));
        return make_tuple2(join_parts(g, Xd, Xf, C), yd);
    });
    cls.def("inverse_transform", {arg("y")}, [g, kind](Args &a) -> object {
        handle self = a[0];
        g["check_is_fitted"](self, kind.inner_attr);
        return self.attr(kind.inner_attr).attr("inverse_transform")(a[1]);
    });
    cls.finish();
}

// ---------------------------------------------------------------------------
// Documentation texts

const char *kTimeTensorDoc =
    "Cuts a series table into look-back windows and look-ahead targets.\n\n"
    "Each window end point i (from the largest look-back plus skip_observation up to\n"
    "the last row that still has pred_win rows after it) yields the look-back rows\n"
    "i - L .. i - 1 of the feature columns, the target rows i .. i + pred_win - 1 of\n"
    "the target columns, and the same future rows of the look-ahead columns, whose\n"
    "values are known in advance. lookback_win is one length for every feature\n"
    "column or a list with one length or lag list per feature column.\n\n"
    "transform returns (look-back tensor, target tensor, look-ahead tensor).";

const char *kFlattenDoc =
    "Flattens every window of a series table into one row.\n\n"
    "A row of Xt holds the look-back values of the feature columns (all columns of\n"
    "each past row in turn, or, for a per-feature lookback_win list, each column's\n"
    "own rows or lags) followed by the known future values of the look-ahead\n"
    "columns; the matching row of yt holds the next pred_win values of every target\n"
    "column, step by step.";

const char *kNormalizedDoc =
    "One row per window and column, standardised by the window's own statistics.\n\n"
    "Each row of Xt holds one column's look-back values minus their mean, divided by\n"
    "their population deviation; the targets of the row are scaled the same way.\n"
    "inverse_transform maps predictions back with the statistics of the most recent\n"
    "transform.";

const char *kDifferenceDoc =
    "One row per window and column holding first differences.\n\n"
    "Each row of Xt holds the changes between consecutive look-back values of one\n"
    "column; the targets are taken relative to the column's last look-back value,\n"
    "which inverse_transform adds back (from the most recent transform).";

const char *kDifferenceXDoc =
    "Differenced per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its first differences followed\n"
    "by the flattened look-back rows of the non-target feature columns (or the known\n"
    "future values of the look-ahead columns) of the same window.";

const char *kDifferenceNormalizedDoc =
    "Differenced per-column windows standardised by the statistics of the differences.\n\n"
    "Targets are taken relative to the last look-back value and scaled with the same\n"
    "mean and deviation; inverse_transform undoes both steps.";

const char *kLocalizedDoc =
    "One row per window and column: the column's own look-back values.\n\n"
    "Row w * C + j of Xt holds the look-back values of the j-th column in window w,\n"
    "and the same row of yt the column's next pred_win values, so one regressor\n"
    "learns a mapping shared by every series of the table.";

const char *kLocalizedXDoc =
    "Per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its own look-back values\n"
    "followed by the flattened look-back rows of the non-target feature columns (or\n"
    "the known future values of the look-ahead columns) of the same window.";

const char *kNormalizedXDoc =
    "Standardised per-column windows joined with the flattened exogenous windows.\n\n"
    "Each target column of each window gets a row: its standardised look-back values\n"
    "followed by the flattened look-back rows of the non-target feature columns.";

}  // namespace

KVX_MODULE(lag_tensors, "korvex_ts_libs.quill.transformers.preprocessing.lag_tensors") {
    Globals g(m);

    // Imports, in order.
    import_from(m, "korvex_ts_libs.quill.transformers.feature_engineering.base",
                {"DataTransformer", "TargetTransformer"});
    import_from(m, "korvex_ts_libs.quill.transformers.feature_engineering.timeseries.function_map",
                {"mapper"});
    import_from(m, "sklearn.utils.validation", {"check_array", "check_is_fitted"});
    g_sklearn_check_array = g["check_array"].inc_ref().ptr();
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "multiprocessing", {"cpu_count"});
    import_from(m, "joblib", {"Parallel", "delayed"});
    import_from(m, "sklearn.utils", {"check_random_state"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.quill.estimators.utils.chronoseq", {"get_max_lookback"});

    // Feature-name lists.
    auto names = [](std::initializer_list<const char *> items) {
        nb::list l;
        for (const char *s : items) l.append(nb::str(s));
        return l;
    };
    g.set("PD_FUNC_LIST_SS", names({"mean", "max", "min", "median", "sum", "std", "var"}));
    g.set("FUNC_LIST_ASS",
          names({"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop",
                 "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
                 "count_above_mean", "count_below_mean", "last_location_of_maximum",
                 "first_location_of_maximum", "corr_coefficient"}));
    g.set("FUNC_LIST_WT", names({"wavelet_feature_haar"}));
    g.set("FUNC_LIST_FFT", names({"fft_coefficient_real"}));
    g.set("FUNC_LIST_HOF", names({"quantile_25", "quantile_75", "quantile_range"}));
    g.set("PD_FUNC_LIST_HOF", names({"sum", "skew", "kurt"}));
    g.set("FUNC_LIST_UNION",
          g["FUNC_LIST_ASS"] + g["FUNC_LIST_WT"] + g["FUNC_LIST_FFT"] + g["FUNC_LIST_HOF"]);
    g.set("PD_FUNC_LIST_UNION", g["PD_FUNC_LIST_SS"] + g["PD_FUNC_LIST_HOF"]);

    std::vector<Param> xy = {arg("X"), arg_none("y")};

    // --- TimeTensorTransformer ---------------------------------------------
    {
        Class cls(m, "TimeTensorTransformer", {g["DataTransformer"]}, kTimeTensorDoc);
        cls.def("__init__",
                {arg("feature_col_index"), arg("target_col_index"),
                 arg_empty_list("look_ahead_fcol_index"), arg("lookback_win", 1),
                 arg("pred_win", 1), arg("skip_observation", 0)},
                [](Args &a) -> object {
                    handle self = a[0];
                    set(self, "feature_col_index", a[1]);
                    set(self, "target_col_index", a[2]);
                    set(self, "lookback_win", a[4]);
                    set(self, "pred_win", a[5]);
                    set(self, "skip_observation", a[6]);
                    set(self, "look_ahead_fcol_index",
                        is_none(a[3]) ? object(nb::list()) : a[3]);
                    object F = nb::int_(length(a[1]));
                    set(self, "_input_data_dim", make_tuple2(nb::none(), F));
                    set(self, "_output_data_dim",
                        make_tuple2(nb::none(), make_tuple2(a[4], F)));
                    return none();
                });
        cls.def("_check_meta_data", {arg("data_shape")}, [g](Args &a) -> object {
            handle self = a[0];
            if (is_none(self.attr("feature_col_index")))
                raise_message(g, Exception(), "KORVEXTSLIBS0027E");
            if (is_none(self.attr("target_col_index")))
                raise_message(g, Exception(), "KORVEXTSLIBS0028E");
            object lw = self.attr("lookback_win");
            object pw = self.attr("pred_win");
            object needed = has_skip(self)
                                ? object(g["get_max_lookback"](lw) + pw +
                                         self.attr("skip_observation"))
                                : object(lw + pw);
            object rows = a[1][0];
            if (lt(rows, needed))
                raise_message(g, Exception(), "KORVEXTSLIBS0029E",
                              {nb::str(lw), nb::str(pw), nb::str(rows)});
            return none();
        });
        cls.def("_adjust_indices",
                {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
                [](Args &a) -> object {
                    set(a[0], "feature_col_index", a[2]);
                    set(a[0], "target_col_index", a[1]);
                    return none();
                });
        cls.def("_check_window_params", {}, [g](Args &a) -> object {
            handle self = a[0];
            object lw = self.attr("lookback_win");
            if (is_list(lw) && length(lw) != length(self.attr("feature_col_index")))
                raise(Exception(), "1 or more feature columns should have mapping lookback window");
            if (has_attr_safe(self, "lookback_win_min")) {
                object mn = self.attr("lookback_win_min");
                if (!lt(mn, g["get_max_lookback"](lw)))
                    raise_message(g, Exception(), "KORVEXTSLIBS0030E", {nb::str(mn)});
            }
            if (has_attr_safe(self, "pred_win_min")) {
                object mn = self.attr("pred_win_min");
                if (!lt(mn, self.attr("pred_win")))
                    raise_message(g, Exception(), "KORVEXTSLIBS0031E", {nb::str(mn)});
            }
            if (lt(self.attr("skip_observation"), nb::int_(0)))
                raise(Exception(), "skip observation should be greater than 0");
            return none();
        });
        lag_tensors::add_feature_methods(cls, g);
        cls.def("fit", xy, [g](Args &a) -> object {
            handle self = a[0];
            handle X = a[1];
            self.attr("_check_meta_data")(X.attr("shape"));
            nb::dict kw;
            kw["accept_sparse"] = nb::bool_(true);
            if (has_skip(self)) {
                self.attr("_check_window_params")();
                kw["dtype"] = nb::none();
            }
            Table t;
            const bool native = has_skip(self) && validated_natively(g, X, t);
            object arr = native ? t.arr : g["check_array"](X, **kw);
            set(self, "n_features_", arr.attr("shape")[1]);
            return nb::borrow(self);
        });
        cls.def("o_transform", xy, [g](Args &a) -> object {
            handle self = a[0];
            Prepared p = prepare(g, self, a[1], true);
            auto fc = columns_of(self.attr("feature_col_index"), p.t.cols);
            auto tc = window_columns(self, "target_col_index", p);
            auto [lb, tg] = base_blocks(p, fc, tc);
            return make_tuple2(lb, tg);
        });
        cls.def("transform", xy, [](Args &a) -> object {
            handle self = a[0];
            if (has_skip(self)) return self.attr("n_transform")(a[1], a[2]);
            return self.attr("o_transform")(a[1], a[2]);
        });
        cls.def("n_transform", xy, [g](Args &a) -> object {
            handle self = a[0];
            Prepared p = prepare(g, self, a[1], false);
            auto fc = columns_of(self.attr("feature_col_index"), p.t.cols);
            auto tc = window_columns(self, "target_col_index", p);
            auto ac = window_columns(self, "look_ahead_fcol_index", p);
            auto [lb, tg] = base_blocks(p, fc, tc);
            return nb::make_tuple(lb, tg, base_lookahead(p, ac));
        });
        object made = cls.finish();
        // Both column lists of _adjust_indices are declared as lists of integers.
        object int_list = import("typing").attr("List")[nb::borrow((PyObject *)&PyLong_Type)];
        nb::dict annotations;
        annotations["target_columns"] = int_list;
        annotations["feature_columns"] = int_list;
        made.attr("__dict__")["_adjust_indices"].attr("__annotations__") = annotations;
    }

    // --- Flatten -------------------------------------------------------------
    {
        Class cls(m, "Flatten", {g["TimeTensorTransformer"]}, kFlattenDoc);
        cls.def("__init__",
                {arg("feature_col_index"), arg("target_col_index"),
                 arg_empty_list("look_ahead_fcol_index"), arg("lookback_win", 1),
                 arg("pred_win", 1), arg("skip_observation", 0)},
                [g](Args &a) -> object {
                    nb::dict kw;
                    kw["feature_col_index"] = a[1];
                    kw["target_col_index"] = a[2];
                    kw["lookback_win"] = a[4];
                    kw["pred_win"] = a[5];
                    kw["look_ahead_fcol_index"] = a[3];
                    kw["skip_observation"] = a[6];
                    base_init(g)(a[0], **kw);
                    set_dims(a[0], a[1], a[4]);
                    return none();
                });
        cls.def("old_transform", xy, [g](Args &a) -> object {
            handle self = a[0];
            if (has_skip(self)) {
                prepare(g, self, a[1], false);
                raise(ValueError(), "too many values to unpack (expected 2)");
            }
            auto [xt, yt] = flatten_legacy(g, self, a[1]);
            return make_tuple2(xt, yt);
        });
        cls.def("transform", xy, [](Args &a) -> object {
            handle self = a[0];
            if (has_skip(self)) return self.attr("new_transform")(a[1], a[2]);
            return self.attr("old_transform")(a[1], a[2]);
        });
        cls.def("new_transform", xy, [g](Args &a) -> object {
            handle self = a[0];
            if (!has_skip(self)) {
                prepare(g, self, a[1], true);
                raise(ValueError(), "not enough values to unpack (expected 3, got 2)");
            }
            auto [xt, yt] = flatten_current(g, self, a[1]);
            return make_tuple2(xt, yt);
        });
        cls.finish();
    }

    // --- Window feature transformers -------------------------------------
    lag_tensors::define_feature_classes(m, g);

    // --- NormalizedFlatten ---------------------------------------------------
    {
        Class cls(m, "NormalizedFlatten", {g["TimeTensorTransformer"], g["TargetTransformer"]},
                  kNormalizedDoc);
        cls.def("__init__", target_variant_params(),
                [g](Args &a) -> object { return target_variant_init(g, a); });
        cls.def("transform", xy, [g](Args &a) -> object {
            auto [xt, yt] = normalized_transform(g, a[0], a[1]);
            return make_tuple2(xt, yt);
        });
        cls.def("inverse_transform", {arg("y")}, [](Args &a) -> object {
            handle self = a[0];
            object sd = self.attr("_x_std");
            object mean = self.attr("_x_mean");
            return inverse_apply(self, a[1], sd, mean, handle());
        });
        cls.finish();
    }

    // --- DifferenceFlatten ---------------------------------------------------
    {
        Class cls(m, "DifferenceFlatten", {g["TimeTensorTransformer"], g["TargetTransformer"]},
                  kDifferenceDoc);
        cls.def("__init__", target_variant_params(),
                [g](Args &a) -> object { return target_variant_init(g, a); });
        cls.def("transform", xy, [g](Args &a) -> object {
            auto [xt, yt] = difference_transform(g, a[0], a[1]);
            return make_tuple2(xt, yt);
        });
        cls.def("inverse_transform", {arg("y")}, [](Args &a) -> object {
            handle self = a[0];
            object last = self.attr("_x_last");
            return inverse_apply(self, a[1], handle(), handle(), last);
        });
        cls.finish();
    }

    // --- DifferenceFlattenX --------------------------------------------------
    define_x_variant(m, g, "DifferenceFlattenX", kDifferenceXDoc,
                     {"DifferenceFlatten", "tmp_difference_flatten_", true});

    // --- DifferenceNormalizedFlatten -----------------------------------------
    {
        Class cls(m, "DifferenceNormalizedFlatten", {g["DifferenceFlatten"]},
                  kDifferenceNormalizedDoc);
        cls.def("__init__",
                {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
                 arg("pred_win", 1)},
                [g](Args &a) -> object {
                    nb::dict kw;
                    kw["feature_col_index"] = a[1];
                    kw["target_col_index"] = a[2];
                    kw["lookback_win"] = a[3];
                    kw["pred_win"] = a[4];
                    g["DifferenceFlatten"].attr("__init__")(a[0], **kw);
                    return none();
                });
        cls.def("transform", xy, [g](Args &a) -> object {
            auto [xt, yt] = difference_normalized_transform(g, a[0], a[1]);
            return make_tuple2(xt, yt);
        });
        cls.def("inverse_transform", {arg("y")}, [](Args &a) -> object {
            handle self = a[0];
            object sd = self.attr("_x_std");
            object mean = self.attr("_x_mean");
            object last = self.attr("_x_last");
            return inverse_apply(self, a[1], sd, mean, last);
        });
        cls.finish();
    }

    // --- LocalizedFlatten ----------------------------------------------------
    {
        Class cls(m, "LocalizedFlatten", {g["TimeTensorTransformer"], g["TargetTransformer"]},
                  kLocalizedDoc);
        cls.def("__init__", target_variant_params(),
                [g](Args &a) -> object { return target_variant_init(g, a); });
        cls.def("transform", xy, [g](Args &a) -> object {
            auto [xt, yt] = localized_transform(g, a[0], a[1]);
            return make_tuple2(xt, yt);
        });
        cls.def("inverse_transform", {arg("y")},
                [](Args &a) -> object { return prediction_rows(a[0], a[1]); });
        cls.finish();
    }

    // --- LocalizedFlattenX, NormalizedFlattenX -------------------------------
    define_x_variant(m, g, "LocalizedFlattenX", kLocalizedXDoc,
                     {"LocalizedFlatten", "tmp_localized_flatten_", true});
    define_x_variant(m, g, "NormalizedFlattenX", kNormalizedXDoc,
                     {"NormalizedFlatten", "tmp_localized_flatten_", false});
}
