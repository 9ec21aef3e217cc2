// Factory module of the forecasting front-end: creates forecasting
// algorithms and models, anomaly detectors and season selectors in the
// time-series engine and wraps them in the package's wrapper types.
//
// Loading the module only binds the package's context accessor, the wrapper
// classes and the online interpolator factories (as `interpolators`); it
// creates no context and no engine object.
#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(forecasters, "korvex_ts_libs.deps.corvid.forecasters") {
    import_from(m, "korvex_ts_libs.deps.corvid", {"_get_context"});
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.forecasting.AnomalyDetector",
                {"AnomalyDetector"});
    import_from(m, "korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel",
                {"ForecastingModel"});
    import_from(m,
                "korvex_ts_libs.deps.corvid.data_structures.forecasting.UpdatableAnomalyDetector",
                {"UpdatableAnomalyDetector"});
    object gapfillers = import("korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers");
    Globals(m).set("interpolators", gapfillers);
}
