#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(fit_toolkit, "korvex_ts_libs.utils.fit_toolkit") {}
