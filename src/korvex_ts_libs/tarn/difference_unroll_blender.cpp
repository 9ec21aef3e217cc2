// The differencing flatten auto-ensembler as a forecaster operator.
#include "unroll_ops_parts.hpp"

KVX_MODULE(difference_unroll_blender, "korvex_ts_libs.tarn.difference_unroll_blender") {
    kvx::tarn_ops::unroll_operator(m, {"difference_unroll_blender", "DifferenceFlattenAutoEnsembler",
                                       true, "Estimator object."});
}
