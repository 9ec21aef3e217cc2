// The windowed transformed-target regressor as a regressor operator.
#include "forecaster_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

const char *const WRAPPED = "korvex_ts_libs.sklearn.lagged_goal_estimators";
const char *const CLS = "KorvexWindowTransformedTargetRegressor";

// Every one of the 14 properties is required, matching the 14 constructor parameters below. Only
// lookback_window goes in the third list.
object hyperparams_schema() {
    nb::dict p;
    p["feature_columns"] = property("Column indices for columns to be included as features in the model.",
                                    "tarnType", text("Any"), none());
    p["target_columns"] = property("Column indices for columns to be forecasted.", "tarnType",
                                   text("Any"), none());
    // The schema allows either an operator or null for the regressor, with null as the default.
    p["regressor"] = property(
        "Regressor object.\nThis regressor will automatically be cloned each time prior to "
        "fitting.\nIf regressor is None, LinearRegression() is created and used.",
        "anyOf", list_of({dict_of({{"tarnType", text("operator")}}), null_schema()}), none());
    p["lookback_window"] = property(
        "The number of time points in the window of data to use as predictors in the estimator.",
        "type", text("integer"), py_int(10));
    p["prediction_horizon"] = property(
        "The number of time points to predict into the future. The estimator(s) will be trained "
        "to predict all of these time points.",
        "type", text("integer"), py_int(1));
    p["scaling_func"] = property(
        "(deprecated) Function to apply to y before passing to fit.\nThe function needs to return "
        "a 2-dimensional array.\nIf func is None, the function used will be the identity function.",
        "tarnType", text("Any"), none());
    p["inverse_scaling_func"] = property(
        "(deprecated) Function to apply to the prediction of the regressor.\nThe function needs to "
        "return a 2-dimensional array.\nThe inverse function is used to return predictions to the "
        "same space of the original training labels.",
        "tarnType", text("Any"), none());
    p["check_inverse"] = property(
        "Whether to check that transform followed by inverse_transform or func followed by "
        "inverse_func leads to the original targets.",
        "type", text("boolean"), flag(false));
    p["short_name"] = property("Short name to be used for this estimator.", "type", text("string"),
                               text(""));
    // one_shot allows boolean or null but defaults to false, matching the constructor default.
    p["one_shot"] = property("(deprecated)", "anyOf", list_of({typed("boolean"), null_schema()}),
                             flag(false));
    p["row_mean_center"] = property(
        "Whether to apply the row mean center transformation to the data. If true, windows of the "
        "data according to lookback_window aree created and then those rows are normalized.",
        "type", text("boolean"), flag(false));
    // Only the two lowercase values are allowed, so "Forecast" as written in the description would
    // not pass the schema.
    p["estimator_prediction_type"] = property(
        "Defines what predictions are returned by the predict functionality. Forecast: only "
        "generate predictions for the out of sample data, i.e., for the prediction window "
        "immediately following the input data. Rowwise: make predictions for each time point in "
        "the input data.",
        "enum", names({"forecast", "rowwise"}), text("forecast"));
    p["time_column"] = property("Column index for column containing timestamps for the time series data.",
                                "tarnType", text("Any"), py_int(-1));
    p["random_state"] = property("Random state.", "tarnType", text("Any"), py_int(42));
    nb::list required;
    for (auto item : p) required.append(item.first);
    return hyperparams(false, required, names({"lookback_window"}), p);
}

// predict(X=None, prediction_type=None, **predict_params): both passed by position.
object predict(handle self, handle X, handle prediction_type, nb::dict predict_params) {
    // The name object is created once, on the first predict call, and kept for all later calls.
    static const handle predict_name = kept_name("predict");
    // X and prediction_type go to the wrapped predict in that order by position, and
    // predict_params is passed on as keywords.
    return call_wrapped(self, predict_name, predict_params, X, prediction_type);
}

}  // namespace

KVX_MODULE(korvex_window_transformed_target_regressor,
           "korvex_ts_libs.tarn.korvex_window_transformed_target_regressor") {
    Globals g(m);
    import_wrapped(m, WRAPPED, CLS);
    // Pipeline and make_pipeline are placed in this module's namespace along with the wrapped
    // class and Messages.
    import_from(m, "sklearn.pipeline", {"Pipeline", "make_pipeline"});
    import_tarn(m);
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    Class c(m, "_KorvexWindowTransformedTargetRegressorImpl", {});
    // The template count 14 equals the number of listed parameters. CLS is passed as a further
    // argument, unlike in the kavo operator.
    def_storing_init<14>(c, g,
                         {arg_none("feature_columns"), arg_none("target_columns"),
                          arg_none("regressor"), arg("lookback_window", 10),
                          arg("prediction_horizon", 1), arg_none("scaling_func"),
                          arg_none("inverse_scaling_func"), arg("check_inverse", false),
                          arg("short_name", ""), arg("one_shot", false),
                          arg("row_mean_center", false),
                          arg("estimator_prediction_type", "forecast"), arg("time_column", -1),
                          arg("random_state", 42)},
                         CLS);
    // Both X and y are required here, although X is optional in predict.
    c.def("fit", {arg("X"), arg("y")},
          [](handle self, handle X, handle y) { return fit_supervised(self, X, y); });
    // prediction_type defaults to None and is forwarded as given, without checking.
    c.def("predict", {arg_none("X"), arg_none("prediction_type"), star_kwargs("predict_params")},
          [](handle self, handle X, handle mode, nb::dict kw) { return predict(self, X, mode, kw); });
    c.finish();
    g.set("_hyperparams_schema", hyperparams_schema());
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    // The only predict input schema in these files built with `true`; this predict takes the extra
    // prediction_type argument.
    g.set("_input_predict_schema", plain_predict_input(true));
    g.set("_output_predict_schema", features_output());
    g.set("_combined_schemas", forecaster_combined(g, "korvex_window_transformed_target_regressor",
                                                   WRAPPED, names({"estimator", "regressor"}), false));
    bind_operator(g, CLS, g["_KorvexWindowTransformedTargetRegressorImpl"]);
}
