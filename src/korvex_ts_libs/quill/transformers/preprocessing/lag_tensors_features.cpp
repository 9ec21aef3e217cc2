// Window feature transformers of the lag_tensors module: each replaces every
// look-back window by one row of named features (the engine is in
// lag_tensors_feature_engine.cpp). The fixed-list members, the caller-chosen
// member, random window sampling and the random feature bundle.
#include "lag_tensors_features.hpp"

#include <string>

namespace lag_tensors {
namespace {

using namespace kvx;
using namespace nb::literals;

// Values below 1 become 1. For example, the default cpu_count()-1 on a single processor gives 0,
// which becomes 1; -1 also becomes 1.
void floor_jobs(handle self, object n_jobs) {
    if (lt(n_jobs, nb::int_(1))) n_jobs = nb::int_(1);
    set_attr(self, "n_jobs", n_jobs);
}

// Sets fixed minimums of 3 for the look-back window and 0 for the prediction window. The input
// dimension records the number of feature columns, with any row count.
void set_window_minimums(handle self) {
    set_attr(self, "lookback_win_min", nb::int_(3));
    set_attr(self, "pred_win_min", nb::int_(0));
    set_attr(self, "_input_data_dim",
             nb::make_tuple(none(), nb::int_(length(self.attr("feature_col_index")))));
}

// The processor count minus one, read when a class is created.
object default_jobs(const Globals &g) {
    // A cpu_count in the module globals takes precedence. Because member_params calls this while a
    // class is defined, the n_jobs default is fixed at that moment.
    object cpu_count =
        g.has("cpu_count") ? g["cpu_count"] : import("multiprocessing").attr("cpu_count");
    return cpu_count() - nb::int_(1);
}

// The base constructor with the four keywords every feature transformer passes.
void window_init(handle cls, handle self, handle feature_col_index, handle target_col_index,
                 handle lookback_win, handle pred_win) {
    // Only these four keywords reach the base constructor; every other argument is stored by the
    // caller.
    super_(cls, self).attr("__init__")(
        "feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
        "lookback_win"_a = lookback_win, "pred_win"_a = pred_win);
}

// The features of the base windows and the targets, one row per window.
object feature_pair(const Globals &g, handle self, handle windows, handle func_list,
                    handle pd_func_list, bool pass_func, bool pass_pd) {
    // The base transform's first item holds the look-back window blocks and its second the
    // matching targets.
    object Xt = window_features(g, self, item(windows, 0), func_list, pd_func_list, pass_func,
                                pass_pd);
    return nb::make_tuple(Xt, reshape_targets(self, item(windows, 1)));
}

// ---------------------------------------------------------------------------
// Fixed-list members and the caller-chosen member

struct Member {
    const char *name;
    const char *func_global;  // module list of mapped features, or null
    const char *pd_global;    // module list of pandas aggregations, or null
    const char *doc;
};

// The entries name module globals rather than holding lists. member_transform looks them up on
// every call, so a replaced global takes effect.
constexpr Member kMembers[] = {
    {"WaveletFeatures", "FUNC_LIST_WT", nullptr,
     "Replaces each look-back window by the Haar wavelet coefficients of each feature column."},
    {"FFTFeatures", "FUNC_LIST_FFT", nullptr,
     "Replaces each look-back window by the real Fourier coefficients of each feature column."},
    {"SummaryStatistics", nullptr, "PD_FUNC_LIST_SS",
     "Replaces each look-back window by the mean, extremes, median, sum and spread of each "
     "feature column."},
    {"AdvancedSummaryStatistics", "FUNC_LIST_ASS", nullptr,
     "Replaces each look-back window by change, trend, energy, mean-crossing and maximum "
     "location features of each feature column."},
    {"HigherOrderStatistics", "FUNC_LIST_HOF", "PD_FUNC_LIST_HOF",
     "Replaces each look-back window by the quartiles, sum, skewness and kurtosis of each "
     "feature column."},
    {"TimeSeriesFeatureUnion", "FUNC_LIST_UNION", "PD_FUNC_LIST_UNION",
     "Replaces each look-back window by the union of the summary, advanced, wavelet, Fourier "
     "and higher-order features of each feature column."},
};

// set_window_minimums reads feature_col_index from self, so it runs after the base constructor.
void member_init(handle cls, handle self, handle f, handle t, handle lookback_win,
                 handle pred_win, handle n_jobs) {
    window_init(cls, self, f, t, lookback_win, pred_win);
    floor_jobs(self, nb::borrow(n_jobs));
    set_window_minimums(self);
}

object member_transform(const Globals &g, handle cls, const Member &mb, handle self, handle X) {
    self.attr("_check_window_params")();
    object windows = super_(cls, self).attr("transform")(X);
    object func_list = mb.func_global ? g[mb.func_global] : none();
    object pd_func_list = mb.pd_global ? g[mb.pd_global] : none();
    // A pass flag is true only for a list the member names, so each job receives only the keywords
    // this member passes.
    return feature_pair(g, self, windows, func_list, pd_func_list, mb.func_global != nullptr,
                        mb.pd_global != nullptr);
}

// The lists are stored as given. Both being None is rejected only at transform time, by
// window_features.
void custom_init(handle cls, handle self, handle f, handle t, handle func_list,
                 handle pd_func_list, handle lookback_win, handle pred_win, handle n_jobs) {
    member_init(cls, self, f, t, lookback_win, pred_win, n_jobs);
    set_attr(self, "func_list", func_list);
    set_attr(self, "pd_func_list", pd_func_list);
}

object custom_transform(const Globals &g, handle cls, handle self, handle X) {
    self.attr("_check_window_params")();
    object windows = super_(cls, self).attr("transform")(X);
    // Both lists are always passed, even a None one, so the job path sends both keywords.
    return feature_pair(g, self, windows, self.attr("func_list"), self.attr("pd_func_list"),
                        true, true);
}

std::vector<Param> member_params(const Globals &g) {
    return {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
            arg("pred_win", 1), arg("n_jobs", default_jobs(g))};
}

void define_member(handle m, const Globals &g, const Member &mb) {
    Class c(m, mb.name, {g["TimeTensorTransformer"]}, mb.doc);
    // cls is captured for super_, so the base-class method is found even when a subclass overrides
    // transform.
    auto cls = c.ref();
    c.def("__init__", member_params(g),
          [cls](handle self, handle f, handle t, handle lw, handle pw, handle n_jobs) {
              member_init(cls, self, f, t, lw, pw, n_jobs);
          })
        .def("transform", {arg("X"), arg_none("y")},
             [g, cls, mb](handle self, handle X, handle) {
                 return member_transform(g, cls, mb, self, X);
             },
             doc::features_transform);
    c.finish();
}

void define_custom(handle m, const Globals &g) {
    Class c(m, "customTimeSeriesFeatures", {g["TimeTensorTransformer"]},
            "Replaces each look-back window by caller-chosen features: mapped features "
            "named in func_list and pandas aggregations named in pd_func_list.");
    auto cls = c.ref();
    c.def("__init__",
          {arg("feature_col_index"), arg("target_col_index"), arg("func_list"),
           arg("pd_func_list"), arg("lookback_win", 1), arg("pred_win", 1),
           arg("n_jobs", default_jobs(g))},
          [cls](handle self, handle f, handle t, handle func_list, handle pd_func_list,
                handle lw, handle pw, handle n_jobs) {
              custom_init(cls, self, f, t, func_list, pd_func_list, lw, pw, n_jobs);
          })
        .def("transform", {arg("X"), arg_none("y")},
             [g, cls](handle self, handle X, handle) { return custom_transform(g, cls, self, X); },
             doc::features_transform);
    c.finish();
}

// ---------------------------------------------------------------------------
// RandomTimeTensorTransformer

// Sampled window end points of RandomTimeTensorTransformer.transform.
object draw_end_points(const Globals &g, handle self, Py_ssize_t rows) {
    // The number of end points comes from n_intervals. With rows=100, "sqrt" gives 10, "log" gives
    // int(ln 100)=4, and the float 0.25 gives 25.
    object np = numpy();
    object n_intervals = self.attr("n_intervals");
    object count;
    if (eq(n_intervals, nb::str("sqrt"))) {
        count = builtin("int")(np.attr("sqrt")(rows));
    } else if (eq(n_intervals, nb::str("log"))) {
        count = builtin("int")(np.attr("log")(rows));
    } else if (truthy(np.attr("issubdtype")(builtin("type")(n_intervals), np.attr("floating"))) &&
               lt(nb::int_(0), n_intervals) && !lt(nb::int_(1), n_intervals)) {
        count = builtin("int")(nb::int_(rows) * n_intervals);
    } else {
        raise_message(g, ValueError(), "KORVEXTSLIBS0034E", {nb::str(n_intervals)});
    }
    // At least one window is always drawn, even when the formula gives 0.
    if (lt(count, nb::int_(1))) count = nb::int_(1);
    object rng = g["check_random_state"](self.attr("random_state"));
    // randint excludes high, so every end e lies in [lookback_win, rows - pred_win]. This keeps
    // rows e-lookback_win to e+pred_win-1 inside X. Ends are drawn with replacement, so repeats
    // are possible.
    object high = nb::int_(rows) - self.attr("pred_win") + nb::int_(1);
    object ends = rng.attr("randint")(self.attr("lookback_win"), high, "size"_a = count);
    // Sorted in place, so the windows come out in time order.
    ends.attr("sort")();
    return ends;
}

void random_tensor_init(handle cls, handle self, handle f, handle t, handle lookback_win,
                        handle pred_win, handle n_intervals, handle random_state) {
    window_init(cls, self, f, t, lookback_win, pred_win);
    set_attr(self, "n_intervals", n_intervals);
    set_attr(self, "random_state", random_state);
}

object random_tensor_transform(const Globals &g, handle self, handle X_in) {
    object np = numpy();
    // The shape of the caller's X is checked before any conversion.
    self.attr("_check_meta_data")(shape_of(X_in));
    object X = nb::borrow(X_in);
    if (is_instance(X, pandas().attr("DataFrame"))) X = X.attr("values");
    X = g["check_array"](X, "accept_sparse"_a = true);
    // An earlier fit must have set n_features_, and X must have exactly that many columns.
    g["check_is_fitted"](self, "n_features_");
    if (!eq(item(X.attr("shape"), 1), self.attr("n_features_")))
        raise_message(g, ValueError(), "KORVEXTSLIBS0032E");
    const Py_ssize_t rows = nb::cast<Py_ssize_t>(item(X.attr("shape"), 0));
    object lookback = self.attr("lookback_win");
    if (!lt(nb::int_(0), lookback))
        raise_message(g, Exception(), "KORVEXTSLIBS0033E", {nb::str(lookback)});
    object ends = draw_end_points(g, self, rows);
    object pred_win = self.attr("pred_win");
    nb::slice all(none(), none(), none());
    object features = item(X, nb::make_tuple(all, self.attr("feature_col_index")));
    object targets = item(X, nb::make_tuple(all, self.attr("target_col_index")));
    object outer = np.attr("add").attr("outer");
    // The outer sum gives each end e the rows e-L to e-1. For example, e=10 and L=3 give rows 7, 8
    // and 9, so the windows have shape (count, L, feature columns).
    object windows = item(features, outer(ends, np.attr("arange")(-lookback, 0)));
    // With pred_win > 1, each end takes target rows e to e+pred_win-1; otherwise it takes the
    // single row e+pred_win-1.
    object yt = lt(nb::int_(1), pred_win)
                    ? item(targets, outer(ends, np.attr("arange")(pred_win)))
                    : item(targets, ends + pred_win - nb::int_(1));
    return nb::make_tuple(windows, yt);
}

object random_predict_transform(handle cls, handle self, handle X, handle y) {
    // The base transform's windows replace the random sample, and its first two items are returned
    // as a new tuple.
    object windows = super_(cls, self).attr("transform")(X, y);
    return nb::make_tuple(item(windows, 0), item(windows, 1));
}

void define_random_tensor(handle m, const Globals &g) {
    Class c(m, "RandomTimeTensorTransformer", {g["TimeTensorTransformer"]},
            "Cuts look-back windows and targets at a random sample of window end points "
            "(training) or at every end point (prediction).");
    auto cls = c.ref();
    c.def("__init__",
          {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
           arg("pred_win", 1), arg("n_intervals", "sqrt"), arg_none("random_state")},
          [cls](handle self, handle f, handle t, handle lw, handle pw, handle n_intervals,
                handle random_state) {
              random_tensor_init(cls, self, f, t, lw, pw, n_intervals, random_state);
          })
        .def("transform", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return random_tensor_transform(g, self, X); },
             doc::random_transform)
        .def("predict_transform", {arg("X"), arg_none("y")},
             [cls](handle self, handle X, handle y) {
                 return random_predict_transform(cls, self, X, y);
             },
             doc::random_predict_transform);
    c.finish();
}

// ---------------------------------------------------------------------------
// RandomTimeSeriesFeatures

// Whether a feature-bundle draw accepts the keyword random_state; a draw that
// takes the requested count alone is called with the count alone.
bool takes_random_state(handle draw) {
    // A draw whose signature cannot be read counts as taking no seed.
    object params;
    try {
        params = import("inspect").attr("signature")(draw).attr("parameters");
    } catch (python_error &) {
        return false;
    }
    if (PyMapping_HasKeyString(params.ptr(), "random_state")) return true;
    // A draw with **kwargs also accepts random_state.
    object var_keyword = import("inspect").attr("Parameter").attr("VAR_KEYWORD");
    for (handle p : params.attr("values")())
        if (p.attr("kind").equal(var_keyword)) return true;
    return false;
}

void random_features_init(handle cls, handle self, handle f, handle t, handle lookback_win,
                          handle pred_win, handle n_intervals, handle random_state,
                          handle n_random_features, handle baseline_feature, handle n_jobs) {
    // The parent is RandomTimeTensorTransformer, which stores n_intervals and random_state.
    super_(cls, self).attr("__init__")(
        "feature_col_index"_a = f, "target_col_index"_a = t, "lookback_win"_a = lookback_win,
        "pred_win"_a = pred_win, "n_intervals"_a = n_intervals,
        "random_state"_a = random_state);
    floor_jobs(self, nb::borrow(n_jobs));
    set_window_minimums(self);
    set_attr(self, "n_random_features", n_random_features);
    set_attr(self, "baseline_feature", baseline_feature);
    // Both lists start as None, so the first fit draws a bundle.
    set_attr(self, "func_list", none());
    set_attr(self, "pd_func_list", none());
}

void init_features_bundle(handle self) {
    // A bundle is drawn only while both lists are empty or None, so a later fit keeps the first
    // bundle.
    if (truthy(self.attr("func_list")) || truthy(self.attr("pd_func_list"))) return;
    object fm = import(kFunctionMap);
    if (!has_attr_safe(fm, "get_random_featureset"))
        raise(builtin("ImportError"),
              std::string("cannot import name 'get_random_featureset' from '") + kFunctionMap +
                  "'");
    object draw = fm.attr("get_random_featureset");
    // A seeded transformer draws a reproducible bundle, when the draw takes a
    // seed at all.
    object random_state = self.attr("random_state");
    object drawn = is_none(random_state) || !takes_random_state(draw)
                       ? draw(self.attr("n_random_features"))
                       : draw(self.attr("n_random_features"), "random_state"_a = random_state);
    // The draw returns the pandas aggregations first and the mapped features second.
    auto [pd_func_list, func_list] = unpack<2>(drawn);
    set_attr(self, "pd_func_list", pd_func_list);
    set_attr(self, "func_list", func_list);
    object baseline = self.attr("baseline_feature");
    // A falsy baseline leaves the drawn bundle unchanged. Otherwise the baseline is added to the
    // mapped features once, in place in the drawn list.
    if (!truthy(baseline)) return;
    if (!truthy(func_list)) {
        set_attr(self, "func_list", list_of({baseline}));
        return;
    }
    int has = PySequence_Contains(func_list.ptr(), baseline.ptr());
    if (has < 0) rethrow();
    if (!has) func_list.attr("append")(baseline);
}

object random_features_fit(const Globals &g, handle self, handle X) {
    // n_features_ and n_features_in_ come from the checked column count, before the bundle is
    // drawn.
    self.attr("_check_meta_data")(shape_of(X));
    object checked = g["check_array"](X, "accept_sparse"_a = true);
    object n_features = item(checked.attr("shape"), 1);
    set_attr(self, "n_features_", n_features);
    set_attr(self, "n_features_in_", n_features);
    self.attr("_init_features_bundle")();
    return nb::borrow(self);
}

object random_features_transform(const Globals &g, handle cls, handle self, handle X,
                                 handle mode) {
    self.attr("_check_window_params")();
    object windows;
    // Training cuts a random sample of windows through RandomTimeTensorTransformer.transform.
    // Prediction cuts every window through its predict_transform. Any other mode raises.
    if (eq(mode, nb::str("train")))
        windows = super_(cls, self).attr("transform")(X);
    else if (eq(mode, nb::str("predict")))
        windows = super_(cls, self).attr("predict_transform")(X);
    else
        raise(Exception(), "Not Supported...");
    return feature_pair(g, self, windows, self.attr("func_list"), self.attr("pd_func_list"), true,
                        true);
}

void define_random_features(handle m, const Globals &g) {
    Class c(m, "RandomTimeSeriesFeatures", {g["RandomTimeTensorTransformer"]},
            "Replaces each look-back window by a random feature bundle, drawn at the first "
            "fit and completed by a baseline feature; training uses a random sample of "
            "windows, prediction every window.");
    auto cls = c.ref();
    c.def("__init__",
          {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
           arg("pred_win", 1), arg("n_intervals", "sqrt"), arg_none("random_state"),
           arg("n_random_features", 3), arg("baseline_feature", "identity"),
           arg("n_jobs", default_jobs(g))},
          [cls](handle self, handle f, handle t, handle lw, handle pw, handle n_intervals,
                handle random_state, handle n_random_features, handle baseline,
                handle n_jobs) {
              random_features_init(cls, self, f, t, lw, pw, n_intervals, random_state,
                                   n_random_features, baseline, n_jobs);
          })
        .def("_init_features_bundle", {}, &init_features_bundle)
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return random_features_fit(g, self, X); },
             doc::random_features_fit)
        .def("transform", {arg("X"), arg_none("y")},
             [](handle self, handle X, handle y) {
                 // Goes through the _transform attribute, so an override of _transform is used for
                 // both modes.
                 return self.attr("_transform")(X, y, "train");
             },
             doc::random_features_transform)
        .def("predict_transform", {arg("X"), arg_none("y")},
             [](handle self, handle X, handle y) {
                 return self.attr("_transform")(X, y, "predict");
             },
             doc::random_features_predict_transform)
        .def("_transform", {arg("X"), arg_none("y"), arg("mode", "train")},
             [g, cls](handle self, handle X, handle, handle mode) {
                 return random_features_transform(g, cls, self, X, mode);
             });
    c.finish();
}

}  // namespace

void define_feature_classes(handle m, const Globals &g) {
    // customTimeSeriesFeatures is defined right after TimeSeriesFeatureUnion.
    for (const Member &mb : kMembers) {
        define_member(m, g, mb);
        if (std::string(mb.name) == "TimeSeriesFeatureUnion") define_custom(m, g);
    }
    // RandomTimeSeriesFeatures names RandomTimeTensorTransformer as its base, and that class is
    // defined first.
    define_random_tensor(m, g);
    define_random_features(m, g);
}

}  // namespace lag_tensors
