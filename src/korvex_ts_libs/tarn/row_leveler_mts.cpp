// The multivariate row-mean-centring transformer as a transformer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

// The look-back may be an integer or null and defaults to null, matching arg_none in the
// constructor below. It is listed as required by name but is not offered to the optimizer.
object hyperparams_schema() {
    nb::dict props;
    props["lookback_window"] =
        property(LOOKBACK_TEXT, "anyOf", list_of({typed("integer"), null_schema()}), none());
    return hyperparams(false, names({"lookback_window"}), nb::list(), props);
}

}  // namespace

// y is optional on transform, so X alone is valid input.
KVX_MODULE(row_leveler_mts, "korvex_ts_libs.tarn.row_leveler_mts") {
    row_leveler_operator(m, "row_leveler_mts", "StandardRowMeanCenterMTS",
                         {arg_none("lookback_window")}, hyperparams_schema, TransformY::Optional,
                         matrix_features_output);
}
