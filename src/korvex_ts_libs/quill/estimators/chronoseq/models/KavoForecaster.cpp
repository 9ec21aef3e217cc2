// Trend-to-residual forecaster: a trend model fitted on an artificial time
// index (the row position) and a regression of the next trend residual on the
// latest residuals (and the next values of exogenous columns). Forecasts add
// the trend at the future time to the recursively predicted residual.
//
// The module's sources, by job: KavoForecaster_components.cpp (the trend
// models and residual regressors, defined first), KavoForecaster_fit.cpp
// (model choice and fitting), KavoForecaster_forecast.cpp (forecasts, bands
// and roll-forward updates), KavoForecaster_common.cpp (what they share).
// This file holds the module start-up and the forecaster's registration.
#include "KavoForecaster_parts.hpp"

using namespace kavo;
using namespace nb::literals;

namespace {

// The class docstring; besides these four parameters, the constructor also takes time_column,
// feature_columns and target_columns.
const char *kForecasterDoc =
    "Trend-to-Residual Multi-Step Singal Predictor.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "        trend : (string, default = Linear) It can be Linear, Mean, Poly.\n"
    "        residual : (string, default = Linear) It can be Linear, Difference.\n"
    "        lookback_win : (int or string, default = auto) Look-back window for the model.\n"
    "        prediction_win : (int, optional, default = 12) Look-ahead window for the model.\n";

// Default of both feature_columns and target_columns, a list holding column 0; it is evaluated
// once, when the module starts.
object zero_list() { return list_of({nb::int_(0)}); }

// Stores every constructor argument unchanged under its own name and derives only i_lookback_win;
// nothing is checked here, and the documentation of fit places the trend and residual errors
// there.
void init(handle self, handle time_column, handle feature_columns, handle target_columns,
          handle trend, handle residual, handle lookback_win, handle prediction_win) {
    self.attr("time_column") = time_column;
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    self.attr("trend") = trend;
    self.attr("residual") = residual;
    self.attr("lookback_win") = lookback_win;
    self.attr("prediction_win") = prediction_win;
    // In both branches i_lookback_win equals lookback_win: for "auto" it holds a new string with
    // that text, and any other value, such as 24 or "Auto", is stored as given.
    bool automatic = is_str(lookback_win) && eq(lookback_win, nb::str("auto"));
    self.attr("i_lookback_win") = automatic ? object(nb::str("auto")) : nb::borrow(lookback_win);
}

const char *const kFitDoc =
    "Fit the trend model on the row index and the residual regressor on the\n"
    "lagged trend residuals.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_samples, n_columns)\n"
    "    The series table, oldest row first: the target at `target_columns`,\n"
    "    exogenous values at the other `feature_columns`; with\n"
    "    `feature_columns` None, the target values alone.\n"
    "y : ignored\n\n"
    "Returns\n-------\nself\n\n"
    "Raises\n------\nException\n"
    "    KORVEXTSLIBS0038E or KORVEXTSLIBS0039E for an unknown trend or residual\n"
    "    model.\n"
    "ValueError\n"
    "    KORVEXTSLIBS0308E when the look-back leaves no training row (it must be\n"
    "    below the number of rows); checked before any lag table is made.\n";

// predict_sliding_window and predict_multi_step_sliding_window below return this method's result
// with a horizon of 1 or of their own prediction_win.
const char *const kUpdateMultipleDoc =
    "Forecasts for every row of a block of new rows, from the stored series and\n"
    "the new rows before it; the forecaster is not changed.\n\n"
    "Parameters\n----------\n"
    "newX : array-like\n"
    "    New rows, laid out like the input of `fit`.\n"
    "pred_horizon : int, default=1\n"
    "    Steps forecast from each origin.\n\n"
    "Returns\n-------\nndarray\n"
    "    One-step forecasts, one per new row, for a horizon of 1; otherwise one\n"
    "    row of `pred_horizon` forecasts per origin whose targets all lie among\n"
    "    the new rows.\n";

const char *const kUpdateSingleDoc =
    "Append one new observation of the target to the stored series.\n\n"
    "Parameters\n----------\n"
    "newX : scalar or array-like\n"
    "    One value: a scalar, a one-element list or a one-by-one array.\n\n"
    "Raises\n------\nException\n"
    "    KORVEXTSLIBS0040E or KORVEXTSLIBS0041E when `newX` is not exactly one\n"
    "    value; the forecaster is then left as it was.\n";

const char *const kPredictDoc =
    "Forecast the next steps of the series.\n\n"
    "Parameters\n----------\n"
    "X : array-like, optional\n"
    "    New rows that follow the stored series; None forecasts from its end.\n"
    "supporting_features : array-like, optional\n"
    "    Future exogenous values, one row per step; without them the stored\n"
    "    means are used.\n"
    "prediction_win : int, optional\n"
    "    Steps to forecast; defaults to the `prediction_win` parameter.\n"
    "prediction_type : str, default=\"forecast\"\n"
    "    \"sliding\" gives, with exogenous columns, the roll-forward forecasts of\n"
    "    `update_multiple_observations`.\n\n"
    "Returns\n-------\nndarray of shape (prediction_win,)\n\n"
    "Raises\n------\nNotFittedError\n    Before `fit`.\n"
    "ValueError\n    When one of the newest target values that the forecast starts from\n"
    "    (as many as the residual model's lags) is NaN or infinite.\n";

const char *const kSlidingDoc =
    "One-step forecasts for every row of `X`.\n\n"
    "Parameters\n----------\n"
    "X : array-like\n    New rows, laid out like the input of `fit`.\n\n"
    "Returns\n-------\nndarray of shape (n_rows,)\n";

const char *const kMultiSlidingDoc =
    "Multi-step forecasts from every origin among the rows of `X`.\n\n"
    "Parameters\n----------\n"
    "X : array-like\n    New rows, laid out like the input of `fit`.\n"
    "prediction_win : int\n    Steps forecast from each origin.\n\n"
    "Returns\n-------\nndarray\n    As `update_multiple_observations`.\n";

const char *const kIntervalDoc =
    "Lower and upper Gaussian bounds of the forecasts.\n\n"
    "Parameters\n----------\n"
    "X : array-like, optional\n"
    "    New rows that follow the stored series; None forecasts from its end.\n"
    "prediction_win : int, optional\n"
    "    Steps to forecast; defaults to the `prediction_win` parameter.\n"
    "percentile : number, default=95\n    Coverage of the band, in percent.\n\n"
    "Returns\n-------\nndarray of shape (prediction_win, 2)\n    Lower and upper bound per step.\n\n"
    "Raises\n------\nNotFittedError\n    Before `fit`.\n"
    "ValueError\n    As `predict`, for a NaN or infinite value among the newest target values.\n";

// A forecaster reads a table and forecasts the steps after it; y is not used.
object forecaster_tags(handle cls, handle self) {
    // super_ uses the class captured at registration, so the lookup starts after KavoForecaster
    // even for subclasses; with `required` false, sklearn's checks treat y as optional.
    object tags = super_(cls, self).attr("__sklearn_tags__")();
    tags.attr("target_tags").attr("required") = nb::bool_(false);
    return tags;
}

}  // namespace

