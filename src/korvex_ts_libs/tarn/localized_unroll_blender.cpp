// The localized flatten auto-ensembler as a forecaster operator.
#include "unroll_ops_parts.hpp"

KVX_MODULE(localized_unroll_blender, "korvex_ts_libs.tarn.localized_unroll_blender") {
    kvx::tarn_ops::unroll_operator(m, {"localized_unroll_blender", "LocalizedFlattenAutoEnsembler",
                                       true, "Estimator object"});
}
