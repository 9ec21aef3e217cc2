// The flatten auto-ensembler operators: one family of three modules over the
// auto-ensemble time-series estimators. The plain member has 21
// hyperparameters; the difference and localized members one more,
// `multivariate_column_encoding`, and a few other texts and types.
#pragma once

#include "forecaster_ops_parts.hpp"

namespace kvx::tarn_ops {

// The module is both the source of the wrapped class and the import_from value written into the
// combined schema.
inline const char *const QUILL_ESTIMATORS =
    "korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators";

// One member of the family. `extended` switches texts, types and enums in the schema and adds one
// constructor parameter.
struct UnrollMember {
    const char *module_name;  // operator module name, e.g. "unroll_blender"
    const char *cls;          // wrapped class and operator name
    bool extended;            // the difference and localized members
    // Description of the `estimator` property, which differs per member.
    const char *estimator_text;
};

// A list of non-negative column indices with no default. It is used for the feature and target
// columns, which have no constructor default either.
inline object column_list(const char *description) {
    object items = dict_of({{"type", text("integer")}, {"min", py_int(0)}});
    return dict_of({{"description", text(description)}, {"type", text("array")}, {"items", items}});
}

// Insertion order sets the schema's property order and also the order of the `required` list built
// at the end, so it follows the parameter order of unroll_params.
inline object unroll_hyperparams(const UnrollMember &u) {
    nb::dict p;
    p["feature_columns"] = column_list("Column indices for columns to be included as features in the model.");
    p["target_columns"] = column_list("Column indices for columns to be forecasted.");
    // lookback_win and pred_win carry no default, like their constructor parameters.
    p["lookback_win"] = property("The number of time points to include in the generated feature windows.",
                                 "type", text("integer"));
    p["pred_win"] = property("The number of time points to include in the generated target windows.",
                             "type", text("integer"));
    p["time_column"] = property("Column index for column containing timestamps for the time series data.",
                                "type", text("integer"), py_int(-1));
    p["init_time_optimization"] = property(
        "Boolean indicating if optimization should occur only at the start of automation.", "type",
        text("boolean"), flag(false));
    // The enum admits null, which is also the default.
    p["data_transformation_scheme"] = property(
        "Data transformation to be applied to input and output of the estimator.", "enum",
        list_of({text("auto"), text("log"), text("mean_division"), text("mean_substraction"),
                 text("mean_division_log"), text("mean_substraction_log"), text("sqrt"),
                 text("reciprocal"), text("anscombe"), text("fisher"), none()}),
        none());
    p["total_execution_time"] = property("Approximate maximum runtime allowed.", "type",
                                         text("integer"), py_int(2));
    // Extended members declare an integer and the plain member a number; both default to 1.
    p["execution_time_per_pipeline"] =
        u.extended ? property("Maximum execution time per pipeline allowed.", "type", text("integer"), py_int(1))
                   : property("Maximum execution time per pipeline.", "type", text("number"), py_int(1));
    p["dag_granularity"] = property(
        "Granularity for execution.", "enum",
        names({"default", "tiny", "flat", "multioutput_tiny", "multioutput_flat",
               "regression_chain_flat", "regression_chain_tiny", "MIMO_flat", "MINO_complete_flat",
               "multi_xgboost", "multi_lgbm", "xgboost", "lgbm"}),
        text("default"));
    p["execution_platform"] = property(u.extended ? "Platform for execution from quill pipeline."
                                                  : "Platform for execution of quill pipeline.",
                                       "enum", names({"spark_node_random_search"}),
                                       text("spark_node_random_search"));
    p["n_leaders_for_ensemble"] = property("Number of models to use when creating the ensemble model.",
                                           "type", text("integer"), py_int(5));
    p["n_estimators_for_pred_interval"] = property(
        "Number of estimators to used to estimate prediction intervals.", "type", text("integer"),
        py_int(30));
    p["max_samples_for_pred_interval"] = property(
        "Maximum number of samples to use when generating prediction intervals.", "type",
        text("number"), nb::float_(1.0));
    p["multistep_prediction_strategy"] = property(
        "Strategy to apply for multistep predictions.", "enum",
        list_of({none(), text("recursive"), text("multioutput")}), none());
    p["multistep_prediction_win"] = property("Multistep prediction window.", "type",
                                             text("integer"), py_int(1));
    // Extended members offer only "voting"; the plain member also offers "stacked".
    p["ensemble_type"] = property("Ensemble method used to combine predictors.", "enum",
                                  u.extended ? names({"voting"}) : names({"voting", "stacked"}),
                                  text("voting"));
    // It is placed right after ensemble_type, as in the constructor, so the property order and the
    // parameter order stay the same.
    if (u.extended)
        p["multivariate_column_encoding"] = property("Enable multivariate column encoding.", "type",
                                                     text("boolean"), flag(false));
    p["store_lookback_history"] = property("Whether the last lookback window should be stored in the model.",
                                           "type", text("boolean"), flag(false));
    // Accepts either of the fragments that all_processors() and cpu_count() return, with a default
    // of -1.
    p["n_jobs"] = property("Number of CPU cores to use.", "anyOf",
                           list_of({all_processors(), cpu_count()}), py_int(-1));
    // The default is an empty list, matching arg_empty_list in the constructor.
    p["look_ahead_fcolumns"] = property("Columns to be used for future exogenous feature transformations.",
                                        "anyOf", list_of({any_array(), null_schema()}), nb::list());
    p["estimator"] = property(u.estimator_text, "anyOf", list_of({any_value(), null_schema()}), none());
    nb::list required;
    // Every property goes into `required` in insertion order, including those with defaults: 21
    // names for the plain member and 22 for an extended one.
    for (auto item : p) required.append(item.first);
    // Only the plain member marks hyperparameters as relevant to the optimizer, namely
    // lookback_win and data_transformation_scheme; extended members mark none.
    object relevant = u.extended ? object(nb::list()) : names({"lookback_win", "data_transformation_scheme"});
    return hyperparams(false, required, relevant, p);
}

// The seventeen leading parameters plus four shared tail ones give 21, or 22 with the extended
// parameter. That count must equal the template argument passed to def_storing_init in
// unroll_operator.
inline std::vector<Param> unroll_params(bool extended) {
    std::vector<Param> params = {
        arg("feature_columns"), arg("target_columns"), arg("lookback_win"), arg("pred_win"),
        arg("time_column", -1), arg("init_time_optimization", false),
        arg_none("data_transformation_scheme"), arg("total_execution_time", 2),
        arg("execution_time_per_pipeline", 1), arg("dag_granularity", "default"),
        arg("execution_platform", "spark_node_random_search"), arg("n_leaders_for_ensemble", 5),
        arg("n_estimators_for_pred_interval", 30), arg("max_samples_for_pred_interval", 1.0),
        arg_none("multistep_prediction_strategy"), arg("multistep_prediction_win", 1),
        arg("ensemble_type", "voting")};
    // Inserted between ensemble_type and the four tail parameters, matching the schema order.
    if (extended) params.push_back(arg("multivariate_column_encoding", false));
    params.push_back(arg("store_lookback_history", false));
    params.push_back(arg("n_jobs", -1));
    params.push_back(arg_empty_list("look_ahead_fcolumns"));
    params.push_back(arg_none("estimator"));
    return params;
}

// The whole import of one member's module.
inline void unroll_operator(handle m, const UnrollMember &u) {
    Globals g(m);
    // import_wrapped binds the class as model_to_be_wrapped and deletes its own name from the
    // module, leaving that name free for the operator bound at the end.
    import_wrapped(m, QUILL_ESTIMATORS, u.cls);
    import_tarn(m);
    // The adapter is named "_" + cls + "Impl", for example _FlattenAutoEnsemblerImpl for the plain
    // member.
    std::string impl = std::string("_") + u.cls + "Impl";
    Class c(m, impl.c_str(), {});
    // The template count must equal the size of the vector that unroll_params returns for this
    // member.
    if (u.extended)
        def_storing_init<22>(c, g, unroll_params(true));
    else
        def_storing_init<21>(c, g, unroll_params(false));
    def_forecaster_methods(c, true);
    // Finishing binds the adapter in the module, and bind_operator reads it back under its impl
    // name.
    c.finish();
    g.set("_hyperparams_schema", unroll_hyperparams(u));
    g.set("_input_fit_schema", fit_input(Fit::Supervised));
    g.set("_input_predict_schema", nullable_predict_input());
    g.set("_output_predict_schema", features_output());
    g.set("_input_predict_proba_schema", nullable_predict_input());
    g.set("_output_predict_proba_schema", features_output());
    // The combined schema is made only after every method schema is bound as a module global.
    // bind_operator reads `_combined_schemas`, so this call must come before it.
    g.set("_combined_schemas", forecaster_combined(g, u.module_name, QUILL_ESTIMATORS,
                                                   names({"estimator", "forecaster"}), true));
    // The operator object takes the wrapped class's name.
    bind_operator(g, u.cls, g[impl.c_str()]);
}

}  // namespace kvx::tarn_ops
