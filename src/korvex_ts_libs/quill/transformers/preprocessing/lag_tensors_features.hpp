// What the window feature engine gives the window feature classes.
#pragma once

#include "lag_tensors_parts.hpp"

namespace lag_tensors {

extern const char *const kFunctionMap;  // the package's feature-function map module
object pandas();

// Targets as a table with one row per window.
object reshape_targets(handle self, handle targets);

// Features of every window block (n, L, F): natively when every name has a
// kernel, else one joblib job per window. pass_func / pass_pd: whether the
// jobs receive func_list / pd_func_list by keyword. Records the output width
// in _output_data_dim.
object window_features(const Globals &g, handle self, handle blocks, handle func_list,
                       handle pd_func_list, bool pass_func, bool pass_pd);

}  // namespace lag_tensors
