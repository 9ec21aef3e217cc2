// The ensemble regressor as an estimator operator over any hyperparameters.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

KVX_MODULE(blend_learner, "korvex_ts_libs.tarn.blend_learner") {
    regressor_operator(m, "blend_learner",
                       "korvex_ts_libs.quill.estimators.regression.auto_blend_learner",
                       "EnsembleRegressor");
}
