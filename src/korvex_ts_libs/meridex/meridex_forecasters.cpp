// The statistical forecaster: one forecasting model of the time-series package
// per target column of a series table (Holt-Winters, ARIMA, ARMA, BATS,
// automatic selection and the ARIMAX family with exogenous columns).
//
// This file holds the module start-up, the configuration and parameter
// protocol and the registration. The other sources hold the model factory
// (_factory), fitting (_fit), prediction (_predict) and the model state
// (_state).
#include "meridex_forecasters_parts.hpp"

using namespace meridexfc;
using namespace nanobind::literals;

namespace meridexfc {

bool is_unset(handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || is_str(v)) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return eq(v, nb::int_(-1));
    return false;
}

// Gives the time-stamp column as a single index. -1 and None give -1, an int is returned as is,
// and a sequence gives its first item or -1 when it is empty. For example, [3] gives 3 and []
// gives -1.
int64_t ts_column(handle v) {
    if (is_unset(v) || v.is_none()) return -1;
    if (PyLong_Check(v.ptr())) return to_int64(v);
    if (length(v) == 0) return -1;
    return to_int64(item(v, 0));
}

// True for an int other than -1, or for a non-empty sequence. This agrees with ts_column returning
// something other than -1, except for an int that is itself negative.
bool has_ts_column(handle v) {
    if (is_unset(v) || v.is_none()) return false;
    return PyLong_Check(v.ptr()) || length(v) > 0;
}

// Calls the object's own lower() method, so the argument must be a str or have a lower method that
// returns one.
std::string lower(handle text) { return nb::cast<std::string>(text.attr("lower")()); }

// The name is lower-cased before the lookup, so "ARIMAX" matches. The identity test against
// Py_True depends on frozenset.__contains__ returning the bool singleton.
bool is_exogenous_name(const Globals &g, handle algorithm) {
    return g["EXOGENOUS_MODELS"].attr("__contains__")(algorithm.attr("lower")()).ptr() == Py_True;
}

// With an error handle, logging's lazy %-formatting appends the repr of the error to the text.
// Without one, the text is logged alone.
void warn(const Globals &g, const char *text, handle error) {
    if (error.is_valid())
        g["logger"].attr("warning")("%s %r", text, error);
    else
        g["logger"].attr("warning")(text);
}

// Accepts -1, or a 1-D sequence whose items are all Python ints or numpy integers, with bool
// excluded. An empty list passes. [0, 2] passes, while [0, True], "02", a plain int such as 3 and
// a 2-D ndarray raise TypeError.
void check_column_list(const Globals &g, const char *name, handle value) {
    if (is_unset(value)) return;
    bool ok = !is_str(value) && !PyBytes_Check(value.ptr()) && PySequence_Check(value.ptr());
    if (ok && is_instance(value, g["np"].attr("ndarray"))) ok = to_int64(value.attr("ndim")) == 1;
    if (ok) {
        for (handle c : value) {
            bool whole = !PyBool_Check(c.ptr()) &&
                         (PyLong_Check(c.ptr()) || is_instance(c, g["np"].attr("integer")));
            if (!whole) {
                ok = false;
                break;
            }
        }
    }
    // The message carries the parameter name and the repr of the rejected value.
    if (!ok) raise_message(g, TypeError(), "KORVEXTSLIBS1204E", {nb::str(name), nb::repr(value)});
}

}  // namespace meridexfc

