// Auto-ensemble time-series estimators: a pipeline-like estimator that joins
// windowing transformers to a regressor, with value transforms, look-back
// history, exogenous look-ahead columns, recursive and multi-output
// multi-step forecasts and prediction intervals, and three ready-made flatten
// configurations built around the automatically searched ensemble regressor.
#include "quill_estimators_support.hpp"

using namespace kvx;
using namespace quill;

namespace {

constexpr const char *kBaseName = "QuillTimeSeriesEstimator";

object np_of(const Globals &g) { return g["np"]; }

// ---------------------------------------------------------------------------
// Look-back sizes

object max_lookback_of(const Globals &g, handle self) {
    // Objects restored from an older state have no look-ahead list and kept
    // the look-back as a plain row count.
    if (is_none(self.attr("look_ahead_fcolumns"))) return self.attr("lookback_win");
    return g["get_max_lookback"](self.attr("lookback_win"));
}

int64_t n_targets(handle self) { return (int64_t)length(self.attr("target_columns")); }

object reshape_to_targets(handle arr, handle self) {
    object np = numpy();
    return np.attr("asarray")(arr).attr("reshape")(py_int(-1), py_int(n_targets(self)));
}

// ---------------------------------------------------------------------------
// Value transforms

// The transformed columns: the feature and target columns, each once.
std::vector<object> transformed_columns(handle self) {
    std::vector<object> out;
    auto add = [&](handle seq) {
        for (handle c : seq) {
            bool seen = false;
            for (auto &o : out)
                if (eq(o, c)) { seen = true; break; }
            if (!seen) out.push_back(nb::borrow(c));
        }
    };
    add(self.attr("feature_columns"));
    add(self.attr("target_columns"));
    return out;
}

// Forward transform of a series table. `refit` recomputes the column means of
// the mean schemes from this table (fitting); otherwise the means learnt at
// fit are reused, so that prediction inputs, which carry placeholder rows,
// are put on the scale the regressor was trained on.
object forward_values(const Globals &g, handle self, handle X, bool refit) {
    object np = np_of(g);
    object scheme = self.attr("data_transformation_scheme");
    if (str_eq(scheme, "auto")) {
        object table = as_f64(np.attr("asarray")(X));
        View v = view(table);
        // A one-dimensional table has one value per row.
        int64_t rows = v.shape.empty() ? 1 : v.shape[0];
        int64_t cols = rows > 0 ? v.size() / rows : 0;
        int64_t count = 0;
        without_gil([&] { count = K::count_rows_with_nonpositive(v.f64(), rows, cols); });
        self.attr("data_transformation_scheme") = count > 0 ? none() : object(nb::str("log"));
        scheme = self.attr("data_transformation_scheme");
    }
    if (is_none(scheme)) return nb::borrow(X);
    if (!is_ndarray(X)) return nb::borrow(X);
    auto parsed = parse_scheme(scheme);
    if (!parsed) raise_message(g, Exception(), "KORVEXTSLIBS0042E");

    object out = f64_copy(X);
    if (ndim(out) != 2)
        raise(IndexError(), "too many indices for array: array is " + std::to_string(ndim(out)) +
                                "-dimensional, but 2 were indexed");
    View v = view(out, true);
    const int64_t rows = v.shape[0], cols = v.shape[1];
    std::vector<object> clm = transformed_columns(self);
    std::vector<int64_t> idx;
    for (auto &c : clm) idx.push_back(resolve_column(to_i64(c), cols));

    std::vector<double> means(idx.size(), 0.0);
    if (K::is_mean_scheme(*parsed)) {
        bool reuse = false;
        if (!refit && has_attr_safe(self, "mean_clm") && has_attr_safe(self, "mean_clm_index")) {
            object stored = self.attr("mean_clm_index");
            object mine = list_of(clm);
            reuse = eq(builtin("list")(stored), mine) &&
                    (int64_t)length(self.attr("mean_clm")) == (int64_t)idx.size();
        }
        if (reuse) {
            object m = as_f64(self.attr("mean_clm"));
            View mv = view(m);
            for (size_t j = 0; j < idx.size(); ++j) means[j] = mv.f64()[j];
        } else {
            const bool div = K::is_division_scheme(*parsed);
            without_gil([&] {
                K::column_means(v.f64(), rows, cols, idx.data(), (int64_t)idx.size(), div,
                                means.data());
            });
            auto [marr, mv] = empty_f64({(Py_ssize_t)idx.size()});
            for (size_t j = 0; j < idx.size(); ++j) mv.f64()[j] = means[j];
            self.attr("mean_clm_index") = list_of(clm);
            self.attr("mean_clm") = marr;
        }
    }
    const K::ValueScheme s = *parsed;
    without_gil([&] {
        K::forward_transform(v.f64(), rows, cols, idx.data(), (int64_t)idx.size(), s, means.data());
    });
    return out;
}

// Inverse transform of target values (predictions, targets or bounds).
object inverse_values(const Globals &g, handle self, handle y) {
    (void)g;
    object scheme = self.attr("data_transformation_scheme");
    if (is_none(scheme) || !is_ndarray(y)) return nb::borrow(y);
    auto parsed = parse_scheme(scheme);
    if (!parsed) return nb::borrow(y);

    std::vector<double> means;
    int64_t k = 1;
    if (K::is_mean_scheme(*parsed)) {
        object mean_clm = self.attr("mean_clm");
        object index = builtin("list")(self.attr("mean_clm_index"));
        object targets = self.attr("target_columns");
        k = (int64_t)length(targets);
        for (handle t : targets) means.push_back(nb::cast<double>(builtin("float")(
                                      item(mean_clm, to_i64(index.attr("index")(t))))));
        if (means.empty()) means.push_back(0.0);
    }
    object out = f64_copy(y);
    View v = view(out, true);
    const int64_t n = v.size();
    if (K::is_mean_scheme(*parsed) && k > 1 && n % k != 0)
        raise(ValueError(), "cannot reshape array of size " + std::to_string(n) +
                                " into shape (" + std::to_string(k) + ")");
    const K::ValueScheme s = *parsed;
    const int64_t kk = std::max<int64_t>(k, 1);
    without_gil([&] { K::inverse_transform(v.f64(), n, s, means.data(), kk); });
    return out;
}

// ---------------------------------------------------------------------------
// Window rows

object regroup_rows(handle self, handle y_pred) {
    const int64_t T = n_targets(self);
    if (T == 0) raise(PyExc_ZeroDivisionError, "float division");
    object y = as_f64(y_pred);
    View v = view(y);
    const int64_t rows = v.shape.empty() ? 0 : v.shape[0];
    const int64_t k = v.shape.size() >= 2 ? v.shape[1] : 1;
    const int64_t W = (int64_t)((double)rows / (double)T);
    if (v.shape.size() > 2) raise(ValueError(), "predictions must be one- or two-dimensional");
    auto [out, ov] = empty_f64({(Py_ssize_t)W, (Py_ssize_t)(k * T)});
    without_gil([&] { K::regroup_target_rows(v.f64(), W * T, k, T, ov.f64()); });
    return out;
}

bool is_per_target_step(const Globals &g, handle step) {
    for (const char *cls : {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                            "DifferenceFlatten"})
        if (is_instance(step, g[cls])) return true;
    return false;
}

object encode_target_rows(const Globals &g, handle self, handle Xt) {
    const int64_t T = n_targets(self);
    if (T <= 1) return nb::borrow(Xt);
    object first = item(self.attr("transformer_steps"), 0);
    if (!is_per_target_step(g, first)) return nb::borrow(Xt);
    object np = np_of(g);
    object arr = np.attr("asarray")(Xt);
    if (ndim(arr) != 2) {
        // Let the array library report the mismatch of dimensions.
        np.attr("hstack")(nb::make_tuple(arr, np.attr("zeros")(nb::make_tuple(n_rows(arr), T))));
        raise(ValueError(), "window rows must be two-dimensional");
    }
    object src = as_f64(arr);
    View v = view(src);
    const int64_t rows = v.shape[0], cols = v.shape[1];
    auto [out, ov] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols + T)});
    without_gil([&] { K::append_target_code(v.f64(), rows, cols, T, ov.f64()); });
    return out;
}

