#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(_live_forecast_gapfillers, "korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers") {}