namespace {

// The class docstring. Its list of model options matches the keys that build_model reads from
// all_args.
const char *kDoc =
    "Statistical forecaster: one model of the time-series package per target column.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "algorithm : str, default \"hw\"\n"
    "    \"hw\" (Holt-Winters), \"arima\", \"arma\", \"bats\", \"autoforecaster\" (several\n"
    "    models side by side, the best running one forecasts) or one of the ARIMAX\n"
    "    family \"arimax\", \"arimax_palr\", \"arimax_rsar\", \"arimax_rar\", \"arimax_dmlr\",\n"
    "    which also take exogenous columns. Matched in any letter case.\n"
    "algorithm_type : str, default \"additive\"\n"
    "    Holt-Winters variant, \"additive\" or \"multiplicative\".\n"
    "ts_icol_loc : -1 or list of int, default -1\n"
    "    Time-stamp column as [index]; -1 or [] when the rows are equally spaced steps.\n"
    "prediction_horizon : int, default 1\n"
    "    Steps forecast when predict is not given a horizon.\n"
    "log_transformed : bool, default True\n"
    "    Model each value v as ln(v + 2) and map forecasts back; switched off by fit\n"
    "    when a target value is -2 or below. The option log_transform replaces it.\n"
    "lookback_win : int, default 1\n"
    "    Look-back length reported to pipelines; not used by the forecasting.\n"
    "target_column_indices : -1 or list of int, default -1\n"
    "    Target columns, one model each; -1: every column but the time stamps.\n"
    "feature_column_indices : -1 or list of int, default -1\n"
    "    Columns the ARIMAX family uses as exogenous inputs (targets left out).\n"
    "debug : bool, default False\n"
    "    Print diagnostic text while fitting and predicting.\n"
    "difference_all_data, disable_difference, diff_eta : bool\n"
    "    Differencing options of the ARIMAX family.\n"
    "**kwargs\n"
    "    Model options kept in all_args: min_training_data, samples_per_season,\n"
    "    initial_training_seasons, compute_seasonality, error_history_length,\n"
    "    use_full_error_history, error_horizon_length, force_model, p_min, p_max, d,\n"
    "    q_min, q_max, training_sample_size, box_cox_transform, log_transform. A size\n"
    "    below 1 is a fraction of the training rows.\n";

// The twelve constructor parameters that set_params stores as attributes. algorithm and
// algorithm_type are matched before is_named is consulted, so they take their own branches.
const char *const kNamed[] = {"algorithm",       "algorithm_type",        "ts_icol_loc",
                              "prediction_horizon", "log_transformed",    "lookback_win",
                              "target_column_indices", "feature_column_indices", "debug",
                              "difference_all_data", "disable_difference", "diff_eta"};

// Requires len() on any X other than None. predict_on_history_single uses it to decide whether
// model copies are needed.
bool has_rows_of(handle X) { return !X.is_none() && length(X) > 0; }

// Linear scan over kNamed; exact, case-sensitive match.
bool is_named(const std::string &key) {
    for (const char *n : kNamed)
        if (key == n) return true;
    return false;
}

// Exogenous columns: the feature columns that are not targets, ascending.
void set_exogenous_columns(const Globals &g, handle self) {
    // Both lists are read as attributes, so they must already be set; init sets them before it
    // calls this.
    object features = self.attr("feature_column_indices");
    object targets = self.attr("target_column_indices");
    // While either list is -1, exog_column_indices and n_features_ keep the values they already
    // had. Those values are -1 after init and after the reset in set_params.
    if (is_unset(features) || is_unset(targets)) return;
    // Validation runs only when both lists are given, so -1 never reaches check_column_list here.
    check_column_list(g, "feature_column_indices", features);
    check_column_list(g, "target_column_indices", targets);
    // Uses a set difference, so duplicates collapse. For example, features [4, 1, 2, 1] and
    // targets [2] give {1, 4}, which is sorted to [1, 4] with n_features_ = 2.
    object diff = builtin("set")(features).attr("difference")(builtin("set")(targets));
    object cols = builtin("sorted")(diff);
    self.attr("exog_column_indices") = cols;
    // An empty difference still stores [] as exog_column_indices but leaves n_features_ at -1.
    if (length(cols) > 0) self.attr("n_features_") = nb::int_(length(cols));
}

void set_algorithm(const Globals &g, handle self, handle algorithm) {
    // None (or "None") stands for the default algorithm.
    object algo = (algorithm.is_none() || (is_str(algorithm) && eq(algorithm, nb::str("None"))))
                      ? object(nb::str("hw"))
                      : nb::borrow(algorithm);
    // model_name starts equal to algorithm. holt_winters may later append the variant to it.
    self.attr("algorithm") = algo;
    self.attr("model_name") = algo;
    // Recomputed on every algorithm change, so set_params keeps the flag consistent with the new
    // name.
    self.attr("is_exogenous_pipeline_") = nb::bool_(is_exogenous_name(g, algo));
    // Writes into all_args, so all_args must already exist. For that reason init calls this last.
    set_item(self.attr("all_args"), nb::str("algorithm"), algo);
}

void init(const Globals &g, handle self, handle algorithm, handle algorithm_type, handle ts_icol_loc,
          handle prediction_horizon, handle log_transformed, handle lookback_win,
          handle target_column_indices, handle feature_column_indices, handle debug,
          handle difference_all_data, handle disable_difference, handle diff_eta, nb::dict kwargs) {
    // Init only stores values. Models are built later by fit, through build_model.
    self.attr("difference_all_data") = difference_all_data;
    self.attr("disable_difference") = disable_difference;
    self.attr("diff_eta") = diff_eta;
    self.attr("ts_icol_loc") = ts_icol_loc;
    self.attr("target_column_indices") = target_column_indices;
    self.attr("feature_column_indices") = feature_column_indices;
    self.attr("exog_column_indices") = nb::int_(-1);
    self.attr("last_exogenous_values") = none();
    self.attr("_timestamps") = none();
    self.attr("prediction_horizon") = prediction_horizon;
    // None until fit stores the training row count. Until then build_model cannot resolve
    // fractional sizes and falls back to fixed defaults.
    self.attr("_totalsamples") = none();
    self.attr("lookback_win") = lookback_win;
    self.attr("debug") = debug;
    self.attr("model") = nb::list();
    self.attr("model_dumps") = nb::list();
    self.attr("model_update_predict") = none();
    // A log_transform keyword wins over log_transformed. It also stays in all_args, because the
    // copy below keeps every keyword.
    self.attr("log_transformed") =
        kwargs.contains("log_transform") ? object(kwargs["log_transform"]) : nb::borrow(log_transformed);
    self.attr("compute_periodicity") = true;
    self.attr("model_description") = none();
    self.attr("model_family") = "statistical";
    self.attr("model_id") = none();
    // Set to -1 before set_exogenous_columns, which may overwrite n_features_ with the exogenous
    // count.
    self.attr("n_targets_") = nb::int_(-1);
    self.attr("n_features_") = nb::int_(-1);
    set_exogenous_columns(g, self);
    // A new dict is filled from kwargs, so later changes to all_args do not touch the caller's
    // keyword dict.
    nb::dict all_args;
    for (auto [k, v] : kwargs) all_args[k] = v;
    self.attr("all_args") = all_args;
    self.attr("algorithm_type") = algorithm_type;
    // all_args is already the attribute set on the line above, so this entry is visible through
    // self.all_args.
    all_args["algorithm_type"] = algorithm_type;
    set_algorithm(g, self, algorithm);
}

// Constructor parameters become attributes (with what the constructor derives
// from them); any other keyword is a model option merged into all_args.
object set_params(const Globals &g, handle self, nb::dict params) {
    // Every key is applied in the order given. Exogenous columns are recomputed only once, after
    // the loop, from whatever values are final.
    object all_args = self.attr("all_args");
    for (auto [k, v] : params) {
        std::string key = nb::cast<std::string>(k);
        if (key == "algorithm") {
            // Goes through set_algorithm so that model_name, is_exogenous_pipeline_ and
            // all_args["algorithm"] follow the new value.
            set_algorithm(g, self, v);
        } else if (key == "algorithm_type") {
            self.attr("algorithm_type") = v;
            set_item(all_args, k, v);
        } else if (is_named(key)) {
            // Named parameters become attributes only and are not copied into all_args.
            set_attr(self, key.c_str(), v);
        } else {
            set_item(all_args, k, v);
            // log_transform is both a model option and the source of log_transformed, mirroring
            // the precedence used in init.
            if (key == "log_transform") self.attr("log_transformed") = v;
        }
    }
    if (params.contains("feature_column_indices") || params.contains("target_column_indices")) {
        // Both values are reset before recomputing. If the new lists contain -1 or leave no
        // exogenous columns, no stale count from an earlier call survives.
        self.attr("exog_column_indices") = nb::int_(-1);
        self.attr("n_features_") = nb::int_(-1);
        set_exogenous_columns(g, self);
    }
    // Returns self, as the scikit-learn set_params convention expects.
    return nb::borrow(self);
}

// The twelve named parameters and the model options, so that a clone keeps them.
object get_params(handle cls, handle self, handle deep) {
    // Starts from BaseEstimator.get_params through super() with the class captured at
    // registration.
    object params = super_(cls, self).attr("get_params")("deep"_a = deep);
    for (auto [k, v] : nb::borrow<nb::dict>(self.attr("all_args"))) {
        std::string key = nb::cast<std::string>(k);
        // All model options except algorithm and algorithm_type are added, overwriting any key of
        // the same name. A clone built from the result receives them as **kwargs, and init puts
        // them back into all_args.
        if (key != "algorithm" && key != "algorithm_type") set_item(params, k, v);
    }
    return params;
}

}  // namespace

