// The multivariate window row-mean-centring transformer as a transformer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

// The look-back is a plain integer defaulting to 10 and the horizon defaults to 1. Both must equal
// the defaults that window_hyperparams(false) writes into the schema. Transform requires y.
KVX_MODULE(window_row_leveler_mts, "korvex_ts_libs.tarn.window_row_leveler_mts") {
    row_leveler_operator(
        m, "window_row_leveler_mts", "WindowStandardRowMeanCenterMTS",
        {arg("lookback_window", 10), arg("prediction_horizon", 1)},
        [] { return window_hyperparams(false); }, TransformY::Required, matrix_features_output);
}
