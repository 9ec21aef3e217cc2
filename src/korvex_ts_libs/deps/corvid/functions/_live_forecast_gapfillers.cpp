// The online interpolators of the time-series package, as a frame: the module
// binds the package's context accessor and defines nothing else yet. The
// interpolator factories come with the engine.
#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(_live_forecast_gapfillers,
           "korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers") {
    import_from(m, "korvex_ts_libs.deps.corvid", {"_get_context"});
}