object infinities_to_nan(handle y) {
    object out = f64_copy(y);
    View v = view(out, true);
    without_gil([&] { K::infinities_to_nan(v.f64(), v.size()); });
    return out;
}

// (first, second) of a result that must be a pair.
std::pair<object, object> unpack_pair(handle res) {
    object t = builtin("tuple")(res);
    Py_ssize_t n = length(t);
    if (n != 2)
        raise(ValueError(), n < 2 ? "not enough values to unpack (expected 2, got " +
                                        std::to_string(n) + ")"
                                  : "too many values to unpack (expected 2)");
    return {item(t, 0), item(t, 1)};
}

// ---------------------------------------------------------------------------
// Core prediction

object core_predict(const Globals &g, handle self, handle X, int64_t num_predictions) {
    object np = np_of(g);
    const int64_t n_in = to_i64(item(X.attr("shape"), 0));
    object Xv = self.attr("_input_data_transformation")(X);
    object Xt = item(self.attr("_data_transform")(Xv, nb::arg("y") = none()), 0);
    if (truthy(self.attr("multivariate_column_encoding")))
        Xt = self.attr("_multi_variate_col_encoder")(Xt);
    object y_pred = self.attr("estimator").attr("predict")(Xt);
    const int64_t pred_win = to_i64(self.attr("pred_win"));
    object first = item(self.attr("transformer_steps"), 0);
    const bool target_step = is_instance(first, g["TargetTransformer"]);
    if (pred_win == 1) {
        y_pred = reshape_to_targets(y_pred, self);
        if (target_step) y_pred = reshape_to_targets(first.attr("inverse_transform")(y_pred), self);
    } else if (target_step) {
        y_pred = first.attr("inverse_transform")(y_pred);
        bool regroup = is_per_target_step(g, first);
        if (!regroup && !is_none(self.attr("look_ahead_fcolumns")))
            regroup = is_instance(first, g["LocalizedFlattenX"]) ||
                      is_instance(first, g["DifferenceFlattenX"]);
        if (regroup) {
            if (n_targets(self) == 0) raise(PyExc_ZeroDivisionError, "float division");
            y_pred = regroup_rows(self, y_pred);
        }
    }
    y_pred = self.attr("_output_data_transformation")(np.attr("asarray")(y_pred));
    y_pred = infinities_to_nan(y_pred);
    if (pred_win != 1) return y_pred;

    // Null padding: one row per input row, the rows without a prediction first.
    const int64_t n_pred = n_rows(y_pred);
    int64_t pad_rows;
    object part = y_pred;
    if (num_predictions > 0) {
        pad_rows = std::max<int64_t>(0, n_in - num_predictions);
        part = slice(y_pred, std::max<int64_t>(0, n_pred - num_predictions), std::nullopt);
    } else {
        pad_rows = std::max<int64_t>(0, n_in - n_pred);
    }
    nb::list shape;
    shape.append(py_int(pad_rows + n_rows(part)));
    if (ndim(y_pred) >= 2) shape.append(item(y_pred.attr("shape"), 1));
    object out = np.attr("empty")(builtin("tuple")(shape), nb::arg("dtype") = builtin("object"));
    set_item(out, nb::steal(PySlice_New(py_int(pad_rows).ptr(), nullptr, nullptr)), part);
    return out;
}

// ---------------------------------------------------------------------------
// Forecast table preparation

object zeros(const Globals &g, int64_t rows, int64_t cols) {
    return np_of(g).attr("zeros")(nb::make_tuple(rows, cols));
}

object concat_rows(const Globals &g, handle a, handle b) {
    return np_of(g).attr("concatenate")(nb::make_tuple(a, b));
}

object last_rows(handle X, int64_t n) {
    int64_t rows = n_rows(X);
    return slice(X, std::max<int64_t>(0, rows - n), std::nullopt);
}

// Put the values of `pred` (row-major) into a new zero row at the target columns.
object new_target_row(const Globals &g, handle self, handle pred, int64_t cols) {
    object np = np_of(g);
    object row = zeros(g, 1, cols);
    np.attr("put")(row, self.attr("target_columns"),
                   np.attr("asarray")(pred, nb::arg("dtype") = np.attr("float64")));
    return row;
}

// ---------------------------------------------------------------------------
// Text form

object text_form(handle self) {
    std::string out = nb::cast<std::string>(self.attr("__class__").attr("__name__")) + "(";
    object params = self.attr("get_params")();
    object keys = builtin("sorted")(params.attr("keys")());
    for (handle k : keys) {
        if (str_eq(k, "estimator")) continue;
        out += to_str(k) + "=" + to_str(getitem(params, k)) + ",\n\t\t\t\t";
    }
    while (!out.empty() && (out.back() == ',' || out.back() == '\n' || out.back() == '\t'))
        out.pop_back();
    out += ")";
    return nb::str(out.c_str());
}

// ---------------------------------------------------------------------------
// The flatten auto-ensemblers

enum class Variant { Flatten, Difference, Localized };

struct EnsemblerConfig {
    const char *class_name;
    const char *step_name;
    const char *plain, *exogenous;
    Variant variant;
};

const char *kEnsemblerDoc =
    "Auto-ensemble forecaster over %s windows.\n\n"
    "Parameters: feature_columns and target_columns (column indices of the inputs and of the\n"
    "series to forecast), lookback_win (look-back rows, or one entry per feature column),\n"
    "pred_win (steps per window), time_column, init_time_optimization,\n"
    "data_transformation_scheme (value transform), total_execution_time (approximate maximum\n"
    "run time of the search), execution_time_per_pipeline (maximum run time of one pipeline),\n"
    "dag_granularity (search graph), execution_platform, n_leaders_for_ensemble,\n"
    "n_estimators_for_pred_interval, max_samples_for_pred_interval,\n"
    "multistep_prediction_strategy, multistep_prediction_win, ensemble_type ('voting' or\n"
    "'stacked'), store_lookback_history (keep the last look-back rows for prediction),\n"
    "n_jobs (job count of the search) and look_ahead_fcolumns (columns with known future values).";

