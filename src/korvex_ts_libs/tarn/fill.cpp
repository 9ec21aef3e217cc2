// The catalogue's constant / mean / median fill imputer as an imputer operator.
#include "transformer_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

// Help text used under the key append_tranform, spelt that way in the schema below.
const char *const APPEND_TEXT =
    "When set to True applies transformation on the last column and appends all\n"
    "original columns to the right of the transformed column. So output will have columns in order,\n"
    "                input:\n"
    "                timestamp, col_a\n"
    "                output\n"
    "                timestamp, transformed_col_a, col_a\n"
    "                input:\n"
    "                timestamp, col_a, col_b\n"
    "                output\n"
    "                timestamp, transformed_col_b, col_a, col_b\n"
    "If append_tranform is set to False, on transformed column along with timestamp will be "
    "returned and original columns\n"
    "will be dropped.\n"
    "                input:\n"
    "                timestamp, col_a\n"
    "                output\n"
    "                timestamp, transformed_col_a";
const char *const OUTPUT_TIME_TEXT =
    "This parameter tells the interpolator the absolute location of the timestamp column location "
    "in the output of the\n"
    "interpolator, if set to -1 then timestamp will not be includeded otherwise it will be included "
    "on specified column\n"
    "number. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' "
    "then timestamp is\n"
    "appended at 0 i.e., the first column in the output of the interpolator.";
const char *const DEFAULT_VALUE_TEXT =
    "This is the default value that will be used by interpolator in cases where it is needed,\n"
    "e.g., in case of fill interpolator it is filled with default_value.";
const char *const FILL_VALUE_TEXT =
    "A single numeric value to be filled for all missings. \n"
    "ONLY works when 'imputer_fill_type' is specified as 'value', will be ignored if 'mean' or "
    "'median' is specified for 'imputer_fill_type'.";

object hyperparams_schema(const Globals &g) {
    nb::dict props;
    props["append_tranform"] = property(APPEND_TEXT, "type", text("boolean"), flag(false));
    // The input time column is either an array of integers or exactly -1, the default.
    props["ts_icol_loc"] = property(TIME_COLUMN_TEXT, "anyOf",
                                    list_of({integer_array(), dict_of({{"enum", list_of({py_int(-1)})}})}),
                                    py_int(-1));
    // A plain integer here, -1 by default.
    props["ts_ocol_loc"] = property(OUTPUT_TIME_TEXT, "type", text("integer"), py_int(-1));
    props["missing_val_identifier"] = property(MISSING_TEXT, "tarnType", text("Any"), g["np"].attr("nan"));
    props["default_value"] = property(DEFAULT_VALUE_TEXT, "type", text("number"), py_int(0));
    // The fill kind is one of three texts, "value" by default.
    props["imputer_fill_type"] = property("Categories of 'Fill' imputer.", "enum",
                                          names({"value", "median", "mean"}), text("value"));
    // The fill value may be a number, an integer or null, defaulting to 0.0; its text limits it to
    // the "value" kind.
    props["imputer_fill_value"] =
        property(FILL_VALUE_TEXT, "anyOf", list_of({typed("number"), typed("integer"), null_schema()}),
                 nb::float_(0.0));
    // All seven properties go in the first list in insertion order, and none in the second.
    return hyperparams(false, keys_of(props), nb::list(), props);
}

}  // namespace

KVX_MODULE(fill, "korvex_ts_libs.tarn.fill") {
    imputer_operator(m, "fill", hyperparams_schema);
}
