// The season selector's module, as a frame: it imports nothing and defines
// nothing yet. The wrapper class of the engine's season selector comes with
// the engine.
#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(PeriodPicker, "korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker") {}
