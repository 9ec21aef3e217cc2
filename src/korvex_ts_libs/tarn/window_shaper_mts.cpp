// The multivariate window transformer as a transformer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

// The look-back is nullable with a null default, matching window_hyperparams(true). y is optional
// on transform, so the schema accepts X alone.
KVX_MODULE(window_shaper_mts, "korvex_ts_libs.tarn.window_shaper_mts") {
    row_leveler_operator(
        m, "window_shaper_mts", "WindowTransformerMTS",
        {arg_none("lookback_window"), arg("prediction_horizon", 1)},
        [] { return window_hyperparams(true); }, TransformY::Optional, matrix_features_output);
}
