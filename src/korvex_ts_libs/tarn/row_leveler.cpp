// The row-mean-centring transformer as a transformer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

// The hyperparameter schema is built new on each call. It lists both names as required, marks none
// as relevant to the optimizer and admits no other keys. Its defaults, true and 1e-05, must match
// the constructor defaults given to row_leveler_operator below.
object hyperparams_schema() {
    nb::dict props;
    props["add_noise"] = property(
        "Whether zero-mean Gaussian noise should be added to the data rows before standardizing. "
        "Only affects rows which have zero standard deviation.",
        "type", text("boolean"), flag(true));
    props["noise_var"] = property(
        "Variance of the noise to be added. Only affects rows which have zero standard deviation.",
        "type", text("number"), nb::float_(1e-05));
    return hyperparams(false, names({"add_noise", "noise_var"}), nb::list(), props);
}

}  // namespace

// Transform requires y here. The adapter's transform still returns the feature matrix alone when
// it is called without y.
KVX_MODULE(row_leveler, "korvex_ts_libs.tarn.row_leveler") {
    row_leveler_operator(m, "row_leveler", "StandardRowMeanCenter",
                         {arg("add_noise", true), arg("noise_var", 1e-05)}, hyperparams_schema,
                         TransformY::Required, matrix_features_output);
}
