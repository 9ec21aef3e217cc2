// Windowing transformers: cut a series table into look-back windows and
// look-ahead targets.
#include "lag_tensors_features.hpp"

using namespace kvx;

KVX_MODULE(lag_tensors, "korvex_ts_libs.quill.transformers.preprocessing.lag_tensors") {
    Globals g(m);
    // TimeTensorTransformer (with lag_tensors::add_feature_methods), Flatten,
    // lag_tensors::define_feature_classes(m, g), then the target variants.
}
