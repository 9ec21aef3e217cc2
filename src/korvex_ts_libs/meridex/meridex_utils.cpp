#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(meridex_utils, "korvex_ts_libs.meridex.meridex_utils") {}
