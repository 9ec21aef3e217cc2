// Estimator utilities shared by the windowing transformers and the
// auto-ensemble estimators: look-back arithmetic, job counts, model type
// tests and regressor construction from a search-graph name.
#include <kvx/runtime.hpp>

using namespace kvx;

namespace {


object get_max_lookback(handle lookback_win) {
    if (!is_list(lookback_win)) return nb::borrow(lookback_win);
    object max_win = nb::int_(-1);
    object builtin_max = builtin("max");
    for (handle entry : nb::borrow<nb::list>(lookback_win)) {
        object count = is_list(entry) ? object(builtin_max(entry) + nb::int_(1))
                                      : nb::borrow(entry);
        if (lt(max_win, count)) max_win = count;
    }
    return max_win;
}

const char *const kSearchGraphs = "korvex_ts_libs.quill.joint_optimizers.utils.regression_dag";

// from <module> import <name>, with the import statement's error when the
// module lacks the name.
object import_name(const char *module, const char *name) {
    object mod = import(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    object file = nb::steal(PyObject_GetAttrString(mod.ptr(), "__file__"));
    if (!file.is_valid()) PyErr_Clear();
    std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    if (file.is_valid() && !is_none(file)) text += " (" + to_str(file) + ")";
    object error = nb::borrow(PyExc_ImportError)(nb::str(text.c_str()));
    error.attr("name") = nb::str(module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    rethrow();
}

bool instance_of_any(const Globals &g, const char *table, handle model) {
    for (handle cls : g[table]) {
        if (is_instance(model, cls)) return true;
    }
    return false;
}

}  // namespace

KVX_MODULE(chronoseq, "korvex_ts_libs.quill.estimators.utils.chronoseq") {
    Globals g(m);
    import_from(m, "multiprocessing", {"cpu_count"});
    import_from(m, "korvex_ts_libs.quill.joint_optimizers.auto.lagfit_search", {"AutoRegression"});
    import_from(m, "korvex_ts_libs.quill.estimators.regression.auto_blend_learner",
                {"EnsembleRegressor"});
    import_from(m, "korvex_ts_libs.quill.joint_optimizers.utils.regression_dag",
                {"xgb_dag", "lgbm_dag", "tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag",
                 "multi_output_tiny_dag", "regression_chain_flat_dag", "regression_chain_tiny_dag",
                 "mimo_flat_dag", "complete_mino_flat_dag", "xgboost_multi_dag",
                 "lgbm_multi_dag"});
    // The scikit-learn wrapper of Keras regressors now lives in scikeras.
    import_from(m, "scikeras.wrappers", {"KerasRegressor"});
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    g.set("MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING", list_of({g["KerasRegressor"]}));
    g.set("MODEL_TYPES_SUPPORTED_AS_ESTIMATOR",
          list_of({g["KerasRegressor"], g["BaseEstimator"]}));

    def(m, "check_model_type_is_dl", {arg("model")}, [g](Args &a) -> object {
        return nb::bool_(instance_of_any(g, "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING", a[0]));
    });

    def(m, "check_object_is_estimator", {arg("model")}, [g](Args &a) -> object {
        return nb::bool_(instance_of_any(g, "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR", a[0]));
    });

    def(m, "get_optimized_n_jobs", {arg("n_jobs", -1), arg("no_outputs", 1)},
        [g](Args &a) -> object {
            object n_jobs = a[0];
            object no_outputs = a[1];
            if (eq(n_jobs, nb::int_(-1))) n_jobs = g["cpu_count"]() - nb::int_(1);
            if (lt(n_jobs, nb::int_(1))) n_jobs = nb::int_(1);
            return lt(n_jobs, no_outputs) ? n_jobs : no_outputs;
        });

    def(m, "prepare_regressor",
        {arg("dag_granularity"), arg("total_execution_time"), arg("execution_time_per_pipeline"),
         arg("r_type"), arg("execution_platform", "spark_node_random_search"),
         arg("n_leaders_for_ensemble", 1), arg("n_estimators_for_pred_interval", 5),
         arg("max_samples_for_pred_interval", 1.0), arg("ensemble_type", "voting"),
         arg("n_jobs", -1)},
        [g](Args &a) -> object {
            object dag = a[0], r_type = a[3], n_jobs = a[9];
            if (eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);
            nb::dict options;
            options["total_execution_time"] = a[1];
            options["execution_time_per_pipeline"] = a[2];
            options["execution_platform"] = a[4];
            nb::dict regressors;
            regressors["AutoRegressor"] = g["AutoRegression"];
            regressors["AutoEnsemble"] = g["EnsembleRegressor"];
            if (!regressors.contains(r_type))
                raise_message(g, Exception(), "KORVEXTSLIBS0036E", {r_type});
            if (eq(r_type, nb::str("AutoEnsemble"))) {
                options["n_leaders_for_ensemble"] = a[5];
                options["n_estimators_for_pred_interval"] = a[6];
                options["max_samples_for_pred_interval"] = a[7];
                options["ensemble_type"] = a[8];
            }
            // Search-graph names in the order they are tested; a getter is
            // looked up in the search-graph module only when its row is taken.
            struct Row { const char *name, *graph, *getter; bool takes_jobs; };
            static const Row rows[] = {
                {"default", nullptr, nullptr, false},
                {"tiny", "tiny_reg_dag", nullptr, false},
                {"flat", nullptr, "get_flat_dag", false},
                {"multioutput_tiny", nullptr, "get_multi_output_tiny_dag", true},
                {"multioutput_flat", nullptr, "get_multi_output_flat_dag", true},
                {"regression_chain_flat", "regression_chain_flat_dag", nullptr, false},
                {"regression_chain_tiny", "regression_chain_tiny_dag", nullptr, false},
                {"MIMO_flat", "mimo_flat_dag", nullptr, false},
                {"MINO_complete_flat", "complete_mino_flat_dag", nullptr, false},
                {"multi_xgboost", nullptr, "get_xgboost_multi_dag", true},
                {"multi_lgbm", nullptr, "get_lgbm_multi_dag", true},
                {"xgboost", "xgb_dag", nullptr, false},
                {"lgbm", "lgbm_dag", nullptr, false},
            };
            object cls = regressors[r_type];
            for (const Row &row : rows) {
                if (!eq(dag, nb::str(row.name))) continue;
                nb::dict kwargs;
                if (row.graph) {
                    kwargs["stages"] = g[row.graph];
                } else if (row.getter) {
                    object getter = import_name(kSearchGraphs, row.getter);
                    kwargs["stages"] = row.takes_jobs ? getter(n_jobs) : getter();
                }
                for (auto [k, v] : options) kwargs[k] = v;
                return nb::make_tuple(r_type, cls(**kwargs));
            }
            raise_message(g, Exception(), "KORVEXTSLIBS0037E");
        });

    def(m, "get_max_lookback", {arg("lookback_win")},
        [](Args &a) -> object { return get_max_lookback(a[0]); });
}
