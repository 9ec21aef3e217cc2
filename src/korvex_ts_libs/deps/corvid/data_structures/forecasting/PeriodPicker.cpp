// Wrapper of the engine's season selector. The module body imports nothing.
#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(PeriodPicker, "korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker") {}
