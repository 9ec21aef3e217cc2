#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(KavoForecaster, "korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster") {}
