// The trend-to-residual forecaster operators: the univariate one and the
// multivariate one (one more hyperparameter, `n_jobs`, and predict_proba).
#pragma once

#include "forecaster_ops_parts.hpp"

namespace kvx::tarn_ops {

// Builds the hyperparameter schema for both variants. Only these parts change with `multivariate`:
// the default of feature_columns (None instead of [0]), the residual description (no final
// period), whether lookback_win accepts any integer besides "auto", and whether n_jobs exists at
// all.
inline object kavo_hyperparams(bool multivariate) {
    nb::dict props;
    props["time_column"] = property(
        "Column index for column containing timestamps for the time series data.", "type",
        text("integer"), py_int(-1));
    props["feature_columns"] = property(
        "Column indices for columns to be included as features in the model.", "anyOf",
        list_of({integer_array(), null_schema()}),
        multivariate ? none() : list_of({py_int(0)}));
    props["target_columns"] = property("Column indices for columns to be forecasted.", "anyOf",
                                       list_of({integer_array(), null_schema()}),
                                       list_of({py_int(0)}));
    props["trend"] = property("Estimator to use for the trend in the data.", "enum",
                              names({"Linear", "Mean", "Poly"}), text("Linear"));
    props["residual"] = property(multivariate ? "Estimator to use for the residuals"
                                              : "Estimator to use for the residuals.",
                                 "enum", names({"Linear", "Difference", "GeneralizedMean"}),
                                 text("Linear"));
    const char *lookback_text =
        "The number of time points in the window of data to use as predictors in the estimator.";
    // The multivariate schema accepts the enum "auto" or any integer. The univariate schema
    // accepts only "auto", so an integer lookback passes its constructor but not its schema.
    props["lookback_win"] =
        multivariate ? property(lookback_text, "anyOf",
                                list_of({dict_of({{"enum", names({"auto"})}}), typed("integer")}),
                                text("auto"))
                     : property(lookback_text, "enum", names({"auto"}), text("auto"));
    props["prediction_win"] = property(
        "The number of time points to predict into the future. The estimator(s) will be trained "
        "to predict all of these time points.",
        "type", text("integer"), py_int(12));
    // n_jobs is added after prediction_win, so it also lands last in the required list built
    // below.
    if (multivariate)
        props["n_jobs"] = property("Number of processors to use when fitting a multivariate model.",
                                   "anyOf", list_of({all_processors(), cpu_count()}), py_int(-1));
    // Every property key becomes required, in insertion order, so a property added above is
    // required with no further change.
    nb::list required;
    for (auto item : props) required.append(item.first);
    // Only trend and residual are passed as the third argument, so the lookback and prediction
    // windows stay out of that list.
    return hyperparams(false, required, names({"trend", "residual"}), props);
}

// The whole import of `kavo_forecaster` / `mkavo_forecaster`.
inline void kavo_operator(handle m, bool multivariate) {
    // For the multivariate variant the names work out as: wrapped class MKavoForecaster from the
    // chronoseq models module, and adapter class _MKavoForecasterImpl.
    Globals g(m);
    const char *cls = multivariate ? "MKavoForecaster" : "KavoForecaster";
    std::string from = std::string("korvex_ts_libs.quill.estimators.chronoseq.models.") + cls;
    import_wrapped(m, from.c_str(), cls);
    import_tarn(m);
    std::string impl = std::string("_") + cls + "Impl";
    Class c(m, impl.c_str(), {});
    // The default lists are made once here and shared by every adapter
    // constructed without them (and by their forecasters).
    std::vector<Param> params = {arg("time_column", -1),
                                 arg("feature_columns", list_of({py_int(0)})),
                                 arg("target_columns", list_of({py_int(0)})),
                                 arg("trend", "Linear"),
                                 arg("residual", "Linear"),
                                 arg("lookback_win", "auto"),
                                 arg("prediction_win", 12)};
    // n_jobs is appended as the eighth parameter, so the template count of def_storing_init
    // matches the list length: 7 shared parameters, plus 1 when multivariate.
    if (multivariate) {
        params.push_back(arg("n_jobs", -1));
        def_storing_init<8>(c, g, std::move(params));
    } else {
        def_storing_init<7>(c, g, std::move(params));
    }
    // The same `multivariate` flag decides the extra methods; predict_proba schemas are set below
    // only for that variant.
    def_forecaster_methods(c, multivariate);
    // The class is finished before the schemas are set and before it is fetched by name from the
    // module globals in the final bind.
    c.finish();
    g.set("_hyperparams_schema", kavo_hyperparams(multivariate));
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    // Multivariate predict input is the nullable form; univariate uses the plain form with
    // `false`.
    g.set("_input_predict_schema",
          multivariate ? nullable_predict_input() : plain_predict_input(false));
    g.set("_output_predict_schema", features_output());
    if (multivariate) {
        g.set("_input_predict_proba_schema", nullable_predict_input());
        g.set("_output_predict_proba_schema", features_output());
    }
    // The lowercase operator name differs from the class name, e.g. "mkavo_forecaster" for
    // MKavoForecaster.
    g.set("_combined_schemas",
          forecaster_combined(g, multivariate ? "mkavo_forecaster" : "kavo_forecaster",
                              from.c_str(), names({"estimator", "forecaster"}), multivariate));
    // The public operator name is the wrapped class name, bound to the finished _...Impl class
    // looked up in the globals.
    bind_operator(g, cls, g[impl.c_str()]);
}

}  // namespace kvx::tarn_ops
