// The catalogue's iterative imputer over flattened look-back windows as an
// imputer operator. Its schema holds one curve imputer and one iterative
// imputer made at import as the defaults of the two imputer hyperparameters.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

// A property whose default is the object `make()` returns, made after the
// description and type part are in place.
object object_property(const char *description, handle make) {
    object p = dict_of({{"description", text(description)}, {"tarnType", text("Any")}});
    set_item(p, nb::str("default"), make());
    return p;
}

object hyperparams_schema(const Globals &g) {
    nb::dict props;
    props["ts_icol_loc"] = property(TIME_COLUMN_TEXT, "type", text("integer"), py_int(-1));
    props["missing_val_identifier"] = property(MISSING_TEXT, "tarnType", text("Any"), g["np"].attr("nan"));
    props["enable_fillna"] = property(FILLNA_TEXT, "type", text("boolean"), flag(true));
    props["order"] = property("Lookback window.", "type", text("integer"), py_int(5));
    props["base_imputer"] = object_property("Base imputer object.", g["PreMLImputer"]);
    props["model_imputer"] = object_property("Model imputer object.", g["IterativeImputer"]);
    return hyperparams(false, keys_of(props), nb::list(), props);
}

// The catalogue module imports scikit-learn's experimental switch, so the
// iterative imputer is importable only after the wrapped class.
void import_curve_imputer(handle m) {
    import_from(m, "korvex_ts_libs.quill.imputers.interpolators", {"PreMLImputer"});
}
void import_iterative_imputer(handle m) { import_from(m, "sklearn.impute", {"IterativeImputer"}); }

}  // namespace

KVX_MODULE(unrolled_cycler, "korvex_ts_libs.tarn.unrolled_cycler") {
    imputer_operator(m, "unrolled_cycler", hyperparams_schema, import_curve_imputer,
                     import_iterative_imputer);
}