// BaseEstimator and QuillTimeSeriesForecaster must be in g before the class is created, because
// they are its bases in that order.
KVX_MODULE(KavoForecaster, "korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster") {
    Globals g(m);
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "scipy", {"stats"});
    import_from(m, "sklearn.linear_model", {"LinearRegression"});
    import_from(m, "sklearn.base", {"BaseEstimator", "clone"});
    import_from(m, "korvex_ts_libs.quill.estimators.chronoseq.models.base",
                {"QuillTimeSeriesForecaster"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});

    define_components(m, g);

    Class c(m, "KavoForecaster", {g["BaseEstimator"], g["QuillTimeSeriesForecaster"]},
            kForecasterDoc);
    // Each bound method captures g, so names such as np or LinearRegression are looked up only
    // when the method runs.
    c.def("__init__",
          {arg("time_column", -1), arg("feature_columns", zero_list()),
           arg("target_columns", zero_list()), arg("trend", "Linear"), arg("residual", "Linear"),
           arg("lookback_win", "auto"), arg("prediction_win", 12)},
          &init)
        .def("_pre_fit_initialize", {}, [g](handle self) { pre_fit_initialize(g, self); })
        .restore_defaults({{"feature_columns", none()},
                           {"target_columns", none()},
                           {"time_column", nb::int_(-1)}})
        .def("_add_artifical_time_column", {},
             [g](handle self) { add_artificial_time_column(g, self); })
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) { return fit(g, self, X, y); }, kFitDoc)
        .def("update_multiple_observations", {arg("newX"), arg("pred_horizon", 1)},
             [g](handle self, handle newX, handle h) {
                 // pred_horizon is passed through as given; the two sliding-window methods below
                 // are wrappers that set it.
                 return update_multiple_observations(g, self, newX, h);
             },
             kUpdateMultipleDoc)
        .def("update_single_observation", {arg("newX")},
             [g](handle self, handle newX) { update_single_observation(g, self, newX); },
             kUpdateSingleDoc)
        .def("_prepare_predict_X", {arg("newX")},
             [g](handle self, handle newX) { return prepare_predict_X(g, self, newX); })
        .def("_store_exogenous_mean", {arg("X"), arg("exogenous_cols")},
             [g](handle self, handle X, handle cols) { store_exogenous_mean(g, self, X, cols); })
        .def("predict",
             {arg_none("X"), arg_none("supporting_features"), arg_none("prediction_win"),
              arg("prediction_type", "forecast")},
             [g](handle self, handle X, handle supporting, handle win, handle type) {
                 return predict(g, self, X, supporting, win, type);
             },
             kPredictDoc)
        .def("predict_sliding_window", {arg("X")},
             [](handle self, handle X) {
                 // A horizon of 1 gives one one-step forecast per row of X.
                 return self.attr("update_multiple_observations")(X, "pred_horizon"_a = 1);
             },
             kSlidingDoc)
        .def("predict_multi_step_sliding_window", {arg("X"), arg("prediction_win")},
             [](handle self, handle X, handle win) {
                 // A horizon of prediction_win gives one row of forecasts per origin whose targets
                 // all lie within X.
                 return self.attr("update_multiple_observations")(X, "pred_horizon"_a = win);
             },
             kMultiSlidingDoc)
        .def("predict_interval", {arg_none("X"), arg_none("prediction_win"), arg("percentile", 95)},
             [g](handle self, handle X, handle win, handle percentile) {
                 // percentile is the coverage of the Gaussian band in percent; 95 is used when it
                 // is omitted.
                 return predict_interval(g, self, X, win, percentile);
             },
             kIntervalDoc);
    // These two methods are added after the main chain because the tags method needs the class
    // reference from c.ref(), which forecaster_tags uses for its super call.
    auto cls = c.ref();
    c.def("__sklearn_is_fitted__", {}, [](handle self) { return is_fitted(self); },
          "True once `fit` has run.")
        .def("__sklearn_tags__", {}, [cls](handle self) { return forecaster_tags(cls, self); });
    c.finish();
}
