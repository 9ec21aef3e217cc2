// The windowed wrapped regressor as a regressor operator.
#include "forecaster_ops_parts.hpp"

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

const char *const WRAPPED = "korvex_ts_libs.sklearn.mvp_windowed_wrapped_regressor";
const char *const CLS = "KorvexWindowedWrappedRegressor";

// Both properties are required. The third list is empty, and n_jobs defaults to None.
object hyperparams_schema() {
    nb::dict p;
    p["regressor"] = property(
        "Regressor object.\nFor a multi-variate case, this is wrapped in "
        "sklearn.multioutput.MultiOutputRegressor.",
        "anyOf", list_of({dict_of({{"tarnType", text("operator")}}), null_schema()}), none());
    // Describes the null alternative for n_jobs, which is listed first ahead of the two numeric
    // forms.
    object default_jobs = dict_of({{"description", text("1 unless in joblib.parallel_backend context.")},
                                   {"enum", list_of({none()})}});
    p["n_jobs"] = property(
        "Number of CPU cores when parallelizing over targets in the case of a  multivariate time "
        "series.",
        "anyOf", list_of({default_jobs, all_processors(), cpu_count()}), none());
    return hyperparams(false, names({"regressor", "n_jobs"}), nb::list(), p);
}

}  // namespace

KVX_MODULE(korvex_windowed_wrapped_regressor, "korvex_ts_libs.tarn.korvex_windowed_wrapped_regressor") {
    Globals g(m);
    import_wrapped(m, WRAPPED, CLS);
    import_from(m, "sklearn.pipeline", {"make_pipeline"});
    import_tarn(m);
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    Class c(m, "_KorvexWindowedWrappedRegressorImpl", {});
    // Two constructor parameters, both defaulting to None, matching the two schema properties.
    def_storing_init<2>(c, g, {arg_none("regressor"), arg_none("n_jobs")}, CLS);
    c.def("fit", {arg("X"), arg("y")},
          [](handle self, handle X, handle y) { return fit_supervised(self, X, y); });
    // X is required here, whereas the stage chain and meridex predicts let it default to None.
    c.def("predict", {arg("X"), star_kwargs("predict_params")},
          [](handle self, handle X, nb::dict kw) { return predict_forward(self, X, kw); });
    c.finish();
    g.set("_hyperparams_schema", hyperparams_schema());
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    g.set("_input_predict_schema", plain_predict_input(false));
    g.set("_output_predict_schema", features_output());
    g.set("_combined_schemas", forecaster_combined(g, "korvex_windowed_wrapped_regressor", WRAPPED,
                                                   names({"estimator", "regressor"}), false));
    bind_operator(g, CLS, g["_KorvexWindowedWrappedRegressorImpl"]);
}
