// Windowing transformers: cut a series table into look-back windows and
// look-ahead targets. This source starts the module and builds the base
// class, Flatten and the per-column target variants; the other sources hold
// the layouts, the inverse mappings, the exogenous variants and the window
// feature transformers (lag_tensors_parts.hpp lists them).
#include "lag_tensors_parts.hpp"

namespace lag_tensors {
namespace {

using namespace kvx;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// TimeTensorTransformer

void time_tensor_init(handle self, handle feature_col_index, handle target_col_index,
                      handle look_ahead_fcol_index, handle lookback_win, handle pred_win,
                      handle skip_observation) {
    // Arguments are stored as given. Nothing is validated here: the column lists, the window
    // lengths and the lag lists are checked by time_tensor_meta_check and
    // time_tensor_window_check.
    set_attr(self, "feature_col_index", feature_col_index);
    set_attr(self, "target_col_index", target_col_index);
    set_attr(self, "lookback_win", lookback_win);
    set_attr(self, "pred_win", pred_win);
    set_attr(self, "skip_observation", skip_observation);
    // None becomes a new empty list for each object, so later code always finds a list here and no
    // two objects share one mutable default.
    set_attr(self, "look_ahead_fcol_index",
             is_none(look_ahead_fcol_index) ? object(nb::list()) : nb::borrow(look_ahead_fcol_index));
    // F counts the feature columns, and the leading None stands for any row count. With
    // feature_col_index [0, 2, 3] and lookback_win 5 the dims are (None, 3) in and (None, (5, 3))
    // out. A list lookback_win is placed in the output tuple as given.
    object F = nb::int_(length(feature_col_index));
    set_attr(self, "_input_data_dim", nb::make_tuple(none(), F));
    set_attr(self, "_output_data_dim", nb::make_tuple(none(), nb::make_tuple(lookback_win, F)));
}

}  // namespace

// Fails with 0027E or 0028E when a column list is None. Otherwise it fails with 0029E when the
// table has fewer rows than one full window needs.
void time_tensor_meta_check(const Globals &g, handle self, handle data_shape) {
    if (is_none(state(self, "feature_col_index"))) raise_message(g, Exception(), "KORVEXTSLIBS0027E");
    if (is_none(state(self, "target_col_index"))) raise_message(g, Exception(), "KORVEXTSLIBS0028E");
    object lookback_win = state(self, "lookback_win");
    object pred_win = state(self, "pred_win");
    // The current form needs the largest look-back plus pred_win plus skip_observation rows. The
    // legacy form needs lookback_win plus pred_win. Example: a largest look-back of 10, pred_win 3
    // and skip 2 need 15 rows, so a 14-row table raises.
    object needed = has_skip(self) ? object(g["get_max_lookback"](lookback_win) + pred_win +
                                            state(self, "skip_observation"))
                                   : object(lookback_win + pred_win);
    // Only the row count of data_shape is read; the column count is not compared here.
    object rows = item(data_shape, 0);
    // A table with exactly the needed row count passes and yields at least one window.
    if (lt(rows, needed))
        raise_message(g, Exception(), "KORVEXTSLIBS0029E",
                      {nb::str(lookback_win), nb::str(pred_win), nb::str(rows)});
}

namespace {

// Replaces both column lists without any check. It leaves _input_data_dim and _output_data_dim as
// the constructor set them.
void adjust_indices(handle self, handle target_columns, handle feature_columns) {
    set_attr(self, "feature_col_index", feature_columns);
    set_attr(self, "target_col_index", target_columns);
}

}  // namespace

// Returns at once unless lookback_win is a list. Within the list, only entries that are themselves
// lag lists are scanned, so integer entries pass. An int or float lag below 1 raises 0209E with
// the whole spec, the lag and the index of its entry: [3, [1, 0, 4]] fails on lag 0 at position 1.
// Lags of other types are not checked.
void check_lag_lists(const Globals &g, handle lookback_win) {
    if (!is_list(lookback_win)) return;
    int64_t position = 0;
    for (handle entry : lookback_win) {
        if (is_list(entry))
            for (handle lag : entry)
                if ((PyLong_Check(lag.ptr()) || PyFloat_Check(lag.ptr())) && lt(lag, nb::int_(1)))
                    raise_message(g, ValueError(), "KORVEXTSLIBS0209E",
                                  {nb::str(lookback_win), nb::borrow(lag), nb::int_(position)});
        // Counted for every entry, list or not, so position stays equal to the index of the
        // feature column the entry belongs to.
        ++position;
    }
}

void time_tensor_window_check(const Globals &g, handle self) {
    object lookback_win = state(self, "lookback_win");
    // A scalar lookback_win applies to every feature column; a list needs one entry per feature
    // column.
    if (is_list(lookback_win) && length(lookback_win) != length(state(self, "feature_col_index")))
        raise(Exception(), "1 or more feature columns should have mapping lookback window");
    check_lag_lists(g, lookback_win);
    // Both minimums are optional. When present they must be strictly below the value:
    // lookback_win_min 3 with a largest look-back of 3 raises 0030E, and pred_win_min is held
    // against pred_win the same way.
    if (has_state(self, "lookback_win_min")) {
        object minimum = self.attr("lookback_win_min");
        if (!lt(minimum, g["get_max_lookback"](lookback_win)))
            raise_message(g, Exception(), "KORVEXTSLIBS0030E", {nb::str(minimum)});
    }
    if (has_state(self, "pred_win_min")) {
        object minimum = self.attr("pred_win_min");
        if (!lt(minimum, state(self, "pred_win")))
            raise_message(g, Exception(), "KORVEXTSLIBS0031E", {nb::str(minimum)});
    }
    // Zero is accepted; only a negative skip_observation raises.
    if (lt(state(self, "skip_observation"), nb::int_(0)))
        raise(Exception(), "skip observation should be greater than 0");
}

namespace {

// Stores the same column count as both n_features_ and n_features_in_ and returns self, so
// fit(X).transform(X) chains.
object fit(const Globals &g, handle self, handle X) {
    object n_features = fitted_column_count(g, self, X);
    set_state(self, "n_features_", n_features);
    set_state(self, "n_features_in_", n_features);
    return nb::borrow(self);
}

// Legacy two-block cut, reached through transform for objects without skip_observation: look-back
// and target blocks only.
object o_transform(const Globals &g, handle self, handle X) {
    // o_transform and n_transform cut the same feature and target columns. They differ in the last
    // prepare flag, and n_transform also cuts a third block.
    Prepared p = prepare(g, self, X, true);
    // Feature columns are resolved by columns_of against the prepared table's columns; target and
    // look-ahead columns are resolved by window_columns.
    auto fc = columns_of(self.attr("feature_col_index"), p.t.cols);
    auto tc = window_columns(self, "target_col_index", p);
    auto [lookback, targets] = base_blocks(g, p, fc, tc);
    return nb::make_tuple(lookback, targets);
}

object n_transform(const Globals &g, handle self, handle X) {
    Prepared p = prepare(g, self, X, false);
    auto fc = columns_of(self.attr("feature_col_index"), p.t.cols);
    auto tc = window_columns(self, "target_col_index", p);
    // The look-ahead columns go through the same window_columns resolution as the targets, and
    // base_lookahead cuts them into the third block.
    auto ac = window_columns(self, "look_ahead_fcol_index", p);
    auto [lookback, targets] = base_blocks(g, p, fc, tc);
    return nb::make_tuple(lookback, targets, base_lookahead(g, p, ac));
}

// The current form has skip_observation; an object restored from the older
// stored form has not and takes the legacy path.
object dispatch_transform(handle self, handle X, handle y, const char *current,
                          const char *legacy) {
    // The method is looked up by name on self at call time, so a subclass override of either
    // method is honoured, and y is passed through.
    return self.attr(has_skip(self) ? current : legacy)(X, y);
}

// Declared ahead because flatten_transform, defined before it, calls it directly.
object new_transform(const Globals &g, handle self, handle X);

// Flatten's transform: straight to new_transform's body when that is
// Flatten's own (an exact Flatten in the current form).
object flatten_transform(const Globals &g, handle self, handle X, handle y) {
    // Every other case, an overriding subclass or a legacy object, goes through
    // dispatch_transform, so a legacy Flatten ends in old_transform.
    if (has_skip(self) && kept_method(self, "new_transform")) return new_transform(g, self, X);
    return dispatch_transform(self, X, y, "new_transform", "old_transform");
}

// Both column lists of _adjust_indices are declared as lists of integers.
void annotate_adjust_indices(handle cls) {
    // typing.List[int], built once while the class is set up.
    object int_list = import("typing").attr("List")[nb::borrow((PyObject *)&PyLong_Type)];
    nb::dict annotations;
    annotations["target_columns"] = int_list;
    annotations["feature_columns"] = int_list;
    // Set on the plain function in the class __dict__, not on a bound method, so anything
    // inspecting the class attribute sees the annotations.
    cls.attr("__dict__")["_adjust_indices"].attr("__annotations__") = annotations;
}

// ---------------------------------------------------------------------------
// Flatten and the target variants

void set_dims(handle self, handle feature_col_index, handle lookback_win) {
    // For an integer lookback_win the flat output width is lookback_win * F, so 4 rows of 3
    // columns give 12. This overwrites the dims the base constructor set.
    object F = nb::int_(length(feature_col_index));
    set_attr(self, "_input_data_dim", nb::make_tuple(none(), F));
    set_attr(self, "_output_data_dim", nb::make_tuple(none(), lookback_win * F));
}

void flatten_init(ClassRef cls, handle self, handle feature_col_index, handle target_col_index,
                  handle look_ahead_fcol_index, handle lookback_win, handle pred_win,
                  handle skip_observation) {
    // The base constructor runs first, through super_ with keyword arguments, so every attribute
    // exists before set_dims replaces the nested output dims with the flat ones.
    super_(cls, self).attr("__init__")(
        "feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
        "lookback_win"_a = lookback_win, "pred_win"_a = pred_win,
        "look_ahead_fcol_index"_a = look_ahead_fcol_index,
        "skip_observation"_a = skip_observation);
    set_dims(self, feature_col_index, lookback_win);
}

object old_transform(const Globals &g, handle self, handle X) {
    // On a current-form object prepare still runs first, so its own errors come before the
    // ValueError. The ValueError text is Python's message for unpacking three values into two
    // names.
    if (has_skip(self)) {
        prepare(g, self, X, false);
        raise(ValueError(), "too many values to unpack (expected 2)");
    }
    auto [xt, yt] = flatten_legacy(g, self, X);
    return nb::make_tuple(xt, yt);
}

object new_transform(const Globals &g, handle self, handle X) {
    // The mirror case: after prepare has run, a legacy object gets Python's message for unpacking
    // two values into three names.
    if (!has_skip(self)) {
        prepare(g, self, X, true);
        raise(ValueError(), "not enough values to unpack (expected 3, got 2)");
    }
    auto [xt, yt] = flatten_current(g, self, X);
    return nb::make_tuple(xt, yt);
}

// The target variants need the same columns, in the same order, on both sides.
void check_same_columns(const Globals &g, handle feature_cols, handle target_cols) {
    // Checked in this order, each failure raising 0035E: equal length, equal sets, then equal
    // entries position by position. [1, 2] against [2, 1] passes the first two checks and fails
    // the third. [0, 0, 1] against [0, 1, 1] also passes the first two and fails at position 1.
    if (length(feature_cols) != length(target_cols))
        raise_message(g, Exception(), "KORVEXTSLIBS0035E");
    object set = builtin("set");
    if (!eq(set(feature_cols), set(target_cols)))
        raise_message(g, Exception(), "KORVEXTSLIBS0035E");
    for (Py_ssize_t i = 0, n = length(feature_cols); i < n; ++i)
        if (!eq(item(feature_cols, i), item(target_cols, i)))
            raise_message(g, Exception(), "KORVEXTSLIBS0035E");
}

// LocalizedFlatten, DifferenceFlatten, NormalizedFlatten.
void target_variant_init(const Globals &g, ClassRef cls, handle self, handle feature_col_index,
                         handle target_col_index, handle lookback_win, handle pred_win,
                         handle skip_observation) {
    // No look_ahead_fcol_index is passed, so the base constructor's default applies. The base
    // stores every attribute before the column check below runs.
    super_(cls, self).attr("__init__")(
        "feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
        "lookback_win"_a = lookback_win, "pred_win"_a = pred_win,
        "skip_observation"_a = skip_observation);
    check_same_columns(g, feature_col_index, target_col_index);
    // Replaces the base dims with the flat per-window width, as Flatten does.
    set_dims(self, feature_col_index, lookback_win);
}

using PerColumnTransform = PerColumnPair (*)(const Globals &, handle, handle);

// transform of a target variant: the window pair, with the statistics of the
// call stored on the object for inverse_transform.
object transform_storing(const Globals &g, PerColumnTransform cut, handle self, handle X) {
    PerColumnPair r = cut(g, self, X);
    // Overwrites the statistics of any earlier call, so inverse_transform uses those of the most
    // recent transform on this object.
    r.stats.store_on(self);
    return nb::make_tuple(r.xt, r.yt);
}

// _transform_stats: the window pair and the statistics of the call, stored
// nowhere, so callers sharing one fitted object do not meet each other's.
object transform_with_stats(const Globals &g, PerColumnTransform cut, handle self, handle X) {
    PerColumnPair r = cut(g, self, X);
    // The statistics travel as the third tuple element, and _inverse_transform_stats reads them
    // back by the names _x_std, _x_mean and _x_last.
    return nb::make_tuple(r.xt, r.yt, r.stats.as_dict());
}

// The statistics an inverse mapping applies.
struct Uses {
    // Selects which statistics inverse_with fetches. NormalizedFlatten uses std and mean,
    // DifferenceFlatten uses last, DifferenceNormalizedFlatten uses all three, and
    // LocalizedFlatten uses none.
    bool std, mean, last;
};

// A statistic read from the object (attribute) or from a statistics dict (key).
object statistic(handle source, bool on_object, const char *name) {
    // An attribute that was never stored fails in the attribute lookup. A key missing from a stats
    // dict fails in item.
    return on_object ? object(source.attr(name)) : item(source, name);
}

object inverse_with(const Globals &g, Uses uses, handle self, handle y, handle source,
                    bool on_object) {
    // With no statistic needed, the predictions only go through prediction_rows and nothing is
    // read from source.
    if (!uses.std && !uses.mean && !uses.last) return prediction_rows(self, y);
    // Unused statistics stay as empty objects and are never looked up, so a stats dict needs only
    // the keys its own mapping uses.
    object sd = uses.std ? statistic(source, on_object, "_x_std") : object();
    object mean = uses.mean ? statistic(source, on_object, "_x_mean") : object();
    object last = uses.last ? statistic(source, on_object, "_x_last") : object();
    return inverse_apply(g, self, y, sd, mean, last);
}

// X is required and y defaults to None. Every transform lambda below leaves y unnamed and ignores
// it.
std::vector<Param> xy() { return {arg("X"), arg_none("y")}; }

// transform and inverse_transform of a per-column target variant, then the
// pair that keeps the statistics with the caller.
void add_per_column_methods(Class &c, const Globals &g, PerColumnTransform cut,
                            const char *transform_doc, Uses uses, const char *inverse_doc) {
    // g, cut and uses are captured by value in each lambda, so the stored and the
    // returned-statistics paths use the same cut and inverse mapping.
    c.def("transform", xy(),
          [g, cut](handle self, handle X, handle) { return transform_storing(g, cut, self, X); },
          transform_doc)
        .def("inverse_transform", {arg("y")},
             [g, uses](handle self, handle y) { return inverse_with(g, uses, self, y, self, true); },
             inverse_doc)
        .def("_transform_stats", xy(),
             [g, cut](handle self, handle X, handle) {
                 return transform_with_stats(g, cut, self, X);
             },
             doc::transform_stats)
        .def("_inverse_transform_stats", {arg("y"), arg("stats")},
             [g, uses](handle self, handle y, handle stats) {
                 // Here the stats dict itself is the source, so on_object is false and the
                 // statistics are read as keys.
                 return inverse_with(g, uses, self, y, stats, false);
             },
             doc::inverse_transform_stats);
}

// LocalizedFlatten, DifferenceFlatten and NormalizedFlatten share their
// constructor and differ in their cut and inverse mapping.
void define_target_variant(handle m, const Globals &g, const char *name, const char *doc,
                           PerColumnTransform cut, const char *transform_doc, Uses uses,
                           const char *inverse_doc) {
    // Both bases are read from the module namespace, so TimeTensorTransformer must already be
    // finished and TargetTransformer imported when this runs.
    Class c(m, name, {g["TimeTensorTransformer"], g["TargetTransformer"]}, doc);
    auto cls = c.ref();
    // skip_observation defaults to 0, and these classes take no look_ahead_fcol_index parameter.
    c.def("__init__",
          {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
           arg("pred_win", 1), arg("skip_observation", 0)},
          [g, cls](handle self, handle f, handle t, handle lw, handle pw, handle skip) {
              target_variant_init(g, cls, self, f, t, lw, pw, skip);
          });
    // The shared methods are added after __init__ and before finish.
    add_per_column_methods(c, g, cut, transform_doc, uses, inverse_doc);
    c.finish();
}

}  // namespace
}  // namespace lag_tensors

