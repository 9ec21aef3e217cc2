// The auto-regression regressor as an estimator operator over any hyperparameters.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

KVX_MODULE(lagfit_search, "korvex_ts_libs.tarn.lagfit_search") {
    regressor_operator(m, "lagfit_search", "korvex_ts_libs.quill.joint_optimizers.auto.lagfit_search",
                       "AutoRegression");
}
