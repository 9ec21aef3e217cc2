// Window feature transformers of the lag_tensors module.
#include "lag_tensors_features.hpp"

using namespace kvx;

namespace lag_tensors {

void add_feature_methods(Class &, const Globals &) {}

void define_feature_classes(handle, const Globals &) {}

}  // namespace lag_tensors
