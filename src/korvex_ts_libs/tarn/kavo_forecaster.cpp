// The trend-to-residual forecaster as a forecaster operator.
#include "kavo_ops_parts.hpp"

KVX_MODULE(kavo_forecaster, "korvex_ts_libs.tarn.kavo_forecaster") {
    kvx::tarn_ops::kavo_operator(m, false);
}
