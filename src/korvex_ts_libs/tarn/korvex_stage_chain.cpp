// The time-series pipeline as an estimator operator.
#include "forecaster_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;
using namespace nb::literals;

namespace {

// The module path given to import_wrapped together with CLS, and reused as the source path in the
// combined schema.
const char *const WRAPPED = "korvex_ts_libs.sklearn.korvex_stage_chain";
const char *const CLS = "KorvexTSPipeline";

// steps is an array whose items may be any value. All three properties are required, and the third
// list passed is empty.
object hyperparams_schema() {
    nb::dict p;
    p["steps"] = dict_of({{"description", text("The pipeline steps.")},
                          {"type", text("array")},
                          {"items", any_value()}});
    // memory defaults to None in both the schema and the constructor's arg_none.
    p["memory"] = property(
        "str or object with the joblib.Memory interface.\nUsed to cache the fitted transformers of "
        "the pipeline. By default,\nno caching is performed. If a string is given, it is the path "
        "to\nthe caching directory. Enabling caching triggers a clone of\nthe transformers before "
        "fitting. Therefore, the transformer\ninstance given to the pipeline cannot be "
        "inspected\ndirectly. Use the attribute ``named_steps`` or ``steps`` to\ninspect "
        "estimators within the pipeline. Caching the\ntransformers is advantageous when fitting "
        "is time consuming.",
        "tarnType", text("Any"), none());
    p["verbose"] = property(
        "If True, the time elapsed while fitting each step will be printed as it is completed.",
        "type", text("boolean"), flag(false));
    return hyperparams(false, names({"steps", "memory", "verbose"}), nb::list(), p);
}

// Stores the three hyperparameters and, right away, builds the wrapped model from the same values
// passed by keyword, so an error from the wrapped constructor surfaces when the adapter is
// constructed.
void init(const Globals &g, handle self, handle steps, handle memory, handle verbose) {
    nb::dict hyperparams;
    hyperparams["steps"] = steps;
    hyperparams["memory"] = memory;
    hyperparams["verbose"] = verbose;
    set_attr(self, "_hyperparams", hyperparams);
    set_attr(self, "_wrapped_model",
             g["model_to_be_wrapped"]("steps"_a = steps, "memory"_a = memory, "verbose"_a = verbose));
}

// Forwards the extra keyword arguments unchanged and discards the wrapped fit's return value,
// returning a new reference to self instead so calls can be chained.
object fit(handle self, handle X, handle y, nb::dict fit_params) {
    self.attr("_wrapped_model").attr("fit")(X, y, **fit_params);
    return nb::borrow(self);
}

}  // namespace

KVX_MODULE(korvex_stage_chain, "korvex_ts_libs.tarn.korvex_stage_chain") {
    Globals g(m);
    import_wrapped(m, WRAPPED, CLS);
    import_tarn(m);
    Class c(m, "_KorvexTSPipelineImpl", {});
    // The lambda copies g by value, so the globals handle is kept after module setup returns.
    c.def("__init__", {arg("steps"), arg_none("memory"), arg("verbose", false)},
          [g](handle self, handle steps, handle memory, handle verbose) {
              init(g, self, steps, memory, verbose);
          });
    // y defaults to None, matching the unsupervised fit schema set below.
    c.def("fit", {arg("X"), arg_none("y"), star_kwargs("fit_params")},
          [](handle self, handle X, handle y, nb::dict kw) { return fit(self, X, y, kw); });
    c.def("predict", {arg_none("X"), star_kwargs("predict_params")},
          [](handle self, handle X, nb::dict kw) { return predict_forward(self, X, kw); });
    c.finish();
    g.set("_hyperparams_schema", hyperparams_schema());
    g.set("_input_fit_schema", fit_input(Fit::Unsupervised));
    g.set("_input_predict_schema", plain_predict_input(false));
    g.set("_output_predict_schema", features_output());
    // The combined schema is built first, and then its description entry is replaced in place
    // before it is stored.
    object schemas = forecaster_combined(g, "korvex_stage_chain", WRAPPED,
                                         names({"classifer", "regressor", "estimator"}), false);
    // This operator's description has one line feed between its two lines.
    set_item(schemas, text("description"),
             text("Operator from `korvex_ts_libs`_.\n"
                  ".. _`korvex_ts_libs`: https://pypi.org/project/korvex-ts-libs"));
    g.set("_combined_schemas", schemas);
    bind_operator(g, CLS, g["_KorvexTSPipelineImpl"]);
}
