// Auto-ensemble time-series estimators: a pipeline-like estimator that joins
// windowing transformers to a regressor, with value transforms, look-back
// history, exogenous look-ahead columns, recursive and multi-output
// multi-step forecasts and prediction intervals, and three ready-made flatten
// configurations built around the automatically searched ensemble regressor.
//
// This file holds the module's imports and the registration of
// QuillTimeSeriesEstimator; the bodies live in the other sources listed in
// quill_estimators_parts.hpp.
#include "quill_estimators_parts.hpp"

using namespace quill;

namespace {

// ---------------------------------------------------------------------------
// Documentation texts

const char *kClassDoc =
    "Time-series estimator over a list of steps: windowing transformers, then one regressor.\n\n"
    "The estimator keeps the column lists, look-back and horizon, the value transform, the\n"
    "multi-step strategy, the look-back history and the look-ahead columns; it fits the\n"
    "transformers and the regressor on window pairs and forecasts after the last row of a\n"
    "table.\n\n"
    "Parameters\n"
    "----------\n"
    "steps : list of (name, object)\n"
    "    Windowing transformers, then the regressor as the last step.\n"
    "feature_columns, target_columns : list of int\n"
    "    Column indices of the inputs and of the series to forecast.\n"
    "look_ahead_fcolumns : list of int\n"
    "    Columns whose future values are known.\n"
    "lookback_win : int or list, default 5\n"
    "pred_win : int, default 1\n"
    "time_column : int, default -1\n"
    "init_time_optimization : bool, default False\n"
    "data_transformation_scheme : str or None, default None\n"
    "multistep_prediction_strategy : {'recursive', 'multioutput'} or None, default None\n"
    "multistep_prediction_win : int, default 1\n"
    "multivariate_column_encoding : bool, default False\n"
    "store_lookback_history : bool, default False\n";

const char *kSetScoringDoc =
    "Set the scorer used by score.\n\n"
    "Parameters\n----------\nscoring : callable or None\n\n"
    "Returns\n-------\nself : object\n";

const char *kSetCvDoc =
    "Set the cross-validation splitter.\n\n"
    "Parameters\n----------\ncv : object or None\n\n"
    "Returns\n-------\nself : object\n";

const char *kFitDoc =
    "Fit the transformer chain and the regressor on a series table.\n\n"
    "Parameters\n----------\n"
    "X : array of shape (n_rows, n_columns)\n    The series table, oldest row first.\n"
    "y : ignored\n\n"
    "Returns\n-------\nself : object\n";

const char *kPredictSlidingDoc =
    "In-sample predictions over the sliding windows of X.\n\n"
    "Parameters\n----------\nX : array of shape (n_rows, n_columns)\n\n"
    "Returns\n-------\n"
    "y : array with one column per target column\n";

const char *kPredictDoc =
    "Forecast after the last row of X, or predict over its sliding windows.\n\n"
    "Parameters\n----------\n"
    "X : array of shape (n_rows, n_columns) or None\n"
    "    The series table; None forecasts from the stored look-back rows.\n"
    "supporting_features : array or None\n"
    "    Future values of the look-ahead columns, one row per step.\n"
    "prediction_type : {'forecast', 'sliding_window'} or None\n\n"
    "Returns\n-------\n"
    "y : array of shape (n_steps, n_targets)\n"
    "    One row per forecast step, one column per target column.\n\n"
    "Raises\n------\n"
    "Exception\n    Too few rows for one window, or missing values in X.\n";

const char *kScoreDoc =
    "Score the regressor on the window pairs of X with the estimator's scorer.\n\n"
    "Parameters\n----------\n"
    "X : array of shape (n_rows, n_columns)\ny : ignored\n"
    "sample_weight : array or None\n\n"
    "Returns\n-------\nscore : float\n";

const char *kGetParamsDoc =
    "Parameters of the estimator, with the regressor under 'estimator'.\n\n"
    "Parameters\n----------\ndeep : bool, default True\n\n"
    "Returns\n-------\nparams : dict\n";

const char *kSetParamsDoc =
    "Set parameters of the estimator and of its steps.\n\n"
    "Parameters\n----------\n"
    "attr : str, default 'steps'\n    Accepted and ignored.\n"
    "**params : dict\n"
    "    Own parameters, or '<step name>__<parameter>' for a step; a look-back key also\n"
    "    reaches the first step. The estimator and its steps keep deep copies of the\n"
    "    values (made before anything changes); the look-back handed to the first\n"
    "    step is the given object itself.\n\n"
    "Returns\n-------\nself : object\n";

const char *kRecursiveMultiStepDoc =
    "Recursive multi-step forecast of one look-back window.\n\n"
    "Parameters\n----------\n"
    "X : array of shape (max_lookback, n_columns)\n\n"
    "Returns\n-------\n"
    "y : array of shape (multistep_prediction_win, n_targets)\n";

const char *kMultiStepDoc =
    "Multi-step predictions for every look-back window of X.\n\n"
    "Parameters\n----------\nX : array of shape (n_rows, n_columns)\n\n"
    "Returns\n-------\n"
    "y : array with one column per target column\n"
    "    The steps of each window, window after window ('recursive' or 'multioutput').\n";

const char *kPredictProbaDoc =
    "Prediction intervals of the auto-ensemble regressor.\n\n"
    "Parameters\n----------\nX : array of shape (n_rows, n_columns)\n\n"
    "Returns\n-------\n"
    "bounds : array of shape (n_columns_out, n_windows, 2)\n"
    "    The lower bound first, then the upper bound.\n\n"
    "Raises\n------\n"
    "NotFittedError\n    Before fit.\n"
    "ValueError\n    X is not two-dimensional.\n"
    "Exception\n    The regressor is not the auto-ensemble regressor, or it gave no bounds.\n";

const char *kExogenousDoc = "Whether the estimator uses columns other than its targets.";
const char *kFutureExogenousDoc = "Whether the estimator uses look-ahead columns.";

}  // namespace

