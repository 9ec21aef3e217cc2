// The exogenous variants: an inner target variant over the target columns
// and an inner Flatten over the other feature columns (or the look-ahead
// columns), built at fit; transform joins every target row with the flatten
// row of its window.
#include "lag_tensors_parts.hpp"

#include <kvx/kernels/windows.hpp>

namespace lag_tensors {

using namespace kvx;
using namespace nb::literals;
namespace kk = kvx::kernels;

namespace {

// Uses Python's `in` test, so equality follows the elements' own comparison. A negative result
// means a Python error is pending, and rethrow raises it as a C++ exception.
bool contains(handle seq, handle value) {
    int r = PySequence_Contains(seq.ptr(), value.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// Builds the two inner transformers from the window specification.
void pre_fit(const Globals &g, const XKind &kind, handle self) {
    object B = self.attr("lookback_win");
    object F = self.attr("feature_col_index");
    object T = self.attr("target_col_index");
    object A = self.attr("look_ahead_fcol_index");
    object H = self.attr("pred_win");
    // Both inner window specifications start as the whole lookback_win. They are replaced by
    // per-column lists only when lookback_win is a list.
    set_attr(self, "diff_lookback_win_", B);
    set_attr(self, "flatten_lookback_win_", B);
    nb::list features;
    // The list object is stored first and filled afterwards; the attribute sees the appends
    // because it holds the same list.
    set_attr(self, "flatten_features_", features);
    // Without look-ahead columns, the flatten part takes every non-target feature column. With
    // look-ahead columns, flatten_features_ stays empty.
    const bool no_look_ahead = !kind.look_ahead || length(A) == 0;
    if (no_look_ahead) {
        // Only the counts are compared, so duplicate or unmatched entries can still pass this
        // test.
        if (!(length(F) > length(T))) raise(Exception(), "feature columns should be larger");
        // Keeps the order of feature_col_index, dropping each column that also appears in
        // target_col_index.
        for (handle c : F)
            if (!contains(T, c)) features.append(c);
    }
    // A per-column window list is split by position in feature_col_index. For example, F=[0,1,2],
    // T=[1] and B=[3,5,2] give a diff list of [5] and a flatten list of [3,2]. The fresh lists
    // replace the attributes set above before they are filled.
    if (is_list(B)) {
        nb::list diff, flat;
        set_attr(self, "diff_lookback_win_", diff);
        set_attr(self, "flatten_lookback_win_", flat);
        Py_ssize_t k = 0;
        // k walks lookback_win in feature-column order. _check_window_params, called earlier in
        // fit, requires one entry per feature column.
        for (handle c : F) (contains(T, c) ? diff : flat).append(item(B, k++));
    }
    object max_lookback = g["get_max_lookback"];
    object diff_lw = self.attr("diff_lookback_win_");
    // The target variant skips as many leading observations as the largest window over all columns
    // exceeds its own largest window. For example, if get_max_lookback gives 5 and 3, the skip is
    // 2.
    object target_skip = max_lookback(B) - max_lookback(diff_lw);
    // The target variant uses the target columns as both its features and its targets. It is
    // stored under the attribute the variant kind names.
    set_attr(self, kind.inner_attr,
             g[kind.inner_class]("feature_col_index"_a = T, "target_col_index"_a = T,
                                 "pred_win"_a = H, "lookback_win"_a = diff_lw,
                                 "skip_observation"_a = target_skip));
    object flatten_skip = max_lookback(B) - max_lookback(self.attr("flatten_lookback_win_"));
    // With look-ahead columns, the flatten window is reduced to the target part's largest window
    // and no observations are skipped.
    if (kind.look_ahead && length(A) > 0) {
        set_attr(self, "flatten_lookback_win_", max_lookback(diff_lw));
        flatten_skip = nb::int_(0);
    }
    nb::dict flatten_kw;  // look_ahead_fcol_index only where the variant takes it
    flatten_kw["feature_col_index"] = self.attr("flatten_features_");
    flatten_kw["target_col_index"] = T;
    if (kind.look_ahead) flatten_kw["look_ahead_fcol_index"] = A;
    flatten_kw["pred_win"] = H;
    flatten_kw["lookback_win"] = self.attr("flatten_lookback_win_");
    flatten_kw["skip_observation"] = flatten_skip;
    // Built last, after the target variant; fit then fits both on the same X and y.
    set_attr(self, "tmp_flatten_", g["Flatten"](**flatten_kw));
}

// Raises on a None feature or target index, or when any target column is missing from the feature
// columns. The set test ignores order and duplicates.
void check_meta_data(handle self) {
    object F = self.attr("feature_col_index");
    object T = self.attr("target_col_index");
    if (is_none(F))
        raise(Exception(),
              "`feature_col_index` is set to `None`. Set the value for `feature_col_index`");
    if (is_none(T))
        raise(Exception(),
              "`target_col_index` is set to `None`. Set the value for `target_col_index`");
    object set = builtin("set");
    if (!truthy(set(T).attr("issubset")(set(F))))
        raise(Exception(), "1 or more `target_col_index` are not present in `feature_col_index`");
}

// Only list windows are checked, and they must have one entry per feature column. An integer
// window always passes.
void check_window_params(handle self) {
    object B = self.attr("lookback_win");
    if (is_list(B) && length(B) != length(self.attr("feature_col_index")))
        raise(Exception(), "1 or more feature columns should have mapping lookback window");
}

// Steps go through self's attributes, so a subclass's override of any of them is used. The checks
// must run before _pre_fit, because _pre_fit indexes lookback_win by feature position.
object fit(const XKind &kind, handle self, handle X, handle y) {
    self.attr("_check_meta_data")();
    self.attr("_check_window_params")();
    self.attr("_pre_fit")(X, y);
    self.attr(kind.inner_attr).attr("fit")(X, y);
    self.attr("tmp_flatten_").attr("fit")(X, y);
    // The input width is taken from the inner target variant's n_features_, not from X.
    set_attr(self, "n_features_in_", self.attr(kind.inner_attr).attr("n_features_"));
    return nb::borrow(self);
}

// Xt of the exogenous variants: every target-part row followed by the
// flatten-part row of its window (each flatten row repeated C times). Plain
// two-dimensional arrays are joined by the kernel in one pass; anything else
// goes through numpy's repeat and concatenate.
object join_parts(const Globals &g, handle Xd, handle Xf, int64_t C) {
    object np = g["np"];
    object ndarray = np.attr("ndarray");
    // The kernel path needs two 2-D arrays, C > 0 and exactly C target rows per flatten row. For
    // example, 4 flatten rows with C=2 need 8 target rows.
    bool plain = is_instance(Xd, ndarray) && is_instance(Xf, ndarray) &&
                 nb::cast<int64_t>(Xd.attr("ndim")) == 2 &&
                 nb::cast<int64_t>(Xf.attr("ndim")) == 2 && C > 0 &&
                 nb::cast<int64_t>(Xd.attr("shape")[0]) ==
                     nb::cast<int64_t>(Xf.attr("shape")[0]) * C;
    object dt;
    if (plain) {
        dt = np.attr("result_type")(Xd, Xf);
        // The kernel is given row widths in bytes, so object dtype ('O') takes the numpy path
        // instead.
        plain = to_str(dt.attr("kind")) != "O";
    }
    if (!plain) {
        // np.repeat places C copies of each flatten row next to each other, matching the target
        // rows of that window; concatenate raises if the row counts still differ.
        object repeated = np.attr("repeat")(Xf, "repeats"_a = C, "axis"_a = 0);
        return np.attr("concatenate")(nb::make_tuple(Xd, repeated), "axis"_a = 1);
    }
    // Both sides are made contiguous in the common dtype, so each row is exactly a*itemsize or
    // b*itemsize bytes.
    object left = np.attr("ascontiguousarray")(Xd, dt);
    object right = np.attr("ascontiguousarray")(Xf, dt);
    View lv = view(left), rv = view(right);
    const int64_t W = rv.shape[0], a = lv.shape[1], b = rv.shape[1];
    // For example, W=3 flatten rows, C=2, a=4 and b=5 give a 6 x 9 output.
    auto [out, ov] = empty_like_dtype({(Py_ssize_t)(W * C), (Py_ssize_t)(a + b)}, dt);
    const int64_t isz = ov.itemsize;
    // The interpreter lock is released only around the copy of raw buffers.
    without_gil(
        [&] { kk::join_repeated_rows(lv.data, a * isz, rv.data, b * isz, W, C, ov.data); });
    return out;
}

object transform(const Globals &g, const XKind &kind, handle self, handle X, handle y) {
    g["check_is_fitted"](self, kind.inner_attr);
    g["check_is_fitted"](self, "tmp_flatten_");
    // The target variant supplies both Xd and the targets; the flatten transformer contributes
    // only its X part.
    object inner = self.attr(kind.inner_attr).attr("transform")(X, y);
    object Xd = item(inner, 0), yd = item(inner, 1);
    object Xf = item(self.attr("tmp_flatten_").attr("transform")(X, y), 0);
    // C is the number of target columns, the count of target rows that share one flatten row.
    const int64_t C = (int64_t)length(self.attr("target_col_index"));
    return nb::make_tuple(join_parts(g, Xd, Xf, C), yd);
}

object inverse_transform(const Globals &g, const XKind &kind, handle self, handle y) {
    g["check_is_fitted"](self, kind.inner_attr);
    // Only the target part is inverted; the flatten transformer takes no part here.
    return self.attr(kind.inner_attr).attr("inverse_transform")(y);
}

// transform with the inner statistics returned instead of stored.
object transform_stats(const Globals &g, const XKind &kind, handle self, handle X, handle y) {
    g["check_is_fitted"](self, kind.inner_attr);
    g["check_is_fitted"](self, "tmp_flatten_");
    // The same as transform, except that the inner _transform_stats must return exactly three
    // items, and its statistics are passed through.
    auto [Xd, yd, stats] = unpack<3>(self.attr(kind.inner_attr).attr("_transform_stats")(X, y));
    object Xf = item(self.attr("tmp_flatten_").attr("transform")(X, y), 0);
    const int64_t C = (int64_t)length(self.attr("target_col_index"));
    return nb::make_tuple(join_parts(g, Xd, Xf, C), yd, stats);
}

object inverse_transform_stats(const Globals &g, const XKind &kind, handle self, handle y,
                               handle stats) {
    g["check_is_fitted"](self, kind.inner_attr);
    return self.attr(kind.inner_attr).attr("_inverse_transform_stats")(y, stats);
}

}  // namespace

void define_x_variant(handle m, const Globals &g, const XKind &kind) {
    // Every variant derives from both TimeTensorTransformer and TargetTransformer. The constructor
    // takes the feature and target columns, look_ahead_fcol_index only for look-ahead kinds, then
    // lookback_win=1, pred_win=1 and skip_observation=0.
    Class c(m, kind.name, {g["TimeTensorTransformer"], g["TargetTransformer"]}, kind.doc);
    std::vector<Param> init = {arg("feature_col_index"), arg("target_col_index")};
    if (kind.look_ahead) init.push_back(arg_empty_list("look_ahead_fcol_index"));
    for (Param p : {arg("lookback_win", 1), arg("pred_win", 1), arg("skip_observation", 0)})
        init.push_back(p);
    c.init_forwarding(init);
    c.def("_pre_fit", {arg("X"), arg_none("y")},
          [g, kind](handle self, handle, handle) { pre_fit(g, kind, self); });
    // window_check_first changes only the order in which the two check methods are defined; fit
    // always calls _check_meta_data first.
    if (kind.window_check_first) c.def("_check_window_params", {}, &check_window_params);
    c.def("_check_meta_data", {}, &check_meta_data);
    if (!kind.window_check_first) c.def("_check_window_params", {}, &check_window_params);
    c.def("fit", {arg("X"), arg_none("y")},
          [kind](handle self, handle X, handle y) { return fit(kind, self, X, y); }, doc::x_fit);
    c.def("transform", {arg("X"), arg_none("y")},
          [g, kind](handle self, handle X, handle y) { return transform(g, kind, self, X, y); },
          doc::x_transform);
    c.def("inverse_transform", {arg("y")},
          [g, kind](handle self, handle y) { return inverse_transform(g, kind, self, y); },
          doc::x_inverse);
    c.def("_transform_stats", {arg("X"), arg_none("y")},
          [g, kind](handle self, handle X, handle y) {
              return transform_stats(g, kind, self, X, y);
          },
          doc::x_transform_stats);
    c.def("_inverse_transform_stats", {arg("y"), arg("stats")},
          [g, kind](handle self, handle y, handle stats) {
              return inverse_transform_stats(g, kind, self, y, stats);
          },
          doc::x_inverse_transform_stats);
    c.finish();
}

}  // namespace lag_tensors
