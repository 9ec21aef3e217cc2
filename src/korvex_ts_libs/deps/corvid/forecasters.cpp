// The forecasting front-end of the time-series package, as a frame: the module
// binds the package's context accessor, the wrapper classes of forecasting
// models and anomaly detectors, and the online interpolator module (as
// `interpolators`). It defines no factory yet: the factories that create
// engine objects come with the engine. Loading creates no context and no
// engine object.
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
