// Window feature transformers of the lag_tensors module.
//
// Every transformer here replaces each look-back window by one row of named
// features. Two ways lead to the same numbers:
//
// - the native path: when every feature name has a kernel and the module's
//   `mapper` is the package's own feature-function map, all windows of a call
//   are computed at once by kvx::kernels::window_features, with the
//   interpreter lock released;
// - the job path: otherwise (a caller-given feature the kernels do not know, a
//   replaced `mapper`, an overridden engine method) each window goes through
//   `_apply_transformer_func` as one job of joblib's `Parallel` with `n_jobs`
//   jobs, looking every name up in `mapper`.
#include "lag_tensors_features.hpp"

#include <kvx/kernels/window_features.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kvx;
using kvx::kernels::WindowFeature;

namespace lag_tensors {

namespace {

constexpr const char *kFunctionMap =
    "korvex_ts_libs.quill.transformers.feature_engineering.timeseries.function_map";

object pandas() { return import("pandas"); }


// The features of one window column, in output order, with the names they
// take and whether each gives an array (named with _0, _1, ... suffixes).
struct Plan {
    std::vector<WindowFeature> features;
    std::vector<std::string> names;
    std::vector<bool> is_array;
    size_t n_mapped = 0;
};

bool gives_array(WindowFeature f) {
    return f == WindowFeature::Identity || f == WindowFeature::WaveletHaar ||
           f == WindowFeature::FFTReal;
}

// Reads a list of feature names; false when it is not a list or tuple of
// texts that all have kernels.
bool read_names(handle names, bool mapped, Plan &plan) {
    if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return false;
    for (handle item : nb::borrow<nb::sequence>(names)) {
        if (!PyUnicode_Check(item.ptr())) return false;
        std::string name = nb::cast<std::string>(item);
        WindowFeature f;
        bool known = mapped ? kvx::kernels::mapped_feature_from_name(name, f)
                            : kvx::kernels::aggregation_from_name(name, f);
        if (!known) return false;
        plan.features.push_back(f);
        plan.names.push_back(std::move(name));
        plan.is_array.push_back(mapped && gives_array(f));
    }
    return true;
}

// A native plan for the two lists, or nothing when the job path must run.
std::optional<Plan> make_plan(const Globals &g, handle func_list, handle pd_func_list) {
    Plan plan;
    if (!is_none(func_list)) {
        if (!read_names(func_list, true, plan)) return std::nullopt;
        if (!plan.features.empty() &&
            !g["mapper"].is(import(kFunctionMap).attr("mapper")))
            return std::nullopt;
    }
    plan.n_mapped = plan.features.size();
    if (!is_none(pd_func_list) && !read_names(pd_func_list, false, plan)) return std::nullopt;
    return plan;
}

// The engine methods of TimeTensorTransformer still in force on this object.
bool engine_not_overridden(const Globals &g, handle self) {
    object base = g["TimeTensorTransformer"];
    object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    for (const char *name : {"_apply_transformer_func", "_apply_custom_transformer_func"}) {
        if (!cls.attr(name).is(base.attr(name))) return false;
    }
    return true;
}

bool numeric_kind(handle array) {
    std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    return kind == "i" || kind == "u" || kind == "f";
}

int64_t column_width(const Plan &plan, int64_t length) {
    int64_t w = 0;
    for (WindowFeature f : plan.features) w += kvx::kernels::feature_width(f, length);
    return w;
}

// Features of an (n, L, F) float64 block: (n, F * width), feature column 0 first.
object compute_blocks(handle blocks, const Plan &plan) {
    View v = view(as_f64(blocks));
    const int64_t n = v.shape[0], L = v.shape[1], F = v.shape[2];
    const int64_t width = column_width(plan, L);
    auto [out, o] = empty_f64({n, F * width});
    const double *data = v.f64();
    double *dst = o.f64();
    without_gil([&] {
        for (int64_t f = 0; f < F; ++f) {
            kvx::kernels::WindowSet ws{data + f, n, L, L * F, F};
            kvx::kernels::window_features(ws, plan.features, dst + f * width, F * width);
        }
    });
    return out;
}

// Column names of one window column's features.
void append_names(const Plan &plan, int64_t length, const std::string &prefix, nb::list &names) {
    for (size_t k = 0; k < plan.features.size(); ++k) {
        const std::string base = prefix + plan.names[k];
        if (!plan.is_array[k]) {
            names.append(nb::str(base.c_str()));
            continue;
        }
        int64_t w = kvx::kernels::feature_width(plan.features[k], length);
        for (int64_t i = 0; i < w; ++i)
            names.append(nb::str((base + "_" + std::to_string(i)).c_str()));
    }
}

// The engine on one window table, natively; nothing when the table is not numeric.
std::optional<object> engine_native(handle df, const Plan &plan) {
    object pd = pandas();
    if (!is_instance(df, pd.attr("DataFrame"))) return std::nullopt;
    object columns = df.attr("columns");
    if (length(columns) == 0) return object(none());
    object values = df.attr("to_numpy")();
    if (!numeric_kind(values)) return std::nullopt;
    const Py_ssize_t L = nb::cast<Py_ssize_t>(values.attr("shape")[0]);
    const Py_ssize_t F = nb::cast<Py_ssize_t>(values.attr("shape")[1]);
    object blocks = values.attr("reshape")(1, L, F);
    object row = compute_blocks(blocks, plan);
    nb::list names;
    for (handle label : columns) append_names(plan, L, "c" + to_str(label) + "_", names);
    nb::dict kw;
    kw["columns"] = names;
    return pd.attr("DataFrame")(row, **kw);
}

// Targets as a table with one row per window.
object reshape_targets(handle self, handle targets) {
    object n = targets.attr("shape")[0];
    object k = builtin("len")(self.attr("target_col_index"));
    object p = self.attr("pred_win");
    if (eq(p, nb::int_(1))) {
        if (lt(nb::int_(1), k)) return targets.attr("reshape")(n, k);
        return targets.attr("flatten")().attr("reshape")(n, 1);
    }
    if (eq(k, nb::int_(1))) return targets.attr("reshape")(n, p);
    return targets.attr("reshape")(n, p * k);
}

// Features of every window block: native when possible, else one job per window.
object window_features(const Globals &g, handle self, handle blocks, handle func_list,
                       handle pd_func_list, bool pass_func, bool pass_pd) {
    if (is_none(func_list) && is_none(pd_func_list))
        raise(ValueError(), "func_list and pd_func_list are both None: no feature to compute");
    object np = numpy();
    object Xt;
    Py_ssize_t width = 0;
    std::optional<Plan> plan;
    if (engine_not_overridden(g, self) && is_instance(blocks, np.attr("ndarray")) &&
        nb::cast<int>(blocks.attr("ndim")) == 3 && numeric_kind(blocks) &&
        nb::cast<Py_ssize_t>(blocks.attr("shape")[0]) > 0)
        plan = make_plan(g, func_list, pd_func_list);
    if (plan) {
        Xt = compute_blocks(blocks, *plan);
        width = nb::cast<Py_ssize_t>(Xt.attr("shape")[1]);
    } else {
        object pd = pandas();
        nb::list tables;
        for (handle block : blocks) tables.append(pd.attr("DataFrame")(np.attr("array")(block)));
        object job = g["delayed"](self.attr("_apply_transformer_func"));
        nb::list calls;
        for (handle table : tables) {
            nb::dict kw;
            if (pass_func) kw["func_list"] = func_list;
            if (pass_pd) kw["pd_func_list"] = pd_func_list;
            calls.append(job(table, **kw));
        }
        nb::dict opts;
        opts["n_jobs"] = self.attr("n_jobs");
        object rows = g["Parallel"](**opts)(calls);
        width = nb::cast<Py_ssize_t>(rows[0].attr("shape")[1]);
        nb::list flat;
        for (handle row : rows) flat.append(row.attr("values").attr("flatten")());
        Xt = np.attr("array")(flat);
    }
    object n_cols = builtin("len")(self.attr("feature_col_index"));
    self.attr("_output_data_dim") = nb::make_tuple(none(), nb::int_(width) * n_cols);
    return Xt;
}

void floor_jobs(handle self, object n_jobs) {
    if (lt(n_jobs, nb::int_(1))) n_jobs = nb::int_(1);
    self.attr("n_jobs") = n_jobs;
}

void set_window_minimums(handle self) {
    self.attr("lookback_win_min") = nb::int_(3);
    self.attr("pred_win_min") = nb::int_(0);
    self.attr("_input_data_dim") =
        nb::make_tuple(none(), builtin("len")(self.attr("feature_col_index")));
}

object window_kwargs(Args &a, nb::dict &kw) {
    kw["feature_col_index"] = a[1];
    kw["target_col_index"] = a[2];
    return kw;
}

using ClassRef = std::shared_ptr<object>;

// One member of the fixed-list family.
struct Member {
    const char *name;
    const char *func_global;  // module list of mapped features, or null
    const char *pd_global;    // module list of pandas aggregations, or null
    const char *doc;
};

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

object default_jobs(const Globals &g) {
    object cpu_count = g.has("cpu_count") ? g["cpu_count"]
                                          : import("multiprocessing").attr("cpu_count");
    return cpu_count() - nb::int_(1);
}

void define_member(handle m, const Globals &g, const Member &mb) {
    auto cls = std::make_shared<object>();
    const char *func_global = mb.func_global, *pd_global = mb.pd_global;
    *cls = Class(m, mb.name, {g["TimeTensorTransformer"]}, mb.doc)
               .def("__init__",
                    {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
                     arg("pred_win", 1), arg("n_jobs", default_jobs(g))},
                    [cls](Args &a) -> object {
                        nb::dict kw;
                        window_kwargs(a, kw);
                        kw["lookback_win"] = a[3];
                        kw["pred_win"] = a[4];
                        super_(*cls, a[0]).attr("__init__")(**kw);
                        floor_jobs(a[0], a[5]);
                        set_window_minimums(a[0]);
                        return none();
                    })
               .def("transform", {arg("X"), arg_none("y")},
                    [g, cls, func_global, pd_global](Args &a) -> object {
                        handle self = a[0];
                        self.attr("_check_window_params")();
                        object r = super_(*cls, self).attr("transform")(a[1]);
                        object func_list = func_global ? g[func_global] : none();
                        object pd_func_list = pd_global ? g[pd_global] : none();
                        object Xt = window_features(g, self, r[0], func_list, pd_func_list,
                                                    func_global != nullptr, pd_global != nullptr);
                        return nb::make_tuple(Xt, reshape_targets(self, r[1]));
                    })
               .finish();
}

void define_custom(handle m, const Globals &g) {
    auto cls = std::make_shared<object>();
    *cls = Class(m, "customTimeSeriesFeatures", {g["TimeTensorTransformer"]},
                 "Replaces each look-back window by caller-chosen features: mapped features "
                 "named in func_list and pandas aggregations named in pd_func_list.")
               .def("__init__",
                    {arg("feature_col_index"), arg("target_col_index"), arg("func_list"),
                     arg("pd_func_list"), arg("lookback_win", 1), arg("pred_win", 1),
                     arg("n_jobs", default_jobs(g))},
                    [cls](Args &a) -> object {
                        nb::dict kw;
                        window_kwargs(a, kw);
                        kw["lookback_win"] = a[5];
                        kw["pred_win"] = a[6];
                        super_(*cls, a[0]).attr("__init__")(**kw);
                        floor_jobs(a[0], a[7]);
                        set_window_minimums(a[0]);
                        a[0].attr("func_list") = a[3];
                        a[0].attr("pd_func_list") = a[4];
                        return none();
                    })
               .def("transform", {arg("X"), arg_none("y")},
                    [g, cls](Args &a) -> object {
                        handle self = a[0];
                        self.attr("_check_window_params")();
                        object r = super_(*cls, self).attr("transform")(a[1]);
                        object Xt = window_features(g, self, r[0], self.attr("func_list"),
                                                    self.attr("pd_func_list"), true, true);
                        return nb::make_tuple(Xt, reshape_targets(self, r[1]));
                    })
               .finish();
}

// Whether a feature-bundle draw accepts the keyword random_state; a draw that
// takes the requested count alone is called with the count alone.
bool takes_random_state(handle draw) {
    object params;
    try {
        params = import("inspect").attr("signature")(draw).attr("parameters");
    } catch (python_error &) {
        return false;
    }
    if (PyMapping_HasKeyString(params.ptr(), "random_state")) return true;
    object var_keyword = import("inspect").attr("Parameter").attr("VAR_KEYWORD");
    for (handle p : params.attr("values")())
        if (p.attr("kind").equal(var_keyword)) return true;
    return false;
}

// Sampled window end points of RandomTimeTensorTransformer.transform.
object draw_end_points(const Globals &g, handle self, Py_ssize_t rows) {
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
        raise_message(g, ValueError(), "KORVEXTSLIBS0034E", {nb::str(to_str(n_intervals).c_str())});
    }
    if (lt(count, nb::int_(1))) count = nb::int_(1);
    object rng = g["check_random_state"](self.attr("random_state"));
    object lookback = self.attr("lookback_win");
    object high = nb::int_(rows) - self.attr("pred_win") + nb::int_(1);
    nb::dict kw;
    kw["size"] = count;
    object ends = rng.attr("randint")(lookback, high, **kw);
    ends.attr("sort")();
    return ends;
}

void define_random_tensor(handle m, const Globals &g) {
    auto cls = std::make_shared<object>();
    *cls =
        Class(m, "RandomTimeTensorTransformer", {g["TimeTensorTransformer"]},
              "Cuts look-back windows and targets at a random sample of window end points "
              "(training) or at every end point (prediction).")
            .def("__init__",
                 {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
                  arg("pred_win", 1), arg("n_intervals", "sqrt"), arg_none("random_state")},
                 [cls](Args &a) -> object {
                     nb::dict kw;
                     window_kwargs(a, kw);
                     kw["lookback_win"] = a[3];
                     kw["pred_win"] = a[4];
                     super_(*cls, a[0]).attr("__init__")(**kw);
                     a[0].attr("n_intervals") = a[5];
                     a[0].attr("random_state") = a[6];
                     return none();
                 })
            .def("transform", {arg("X"), arg_none("y")},
                 [g](Args &a) -> object {
                     handle self = a[0];
                     object np = numpy();
                     object X = a[1];
                     self.attr("_check_meta_data")(X.attr("shape"));
                     if (is_instance(X, pandas().attr("DataFrame"))) X = X.attr("values");
                     nb::dict ck;
                     ck["accept_sparse"] = true;
                     X = g["check_array"](X, **ck);
                     g["check_is_fitted"](self, "n_features_");
                     if (!eq(X.attr("shape")[1], self.attr("n_features_")))
                         raise_message(g, ValueError(), "KORVEXTSLIBS0032E");
                     const Py_ssize_t rows = nb::cast<Py_ssize_t>(X.attr("shape")[0]);
                     object lookback = self.attr("lookback_win");
                     if (!lt(nb::int_(0), lookback))
                         raise_message(g, Exception(), "KORVEXTSLIBS0033E",
                                       {nb::str(to_str(lookback).c_str())});
                     object ends = draw_end_points(g, self, rows);
                     object pred_win = self.attr("pred_win");
                     object features = X.attr("__getitem__")(nb::make_tuple(
                         nb::slice(none(), none(), none()), self.attr("feature_col_index")));
                     object targets = X.attr("__getitem__")(nb::make_tuple(
                         nb::slice(none(), none(), none()), self.attr("target_col_index")));
                     object back = np.attr("arange")(-lookback, 0);
                     object windows =
                         features.attr("__getitem__")(np.attr("add").attr("outer")(ends, back));
                     object yt;
                     if (lt(nb::int_(1), pred_win)) {
                         object ahead = np.attr("arange")(pred_win);
                         yt = targets.attr("__getitem__")(
                             np.attr("add").attr("outer")(ends, ahead));
                     } else {
                         yt = targets.attr("__getitem__")(ends + pred_win - nb::int_(1));
                     }
                     return nb::make_tuple(windows, yt);
                 })
            .def("predict_transform", {arg("X"), arg_none("y")},
                 [cls](Args &a) -> object {
                     object r = super_(*cls, a[0]).attr("transform")(a[1], a[2]);
                     return nb::make_tuple(r[0], r[1]);
                 })
            .finish();
}

void define_random_features(handle m, const Globals &g) {
    auto cls = std::make_shared<object>();
    *cls =
        Class(m, "RandomTimeSeriesFeatures", {g["RandomTimeTensorTransformer"]},
              "Replaces each look-back window by a random feature bundle, drawn at the first "
              "fit and completed by a baseline feature; training uses a random sample of "
              "windows, prediction every window.")
            .def("__init__",
                 {arg("feature_col_index"), arg("target_col_index"), arg("lookback_win", 1),
                  arg("pred_win", 1), arg("n_intervals", "sqrt"), arg_none("random_state"),
                  arg("n_random_features", 3), arg("baseline_feature", "identity"),
                  arg("n_jobs", default_jobs(g))},
                 [cls](Args &a) -> object {
                     handle self = a[0];
                     nb::dict kw;
                     window_kwargs(a, kw);
                     kw["lookback_win"] = a[3];
                     kw["pred_win"] = a[4];
                     kw["n_intervals"] = a[5];
                     kw["random_state"] = a[6];
                     super_(*cls, self).attr("__init__")(**kw);
                     floor_jobs(self, a[9]);
                     set_window_minimums(self);
                     self.attr("n_random_features") = a[7];
                     self.attr("baseline_feature") = a[8];
                     self.attr("func_list") = none();
                     self.attr("pd_func_list") = none();
                     return none();
                 })
            .def("_init_features_bundle", {},
                 [](Args &a) -> object {
                     handle self = a[0];
                     if (truthy(self.attr("func_list")) || truthy(self.attr("pd_func_list")))
                         return none();
                     object fm = import(kFunctionMap);
                     if (!has_attr_safe(fm, "get_random_featureset"))
                         raise(builtin("ImportError"),
                               std::string("cannot import name 'get_random_featureset' from '") +
                                   kFunctionMap + "'");
                     object draw = fm.attr("get_random_featureset");
                     // A seeded transformer draws a reproducible bundle, when the
                     // draw takes a seed at all.
                     object random_state = self.attr("random_state");
                     object drawn;
                     if (is_none(random_state) || !takes_random_state(draw)) {
                         drawn = draw(self.attr("n_random_features"));
                     } else {
                         nb::dict kw;
                         kw["random_state"] = random_state;
                         drawn = draw(self.attr("n_random_features"), **kw);
                     }
                     object items = builtin("tuple")(drawn);
                     Py_ssize_t got = length(items);
                     if (got > 2) raise(ValueError(), "too many values to unpack (expected 2)");
                     if (got < 2)
                         raise(ValueError(), "not enough values to unpack (expected 2, got " +
                                                 std::to_string(got) + ")");
                     self.attr("pd_func_list") = items[0];
                     self.attr("func_list") = items[1];
                     object baseline = self.attr("baseline_feature");
                     if (truthy(baseline)) {
                         object func_list = self.attr("func_list");
                         if (truthy(func_list)) {
                             int has = PySequence_Contains(func_list.ptr(), baseline.ptr());
                             if (has < 0) rethrow();
                             if (!has) func_list.attr("append")(baseline);
                         } else {
                             self.attr("func_list") = list_of({baseline});
                         }
                     }
                     return none();
                 })
            .def("fit", {arg("X"), arg_none("y")},
                 [g](Args &a) -> object {
                     handle self = a[0];
                     self.attr("_check_meta_data")(a[1].attr("shape"));
                     nb::dict ck;
                     ck["accept_sparse"] = true;
                     object X = g["check_array"](a[1], **ck);
                     self.attr("n_features_") = X.attr("shape")[1];
                     self.attr("_init_features_bundle")();
                     return nb::borrow(self);
                 })
            .def("transform", {arg("X"), arg_none("y")},
                 [](Args &a) -> object {
                     return a[0].attr("_transform")(a[1], a[2], "train");
                 })
            .def("predict_transform", {arg("X"), arg_none("y")},
                 [](Args &a) -> object {
                     return a[0].attr("_transform")(a[1], a[2], "predict");
                 })
            .def("_transform", {arg("X"), arg_none("y"), arg("mode", "train")},
                 [g, cls](Args &a) -> object {
                     handle self = a[0];
                     self.attr("_check_window_params")();
                     object r;
                     if (eq(a[3], nb::str("train")))
                         r = super_(*cls, self).attr("transform")(a[1]);
                     else if (eq(a[3], nb::str("predict")))
                         r = super_(*cls, self).attr("predict_transform")(a[1]);
                     else
                         raise(Exception(), "Not Supported...");
                     object func_list = self.attr("func_list");
                     object pd_func_list = self.attr("pd_func_list");
                     object Xt =
                         window_features(g, self, r[0], func_list, pd_func_list, true, true);
                     return nb::make_tuple(Xt, reshape_targets(self, r[1]));
                 })
            .finish();
}

}  // namespace