KVX_MODULE(meridex_forecasters, "korvex_ts_libs.meridex.meridex_forecasters") {
    Globals g(m);
    import_as(m, "logging", "logging");
    import_as(m, "pickle", "pickle");
    import_as(m, "os", "os");
    import_as(m, "numpy", "np");
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "sklearn.utils.validation", {"check_array", "check_is_fitted"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    import_from(m, "korvex_ts_libs.meridex.meridex_utils", {"MeridexUtils"});
    import_as(m, "korvex_ts_libs.utils.gapfill_assist", "gapfill_assist");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.score", {"Score"});
    object log = g["logging"].attr("getLogger")("korvex_ts_libs.meridex.meridex_forecasters");
    // Logs from this module below WARNING are dropped.
    log.attr("setLevel")("WARNING");
    g.set("logger", log);
    object unused;
    // A failed import is reported with print rather than raised, so the module still loads.
    // build_model and get_estimators read corvid and md from these globals.
    if (!attempt([&] {
            // Set before the import so that the variable is already in the environment while the
            // module loads.
            set_item(g["os"].attr("environ"), nb::str("CORVID_LAZY_JVM"), nb::str("true"));
            import_as(m, "korvex_ts_libs.deps.corvid", "corvid");
            import_as(m, "korvex_ts_libs.utils.meridex", "md");
        }, unused))
        print({nb::str("Exception importing corvid")});
    // Read-only: callers get copies from get_exogenous_modelnames.
    g.set("EXOGENOUS_MODELS", builtin("frozenset")(nb::make_tuple(
                                  "arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr")));

    Class c(m, "MeridexForecaster", {g["BaseEstimator"]}, kDoc);
    // The class reference is captured so get_params can call super() on it.
    auto cls = c.ref();
    c.def("__init__",
          {arg("algorithm", "hw"), arg("algorithm_type", "additive"), arg("ts_icol_loc", -1),
           arg("prediction_horizon", 1), arg("log_transformed", true), arg("lookback_win", 1),
           arg("target_column_indices", -1), arg("feature_column_indices", -1), arg("debug", false),
           arg("difference_all_data", true), arg("disable_difference", false), arg("diff_eta", true),
           star_kwargs("kwargs")},
          [g](handle self, handle a, handle at, handle ts, handle ph, handle lt, handle lw, handle tci,
              handle fci, handle dbg, handle dad, handle dd, handle de, nb::dict kw) {
              // Positional order must match the argument list declared above.
              init(g, self, a, at, ts, ph, lt, lw, tci, fci, dbg, dad, dd, de, kw);
          })
        .def("get_model_params", {}, [](handle self) { return self.attr("all_args"); },
             "The model options (the mapping itself, not a copy).")
        .def("is_prediction_valid", {arg("true_value"), arg("predicted_value")},
             [g](handle, handle t, handle p) { return is_prediction_valid(g, t, p); },
             "Whether the adjusted SMAPE of a prediction is below 90.\n\n"
             "Parameters\n----------\ntrue_value, predicted_value : float or array-like\n\n"
             "Returns\n-------\nbool\n")
        .def("initialize_hw_multiplicative", {arg("model_col"), arg("vals_df_array")},
             [g](handle self, handle col, handle vals) {
                 // Model options are passed as the result of copy_dict on all_args rather than
                 // all_args itself.
                 hw_multiplicative(g, self, to_int64(col), vals, copy_dict(self.attr("all_args")));
             },
             "Train the multiplicative Holt-Winters model of one target column over shrinking\n"
             "initial training sizes until its value at the last tick is valid.\n\n"
             "Parameters\n----------\nmodel_col : int\n    Target position.\n"
             "vals_df_array : sequence of arrays\n    Training values per target position.\n")
        .def("name", {}, [](handle) { return std::string("MeridexForecaster"); }, "The text \"MeridexForecaster\".")
        .def("get_train_size", {}, [](handle self) { return get_train_size(self); },
             "The training size read from the models (last tick + 1).")
        .def("get_last_updated", {arg_none("inmodle_array")},
             [g](handle self, handle models) { return get_last_updated(g, self, models); },
             "The last tick the models (or the given list of models) were updated with; -1 for none.")
        .def("get_train_interval", {}, [g](handle self) { return get_train_interval(g, self); },
             "The tick interval of the models; -1 when unknown.")
        .def("set_params", {star_kwargs("params")},
             [g](handle self, nb::dict params) { return set_params(g, self, params); },
             "Set constructor parameters and model options.\n\n"
             "Parameters\n----------\n**params\n    Constructor parameters set the attributes of the same\n"
             "    name; other keywords are merged into the model options.\n\n"
             "Returns\n-------\nself\n")
        .def("get_params", {arg("deep", true)},
             [cls](handle self, handle deep) { return get_params(cls, self, deep); },
             "The constructor parameters and the model options.\n\n"
             "Parameters\n----------\ndeep : bool, default True\n\nReturns\n-------\ndict\n")
        .def("_getModel", {star_kwargs("kwargs")},
             [g](handle self, nb::dict kw) { return build_model(g, self, copy_dict(kw), nb::dict()); })
        .def("fit", {arg("X"), arg_none("y"), arg("_reset_model", false)},
             [g](handle self, handle X, handle y, handle reset) { return fit(g, self, X, y, reset); },
             "Build and train one model per target column.\n\n"
             "Parameters\n----------\nX : array-like of shape (n_rows, n_columns)\n"
             "    Series table, oldest row first. Missing or infinite target values are\n"
             "    missing steps (with a warning; they switch the log transform off).\n"
             "    Time stamps are cut toward zero to whole ticks and taken in row order,\n"
             "    with a warning when they repeat or go back.\n"
             "y : ignored\n_reset_model : bool, default False\n"
             "    On a forecaster holding models, False brings copies of them up to date\n"
             "    with the rows of X (continued training) and True trains new ones.\n\n"
             "Returns\n-------\nself\n\nRaises\n------\nTypeError\n"
             "    target_column_indices or feature_column_indices is neither -1 nor a list\n"
             "    of column indices.\nValueError\n    A time stamp that is missing or "
             "infinite, or a target column without one finite value.\n")
        .def("predict",
             {arg_none("X"), arg("prediction_horizon", -1), arg("ts_col_loc", -1),
              arg("prediction_type", "forecast"), arg_none("supporting_features")},
             [g](handle self, handle X, handle ph, handle ts, handle pt, handle sf) {
                 // Both forecast and sliding_window prediction types are routed through predict.
                 return predict(g, self, X, ph, ts, pt, sf);
             },
             "Forecast after the training data (or after the rows of X), or predict in sample.\n\n"
             "Parameters\n----------\nX : array-like or None\n    Rows that follow the training data.\n"
             "prediction_horizon : int, default -1\n    Steps; -1: the forecaster's prediction_horizon.\n"
             "ts_col_loc : int, default -1\n    Time-stamp column of X; -1: ts_icol_loc.\n"
             "prediction_type : str, default \"forecast\"\n    \"forecast\" or \"sliding_window\".\n"
             "supporting_features : array-like or None\n    Future exogenous values, one row per step.\n\n"
             "Returns\n-------\nndarray of shape (n_steps, n_targets)\n")
        .def("predict_sliding_window",
             {arg("X"), arg("prediction_horizon", 1), arg("ts_col_loc", -1), arg_none("supporting_features")},
             [g](handle self, handle X, handle ph, handle ts, handle) {
                 // Same routine as the multi-step variant, with the flag false.
                 // supporting_features is accepted but not passed on.
                 return sliding_window(g, self, X, ph, ts, false);
             },
             "One-step in-sample predictions, one per row of X.\n\n"
             "Parameters\n----------\nX : array-like\nprediction_horizon : int, default 1\n"
             "ts_col_loc : int, default -1\nsupporting_features : ignored\n\n"
             "Returns\n-------\nndarray\n")
        .def("predict_multi_step_sliding_window",
             {arg("X"), arg("prediction_horizon", 1), arg("ts_col_loc", -1), arg_none("supporting_features")},
             [g](handle self, handle X, handle ph, handle ts, handle) {
                 // The flag true selects multi-step windows of prediction_horizon steps.
                 return sliding_window(g, self, X, ph, ts, true);
             },
             "In-sample predictions of prediction_horizon steps for every window of X.\n\n"
             "Parameters\n----------\nX : array-like\nprediction_horizon : int, default 1\n"
             "ts_col_loc : int, default -1\nsupporting_features : ignored\n\n"
             "Returns\n-------\nndarray\n")
        .def("_get_exogenous_matrix",
             {arg("X"), arg("feature_column_indices"), arg("ts_col"), arg("future_exog", false)},
             [g](handle self, handle X, handle cols, handle ts, handle future) {
                 // future_exog is reduced to its truth value before the call.
                 return exogenous_matrix(g, self, X, cols, ts, truthy(future));
             })
        .def("predict_on_history_single",
             {arg("X"), arg("prediction_horizon", -1), arg("ts_col_loc", -1),
              arg_none("supporting_features"), arg("ph_offset", -1)},
             [g](handle self, handle X, handle ph, handle ts, handle sf, handle off) {
                 // Models already in model_update_predict keep their state across calls. Copies
                 // are made only when there are none yet and X has rows. Otherwise None is passed
                 // on.
                 object copies = self.attr("model_update_predict");
                 if (copies.is_none() && has_rows_of(X)) copies = get_models_copy(g, self);
                 return forecast_history(g, self, X, ph, ts, sf, off, copies);
             },
             "Forecast after the given rows, updating the models in model_update_predict.\n\n"
             "Parameters\n----------\nX : array-like or None\nprediction_horizon : int, default -1\n"
             "ts_col_loc : int, default -1\nsupporting_features : array-like or None\n"
             "ph_offset : int, default -1\n\nReturns\n-------\nndarray\n")
        .classmethod("get_exogenous_modelnames", {},
                     [g](handle) { return builtin("set")(g["EXOGENOUS_MODELS"]); },
                     "The names of the ARIMAX family (a new set).")
        .classmethod("get_model_id", {arg("algorithm_name"), star_kwargs("params")},
                     [](handle, handle name, nb::dict params) { return get_model_id(name, params); },
                     "The short identifier of a model configuration.\n\n"
                     "Parameters\n----------\nalgorithm_name : str\n**params\n    Model parameters.\n\n"
                     "Returns\n-------\nstr\n")
        .def("__getstate__", {}, [](handle self) { return get_state(self); })
        .def("__setstate__", {arg("state")}, [g](handle self, handle state) { set_state(g, self, state); })
        .def("set_model_fitted", {}, [](handle self) { self.attr("is_fitted_") = true; },
             "Mark the forecaster fitted.")
        .classmethod("get_estimators",
                     {arg("log_transform", false), arg("target_column_indices", -1),
                      arg("time_column_index", -1), arg("prediction_horizon", 1), arg("lookback_win", 1)},
                     [g](handle, handle lt, handle tci, handle tc, handle ph, handle lw) {
                         // The first handle is the class itself, which get_estimators does not
                         // use.
                         return get_estimators(g, lt, tci, tc, ph, lw);
                     },
                     "Four unfitted preset forecasters: Holt-Winters additive and multiplicative,\n"
                     "ARIMA and BATS.\n\n"
                     "Parameters\n----------\nlog_transform : bool\n    Not used: presets model raw values.\n"
                     "target_column_indices : -1 or list of int\ntime_column_index : -1 or list of int\n"
                     "prediction_horizon : int, default 1\nlookback_win : int, default 1\n\n"
                     "Returns\n-------\nlist of MeridexForecaster\n")
        .def("get_models_copy", {arg("verbose", false)},
             [g](handle self, handle) { return get_models_copy(g, self); },
             "Independent copies of the fitted models (None when there are none).");
    // Must follow every def and classmethod.
    c.finish();
}