// Registers the module: `g` resolves module-level names when the bound methods run, so every
// import below must be in place before any of them is called. The imports do not depend on each
// other's order.
KVX_MODULE(quill_estimators, "korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators") {
    Globals g(m);
    import_as(m, "copy", "copy");
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "typing", {"List"});
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.quill.joint_optimizers.auto.base_auto", {"QuillAuto"});
    import_from(m, "sklearn.utils", {"check_array"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});
    import_from(m, "sklearn.utils.validation", {"check_is_fitted"});
    import_from(m, "scipy.sparse", {"issparse"});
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

    // The class is built on scikit-learn's `BaseEstimator` with `kClassDoc` as its docstring.
    // `cls` is a reference to the class under construction; the `get_params` and
    // `__sklearn_tags__` lambdas capture it so their helpers receive the class itself, not only
    // the instance.
    Class c(m, kBaseName, {g["BaseEstimator"]}, kClassDoc);
    auto cls = c.ref();
    // A shared signature, X required and y defaulting to None, used by fit, _data_fit_transform,
    // _data_transform and _display_transformations; y appears as "ignored" in kFitDoc.
    std::vector<Param> Xy = {arg("X"), arg_none("y")};
    // -- construction and columns
    c.def("__init__",
          {arg("steps"), arg("feature_columns"), arg("target_columns"),
           arg_empty_list("look_ahead_fcolumns"), arg("lookback_win", 5), arg("pred_win", 1),
           arg("time_column", -1), arg("init_time_optimization", false),
           arg_none("data_transformation_scheme"), arg_none("multistep_prediction_strategy"),
           arg("multistep_prediction_win", 1), arg("multivariate_column_encoding", false),
           arg("store_lookback_history", false), star_kwargs("kwarg")},
          [g](handle self, handle steps, handle feature_columns, handle target_columns,
              handle look_ahead_fcolumns, handle lookback_win, handle pred_win, handle time_column,
              handle init_time_optimization, handle data_transformation_scheme,
              handle multistep_prediction_strategy, handle multistep_prediction_win,
              handle multivariate_column_encoding, handle store_lookback_history,
              nb::dict kwarg) {
              // Keyword arguments beyond the named ones arrive in `kwarg` and are handed to init
              // unchanged, next to every constructor argument.
              init(g, self, steps, feature_columns, target_columns, look_ahead_fcolumns,
                   lookback_win, pred_win, time_column, init_time_optimization,
                   data_transformation_scheme, multistep_prediction_strategy,
                   multistep_prediction_win, multivariate_column_encoding, store_lookback_history,
                   kwarg);
          });
    // Works only on the `steps` it is given; the instance is not consulted, so it can be called
    // with any step list.
    c.def("_get_named_steps", {arg("steps")}, [](handle, handle steps) { return get_named_steps(steps); });
    c.def("set_scoring", {arg("scoring")},
          [](handle self, handle scoring) {
              // The scorer is stored as passed, with no check here; returning self lets calls be
              // chained, as with set_cross_validation.
              self.attr("scoring") = scoring;
              return nb::borrow(self);
          },
          kSetScoringDoc);
    c.def("_multi_variate_col_encoder", {arg("Xt")},
          [g](handle self, handle Xt) { return encode_target_rows(g, self, Xt); });
    // Both column lists default to empty lists rather than None.
    c.def("_adjust_indices", {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
          [g](handle self, handle target_columns, handle feature_columns) {
              adjust_indices(g, self, target_columns, feature_columns);
          });
    c.def("set_cross_validation", {arg("cv")},
          [](handle self, handle cv) {
              // Stored as given, like `scoring`; returning self allows chaining.
              self.attr("cv") = cv;
              return nb::borrow(self);
          },
          kSetCvDoc);
    // -- value transforms and transformer chain
    c.def("_input_data_transformation", {arg("X")},
          [g](handle self, handle X) { return forward_values(g, self, X, false); });
    // The forward transform passes a fixed `false` third argument to forward_values; the inverse
    // path has no such flag.
    c.def("_output_data_transformation", {arg("y")},
          [g](handle self, handle y) { return inverse_values(g, self, y); });
    // The instance is not passed on; validate_steps returns nothing, so the Python method returns
    // None, and a step list it refuses has to surface as an exception.
    c.def("_validate_steps", {arg("steps")}, [g](handle, handle steps) { validate_steps(g, steps); });
    c.def("_data_fit_transform", Xy,
          [](handle self, handle X, handle y) { return data_fit_transform(self, X, y); });
    // Reads `transformer_steps` at call time, so it runs whatever chain is stored on the instance
    // at that moment; y is passed through with X.
    c.def("_data_transform", Xy, [](handle self, handle X, handle y) {
        return transform_pass(self.attr("transformer_steps"), X, y);
    });
    // Takes no arguments and returns nothing; it works only through the instance's attributes.
    c.def("_init_transformer_and_estimator", {},
          [g](handle self) { init_transformer_and_estimator(g, self); });
    // -- look-back history and fitting
    c.def("_store_lookback_history_X", {arg("X")},
          [g](handle self, handle X) { store_lookback_history(g, self, X); });
    // Unlike _store_lookback_history_X, which returns None, this returns the table built by
    // add_lookback_history.
    c.def("_add_lookback_history_to_X", {arg("X")},
          [g](handle self, handle X) { return add_lookback_history(g, self, X); });
    c.def("_display_transformations", Xy,
          [g](handle self, handle X, handle y) { return display_transformations(g, self, X, y); });
    // Bound with the shared X/y signature; y defaults to None and is still handed to fit.
    c.def("fit", Xy, [g](handle self, handle X, handle y) { return fit(g, self, X, y); }, kFitDoc);
    // -- prediction
    c.def("predict_sliding_window", {arg("X")},
          [](handle self, handle X) { return predict_sliding_window(self, X); },
          kPredictSlidingDoc);
    // `exogenous` is required; there is no default for it.
    c.def("_add_exogenous_to_X", {arg("X"), arg("exogenous")},
          [g](handle self, handle X, handle exogenous) { return add_exogenous(g, self, X, exogenous); });
    c.def("__str__", {}, [](handle self) { return text_form(self); });
    // Returns whatever recursive_predict builds for one input X; predit_recursive_multi_step and
    // the interval helper are bound the same way.
    c.def("_recursive_predict_helper", {arg("X")},
          [g](handle self, handle X) { return recursive_predict(g, self, X); });
    // All three arguments default to None, so `predict()` with no arguments is a valid call, and X
    // None reaches predict unchanged.
    c.def("predict", {arg_none("X"), arg_none("supporting_features"), arg_none("prediction_type")},
          [g](handle self, handle X, handle supporting_features, handle prediction_type) {
              return predict(g, self, X, supporting_features, prediction_type);
          },
          kPredictDoc);
    // num_predictions is converted to a 64-bit integer here, before core_predict sees it; the
    // default of -1 reaches it as the integer -1.
    c.def("_predict", {arg("X"), arg("num_predictions", -1)},
          [g](handle self, handle X, handle num_predictions) {
              return core_predict(g, self, X, to_int64(num_predictions));
          });
    c.def("score", {arg("X"), arg_none("y"), arg_none("sample_weight")},
          [g](handle self, handle X, handle y, handle sample_weight) {
              // sample_weight and y both default to None and are forwarded as given.
              return score(g, self, X, y, sample_weight);
          },
          kScoreDoc);
    // -- parameters
    c.def("get_params", {arg("deep", true)},
          [cls](handle self, handle deep) { return get_params(cls, self, deep); }, kGetParamsDoc);
    // The first positional parameter `attr` is bound but dropped by the lambda; only the collected
    // keyword dict reaches set_params.
    c.def("set_params", {arg("attr", "steps"), star_kwargs("params")},
          [g](handle self, handle, nb::dict params) { return set_params(g, self, params); },
          kSetParamsDoc);
    // -- multi-step sliding-window prediction
    c.def("predit_recursive_multi_step", {arg("X")},
          [g](handle self, handle X) { return recursive_multi_step(g, self, X); },
          kRecursiveMultiStepDoc);
    // The parallel variant needs the module globals `g`, while the multioutput variant below is
    // called with the instance and X only.
    c.def("_use_parallel_version_of_multi_step_sliding_window", {arg("X")},
          [g](handle self, handle X) { return parallel_multi_step_sliding_window(g, self, X); });
    c.def("_use_multioutput_version_of_multi_step_sliding_window", {arg("X")},
          [](handle self, handle X) { return multioutput_multi_step_sliding_window(self, X); });
    // Public entry for multi-step sliding-window output. Its docstring names both the 'recursive'
    // and the 'multioutput' strategies; the two private methods above give direct access to each
    // path.
    c.def("predict_multi_step_sliding_window", {arg("X")},
          [g](handle self, handle X) { return predict_multi_step_sliding_window(g, self, X); },
          kMultiStepDoc);
    // Takes the raw regressor output `y_pred` and returns what regroup_rows makes of it.
    c.def("_transformer_helper", {arg("y_pred")},
          [g](handle self, handle y_pred) { return regroup_rows(g, self, y_pred); });
    // -- prediction intervals
    c.def("_recursive_predict_proba_helper", {arg("X")},
          [g](handle self, handle X) { return recursive_predict_proba(g, self, X); });
    // predict_proba binds X as required, unlike predict, whose X may be None.
    c.def("predict_proba", {arg("X")},
          [g](handle self, handle X) { return predict_proba(g, self, X); }, kPredictProbaDoc);
    // The lambda drops both the instance and `pred_win`, so the returned value depends only on the
    // feature columns, target columns and look-back passed in.
    c.def("_reset_fc_cols_and_lookback",
          {arg("feature_columns"), arg("target_columns"), arg("lookback_win"), arg("pred_win")},
          [](handle, handle feature_columns, handle target_columns, handle lookback_win, handle) {
              // Because self is unused, calling this does not change the estimator's own column
              // lists or look-back.
              return reset_fc_cols_and_lookback(feature_columns, target_columns, lookback_win);
          });
    // -- protocol properties, fitted check and restoring
    c.property("is_exogenous_pipeline_", [](handle self) { return is_exogenous_pipeline(self); },
               kExogenousDoc);
    // Both properties are defined with a getter only and are computed from the instance on each
    // access.
    c.property("is_future_exogenous_pipeline_",
               [](handle self) { return is_future_exogenous_pipeline(self); }, kFutureExogenousDoc);
    // scikit-learn's check_is_fitted consults `__sklearn_is_fitted__` when an estimator defines
    // it, so is_fitted decides what counts as fitted for that check.
    c.def("__sklearn_is_fitted__", {}, [](handle self) { return is_fitted(self); });
    // The class reference captured as `cls` is passed along with the instance to sklearn_tags.
    c.def("__sklearn_tags__", {}, [cls](handle self) { return sklearn_tags(cls, self); });
    // Runs after every method and property has been defined and before finish, with None for
    // look_ahead_fcolumns; the __init__ binding itself declares an empty list for that parameter.
    c.restore_defaults({{"look_ahead_fcolumns", none()}});
    // finish completes the class, and remember_own_methods receives the finished class object.
    remember_own_methods(c.finish());

    // Called only after QuillTimeSeriesEstimator is complete, with the module and the same
    // globals.
    define_ensemblers(m, g);
}