void define_ensembler(handle m, const Globals &g, const EnsemblerConfig cfg) {
    const bool with_encoding = cfg.variant != Variant::Flatten;
    std::vector<Param> params = {
        arg("feature_columns"), arg("target_columns"), arg("lookback_win"), arg("pred_win"),
        arg("time_column", -1), arg("init_time_optimization", false),
        arg_none("data_transformation_scheme"), arg("total_execution_time", 2),
        arg("execution_time_per_pipeline", 1), arg("dag_granularity", "default"),
        arg("execution_platform", "spark_node_random_search"), arg("n_leaders_for_ensemble", 5),
        arg("n_estimators_for_pred_interval", 30), arg("max_samples_for_pred_interval", 1.0),
        arg_none("multistep_prediction_strategy"), arg("multistep_prediction_win", 1),
        arg("ensemble_type", "voting")};
    if (with_encoding) params.push_back(arg("multivariate_column_encoding", false));
    params.push_back(arg("store_lookback_history", false));
    params.push_back(arg("n_jobs", -1));
    params.push_back(arg_empty_list("look_ahead_fcolumns"));
    params.push_back(star_kwargs("kwarg"));

    std::string doc = kEnsemblerDoc;
    doc.replace(doc.find("%s"), 2, cfg.plain);
    Class(m, cfg.class_name, {g[kBaseName]}, doc.c_str())
        .def("__init__", params,
             [g, cfg, with_encoding](Args &a) -> object {
                 handle self = a[0];
                 // Parameter slots (self first).
                 object feature_columns = a[1], target_columns = a[2], lookback_win = a[3],
                        pred_win = a[4], time_column = a[5], init_time_optimization = a[6],
                        scheme = a[7], total_time = a[8], time_per_pipeline = a[9], dag = a[10],
                        platform = a[11], leaders = a[12], interval_estimators = a[13],
                        interval_samples = a[14], strategy = a[15], multistep_win = a[16],
                        ensemble_type = a[17];
                 size_t i = 18;
                 object encoding = with_encoding ? a[i++] : object();
                 object store_history = a[i++], n_jobs = a[i++], look_ahead = a[i++],
                        kwarg = a[i++];

                 // Constructor arguments are stored unchanged so that parameter
                 // listing, cloning and rebuilding give the same object again.
                 self.attr("dag_granularity") = dag;
                 self.attr("execution_platform") = platform;
                 self.attr("execution_time_per_pipeline") = time_per_pipeline;
                 self.attr("total_execution_time") = total_time;
                 self.attr("n_leaders_for_ensemble") = leaders;
                 self.attr("n_estimators_for_pred_interval") = interval_estimators;
                 self.attr("max_samples_for_pred_interval") = interval_samples;
                 self.attr("ensemble_type") = ensemble_type;
                 self.attr("store_lookback_history") = store_history;
                 self.attr("n_jobs") = n_jobs;

                 object outputs = cfg.variant == Variant::Flatten
                                      ? object(py_int((int64_t)length(target_columns)) * pred_win)
                                      : pred_win;
                 object jobs = g["get_optimized_n_jobs"](nb::arg("n_jobs") = n_jobs,
                                                         nb::arg("no_outputs") = outputs);

                 // Wide, long problems get twice the search budget.
                 object budget_total = total_time, budget_pipeline = time_per_pipeline;
                 if (cfg.variant == Variant::Flatten && length(target_columns) >= 20 &&
                     !lt(pred_win, py_int(100))) {
                     budget_pipeline = py_int(2) * time_per_pipeline;
                     budget_total = py_int(2) * total_time;
                 }

                 object transformer;
                 if (cfg.variant == Variant::Flatten) {
                     transformer = g["Flatten"](
                         nb::arg("feature_col_index") = feature_columns,
                         nb::arg("target_col_index") = target_columns,
                         nb::arg("lookback_win") = lookback_win, nb::arg("pred_win") = pred_win,
                         nb::arg("look_ahead_fcol_index") = look_ahead);
                 } else {
                     const Py_ssize_t nf = length(feature_columns), nt = length(target_columns);
                     bool exo = (!is_none(look_ahead) && length(look_ahead) > 0 && nf == nt) ||
                                nf != nt ||
                                !eq(builtin("set")(feature_columns), builtin("set")(target_columns));
                     if (exo)
                         transformer = g[cfg.exogenous](
                             nb::arg("feature_col_index") = feature_columns,
                             nb::arg("target_col_index") = target_columns,
                             nb::arg("lookback_win") = lookback_win, nb::arg("pred_win") = pred_win,
                             nb::arg("look_ahead_fcol_index") = look_ahead);
                     else
                         transformer = g[cfg.plain](
                             nb::arg("feature_col_index") = feature_columns,
                             nb::arg("target_col_index") = target_columns,
                             nb::arg("lookback_win") = lookback_win, nb::arg("pred_win") = pred_win);
                 }

                 object regressor = g["prepare_regressor"](
                     nb::arg("dag_granularity") = dag, nb::arg("total_execution_time") = budget_total,
                     nb::arg("execution_time_per_pipeline") = budget_pipeline,
                     nb::arg("r_type") = "AutoEnsemble", nb::arg("execution_platform") = platform,
                     nb::arg("n_leaders_for_ensemble") = leaders,
                     nb::arg("n_estimators_for_pred_interval") = interval_estimators,
                     nb::arg("max_samples_for_pred_interval") = interval_samples,
                     nb::arg("ensemble_type") = ensemble_type, nb::arg("n_jobs") = jobs);

                 nb::list steps;
                 steps.append(nb::make_tuple(nb::str(cfg.step_name), transformer));
                 steps.append(regressor);

                 nb::dict kw;
                 kw["steps"] = steps;
                 kw["feature_columns"] = feature_columns;
                 kw["target_columns"] = target_columns;
                 kw["look_ahead_fcolumns"] = look_ahead;
                 kw["lookback_win"] = lookback_win;
                 kw["pred_win"] = pred_win;
                 kw["time_column"] = time_column;
                 kw["init_time_optimization"] = init_time_optimization;
                 kw["data_transformation_scheme"] = scheme;
                 kw["multistep_prediction_strategy"] = strategy;
                 kw["multistep_prediction_win"] = multistep_win;
                 if (with_encoding) kw["multivariate_column_encoding"] = encoding;
                 kw["store_lookback_history"] = store_history;
                 for (auto [k, v] : nb::borrow<nb::dict>(kwarg)) {
                     if (kw.contains(k))
                         raise(TypeError(), "QuillTimeSeriesEstimator.__init__() got multiple "
                                            "values for keyword argument '" + to_str(k) + "'");
                     kw[k] = v;
                 }
                 g[kBaseName].attr("__init__")(self, **kw);
                 return none();
             })
        .def("set_params", {arg("attr", "steps"), star_kwargs("params")},
             [g](Args &a) -> object {
                 object base_set = g[kBaseName].attr("set_params");
                 base_set(a[0], **nb::borrow<nb::dict>(a[2]));
                 return a[0];
             })
        .def("name", {}, [cfg](Args &) -> object { return nb::str(cfg.class_name); })
        .finish();
}

}  // namespace

