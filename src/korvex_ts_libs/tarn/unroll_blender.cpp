// The flatten auto-ensembler as a forecaster operator.
#include "unroll_ops_parts.hpp"

KVX_MODULE(unroll_blender, "korvex_ts_libs.tarn.unroll_blender") {
    kvx::tarn_ops::unroll_operator(
        m, {"unroll_blender", "FlattenAutoEnsembler", false, "Estimator object."});
}
