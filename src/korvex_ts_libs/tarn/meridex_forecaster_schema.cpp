// The hyperparameter schema of the statistical forecaster operator.
#include "meridex_forecaster_parts.hpp"

namespace kvx::tarn_ops {

namespace {

// Used unchanged as the description of the algorithm property.
const char *const ALGORITHM_TEXT =
    "Algorithm that is used to initialize the prediction model. Currently supported are 'hw' i.e. "
    "holtwinters,\n'arima','bats', autoforecaster i.e., BATS model with Box-Conx transformation. "
    "Algorithm specific parameters\nalso need to be specified.\nAdditive and multiplicative "
    "variants of the Holt-Winters Seasonal forecasting method. This implementation of\nthe "
    "Holt-Winter algorithm variants assumes that the data it receives satisfy the above "
    "conditions.\nAny pre-processing the data needs in order to satisfy the above assumptions "
    "should take place prior to model\nupdates and calls for prediction. This approach was "
    "followed in order to allow any type of pre-processing\n(for example for filling missing "
    "values) on the data, independent of the H-W core calculations.\nImplementation of BATS "
    "(Box-Cox transform, ARMA errors, Trend, and Seasonal components) Algorithms\n"
    "Reference: De Livera, A.M., Hyndman, R.J., & Snyder, R.D. (2011), \"Forecasting time series "
    "with complex seasonal\npatterns using exponential smoothing\", Journal of the American "
    "Statistical Association, 106(496), 1513-1527.\n"
    "If algorithm = autoforecaster, This trains all models and to keep running statistics on "
    "their forecasting\nerrors as updates are requested. The error statistics are used to "
    "continually update the selection\nof the best model, which is used to do the forecasts in "
    "the super class. The algorithm becomes initialized as\nsoon as the first algorithm becomes "
    "initialized so as to allow forecasts as soon as possible. It continues to\nrate new "
    "algorithms as they become initialized and/or subsequent updates are applied.";

// Used as the description of algorithm_type, whose enum also allows None.
const char *const ALGORITHM_TYPE_TEXT =
    "(HoltWinters(hw) ONLY, i.e. when algorithm=meridex.Forecasters.hw or algorithm='hw')\n"
    "`additive` provides implementation of the additive variant of the Holt-Winters Seasonal "
    "forecasting method.\nThe additive variant has the seasonal and trend/slope components enter "
    "the forecasting function in an\nadditive manner (see ref. 1), as in\n"
    "See https://otexts.com/fpp2/holt-winters.html for more information.\n"
    "y(t+h) = L(t) + t*H(t) + S(t+h)\nwhere\nt = latest time for which the model has been "
    "updated\nh = number of steps ahead for which a forecast is desired\nL(t) = is the level "
    "estimate at time t\nH(t) = is the slope at time t\nS(t+h) = is the seasonal component at "
    "time t + h.\n`multiplicative`, provides implementation of the multiplicative variant of the "
    "Holt-Winters Seasonal forecasting\nmethod. The multiplicative variant has the seasonal and "
    "trend/slope components enter the forecasting function\n"
    "in a multiplicative manner (see ref. 1, Hyndman, pp. 329).\n"
    "y(t+h) = (L(t) + t* H(t)) * S(t+h)";

// Adds a "minimum" key to the property object in place and returns that same object. It is applied
// with 0 to p_min and q_min, and with 2 to initial_training_seasons.
object with_minimum(object prop, int64_t minimum) {
    set_item(prop, text("minimum"), py_int(minimum));
    return prop;
}

// A column setting is either an integer array or exactly -1. Both users default to -1, the single
// enum value.
object column_choice() { return list_of({integer_array(), dict_of({{"enum", list_of({py_int(-1)})}})}); }

}  // namespace

// The algorithm enum is taken from the shared MERIDEX_ALGORITHMS array, the same list the adapter
// reports when it receives a non-text algorithm. The compound names hw_additive and
// hw_multiplicative therefore pass the schema and are then split by the adapter.
object meridex_hyperparams() {
    nb::dict p;
    nb::list algorithms;
    for (const char *name : MERIDEX_ALGORITHMS) algorithms.append(text(name));
    p["algorithm"] = property(ALGORITHM_TEXT, "enum", algorithms, text("hw"));
    p["use_full_error_history"] = property(
        "(ARIMA and HoltWinters (hw) ONLY) Trains arima model using full\nerror history from the "
        "data. If False, then only the last errorHorizonLength updates will be considered in "
        "the\nvalues returned. The resulting instance:\n1. does not force a model if suitable "
        "orders and/or coefficients can not be found. This can result in a model\nwhich can not "
        "be initialized.\n2.picks the required amount of training data automatically.\n3.finds "
        "the AR order automatically.\n4. finds the MA order automatically.\n5.finds the "
        "difference order automatically.",
        "type", text("boolean"), flag(true));
    p["error_horizon_length"] = property(
        "(ARIMA ONLY) This parameter is used only when algroithm='arima' or "
        "meridex.Forecasters.arima, this is error horizon for\nerror in arima model.",
        "type", text("integer"), py_int(1));
    p["force_model"] = property(
        "(ARIMA ONLY) If True, then force the selection of a model based on the given orders, "
        "regardless of suitability. If False,\nthen the model may never become initialized if "
        "suitable coefficients for the training data can not be identified.",
        "type", text("boolean"), flag(false));
    p["min_training_data"] = property(
        "(ARIMA ONLY) The amount of training data to use to learn the coefficients. May be "
        "non-positive, in which case the minimum\namount of training data will be determined by "
        "the pMax and qMax values.",
        "type", text("integer"), py_int(-1));
    p["p_min"] = with_minimum(
        property("(ARIMA ONLY) Minimum AR order to be selected during training. Must be 0 or larger.",
                 "type", text("integer"), py_int(0)),
        0);
    // No minimum is attached here, so negative values, like the default -1, pass the schema.
    p["p_max"] = property(
        "(ARIMA ONLY) Maximum AR order to be selected during training. If less than 0, then the "
        "maximum supported order will be used,\notherwise, must be at least as large as pMin.",
        "type", text("integer"), py_int(-1));
    p["q_min"] = with_minimum(
        property("(ARIMA ONLY) Minimum MA order to be selected during training. Must be 0 or larger.",
                 "type", text("integer"), py_int(0)),
        0);
    // q_max also has no minimum; its default of 0 differs from p_max's -1.
    p["q_max"] = property(
        "(ARIMA ONLY) Maximum MA order to be selected during training. If less than 0, then the "
        "maximum supported order will be used,\notherwise, must be at least as large as qMin.",
        "type", text("integer"), py_int(0));
    // None is a listed value, so an algorithm_type of None passes the schema.
    p["algorithm_type"] = property(ALGORITHM_TYPE_TEXT, "enum",
                                   list_of({text("additive"), text("multiplicative"), none()}),
                                   text("additive"));
    // Accepts any integer or number; no minimum is set.
    p["samples_per_season"] = property(
        "(hw ONLY)\nSeason length, or if compute_seasonality is True, then the maximum season to "
        "allow. If used as a maximum season,\nthen identification of the season length (and thus "
        "forecasting) can not happen until samples_per_season\n* initial_training_seasons of data "
        "are provided.",
        "anyOf", list_of({typed("integer"), typed("number")}), py_int(2));
    // With minimum 2, a value of 1 fails the schema even though the description reads "greater
    // than 1".
    p["initial_training_seasons"] = with_minimum(
        property("(hw ONLY) Number of seasons to use in training. Must be greater than 1.", "type",
                 text("integer"), py_int(2)),
        2);
    p["compute_seasonality"] = property("(hw ONLY) If true then automatically compute seasonality.",
                                        "type", text("boolean"), flag(false));
    p["error_history_length"] = property(" (hw ONLY)", "type", text("integer"), py_int(1));
    p["box_cox_transform"] = property(
        "(BATS(bats) ONLY, i.e. when algorithm=meridex.Forecasters.bats or algorithm='bats')\nOnly "
        "estimate Box-Cox parameter if True; otherwise, ignore Box-Cox transform",
        "type", text("boolean"), flag(false));
    p["ts_icol_loc"] = property(
        "This parameter tells the forecasting model the absolute location of the timestamp column. "
        "For specifying\ntime stamp location put value in array e.g., [0] if 0th column is time "
        "stamp. The array is to support\nmultiple timestamps in future. If ts_icol_loc = -1 that "
        "means no timestamp is provided and all data is\ntime series. With ts_icol_loc=-1, the "
        "model will assume all the data is ordered and equally sampled.",
        "anyOf", column_choice(), py_int(-1));
    p["prediction_horizon"] = property("The number of time points to predict into the future.",
                                       "type", text("integer"), py_int(1));
    p["log_transform"] = property(
        "Whether a log transform of the data should be applied before fitting the estimator.",
        "anyOf", list_of({typed("boolean"), null_schema()}), flag(true));
    // The schema accepts any integer here without a minimum.
    p["lookback_win"] = property("Not currently utilized.", "type", text("integer"), py_int(1));
    p["target_column_indices"] = property(
        "This parameter tells the forecasting model the absolute location of the target column(s) "
        "that need to be\nused for training model(s). While fiting the specified column(s) are "
        "used for training and are predicted\nsubsequently in the predict function. Default is -1 "
        "which will assume all columns except timestamp\nare targets.",
        "anyOf", column_choice(), py_int(-1));
    p["debug"] = property("", "type", text("boolean"), flag(false));
    // All 21 keys become required, the same 21 named parameters the adapter's constructor declares
    // before its **kwargs.
    nb::list required;
    for (auto item : p) required.append(item.first);
    // The only schema in these files built with `true` as the first argument; the third list is
    // empty.
    return hyperparams(true, required, nb::list(), p);
}

}  // namespace kvx::tarn_ops