void add_feature_methods(Class &cls, const Globals &g) {
    cls.def("_apply_custom_transformer_func", {arg("func_list"), arg("values"), arg("col_prefix", "")},
            [g](Args &a) -> object {
                object np = numpy();
                object ndarray = np.attr("ndarray");
                nb::list values, names;
                handle prefix = a[3];
                for (handle name : a[1]) {
                    object result = g["mapper"](name)(a[2]);
                    object full = prefix + name;
                    if (is_list(result) || is_instance(result, ndarray)) {
                        Py_ssize_t i = 0;
                        for (handle item : result) {
                            values.append(item);
                            names.append(full + nb::str("_") + nb::str(std::to_string(i++).c_str()));
                        }
                    } else {
                        names.append(full);
                        values.append(result);
                    }
                }
                nb::list one;
                one.append(values);
                nb::dict kw;
                kw["columns"] = names;
                return pandas().attr("DataFrame")(np.attr("array")(one), **kw);
            });
    cls.def("_apply_transformer_func", {arg("df"), arg_none("func_list"), arg_none("pd_func_list")},
            [g](Args &a) -> object {
                handle self = a[0], df = a[1], func_list = a[2], pd_func_list = a[3];
                if (is_none(func_list) && is_none(pd_func_list)) return none();
                if (engine_not_overridden(g, self)) {
                    if (auto plan = make_plan(g, func_list, pd_func_list)) {
                        if (auto row = engine_native(df, *plan)) return *row;
                    }
                }
                object pd = pandas();
                object concat = pd.attr("concat");
                object result = none();
                auto join = [&](object row) {
                    if (is_none(result)) {
                        result = row;
                    } else {
                        nb::dict kw;
                        kw["axis"] = 1;
                        result = concat(nb::make_tuple(result, row), **kw);
                    }
                };
                for (handle col : df.attr("columns")) {
                    object prefix = nb::str(("c" + to_str(col) + "_").c_str());
                    object column = df.attr("__getitem__")(col);
                    if (!is_none(func_list))
                        join(self.attr("_apply_custom_transformer_func")(func_list, column, prefix));
                    if (!is_none(pd_func_list)) {
                        nb::list names;
                        for (handle name : pd_func_list) names.append(prefix + name);
                        object aggregate = column.attr("agg")(pd_func_list);
                        nb::dict kw;
                        kw["index"] = names;
                        join(pd.attr("DataFrame")(aggregate.attr("tolist")(), **kw).attr("T"));
                    }
                }
                return result;
            });
}

void define_feature_classes(handle m, const Globals &g) {
    for (const Member &mb : kMembers) {
        if (std::string(mb.name) == "TimeSeriesFeatureUnion") {
            define_member(m, g, mb);
            define_custom(m, g);
        } else {
            define_member(m, g, mb);
        }
    }
    define_random_tensor(m, g);
    define_random_features(m, g);
}

}  // namespace lag_tensors
