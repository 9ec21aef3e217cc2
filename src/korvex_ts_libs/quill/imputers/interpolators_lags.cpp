// Lag matrices of the curve imputer: get_X cuts a table into every window of
// `order` consecutive rows, one flattened row per window, and records the
// table's shape; get_TS and get_TS_old rebuild a table of that shape, each
// cell the mean of its copies (get_TS_old ignoring NaN copies).
#include "interpolators_parts.hpp"

#include <kvx/kernels/lag_matrix.hpp>

using namespace nanobind::literals;

namespace interpolators {

namespace {

struct Shape {
    int64_t rows, cols;
};

// The recorded table shape: (rows, columns), columns 1 when only rows are known.
Shape recorded_shape(handle self) {
    object shape = self.attr("original_shape");
    int64_t cols = length(shape) >= 2 ? to_int64(item(shape, 1)) : 1;
    return {to_int64(item(shape, 0)), cols};
}

// The lag matrix as a float64 array, checked against the recorded shape: at
// least rows - k + 1 rows (k = width // cols) of a window from 1 to rows.
object checked_lags(const Globals &g, handle X, Shape s, bool whole_windows) {
    object L = g["np"].attr("ascontiguousarray")(X, "dtype"_a = g["np"].attr("float64"));
    int64_t lrows = to_int64(item(L.attr("shape"), 0));
    int64_t width = to_int64(L.attr("ndim")) == 2 ? to_int64(item(L.attr("shape"), 1)) : 0;
    int64_t k = s.cols > 0 ? width / s.cols : 0;
    bool ok = to_int64(L.attr("ndim")) == 2 && k >= 1;
    if (whole_windows)
        ok = ok && lrows >= 1 && width % s.cols == 0;
    else
        ok = ok && k <= s.rows && lrows >= s.rows - k + 1;
    if (!ok)
        raise_message(g, ValueError(), "KORVEXTSLIBS0326E",
                      {py_int(lrows), py_int(width), py_int(s.rows), py_int(s.cols),
                       py_int(whole_windows ? 1 : std::max<int64_t>(s.rows - std::max<int64_t>(k, 1) + 1, 1))});
    return L;
}

}  // namespace

object get_X(const Globals &g, handle self, handle X, handle order, handle is_imputed) {
    object np = g["np"];
    object table = g["check_array"](X, "accept_sparse"_a = true, "ensure_all_finite"_a = "allow-nan");
    if (truthy(g["sp"].attr("issparse")(table))) table = table.attr("toarray")();
    set_attr(self, "original_shape", table.attr("shape"));
    int64_t n = to_int64(item(table.attr("shape"), 0)), m = to_int64(item(table.attr("shape"), 1));
    if (!is_whole(g, order) || to_int64(order) < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0329E", {nb::borrow(order)});
    int64_t k = to_int64(order);
    if (truthy(is_imputed)) {
        object chosen = item(self.attr("default_options"), item(self.attr("selected_options"), 0));
        table = np.attr("asarray")(chosen.attr("fit_transform")(table));
    }
    // A window longer than the table: no window at all.
    if (k > n) return np.attr("empty")(0, "dtype"_a = np.attr("float64"));
    if (!eq(table.attr("dtype"), np.attr("dtype")("float64"))) {
        // Other element types keep their type: numpy's window view, copied.
        object windows = np.attr("lib").attr("stride_tricks").attr("sliding_window_view")(
            table, nb::make_tuple(k, m));
        return np.attr("array")(item(windows, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)))
            .attr("reshape")(n - k + 1, k * m);
    }
    View v = view(table);
    auto [out, o] = empty_f64({Py_ssize_t(n - k + 1), Py_ssize_t(k * m)});
    without_gil([&] { kvx::kernels::lag_matrix(v.f64(), size_t(n), size_t(m), size_t(k), o.f64()); });
    return out;
}

object get_TS(const Globals &g, handle self, handle X) {
    Shape s = recorded_shape(self);
    object L = checked_lags(g, X, s, false);
    View v = view(L);
    size_t width = size_t(v.shape[1]), k = width / size_t(s.cols);
    auto [out, o] = empty_f64({Py_ssize_t(s.rows), Py_ssize_t(s.cols)});
    without_gil([&] {
        kvx::kernels::fold_mean(v.f64(), width, size_t(s.rows), size_t(s.cols), k, o.f64());
    });
    return out;
}

object get_TS_old(const Globals &g, handle self, handle X) {
    Shape s = recorded_shape(self);
    object L = checked_lags(g, X, s, true);
    View v = view(L);
    size_t rows = size_t(v.shape[0]), width = size_t(v.shape[1]), m = size_t(s.cols);
    auto [out, o] = empty_f64({Py_ssize_t(rows - 1 + width / m), Py_ssize_t(m)});
    without_gil([&] { kvx::kernels::fold_nanmean(v.f64(), rows, width, m, o.f64()); });
    return out;
}

}  // namespace interpolators
