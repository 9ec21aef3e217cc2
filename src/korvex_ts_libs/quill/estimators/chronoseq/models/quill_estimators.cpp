#include <kvx/runtime.hpp>

using namespace kvx;

KVX_MODULE(quill_estimators, "korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators") {}
