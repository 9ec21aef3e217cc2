// Factories of the engine's online interpolators (linear, spline, averaging
// and forecasting), handed back unwrapped. Loading the module only binds the
// package's context accessor.
#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(_live_forecast_gapfillers,
           "korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers") {
    import_from(m, "korvex_ts_libs.deps.corvid", {"_get_context"});
}
