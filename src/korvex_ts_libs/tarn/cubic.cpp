// The catalogue's cubic interpolation imputer as an imputer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

object hyperparams_schema(const Globals &g) {
    nb::dict props;
    props["ts_icol_loc"] = property("Time column.", "type", text("integer"), py_int(-1));
    // The time column defaults to -1 and the missing-value marker to numpy's NaN.
    props["missing_val_identifier"] = property(MISSING_TEXT, "tarnType", text("Any"), g["np"].attr("nan"));
    props["enable_fillna"] = property(FILLNA_TEXT, "type", text("boolean"), flag(true));
    // Every property is named in the first list and none in the second.
    return hyperparams(false, keys_of(props), nb::list(), props);
}

}  // namespace

KVX_MODULE(cubic, "korvex_ts_libs.tarn.cubic") {
    imputer_operator(m, "cubic", hyperparams_schema);
}
