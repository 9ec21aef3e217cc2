// The window feature transformers live in the same module as the windowing
// transformers; these hooks let lag_tensors.cpp create every class in order.
#pragma once

#include <kvx/runtime.hpp>

namespace lag_tensors {

// Adds _apply_custom_transformer_func and _apply_transformer_func to TimeTensorTransformer.
void add_feature_methods(kvx::Class &time_tensor_transformer, const kvx::Globals &g);

// Creates WaveletFeatures ... RandomTimeSeriesFeatures (after Flatten, before NormalizedFlatten).
void define_feature_classes(kvx::handle module, const kvx::Globals &g);

}  // namespace lag_tensors
