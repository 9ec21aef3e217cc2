// The multivariate trend-to-residual forecaster as a forecaster operator.
#include "kavo_ops_parts.hpp"

KVX_MODULE(mkavo_forecaster, "korvex_ts_libs.tarn.mkavo_forecaster") {
    kvx::tarn_ops::kavo_operator(m, true);
}