KVX_MODULE(quill_estimators, "korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators") {
    Globals g(m);
    import_as(m, "copy", "copy");
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "typing", {"List"});
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.quill.joint_optimizers.auto.base_auto", {"QuillAuto"});
    import_from(m, "sklearn.utils", {"check_array"});
    import_from(m, "korvex_ts_libs.quill.transformers.feature_engineering.base",
                {"TargetTransformer"});
    import_from(m, "korvex_ts_libs.quill.estimators.regression.auto_blend_learner",
                {"QuillEnsemble", "EnsembleRegressor"});
    import_from(m, "korvex_ts_libs.quill.estimators.utils.chronoseq",
                {"check_model_type_is_dl", "check_object_is_estimator"});
    import_from(m, "korvex_ts_libs.quill.transformers.preprocessing.lag_tensors",
                {"Flatten", "DifferenceFlatten", "LocalizedFlatten", "DifferenceFlattenX",
                 "LocalizedFlattenX", "NormalizedFlatten", "DifferenceNormalizedFlatten"});
    // The scorer table of older releases is gone; scorers are looked up by name.
    import_from(m, "sklearn.metrics", {"get_scorer"});
    import_from(m, "joblib", {"Parallel", "delayed"});
    import_from(m, "multiprocessing", {"cpu_count"});
    import_from(m, "korvex_ts_libs.quill.estimators.utils.chronoseq",
                {"prepare_regressor", "get_optimized_n_jobs"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.score", {"Score"});
    import_from(m, "korvex_ts_libs.quill.estimators.utils.chronoseq", {"get_max_lookback"});

    Class(m, kBaseName, {g["BaseEstimator"]},
          "Time-series estimator over a list of steps: windowing transformers, then one "
          "regressor.\n\nThe estimator keeps the column lists, look-back and horizon, the value "
          "transform, the multi-step strategy, the look-back history and the look-ahead columns; "
          "it fits the transformers and the regressor on window pairs and forecasts after the "
          "last row of a table.")
        // -- construction -----------------------------------------------------
        .def("__init__",
             {arg("steps"), arg("feature_columns"), arg("target_columns"),
              arg_empty_list("look_ahead_fcolumns"), arg("lookback_win", 5), arg("pred_win", 1),
              arg("time_column", -1), arg("init_time_optimization", false),
              arg_none("data_transformation_scheme"), arg_none("multistep_prediction_strategy"),
              arg("multistep_prediction_win", 1), arg("multivariate_column_encoding", false),
              arg("store_lookback_history", false), star_kwargs("kwarg")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 self.attr("steps") = a[1];
                 self.attr("scoring") = g["get_scorer"]("neg_mean_absolute_error");
                 self.attr("cv") = none();
                 self.attr("feature_columns") = a[2];
                 self.attr("target_columns") = a[3];
                 self.attr("time_column") = a[7];
                 self.attr("lookback_win") = a[5];
                 self.attr("pred_win") = a[6];
                 self.attr("init_time_optimization") = a[8];
                 self.attr("data_transformation_scheme") = a[9];
                 self.attr("algorithm") = nb::str(("_" + to_str(a[9])).c_str());
                 self.attr("multistep_prediction_strategy") = a[10];
                 self.attr("multistep_prediction_win") = a[11];
                 self.attr("multivariate_column_encoding") = a[12];
                 self.attr("store_lookback_history") = a[13];
                 self.attr("named_steps") = self.attr("_get_named_steps")(a[1]);
                 self.attr("transformer_steps") = none();
                 self.attr("is_automate_run") = nb::bool_(true);
                 self.attr("look_ahead_fcolumns") = a[4];
                 nb::dict kwarg = nb::borrow<nb::dict>(a[14]);
                 if (kwarg.contains("estimator")) self.attr("estimator") = kwarg["estimator"];
                 return none();
             })
        .def("_get_named_steps", {arg("steps")},
             [](Args &a) -> object {
                 nb::dict named;
                 for (handle pair : a[1]) named[item(pair, 0)] = item(pair, 1);
                 return named;
             })
        .def("set_scoring", {arg("scoring")},
             [](Args &a) -> object {
                 a[0].attr("scoring") = a[1];
                 return a[0];
             })
        .def("_multi_variate_col_encoder", {arg("Xt")},
             [g](Args &a) -> object { return encode_target_rows(g, a[0], a[1]); })
        .def("_adjust_indices", {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 if (truthy(self.attr("is_exogenous_pipeline_")))
                     raise(RuntimeError(), "Should not call adjust_indices on an exogenous pipeline");
                 self.attr("target_columns") = a[1];
                 self.attr("feature_columns") = a[2];
                 const bool per_target =
                     is_instance(self, g["DifferenceFlattenAutoEnsembler"]) ||
                     is_instance(self, g["LocalizedFlattenAutoEnsembler"]);
                 for (handle t : self.attr("transformer_steps")) {
                     if (!has_attr_safe(t, "_adjust_indices")) continue;
                     object fn = t.attr("_adjust_indices");
                     if (!PyCallable_Check(fn.ptr())) continue;
                     fn(nb::arg("target_columns") = a[1],
                        nb::arg("feature_columns") = per_target ? a[1] : a[2]);
                 }
                 return none();
             })
        .def("set_cross_validation", {arg("cv")},
             [](Args &a) -> object {
                 a[0].attr("cv") = a[1];
                 return a[0];
             })
        // -- value transforms ---------------------------------------------------
        .def("_input_data_transformation", {arg("X")},
             [g](Args &a) -> object { return forward_values(g, a[0], a[1], false); })
        .def("_output_data_transformation", {arg("y")},
             [g](Args &a) -> object { return inverse_values(g, a[0], a[1]); })
        // -- transformer chain --------------------------------------------------
        .def("_validate_steps", {arg("steps")},
             [g](Args &a) -> object {
                 object steps = a[1];
                 object transformers = builtin("list")();
                 for (handle pair : slice(steps, std::nullopt, -1))
                     transformers.attr("append")(item(pair, 1));
                 object last = item(item(steps, -1), 1);
                 if (length(transformers) == 0) raise_message(g, Exception(), "KORVEXTSLIBS0043E");
                 if (!truthy(g["check_object_is_estimator"](last)))
                     raise_message(g, Exception(), "KORVEXTSLIBS0044E");
                 return none();
             })
        .def("_data_fit_transform", {arg("X"), arg_none("y")},
             [](Args &a) -> object {
                 object X = a[1], y = a[2];
                 for (handle t : a[0].attr("transformer_steps")) {
                     object res = has_attr_safe(t, "fit_transform")
                                      ? t.attr("fit_transform")(X, y)
                                      : object(t.attr("fit")(X, y).attr("transform")(X));
                     if (PyTuple_Check(res.ptr())) {
                         X = item(res, 0);
                         y = item(res, 1);
                     } else {
                         X = res;
                     }
                 }
                 return nb::make_tuple(X, y);
             })
        .def("_data_transform", {arg("X"), arg_none("y")},
             [](Args &a) -> object {
                 object X = a[1], y = a[2];
                 for (handle t : a[0].attr("transformer_steps")) {
                     object res = t.attr("transform")(X);
                     if (PyTuple_Check(res.ptr())) {
                         X = item(res, 0);
                         y = item(res, 1);
                     } else {
                         X = res;
                     }
                 }
                 return nb::make_tuple(X, y);
             })
        .def("_init_transformer_and_estimator", {},
             [](Args &a) -> object {
                 handle self = a[0];
                 object steps = self.attr("steps");
                 self.attr("_validate_steps")(steps);
                 nb::list transformers;
                 for (handle pair : slice(steps, std::nullopt, -1)) transformers.append(item(pair, 1));
                 self.attr("transformer_steps") = transformers;
                 if (truthy(self.attr("init_time_optimization")) &&
                     truthy(self.attr("is_automate_run")))
                     return none();
                 self.attr("estimator") = item(item(steps, -1), 1);
                 return none();
             })
        // -- look-back history --------------------------------------------------
        .def("_store_lookback_history_X", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 if (!truthy(self.attr("store_lookback_history")))
                     raise_message(g, Exception(), "KORVEXTSLIBS0045E");
                 const int64_t m_rows = to_i64(g["get_max_lookback"](self.attr("lookback_win")));
                 if (m_rows <= 0) {
                     self.attr("lookback_data_X") = none();
                     return none();
                 }
                 // A copy of the newest rows: the caller's table stays theirs.
                 object table = np.attr("asarray")(a[1]);
                 object history = np.attr("array")(last_rows(table, m_rows));
                 self.attr("lookback_data_X") = history;
                 object la = self.attr("look_ahead_fcolumns");
                 if (!is_none(la) && length(la) > 0) {
                     object cols = getitem(history, nb::make_tuple(
                                                        nb::steal(PySlice_New(nullptr, nullptr, nullptr)),
                                                        builtin("list")(la)));
                     object means = np.attr("nanmean")(cols, nb::arg("axis") = 0)
                                        .attr("reshape")(1, length(la));
                     self.attr("look_ahead_mean") =
                         np.attr("repeat")(means, self.attr("pred_win"), nb::arg("axis") = 0);
                 }
                 return none();
             })
        .def("_add_lookback_history_to_X", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 if (!truthy(self.attr("store_lookback_history")))
                     raise_message(g, Exception(), "KORVEXTSLIBS0045E");
                 const int64_t m_rows = to_i64(g["get_max_lookback"](self.attr("lookback_win")));
                 if (is_none(a[1])) {
                     if (m_rows <= 0) return none();
                     return self.attr("lookback_data_X").attr("copy")();
                 }
                 if (m_rows <= 0) return a[1];
                 try {
                     object history = self.attr("lookback_data_X");
                     if (is_none(history)) raise(ValueError(), "no look-back history was stored");
                     return np.attr("concatenate")(nb::make_tuple(history, a[1]));
                 } catch (nb::python_error &e) {
                     if (!e.matches(PyExc_Exception)) throw;
                     object text = nb::str(e.value());
                     raise_message(g, Exception(), "KORVEXTSLIBS0055E", {text});
                 }
             })
        .def("_display_transformations", {arg("X"), arg_none("y")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = forward_values(g, self, a[1], true);
                 auto [Xt, yt] = unpack_pair(self.attr("_data_fit_transform")(X, a[2]));
                 return nb::make_tuple(Xt, yt);
             })
        // -- fitting --------------------------------------------------------------
        .def("fit", {arg("X"), arg_none("y")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = a[1];
                 if (truthy(self.attr("store_lookback_history")))
                     self.attr("_store_lookback_history_X")(X);
                 // Fitting learns the value-transform state (the column means of
                 // the mean schemes) from the training table.
                 X = forward_values(g, self, X, true);
                 self.attr("_init_transformer_and_estimator")();
                 auto [Xt, yt] = unpack_pair(self.attr("_data_fit_transform")(X, a[2]));
                 if (truthy(self.attr("multivariate_column_encoding")))
                     Xt = self.attr("_multi_variate_col_encoder")(Xt);
                 if (is_none(self.attr("cv"))) {
                     object split = import("korvex_ts_libs.quill.joint_optimizers.cv.chronoseq_splits")
                                        .attr("TimeSeriesTrainTestSplit");
                     int64_t n = (int64_t)((double)length(Xt) * 0.3);
                     self.attr("cv") = split(nb::arg("n_test_size") = py_int(n));
                 }
                 object est = self.attr("estimator");
                 if (has_attr_safe(est, "set_params") && PyCallable_Check(est.attr("set_params").ptr()) &&
                     nb::borrow<nb::dict>(builtin("dict")(est.attr("get_params")()))
                         .contains("input_dimension") &&
                     truthy(g["check_model_type_is_dl"](est))) {
                     object d = getitem(est.attr("get_params")(), nb::str("input_dimension"));
                     object c = py_int(n_cols(numpy().attr("asarray")(Xt)));
                     object dim = length(d) >= 2 ? nb::make_tuple(c, item(d, 1)) : nb::make_tuple(c);
                     est.attr("set_params")(nb::arg("input_dimension") = dim);
                 }
                 est.attr("fit")(Xt, yt);
                 self.attr("is_automate_run") = nb::bool_(true);
                 return nb::borrow(self);
             },
             "Fit the transformer chain and the regressor on a series table; returns self.")
        // -- prediction -----------------------------------------------------------
        .def("predict_sliding_window", {arg("X")},
             [](Args &a) -> object {
                 return reshape_to_targets(a[0].attr("_predict")(a[1]), a[0]);
             },
             "In-sample predictions over the sliding windows of X, one column per target column.")
        .def("_add_exogenous_to_X", {arg("X"), arg("exogenous")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 object X = a[1], ex = a[2];
                 if (ndim(ex) == 1) ex = ex.attr("reshape")(n_rows(ex), 1);
                 const int64_t pred_win = to_i64(self.attr("pred_win"));
                 object la = self.attr("look_ahead_fcolumns");
                 check_assert(n_rows(ex) == pred_win,
                              "number of rows in exogenous cols should match with pred win.");
                 check_assert(n_cols(ex) == (int64_t)length(la),
                              "exogenous cols not in proper format.");
                 object block = np.attr("full")(nb::make_tuple(pred_win, n_cols(X)), np.attr("nan"));
                 object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
                 int64_t i = 0;
                 for (handle c : la) {
                     set_item(block, nb::make_tuple(all, c), getitem(ex, nb::make_tuple(all, py_int(i))));
                     ++i;
                 }
                 return np.attr("vstack")(nb::make_tuple(X, block));
             })
        .def("__str__", {}, [](Args &a) -> object { return text_form(a[0]); })
        .def("_recursive_predict_helper", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = a[1];
                 const int64_t max_lb = to_i64(g["get_max_lookback"](self.attr("lookback_win")));
                 if (has_attr_safe(self, "is_recursive_multi_step_sliding") &&
                     eq(self.attr("is_recursive_multi_step_sliding"), nb::bool_(true)))
                     return slice(self.attr("predict_sliding_window")(X), max_lb, std::nullopt);
                 const int64_t steps = to_i64(self.attr("multistep_prediction_win"));
                 const int64_t pred_win = to_i64(self.attr("pred_win"));
                 nb::list preds;
                 for (int64_t s = 0; s < steps; ++s) {
                     object y_pred = self.attr("predict_sliding_window")(X);
                     object pred = slice(y_pred, max_lb, std::nullopt);
                     const int64_t cols = n_cols(X);
                     X = slice(X, 1, max_lb);
                     X = concat_rows(g, X, new_target_row(g, self, pred, cols));
                     X = concat_rows(g, X, zeros(g, pred_win, cols));
                     preds.append(pred);
                 }
                 object np = np_of(g);
                 if (length(preds) == 0)
                     return np.attr("empty")(nb::make_tuple(0, n_targets(self)));
                 return reshape_to_targets(np.attr("concatenate")(preds).attr("ravel")(), self);
             })
        .def("predict", {arg_none("X"), arg_none("supporting_features"), arg_none("prediction_type")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 object X = a[1], support = a[2], ptype = a[3];
                 if (is_instance(support, np.attr("matrix")))
                     support = np.attr("squeeze")(np.attr("asarray")(support));
                 object max_lb_obj = max_lookback_of(g, self);
                 const int64_t max_lb = to_i64(max_lb_obj);
                 if (!is_none(X)) {
                     // A matrix object is taken as the plain array it holds, as the
                     // array check of older releases did (newer ones refuse it).
                     if (is_instance(X, np.attr("matrix"))) X = np.attr("asarray")(X);
                     // A plain float64 table of one or two dimensions is taken as it
                     // is, exactly what the array check would hand back; subclasses
                     // (masked arrays and the like) go through the check.
                     const bool ready = Py_IS_TYPE(X.ptr(), (PyTypeObject *)np.attr("ndarray").ptr()) &&
                                        ndim(X) >= 1 && ndim(X) <= 2 &&
                                        (ndim(X) == 1 || n_cols(X) >= 1) &&
                                        eq(X.attr("dtype"), np.attr("float64"));
                     if (!ready) X = g["check_array"](X, nb::arg("dtype") = np.attr("float64"),
                                          nb::arg("ensure_all_finite") = false,
                                          nb::arg("ensure_2d") = false,
                                          nb::arg("ensure_min_samples") = 0);
                     if (to_i64(np.attr("count_nonzero")(np.attr("isnan")(X))) > 0)
                         raise_message(g, Exception(), "KORVEXTSLIBS0067E");
                 }
                 const int64_t pred_win = to_i64(self.attr("pred_win"));
                 if (!is_none(ptype)) {
                     object lower = ptype.attr("lower")();
                     object score = g["Score"];
                     if (eq(lower, score.attr("PREDICT_SLIDING_WINDOW"))) {
                         if (pred_win == 1) return self.attr("predict_sliding_window")(X);
                         if (pred_win > 1) return self.attr("predict_multi_step_sliding_window")(X);
                         raise_message(g, Exception(), "KORVEXTSLIBS0046E", {ptype});
                     }
                     if (!eq(lower, score.attr("PREDICT_FORECAST")))
                         raise_message(g, Exception(), "KORVEXTSLIBS0046E", {ptype});
                 }
                 if (truthy(self.attr("store_lookback_history")))
                     X = self.attr("_add_lookback_history_to_X")(X);
                 const int64_t rows = to_i64(item(X.attr("shape"), 0));
                 if (rows - max_lb < 0)
                     raise_message(g, Exception(), "KORVEXTSLIBS0047E",
                                   {builtin("format")(max_lb_obj), builtin("format")(py_int(rows))});
                 const bool recursive = str_eq(self.attr("multistep_prediction_strategy"), "recursive");
                 const int64_t msw = to_i64(self.attr("multistep_prediction_win"));
                 object la = self.attr("look_ahead_fcolumns");
                 if (!is_none(la) && length(la) > 0) {
                     X = self.attr("_add_exogenous_to_X")(
                         X, !is_none(support) ? support : object(self.attr("look_ahead_mean")));
                     X = np.attr("array")(last_rows(X, max_lb + pred_win));
                     set_item(X, np.attr("isnan")(X), nb::float_(0.0));
                 } else {
                     X = last_rows(X, max_lb);
                     if (pred_win > 0) {
                         // A one-shot forecast of a multi-step window needs the whole
                         // horizon as placeholder rows to form the final window.
                         int64_t P = recursive ? pred_win : msw;
                         if (!recursive && msw == 1 && pred_win > 1) P = pred_win;
                         X = concat_rows(g, X, zeros(g, P, n_cols(X)));
                     }
                 }
                 if (msw == 1) {
                     object y_pred = self.attr("predict_sliding_window")(X);
                     if (pred_win > 1) return last_rows(y_pred, pred_win);
                     return slice(y_pred, pred_win == 0 ? max_lb - 1 : max_lb, std::nullopt);
                 }
                 if (pred_win == 1 && recursive) return self.attr("_recursive_predict_helper")(X);
                 return reshape_to_targets(self.attr("predict_multi_step_sliding_window")(X), self);
             },
             "Forecast after the last row of X (or of the stored look-back rows), or predictions over\nsliding windows with prediction_type='sliding_window'; one row per step, one column per\ntarget column.")
        .def("_predict", {arg("X"), arg("num_predictions", -1)},
             [g](Args &a) -> object { return core_predict(g, a[0], a[1], to_i64(a[2])); })
        .def("score", {arg("X"), arg_none("y"), arg_none("sample_weight")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = self.attr("_input_data_transformation")(a[1]);
                 auto [Xt, yt] = unpack_pair(self.attr("_data_transform")(X, nb::arg("y") = a[2]));
                 // The regressor is scored on the window targets in the scale it
                 // was trained on, with the same window rows it saw at fit.
                 if (truthy(self.attr("multivariate_column_encoding")))
                     Xt = self.attr("_multi_variate_col_encoder")(Xt);
                 nb::dict score_params;
                 if (!is_none(a[3])) score_params["sample_weight"] = a[3];
                 return self.attr("scoring")(self.attr("estimator"), Xt, yt, **score_params);
             },
             "Score the regressor on the window pairs of X with the estimator's scorer.")
        // -- parameters -----------------------------------------------------------
        .def("get_params", {arg("deep", true)},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object params = super_(g[kBaseName], self).attr("get_params")(nb::arg("deep") = a[1]);
                 // An estimator that holds no regressor yet (not fitted, none
                 // given) lists no "estimator" entry.
                 if (has_attr_safe(self, "estimator")) set_item(params, nb::str("estimator"), self.attr("estimator"));
                 return params;
             })
        .def("set_params", {arg("attr", "steps"), star_kwargs("params")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 nb::dict params = nb::borrow<nb::dict>(a[2]);
                 object deepcopy = g["copy"].attr("deepcopy");
                 nb::dict temp = nb::borrow<nb::dict>(deepcopy(params));
                 object steps = self.attr("steps");
                 for (handle pair : steps) {
                     std::string prefix = to_str(item(pair, 0)) + "__";
                     nb::dict est_params;
                     for (auto [k, v] : params) {
                         std::string key = to_str(k);
                         if (key.rfind(prefix, 0) == 0) {
                             if (temp.contains(k)) PyDict_DelItem(temp.ptr(), k.ptr());
                             est_params[nb::str(key.substr(prefix.size()).c_str())] = deepcopy(v);
                         }
                     }
                     item(pair, 1).attr("set_params")(**est_params);
                 }
                 for (auto [k, v] : params) {
                     if (to_str(k).rfind("lookback_win", 0) == 0)
                         item(item(steps, 0), 1).attr("set_params")(nb::arg("lookback_win") = v);
                 }
                 bool new_steps = false;
                 for (auto [k, v] : temp) {
                     if (PyObject_SetAttr(self.ptr(), k.ptr(), v.ptr()) < 0) rethrow();
                     if (str_eq(k, "steps")) new_steps = true;
                 }
                 // A new step list brings its own step names.
                 if (new_steps)
                     self.attr("named_steps") = self.attr("_get_named_steps")(self.attr("steps"));
                 return nb::borrow(self);
             })
        // -- multi-step sliding-window prediction ---------------------------------
        .def("predit_recursive_multi_step", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = a[1];
                 object max_lb_obj = max_lookback_of(g, self);
                 const int64_t max_lb = to_i64(max_lb_obj);
                 if (n_rows(X) != max_lb)
                     raise_message(g, Exception(), "KORVEXTSLIBS0048E",
                                   {nb::str(max_lb_obj), nb::str(py_int(n_rows(X)))});
                 if (to_i64(self.attr("pred_win")) != 1)
                     raise_message(g, Exception(), "KORVEXTSLIBS0049E");
                 const int64_t msw = to_i64(self.attr("multistep_prediction_win"));
                 if (msw == 1) return self.attr("predict")(X);
                 if (!eq(builtin("list")(self.attr("feature_columns")),
                         builtin("list")(self.attr("target_columns"))))
                     raise_message(g, Exception(), "KORVEXTSLIBS0050E");
                 object np = np_of(g);
                 if (msw < 1) return np.attr("empty")(nb::make_tuple(0, n_targets(self)));
                 object tmp = np.attr("array")(X);
                 nb::list all;
                 for (int64_t s = 0; s < msw; ++s) {
                     object step = self.attr("predict")(tmp);
                     object row = new_target_row(g, self, step, n_cols(tmp));
                     tmp = concat_rows(g, slice(tmp, 1, std::nullopt), row);
                     all.append(step);
                 }
                 return np.attr("concatenate")(all, nb::arg("axis") = 0);
             })
        .def("_use_parallel_version_of_multi_step_sliding_window", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = a[1];
                 const int64_t max_lb = to_i64(max_lookback_of(g, self));
                 const int64_t msw = to_i64(self.attr("multistep_prediction_win"));
                 const int64_t rows = n_rows(X);
                 object job = g["delayed"](self.attr("predit_recursive_multi_step"));
                 nb::list jobs;
                 for (int64_t i = max_lb; i <= rows - msw; ++i)
                     jobs.append(job(slice(X, i - max_lb, i)));
                 // One job per window in worker processes; a single-processor
                 // machine runs the jobs in this process.
                 int64_t n_jobs = to_i64(g["cpu_count"]()) - 1;
                 n_jobs = std::max<int64_t>(1, std::min<int64_t>(n_jobs, (int64_t)length(jobs)));
                 object results = g["Parallel"](nb::arg("n_jobs") = n_jobs)(jobs);
                 nb::list vectors;
                 object np = np_of(g);
                 for (handle r : results) vectors.append(np.attr("asarray")(r).attr("ravel")());
                 return g["pd"].attr("DataFrame")(vectors).attr("to_numpy")();
             })
        .def("_use_multioutput_version_of_multi_step_sliding_window", {arg("X")},
             [](Args &a) -> object { return reshape_to_targets(a[0].attr("_predict")(a[1]), a[0]); })
        .def("predict_multi_step_sliding_window", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 const int64_t max_lb = to_i64(max_lookback_of(g, self));
                 object strategy = self.attr("multistep_prediction_strategy");
                 if (max_lb > 0 && str_eq(strategy, "recursive")) {
                     self.attr("is_recursive_multi_step_sliding") = nb::bool_(true);
                     try {
                         object res = self.attr("_use_parallel_version_of_multi_step_sliding_window")(a[1]);
                         res = reshape_to_targets(res, self);
                         self.attr("is_recursive_multi_step_sliding") = nb::bool_(false);
                         return res;
                     } catch (...) {
                         self.attr("is_recursive_multi_step_sliding") = nb::bool_(false);
                         throw;
                     }
                 }
                 if (max_lb > 0 && str_eq(strategy, "multioutput"))
                     return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(a[1]);
                 raise_message(g, Exception(), "KORVEXTSLIBS0051E");
             },
             "Multi-step predictions for every look-back window of X ('recursive' or 'multioutput').")
        .def("_transformer_helper", {arg("y_pred")},
             [](Args &a) -> object { return regroup_rows(a[0], a[1]); })
        // -- prediction intervals -------------------------------------------------
        .def("_recursive_predict_proba_helper", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 object X = a[1];
                 const int64_t max_lb = to_i64(max_lookback_of(g, self));
                 object predictions = reshape_to_targets(self.attr("predict")(X), self);
                 const int64_t msw = to_i64(self.attr("multistep_prediction_win"));
                 object probs;
                 for (int64_t s = 0; s < msw; ++s) {
                     if (s == 0) {
                         probs = self.attr("predict_proba")(X);
                         continue;
                     }
                     if (!(to_i64(self.attr("recursive_cnt")) > 0)) continue;
                     object pred = item(predictions, s - 1);
                     const int64_t cols = n_cols(X);
                     X = slice(X, 1, max_lb);
                     X = concat_rows(g, X, new_target_row(g, self, pred, cols));
                     probs = np.attr("concatenate")(nb::make_tuple(probs, self.attr("predict_proba")(X)));
                 }
                 if (!probs.is_valid()) return np.attr("empty")(nb::make_tuple(0, n_targets(self), 2));
                 return probs;
             })
        .def("predict_proba", {arg("X")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = np_of(g);
                 object X = a[1];
                 object est = self.attr("estimator");
                 if (!is_instance(est, g["EnsembleRegressor"]))
                     raise_message(g, Exception(), "KORVEXTSLIBS0053E");
                 const int64_t pred_win = to_i64(self.attr("pred_win"));
                 if (pred_win > 0) {
                     int64_t P;
                     if (str_eq(self.attr("multistep_prediction_strategy"), "recursive")) {
                         if (has_attr_safe(self, "recursive_cnt")) {
                             self.attr("recursive_cnt") = self.attr("recursive_cnt") - py_int(1);
                             P = pred_win;
                         } else {
                             self.attr("recursive_cnt") = self.attr("multistep_prediction_win");
                             try {
                                 object res = self.attr("_recursive_predict_proba_helper")(X);
                                 del_attr(self, "recursive_cnt");
                                 return res;
                             } catch (...) {
                                 if (has_attr_safe(self, "recursive_cnt")) del_attr(self, "recursive_cnt");
                                 throw;
                             }
                         }
                     } else {
                         // As in predict: a multi-step window with the default
                         // prediction window needs the whole horizon of placeholders.
                         P = to_i64(self.attr("multistep_prediction_win"));
                         if (P == 1 && pred_win > 1) P = pred_win;
                     }
                     X = concat_rows(g, X, zeros(g, P, n_cols(X)));
                 }
                 X = self.attr("_input_data_transformation")(X);
                 object Xt = item(self.attr("_data_transform")(X, nb::arg("y") = none()), 0);
                 // The regressor sees the window rows in the layout it was fitted on.
                 if (truthy(self.attr("multivariate_column_encoding")))
                     Xt = self.attr("_multi_variate_col_encoder")(Xt);
                 try {
                     object bounds = np.attr("transpose")(est.attr("predict_proba")(Xt));
                     object lower = item(bounds, 0), upper = item(bounds, 1);
                     object first = item(self.attr("transformer_steps"), 0);
                     const bool target_step = is_instance(first, g["TargetTransformer"]);
                     if (pred_win > 1 && target_step) {
                         lower = first.attr("inverse_transform")(lower);
                         upper = first.attr("inverse_transform")(upper);
                         if (is_per_target_step(g, first)) {
                             lower = self.attr("_transformer_helper")(lower);
                             upper = self.attr("_transformer_helper")(upper);
                         }
                     } else if (pred_win <= 1) {
                         if (n_targets(self) == 1 && ndim(lower) == 1) {
                             lower = lower.attr("reshape")(-1, 1);
                             upper = upper.attr("reshape")(-1, 1);
                         }
                         if (target_step) {
                             lower = reshape_to_targets(first.attr("inverse_transform")(lower), self);
                             upper = reshape_to_targets(first.attr("inverse_transform")(upper), self);
                         }
                     }
                     lower = self.attr("_output_data_transformation")(lower);
                     upper = self.attr("_output_data_transformation")(upper);
                     nb::list pair;
                     pair.append(lower);
                     pair.append(upper);
                     return np.attr("transpose")(np.attr("array")(pair));
                 } catch (nb::python_error &e) {
                     if (!e.matches(PyExc_Exception)) throw;
                     raise_message(g, Exception(), "KORVEXTSLIBS0052E");
                 }
             },
             "Prediction intervals: (columns, rows, 2), the lower bound first.")
        .def("_reset_fc_cols_and_lookback",
             {arg("feature_columns"), arg("target_columns"), arg("lookback_win"), arg("pred_win")},
             [](Args &a) -> object {
                 object fc = a[1], tc = a[2], lb = a[3];
                 nb::list look_ahead, kept_fc, kept_lb;
                 if (!PyList_Check(lb.ptr())) return nb::make_tuple(fc, lb, look_ahead);
                 int64_t idx = 0;
                 for (handle entry : lb) {
                     // The entry is compared before its feature column is read.
                     if (lt(entry, py_int(0))) {
                         object col = item(fc, idx);
                         int found = PySequence_Contains(tc.ptr(), col.ptr());
                         if (found < 0) rethrow();
                         check_assert(!found, "feature col should not be part of target col.");
                         look_ahead.append(col);
                     } else {
                         kept_fc.append(item(fc, idx));
                         kept_lb.append(entry);
                     }
                     ++idx;
                 }
                 return nb::make_tuple(kept_fc, kept_lb, look_ahead);
             })
        // -- protocol properties and restoring ------------------------------------
        .property("is_exogenous_pipeline_",
                  [](Args &a) -> object {
                      handle self = a[0];
                      object la = self.attr("look_ahead_fcolumns");
                      if (is_none(la)) return nb::bool_(false);
                      if (length(la) > 0) return nb::bool_(true);
                      object fc = self.attr("feature_columns"), tc = self.attr("target_columns");
                      if (!eq(builtin("set")(fc), builtin("set")(tc))) return nb::bool_(true);
                      if (length(fc) == 0) return nb::bool_(true);
                      return nb::bool_(false);
                  })
        .property("is_future_exogenous_pipeline_",
                  [](Args &a) -> object {
                      handle self = a[0];
                      if (!truthy(self.attr("is_exogenous_pipeline_"))) return nb::bool_(false);
                      return nb::bool_(length(self.attr("look_ahead_fcolumns")) > 0);
                  })
        // scikit-learn's fitted check (pipelines, model selection): fitted once
        // the chain has been derived and a regressor is held.
        .def("__sklearn_is_fitted__", {},
             [](Args &a) -> object {
                 handle self = a[0];
                 return nb::bool_(!is_none(self.attr("transformer_steps")) &&
                                  has_attr_safe(self, "estimator"));
             })
        .restore_defaults({{"look_ahead_fcolumns", none()}})
        .finish();

    define_ensembler(m, g, {"FlattenAutoEnsembler", "Flatten", "Flatten", "Flatten", Variant::Flatten});
    define_ensembler(m, g, {"DifferenceFlattenAutoEnsembler", "DifferenceFlatten", "DifferenceFlatten",
                            "DifferenceFlattenX", Variant::Difference});
    define_ensembler(m, g, {"LocalizedFlattenAutoEnsembler", "LocalizedFlatten", "LocalizedFlatten",
                            "LocalizedFlattenX", Variant::Localized});
}
