// The statistical forecaster as a forecaster operator. The compound
// Holt-Winters names "hw_additive" and "hw_multiplicative" are taken apart into
// algorithm "hw" and the algorithm type; every other algorithm text reaches
// the forecaster whole, unchecked. The forecaster has no interval forecast, so the
// operator offers no predict_proba.
#include "meridex_forecaster_parts.hpp"

#include <cstring>

using namespace kvx;
using namespace kvx::tarn_ops;

namespace {

const char *const WRAPPED = "korvex_ts_libs.meridex.meridex_forecasters";
const char *const CLS = "MeridexForecaster";

std::vector<Param> params() {
    return {arg("algorithm", "hw"), arg("use_full_error_history", true),
            arg("error_horizon_length", 1), arg("force_model", false),
            arg("min_training_data", -1), arg("p_min", 0), arg("p_max", -1), arg("q_min", 0),
            arg("q_max", 0), arg("algorithm_type", "additive"), arg("samples_per_season", 2),
            arg("initial_training_seasons", 2), arg("compute_seasonality", false),
            arg("error_history_length", 1), arg("box_cox_transform", false),
            arg("ts_icol_loc", -1), arg("prediction_horizon", 1), arg("log_transform", true),
            arg("lookback_win", 1), arg("target_column_indices", -1), arg("debug", false),
            star_kwargs("kwargs")};
}

// The adapter checks no value of the algorithm (the schema and the forecaster
// do); it must be text for its compound name to be taken apart: the compound
// Holt-Winters names give algorithm "hw" and their algorithm type.
std::pair<object, object> algorithm_and_type(const Globals &g, handle algorithm, handle type) {
    if (!is_str(algorithm)) {
        nb::list known;
        for (const char *name : MERIDEX_ALGORITHMS) known.append(text(name));
        raise_message(g, TypeError(), "KORVEXTSLIBS0902E",
                      {text(CLS), builtin("repr")(algorithm), known});
    }
    std::string name = nb::cast<std::string>(algorithm);
    if (name == "hw_additive") return {text("hw"), text("additive")};
    if (name == "hw_multiplicative") return {text("hw"), text("multiplicative")};
    return {nb::borrow(algorithm), nb::borrow(type)};
}

void init(const Globals &g, handle self, const std::vector<std::string> &keys,
          std::vector<handle> given, nb::dict kwargs) {
    auto [algorithm, type] = algorithm_and_type(g, given[0], given[9]);
    nb::dict hyperparams;
    for (size_t i = 0; i < keys.size(); ++i) hyperparams[keys[i].c_str()] = given[i];
    hyperparams["algorithm"] = algorithm;
    hyperparams["algorithm_type"] = type;
    for (auto [key, value] : kwargs) hyperparams[key] = value;
    set_attr(self, "_hyperparams", hyperparams);
    build_wrapped(g, self);
}

template <size_t... I>
auto init_body(const Globals &g, std::vector<std::string> keys, std::index_sequence<I...>) {
    return [g, keys](handle self, decltype((void)I, handle())... values, nb::dict kwargs) {
        init(g, self, keys, {values...}, kwargs);
    };
}

object viz_label(handle self) {
    return nb::str("MeridexForecaster_{}").attr("format")(item(self.attr("_hyperparams"), "algorithm"));
}

}  // namespace

KVX_MODULE(meridex_forecaster, "korvex_ts_libs.tarn.meridex_forecaster") {
    Globals g(m);
    import_wrapped(m, WRAPPED, CLS);
    import_tarn(m);
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    Class c(m, "_MeridexForecasterImpl", {});
    std::vector<Param> ps = params();
    std::vector<std::string> keys;
    for (size_t i = 0; i + 1 < ps.size(); ++i) keys.push_back(ps[i].name);
    c.def("__init__", std::move(ps), init_body(g, keys, std::make_index_sequence<21>()));
    c.def("fit", {arg("X"), arg("y")},
          [](handle self, handle X, handle y) { return fit_supervised(self, X, y); });
    c.def("predict", {arg_none("X"), star_kwargs("predict_params")},
          [](handle self, handle X, nb::dict kw) { return predict_forward(self, X, kw); });
    c.def("viz_label", {}, [](handle self) { return viz_label(self); });
    c.finish();
    g.set("_hyperparams_schema", meridex_hyperparams());
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    g.set("_input_predict_schema", nullable_predict_input());
    g.set("_output_predict_schema", features_output());
    g.set("_combined_schemas", forecaster_combined(g, "meridex_forecaster", WRAPPED,
                                                   names({"estimator", "forecaster"}), false));
    bind_operator(g, CLS, g["_MeridexForecasterImpl"]);
}
