// Estimator utilities shared by the windowing transformers and the
// auto-ensemble estimators: look-back arithmetic, job counts, model type
// tests and regressor construction from a search-graph name.
#include <kvx/runtime.hpp>

#include <string>

using namespace kvx;

namespace {


// Only a list is scanned; an int, a tuple or anything else is returned as given. Each entry counts
// as itself or, for a lag list, as its largest index plus one, so [3, [0, 4, 6], 5] gives 7. The
// running maximum starts at -1, so an empty list gives -1, while an empty lag list makes max raise
// ValueError.
object get_max_lookback(handle lookback_win) {
    if (!is_list(lookback_win)) return nb::borrow(lookback_win);
    object max_win = nb::int_(-1);
    object builtin_max = builtin("max");
    for (handle entry : nb::borrow<nb::list>(lookback_win)) {
        object count = is_list(entry) ? object(builtin_max(entry) + nb::int_(1))
                                      : nb::borrow(entry);
        // The comparison is the interpreter's strict less-than, so among equal counts the first
        // one is kept.
        if (lt(max_win, count)) max_win = count;
    }
    return max_win;
}

// Only the getters are looked up in this module at call time; the graph objects named in
// kGraphRows are bound when the module loads.
const char *const kSearchGraphs = "korvex_ts_libs.quill.joint_optimizers.utils.regression_dag";

// from <module> import <name>, with the import statement's error when the
// module lacks the name.
object import_name(const char *module, const char *name) {
    // Only an AttributeError is turned into ImportError; any other failure of the look-up
    // propagates as raised.
    object mod = import(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // The module may have no __file__; its absence only drops the path from the message.
    object file = nb::steal(PyObject_GetAttrString(mod.ptr(), "__file__"));
    if (!file.is_valid()) PyErr_Clear();
    std::string text = std::string("cannot import name '") + name + "' from '" + module + "'";
    if (file.is_valid() && !is_none(file)) text += " (" + to_str(file) + ")";
    object error = nb::borrow(PyExc_ImportError)(nb::str(text.c_str()));
    // Setting `name` to the module matches what the import statement puts on its own ImportError.
    error.attr("name") = nb::str(module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    rethrow();
}

bool instance_of_any(const Globals &g, const char *table, handle model) {
    // The table is read from the module globals on each call, so it sees whatever bind_keras has
    // bound.
    for (handle cls : g[table]) {
        if (is_instance(model, cls)) return true;
    }
    return false;
}

// The Keras regressor wrapper and the two model-type lists that hold it are
// bound on first use: importing scikeras imports TensorFlow, which no
// forecaster needs unless a Keras model is actually used.
const char *const kDeepLearning = "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING";
const char *const kAsEstimator = "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR";

void bind_keras(const Globals &g) {
    // Each name is bound only when absent, so repeated calls are cheap and keep any value already
    // bound. KerasRegressor comes first because both lists hold it, and BaseEstimator is already
    // bound by the module init.
    if (!g.has("KerasRegressor")) import_from(g.module(), "scikeras.wrappers", {"KerasRegressor"});
    if (!g.has(kDeepLearning)) g.set(kDeepLearning, list_of({g["KerasRegressor"]}));
    if (!g.has(kAsEstimator)) g.set(kAsEstimator, list_of({g["KerasRegressor"], g["BaseEstimator"]}));
}

// Module attribute look-up for names not bound yet (PEP 562).
object module_getattr(const Globals &g, handle name) {
    // Under PEP 562 this runs only for names missing from the module, so once bind_keras has bound
    // the three names they no longer reach it. Any other name gets the standard AttributeError
    // text.
    if (is_str(name)) {
        std::string n = to_str(name);
        if (n == "KerasRegressor" || n == kDeepLearning || n == kAsEstimator) {
            bind_keras(g);
            return g[n.c_str()];
        }
    }
    raise(AttributeError(), "module '" + to_str(g["__name__"]) + "' has no attribute '" +
                                to_str(name) + "'");
}

// No object can be a Keras regressor while its wrapper module was never
// imported.
bool keras_imported() {
    // PyImport_GetModule only checks the loaded modules and imports nothing. It returns a new
    // reference, which is released at once because only presence matters.
    PyObject *wrappers = PyImport_GetModule(nb::str("scikeras.wrappers").ptr());
    if (!wrappers && PyErr_Occurred()) rethrow();
    Py_XDECREF(wrappers);
    return wrappers != nullptr;
}

bool is_deep_learning_model(const Globals &g, handle model) {
    // If the lists are unbound and scikeras.wrappers was never loaded, no model can be a
    // KerasRegressor, so false comes back without importing TensorFlow. Once something else has
    // loaded it, the lists are bound here.
    if (!g.has(kDeepLearning)) {
        if (!keras_imported()) return false;
        bind_keras(g);
    }
    return instance_of_any(g, kDeepLearning, model);
}

bool is_estimator(const Globals &g, handle model) {
    if (!g.has(kAsEstimator)) {
        // Without scikeras, the estimator list would be [KerasRegressor, BaseEstimator], and no
        // object can be an instance of an unloaded type, so testing BaseEstimator alone gives the
        // same answer.
        if (!keras_imported()) return is_instance(model, g["BaseEstimator"]);
        bind_keras(g);
    }
    return instance_of_any(g, kAsEstimator, model);
}

object get_optimized_n_jobs(const Globals &g, object n_jobs, handle no_outputs) {
    // -1 becomes cpu_count() - 1, then anything below 1 becomes 1, and the result is the smaller
    // of that and no_outputs. For example, 8 processors and 3 outputs give 3, while a single
    // processor gives 1.
    if (eq(n_jobs, nb::int_(-1))) n_jobs = g["cpu_count"]() - nb::int_(1);
    if (lt(n_jobs, nb::int_(1))) n_jobs = nb::int_(1);
    return lt(n_jobs, no_outputs) ? n_jobs : nb::borrow(no_outputs);
}

// Search-graph names in the order they are tested; a getter is looked up in
// the search-graph module only when its row is taken.
struct GraphRow {
    // `name` is matched against the requested graph name. `graph` names a module global holding a
    // ready graph, and `getter` names a function of kSearchGraphs called at build time, passed
    // n_jobs when `takes_jobs` is set. A row with neither, such as "default", passes no "stages"
    // keyword.
    const char *name, *graph, *getter;
    bool takes_jobs;
};
// The first row whose name equals the request wins; all the names differ.
const GraphRow kGraphRows[] = {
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

// prepare_regressor forwards these values unchanged, and the brace initializer in the module init
// relies on this field order.
struct RegressorOptions {
    object total_execution_time, execution_time_per_pipeline, execution_platform;
    object n_leaders_for_ensemble, n_estimators_for_pred_interval, max_samples_for_pred_interval,
        ensemble_type;
};

// The regressor named by `r_type`, built on the search graph named by `dag`.
// The keywords depend on the graph row and on the regressor type, so they are
// gathered in a dictionary: "stages" (when the row names a graph), the three
// time options, then the four ensemble options for an ensemble.
object prepare_regressor(const Globals &g, handle dag, handle r_type, const RegressorOptions &o,
                         object n_jobs) {
    // A job count of 0 becomes 1 before it reaches any getter; -1 and other values pass through as
    // given.
    if (eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);
    object cls;
    // The regressor type is checked first, so an unknown type raises KORVEXTSLIBS0036E even when
    // the graph name is unknown too.
    if (eq(r_type, nb::str("AutoRegressor")))
        cls = g["AutoRegression"];
    else if (eq(r_type, nb::str("AutoEnsemble")))
        cls = g["EnsembleRegressor"];
    else
        raise_message(g, Exception(), "KORVEXTSLIBS0036E", {nb::borrow(r_type)});
    bool ensemble = eq(r_type, nb::str("AutoEnsemble"));
    for (const GraphRow &row : kGraphRows) {
        if (!eq(dag, nb::str(row.name))) continue;
        nb::dict kwargs;
        if (row.graph) {
            kwargs["stages"] = g[row.graph];
        } else if (row.getter) {
            // A getter is imported only on a call that takes its row, so building on other rows
            // does not need it to exist.
            object getter = import_name(kSearchGraphs, row.getter);
            kwargs["stages"] = row.takes_jobs ? getter(n_jobs) : getter();
        }
        kwargs["total_execution_time"] = o.total_execution_time;
        kwargs["execution_time_per_pipeline"] = o.execution_time_per_pipeline;
        kwargs["execution_platform"] = o.execution_platform;
        if (ensemble) {
            kwargs["n_leaders_for_ensemble"] = o.n_leaders_for_ensemble;
            kwargs["n_estimators_for_pred_interval"] = o.n_estimators_for_pred_interval;
            kwargs["max_samples_for_pred_interval"] = o.max_samples_for_pred_interval;
            kwargs["ensemble_type"] = o.ensemble_type;
        }
        // The caller's own r_type object is returned alongside the new regressor.
        return nb::make_tuple(r_type, cls(**kwargs));
    }
    // Reached only when no row name matches `dag`.
    raise_message(g, Exception(), "KORVEXTSLIBS0037E");
}

const char *const kCheckDlDoc =
    "Tell whether `model` is a deep-learning regressor.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "model : object\n"
    "    The object to test.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bool\n"
    "    True when `model` is an instance of a type in\n"
    "    ``MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING``.\n";

const char *const kCheckEstimatorDoc =
    "Tell whether `model` can serve as an estimator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "model : object\n"
    "    The object to test.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bool\n"
    "    True when `model` is an instance of a type in\n"
    "    ``MODEL_TYPES_SUPPORTED_AS_ESTIMATOR``.\n";

const char *const kJobsDoc =
    "Number of parallel jobs for fitting `no_outputs` outputs.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "n_jobs : int, default=-1\n"
    "    Requested jobs; -1 means the number of processors minus one.\n"
    "no_outputs : int, default=1\n"
    "    Number of outputs to fit: never more jobs than outputs.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The requested count (at least 1), capped at `no_outputs`.\n";

const char *const kPrepareDoc =
    "Build an auto-regression or ensemble regressor on a named search graph.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dag_granularity : str\n"
    "    Search-graph name, e.g. \"default\", \"tiny\", \"flat\", \"multioutput_flat\".\n"
    "total_execution_time, execution_time_per_pipeline : number\n"
    "    Time budgets passed to the regressor.\n"
    "r_type : {\"AutoRegressor\", \"AutoEnsemble\"}\n"
    "    The regressor kind.\n"
    "execution_platform : str, default=\"spark_node_random_search\"\n"
    "n_leaders_for_ensemble, n_estimators_for_pred_interval, max_samples_for_pred_interval,\n"
    "ensemble_type :\n"
    "    Passed to an ensemble regressor only.\n"
    "n_jobs : int, default=-1\n"
    "    Jobs of the graph getters that take them; 0 counts as 1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (`r_type`, the new regressor).\n"
    "\n"
    "Raises\n"
    "------\n"
    "Exception\n"
    "    KORVEXTSLIBS0036E for an unknown `r_type`, KORVEXTSLIBS0037E for an\n"
    "    unknown graph name.\n";

const char *const kLookbackDoc =
    "Largest look-back of a look-back specification.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lookback_win : int or list\n"
    "    A window length, or a list of window lengths and lag-index lists (a\n"
    "    lag list counts as its largest index plus one).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "object\n"
    "    The largest entry for a list (-1 for an empty one); anything else\n"
    "    unchanged.\n";

}  // namespace

// Every import below runs when the module loads, and any failing one fails the load; scikeras is
// not imported here but bound on demand through __getattr__.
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
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // KerasRegressor (from scikeras, the scikit-learn wrapper of Keras
    // regressors) and the MODEL_TYPES_* lists resolve on first access.
    def(m, "__getattr__", {arg("name")}, [g](handle name) { return module_getattr(g, name); });

    // Each lambda captures `g`, through which these functions read and bind the module's names.
    def(m, "check_model_type_is_dl", {arg("model")},
        [g](handle model) { return is_deep_learning_model(g, model); }, kCheckDlDoc);
    def(m, "check_object_is_estimator", {arg("model")},
        [g](handle model) { return is_estimator(g, model); }, kCheckEstimatorDoc);
    def(m, "get_optimized_n_jobs", {arg("n_jobs", -1), arg("no_outputs", 1)},
        [g](object n_jobs, handle no_outputs) { return get_optimized_n_jobs(g, n_jobs, no_outputs); },
        kJobsDoc);
    def(m, "prepare_regressor",
        {arg("dag_granularity"), arg("total_execution_time"), arg("execution_time_per_pipeline"),
         arg("r_type"), arg("execution_platform", "spark_node_random_search"),
         arg("n_leaders_for_ensemble", 1), arg("n_estimators_for_pred_interval", 5),
         arg("max_samples_for_pred_interval", 1.0), arg("ensemble_type", "voting"),
         arg("n_jobs", -1)},
        [g](handle dag, object total, object per_pipeline, handle r_type, object platform,
            object leaders, object estimators, object samples, object ensemble_type,
            object n_jobs) {
            // The braces fill RegressorOptions in field order: total, per-pipeline, platform,
            // leaders, estimators, samples, ensemble type.
            return prepare_regressor(g, dag, r_type,
                                     {total, per_pipeline, platform, leaders, estimators, samples,
                                      ensemble_type},
                                     n_jobs);
        },
        kPrepareDoc);
    // get_max_lookback needs no module globals, so this lambda captures nothing.
    def(m, "get_max_lookback", {arg("lookback_win")},
        [](handle lookback_win) { return get_max_lookback(lookback_win); }, kLookbackDoc);
}
