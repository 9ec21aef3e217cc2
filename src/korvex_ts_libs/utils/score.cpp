#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(score, "korvex_ts_libs.utils.score") {}
