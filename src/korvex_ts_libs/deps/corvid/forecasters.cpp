#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(forecasters, "korvex_ts_libs.deps.corvid.forecasters") {}