using namespace kvx;
using namespace lag_tensors;

// Later steps read names that earlier steps store in the module, so the order of these statements
// matters.
KVX_MODULE(lag_tensors, "korvex_ts_libs.quill.transformers.preprocessing.lag_tensors") {
    // g gives access to the module namespace. The lambdas below capture it by value and read class
    // and function names from it.
    Globals g(m);

    // Imports, in order.
    import_from(m, "korvex_ts_libs.quill.transformers.feature_engineering.base",
                {"DataTransformer", "TargetTransformer"});
    import_from(m, "korvex_ts_libs.quill.transformers.feature_engineering.timeseries.function_map",
                {"mapper"});
    import_from(m, "sklearn.utils.validation", {"check_array", "check_is_fitted"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});
    // Runs only after check_array has been imported into the module.
    remember_check_array(g);
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "multiprocessing", {"cpu_count"});
    import_from(m, "joblib", {"Parallel", "delayed"});
    import_from(m, "sklearn.utils", {"check_random_state"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // get_max_lookback is the function the meta and window checks call through g.
    import_from(m, "korvex_ts_libs.quill.estimators.utils.chronoseq", {"get_max_lookback"});

    // Feature-name lists.
    auto names = [](std::initializer_list<const char *> items) {
        // Builds a new list of Python strings on each call, so each global below gets its own
        // list.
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
    // The + operator concatenates in the order ASS, WT, FFT, HOF: 13 + 1 + 1 + 3 = 18 names.
    g.set("FUNC_LIST_UNION",
          g["FUNC_LIST_ASS"] + g["FUNC_LIST_WT"] + g["FUNC_LIST_FFT"] + g["FUNC_LIST_HOF"]);
    // 7 + 3 = 10 entries. "sum" is in both parts, and concatenation keeps it twice.
    g.set("PD_FUNC_LIST_UNION", g["PD_FUNC_LIST_SS"] + g["PD_FUNC_LIST_HOF"]);

    Class base(m, "TimeTensorTransformer", {g["DataTransformer"]}, doc::time_tensor);
    // The free function is bound directly because the constructor needs no globals.
    base.def("__init__",
             {arg("feature_col_index"), arg("target_col_index"),
              arg_empty_list("look_ahead_fcol_index"), arg("lookback_win", 1), arg("pred_win", 1),
              arg("skip_observation", 0)},
             &time_tensor_init)
        .def("_check_meta_data", {arg("data_shape")},
             [g](handle self, handle shape) { time_tensor_meta_check(g, self, shape); })
        .def("_adjust_indices",
             {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
             &adjust_indices)
        .def("_check_window_params", {}, [g](handle self) { time_tensor_window_check(g, self); });
    // Methods from the other sources are added to the base before finish.
    add_feature_methods(base, g);
    base.def("fit", xy(), [g](handle self, handle X, handle) { return fit(g, self, X); },
             doc::fit)
        .def("o_transform", xy(),
             [g](handle self, handle X, handle) { return o_transform(g, self, X); },
             doc::o_transform)
        .def("transform", xy(),
             [](handle self, handle X, handle y) {
                 // No g is captured: the choice between n_transform and o_transform is made by
                 // attribute lookup alone.
                 return dispatch_transform(self, X, y, "n_transform", "o_transform");
             },
             doc::transform_triple)
        .def("n_transform", xy(),
             [g](handle self, handle X, handle) { return n_transform(g, self, X); },
             doc::n_transform);
    // finish returns the class object, whose __dict__ annotate_adjust_indices then edits.
    annotate_adjust_indices(base.finish());

    // Flatten's base is looked up through g, so the base class must be finished above.
    Class flatten(m, "Flatten", {g["TimeTensorTransformer"]}, doc::flatten);
    // The class reference is captured for super_ in flatten_init.
    auto flatten_cls = flatten.ref();
    flatten
        .def("__init__",
             {arg("feature_col_index"), arg("target_col_index"),
              arg_empty_list("look_ahead_fcol_index"), arg("lookback_win", 1), arg("pred_win", 1),
              arg("skip_observation", 0)},
             [flatten_cls](handle self, handle f, handle t, handle a, handle lw, handle pw,
                           handle skip) { flatten_init(flatten_cls, self, f, t, a, lw, pw, skip); })
        .def("old_transform", xy(),
             [g](handle self, handle X, handle) { return old_transform(g, self, X); },
             doc::old_transform)
        .def("transform", xy(),
             [g](handle self, handle X, handle y) { return flatten_transform(g, self, X, y); },
             doc::flatten_transform)
        .def("new_transform", xy(),
             [g](handle self, handle X, handle) { return new_transform(g, self, X); },
             doc::new_transform);
    remember_flatten(flatten.finish(), g["TimeTensorTransformer"]);

    // The window feature classes from the other sources are defined between Flatten and the target
    // variants.
    define_feature_classes(m, g);

    // The Uses flags are in the order std, mean, last, so NormalizedFlatten reads _x_std and
    // _x_mean.
    define_target_variant(m, g, "NormalizedFlatten", doc::normalized, &normalized_transform,
                          doc::normalized_transform, {true, true, false},
                          doc::normalized_inverse);
    define_target_variant(m, g, "DifferenceFlatten", doc::difference, &difference_transform,
                          doc::difference_transform, {false, false, true},
                          doc::difference_inverse);
    // Must follow DifferenceFlatten, which it names as a string.
    define_x_variant(m, g, {"DifferenceFlattenX", doc::difference_x, "DifferenceFlatten",
                            "tmp_difference_flatten_", true, false});

    // Derives from DifferenceFlatten, which must therefore already be defined. init_forwarding
    // exposes four parameters, and skip_observation is not among them.
    Class dnf(m, "DifferenceNormalizedFlatten", {g["DifferenceFlatten"]},
              doc::difference_normalized);
    dnf.init_forwarding({arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
                         arg("pred_win", 1)});
    // Replaces the inherited transform and inverse methods with a cut that stores, and an inverse
    // that uses, all three statistics.
    add_per_column_methods(dnf, g, &difference_normalized_transform,
                           doc::difference_normalized_transform, {true, true, true},
                           doc::difference_normalized_inverse);
    dnf.finish();

    // LocalizedFlatten uses no statistic, so its inverse only reshapes.
    define_target_variant(m, g, "LocalizedFlatten", doc::localized, &localized_transform,
                          doc::localized_transform, {false, false, false},
                          doc::localized_inverse);
    // Both X variants come after the classes they name.
    define_x_variant(m, g, {"LocalizedFlattenX", doc::localized_x, "LocalizedFlatten",
                            "tmp_localized_flatten_", true, true});
    define_x_variant(m, g, {"NormalizedFlattenX", doc::normalized_x, "NormalizedFlatten",
                            "tmp_localized_flatten_", false, false});
}
