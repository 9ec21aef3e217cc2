// The three flatten auto-ensemblers: QuillTimeSeriesEstimator configured
// from flat hyperparameters with a flatten-family windowing transformer and
// the automatically searched ensemble regressor.
#include "quill_estimators_parts.hpp"

namespace quill {

namespace {

// Flatten builds its transformer from the `exogenous` class on every path, sizes the search jobs
// by target count times horizon, may double the search budget, and has no encoding argument; the
// other two choose a plain or exogenous transformer.
enum class Variant { Flatten, Difference, Localized };

// `class_name` is both the Python class name and what `name()` returns; `step_name` names the
// transformer step; `plain` and `exogenous` are keys into the globals for the two transformer
// classes.
struct EnsemblerConfig {
    const char *class_name;
    const char *step_name;
    // `plain` also fills the first placeholder of the class docstring.
    const char *plain, *exogenous;
    Variant variant;
};

// The constructor arguments of an ensembler; `multivariate_column_encoding`
// is null for FlattenAutoEnsembler, which does not declare it.
struct EnsemblerArgs {
    // Borrowed references only: each handle lives as long as the caller's objects, or, when built
    // by `current_args`, as long as its `keep` vector. Fields `current_args` does not read stay
    // null handles.
    handle feature_columns, target_columns, lookback_win, pred_win, time_column,
        init_time_optimization, data_transformation_scheme, total_execution_time,
        execution_time_per_pipeline, dag_granularity, execution_platform, n_leaders_for_ensemble,
        n_estimators_for_pred_interval, max_samples_for_pred_interval,
        multistep_prediction_strategy, multistep_prediction_win, ensemble_type,
        multivariate_column_encoding, store_lookback_history, n_jobs, look_ahead_fcolumns;
    // Extra keywords, passed on to the base constructor after the duplicate check in
    // `ensembler_init`.
    nb::dict kwarg;
};

// The two "%s" marks are not printf formats: `define_ensembler` replaces them in order with
// `cfg.plain` and then with the encoding paragraph or nothing.
const char *kEnsemblerDoc =
    "Auto-ensemble forecaster over %s windows.\n\n"
    "Parameters\n"
    "----------\n"
    "feature_columns, target_columns : list of int\n"
    "    Column indices of the inputs and of the series to forecast.\n"
    "lookback_win : int or list\n"
    "    Look-back rows, or one entry per feature column.\n"
    "pred_win : int\n"
    "    Steps per window.\n"
    "time_column : int, default -1\n"
    "init_time_optimization : bool, default False\n"
    "data_transformation_scheme : str or None, default None\n"
    "    Value transform of the series.\n"
    "total_execution_time : float, default 2\n"
    "    Approximate maximum run time of the search.\n"
    "execution_time_per_pipeline : float, default 1\n"
    "    Maximum run time of one pipeline.\n"
    "dag_granularity : str, default 'default'\n"
    "    Search graph of the regressor.\n"
    "execution_platform : str, default 'spark_node_random_search'\n"
    "n_leaders_for_ensemble : int, default 5\n"
    "n_estimators_for_pred_interval : int, default 30\n"
    "max_samples_for_pred_interval : float, default 1.0\n"
    "multistep_prediction_strategy : {'recursive', 'multioutput'} or None, default None\n"
    "multistep_prediction_win : int, default 1\n"
    "ensemble_type : {'voting', 'stacked'}, default 'voting'\n"
    "%s"
    "store_lookback_history : bool, default False\n"
    "    Keep the last look-back rows for prediction.\n"
    "n_jobs : int, default -1\n"
    "    Job count of the search.\n"
    "look_ahead_fcolumns : list of int\n"
    "    Columns whose future values are known.\n";

// Inserted only for the Difference and Localized classes, just after ensemble_type, where
// `ensembler_params` also places the argument.
const char *kEncodingDoc =
    "multivariate_column_encoding : bool, default False\n"
    "    Append the one-hot code of its target column to each window row.\n";

// The help text of `set_params`; what it describes is carried out by `record_settings` and
// `rebuild_changed_steps`.
const char *kSetParamsDoc =
    "Set parameters of the forecaster and of its steps.\n\n"
    "Parameters\n"
    "----------\n"
    "attr : str, default 'steps'\n"
    "    Accepted and ignored.\n"
    "**params : dict\n"
    "    Own parameters, or '<step name>__<parameter>' for a step. The steps built\n"
    "    from changed settings (search budgets and graph, columns, horizon) are\n"
    "    built again at the next fit and keep the step parameters set for them.\n\n"
    "Returns\n"
    "-------\n"
    "self : object\n";

const char *kNameDoc =
    "Name of the forecaster's class.\n\n"
    "Returns\n"
    "-------\n"
    "name : str\n";

// The order here must match the parameter order of the `__init__` lambdas in `define_ensembler`,
// since arguments are bound by position after `self`.
std::vector<Param> ensembler_params(bool with_encoding) {
    std::vector<Param> params = {
        arg("feature_columns"), arg("target_columns"), arg("lookback_win"), arg("pred_win"),
        arg("time_column", -1), arg("init_time_optimization", false),
        arg_none("data_transformation_scheme"), arg("total_execution_time", 2),
        arg("execution_time_per_pipeline", 1), arg("dag_granularity", "default"),
        arg("execution_platform", "spark_node_random_search"), arg("n_leaders_for_ensemble", 5),
        arg("n_estimators_for_pred_interval", 30), arg("max_samples_for_pred_interval", 1.0),
        arg_none("multistep_prediction_strategy"), arg("multistep_prediction_win", 1),
        arg("ensemble_type", "voting")};
    // Placed after ensemble_type and before store_lookback_history, matching the lambda signature
    // that takes it.
    if (with_encoding) params.push_back(arg("multivariate_column_encoding", false));
    params.push_back(arg("store_lookback_history", false));
    params.push_back(arg("n_jobs", -1));
    params.push_back(arg_empty_list("look_ahead_fcolumns"));
    // The catch-all keywords come last and arrive as the `kwarg` dict.
    params.push_back(star_kwargs("kwarg"));
    return params;
}

// The windowing transformer: Flatten, or the plain or exogenous variant of
// the difference and localized families.
object make_transformer(const Globals &g, const EnsemblerConfig &cfg, const EnsemblerArgs &a) {
    // For Flatten this is the only class used, and it gets the look-ahead columns.
    const char *cls = cfg.exogenous;
    if (cfg.variant != Variant::Flatten) {
        handle fc = a.feature_columns, tc = a.target_columns, la = a.look_ahead_fcolumns;
        const Py_ssize_t nf = length(fc), nt = length(tc);
        // In effect any non-empty look-ahead list, a count mismatch, or differing column sets
        // select the exogenous class; fc=[0,1], tc=[1,0] with no look-ahead gives plain, while
        // fc=[0,1,2], tc=[0] gives exogenous. `length` and `set` need sized, hashable columns.
        const bool exo = (!is_none(la) && length(la) > 0 && nf == nt) || nf != nt ||
                         !eq(builtin("set")(fc), builtin("set")(tc));
        // The plain class is not given `look_ahead_fcol_index`.
        if (!exo)
            return g[cfg.plain]("feature_col_index"_a = fc, "target_col_index"_a = tc,
                                "lookback_win"_a = a.lookback_win, "pred_win"_a = a.pred_win);
    }
    return g[cls]("feature_col_index"_a = a.feature_columns,
                  "target_col_index"_a = a.target_columns, "lookback_win"_a = a.lookback_win,
                  "pred_win"_a = a.pred_win, "look_ahead_fcol_index"_a = a.look_ahead_fcolumns);
}

// The job count of the search: one job per output at most.
object search_jobs(const Globals &g, const EnsemblerConfig &cfg, const EnsemblerArgs &a) {
    // Flatten counts one output per target per step: 3 targets with pred_win 4 give 12. The other
    // variants count pred_win alone. The product is a Python multiplication, so pred_win is used
    // as given.
    object outputs = cfg.variant == Variant::Flatten
                         ? object(py_int((int64_t)length(a.target_columns)) * a.pred_win)
                         : nb::borrow(a.pred_win);
    // The given n_jobs and the output count go to the shared helper, whose result is both listed
    // on the estimator and given to the regressor.
    return g["get_optimized_n_jobs"]("n_jobs"_a = a.n_jobs, "no_outputs"_a = outputs);
}

// The ("AutoEnsemble", regressor) step of the search settings.
object make_regressor(const Globals &g, const EnsemblerConfig &cfg, const EnsemblerArgs &a,
                      handle jobs) {
    // Wide, long problems get twice the search budget.
    object budget_total = nb::borrow(a.total_execution_time);
    object budget_pipeline = nb::borrow(a.execution_time_per_pipeline);
    // Flatten only: at least 20 targets and pred_win of 100 or more (a Python comparison, so any
    // numeric pred_win works). With 25 targets, pred_win 100, total 2 and per-pipeline 1, the
    // search gets 4 and 2.
    if (cfg.variant == Variant::Flatten && length(a.target_columns) >= 20 &&
        !lt(a.pred_win, py_int(100))) {
        budget_pipeline = py_int(2) * budget_pipeline;
        budget_total = py_int(2) * budget_total;
    }
    // The result is a (name, regressor) pair; `ensembler_init` appends it as the last step and
    // `rebuild_changed_steps` splits it with `item`.
    return g["prepare_regressor"](
        "dag_granularity"_a = a.dag_granularity, "total_execution_time"_a = budget_total,
        "execution_time_per_pipeline"_a = budget_pipeline, "r_type"_a = "AutoEnsemble",
        "execution_platform"_a = a.execution_platform,
        "n_leaders_for_ensemble"_a = a.n_leaders_for_ensemble,
        "n_estimators_for_pred_interval"_a = a.n_estimators_for_pred_interval,
        "max_samples_for_pred_interval"_a = a.max_samples_for_pred_interval,
        "ensemble_type"_a = a.ensemble_type, "n_jobs"_a = jobs);
}

void ensembler_init(const Globals &g, const EnsemblerConfig &cfg, handle self,
                    const EnsemblerArgs &a) {
    // The steps are built from the column lists here: one that is not a list (a
    // single number, None) is named before anything reads its length.
    if (!has_attr(a.feature_columns, "__len__"))
        g["check_columns"](a.feature_columns, none(), "feature_columns");
    // Same check for the target list, which `make_transformer` and `search_jobs` measure.
    if (!has_attr(a.target_columns, "__len__"))
        g["check_columns"](a.target_columns, none(), "target_columns");
    // Constructor arguments are stored unchanged (the job count aside) so that
    // parameter listing, cloning and rebuilding give the same object again.
    self.attr("dag_granularity") = a.dag_granularity;
    self.attr("execution_platform") = a.execution_platform;
    self.attr("execution_time_per_pipeline") = a.execution_time_per_pipeline;
    self.attr("total_execution_time") = a.total_execution_time;
    self.attr("n_leaders_for_ensemble") = a.n_leaders_for_ensemble;
    self.attr("n_estimators_for_pred_interval") = a.n_estimators_for_pred_interval;
    self.attr("max_samples_for_pred_interval") = a.max_samples_for_pred_interval;
    self.attr("ensemble_type") = a.ensemble_type;
    // Also passed to the base constructor below. The column lists, windows and lookback are not
    // set here; `current_args` later reads them back from the estimator.
    self.attr("store_lookback_history") = a.store_lookback_history;

    // The listed job count is the one worked out for the search (the given
    // object itself when it is unchanged, so that cloning gives it again).
    object jobs = search_jobs(g, cfg, a);
    // E.g. -1 stays the caller's -1 object when the helper returns an equal value; otherwise the
    // computed count is listed.
    self.attr("n_jobs") = eq(jobs, a.n_jobs) ? nb::borrow(a.n_jobs) : jobs;
    // Built only after the column checks above, because `make_transformer` takes lengths and sets
    // of the column lists.
    object transformer = make_transformer(g, cfg, a);
    // The regressor receives the computed job count, not the caller's n_jobs.
    object regressor = make_regressor(g, cfg, a, jobs);
    // The transformer stays first and the regressor last; `rebuild_changed_steps` replaces them by
    // index 0 and by the last index.
    nb::list steps;
    steps.append(nb::make_tuple(nb::str(cfg.step_name), transformer));
    // Already a (name, regressor) tuple, so it is appended as is.
    steps.append(regressor);

    // The caller's further keywords join these, so the keys are decided here.
    nb::dict kw;
    kw["steps"] = steps;
    kw["feature_columns"] = a.feature_columns;
    kw["target_columns"] = a.target_columns;
    kw["look_ahead_fcolumns"] = a.look_ahead_fcolumns;
    kw["lookback_win"] = a.lookback_win;
    kw["pred_win"] = a.pred_win;
    kw["time_column"] = a.time_column;
    kw["init_time_optimization"] = a.init_time_optimization;
    kw["data_transformation_scheme"] = a.data_transformation_scheme;
    kw["multistep_prediction_strategy"] = a.multistep_prediction_strategy;
    kw["multistep_prediction_win"] = a.multistep_prediction_win;
    // The handle is null for Flatten, so its base call gets no encoding key unless the caller
    // passes one through `kwarg`.
    if (a.multivariate_column_encoding.is_valid())
        kw["multivariate_column_encoding"] = a.multivariate_column_encoding;
    kw["store_lookback_history"] = a.store_lookback_history;
    // A keyword already decided above, including "steps", raises TypeError as Python does for a
    // repeated argument; e.g. kwarg {"pred_win": 3}. Other keys pass through unchecked.
    for (auto [k, v] : a.kwarg) {
        if (kw.contains(k))
            raise(TypeError(), "QuillTimeSeriesEstimator.__init__() got multiple values for "
                               "keyword argument '" + to_str(k) + "'");
        kw[k] = v;
    }
    // Called through the base class with `self` given explicitly, so the base sees the full
    // keyword set as one call.
    g[kBaseName].attr("__init__")(self, **kw);
}

// ---------------------------------------------------------------------------
// Settings changed after construction

// Settings the regressor step is built from, and those of the transformer step.
const char *const kSearchSettings[] = {
    "total_execution_time", "execution_time_per_pipeline", "dag_granularity",
    "execution_platform", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
    "max_samples_for_pred_interval", "ensemble_type", "n_jobs", "target_columns", "pred_win"};
// target_columns and pred_win are in both lists, so changing either rebuilds both steps.
// lookback_win is in neither, so changing it alone rebuilds nothing.
const char *const kWindowSettings[] = {"feature_columns", "target_columns", "pred_win",
                                       "look_ahead_fcolumns"};

// The settings named in set_params are remembered on the estimator; the
// next fit builds the steps that depend on them again.
constexpr const char *kChanged = "_changed_settings";
// The step parameters the caller set, by step name ("<step name>__<parameter>",
// and the look-back that every look-back key hands the first step): a step
// built again at fit receives them after it is built.
constexpr const char *kStepSettings = "_step_settings";

// The step of `steps` whose name prefixes `key`, or -1 for an own key.
Py_ssize_t step_of_key(handle steps, const std::string &key) {
    // `rfind(..., 0) == 0` is a prefix test on "<name>__", and the first matching step wins. With
    // steps Flatten and AutoEnsemble, "AutoEnsemble__n_jobs" gives 1 and "n_jobs" gives -1.
    Py_ssize_t i = 0;
    for (handle pair : steps) {
        if (key.rfind(to_str(item(pair, 0)) + "__", 0) == 0) return i;
        ++i;
    }
    return -1;
}

nb::dict settings_of(nb::dict settings, handle step_name) {
    // Creates the entry on first use; the returned dict is the one inside `settings`, so writes to
    // it land there.
    if (!settings.contains(step_name)) settings[step_name] = nb::dict();
    return nb::borrow<nb::dict>(settings[step_name]);
}

void record_settings(const Globals &g, handle self, handle steps_before, nb::dict params) {
    // Copied through set() so the set held on the estimator is not changed in place.
    nb::set changed = has_attr_safe(self, kChanged)
                          ? nb::borrow<nb::set>(builtin("set")(self.attr(kChanged)))
                          : nb::set();
    // A copy, so that a copied estimator does not share it.
    nb::dict settings;
    if (has_attr_safe(self, kStepSettings))
        for (auto [name, values] : nb::borrow<nb::dict>(self.attr(kStepSettings)))
            settings[name] = builtin("dict")(values);
    // Runs only after the base set_params succeeded, so a rejected key records nothing.
    for (auto [k, v] : params) {
        std::string key = to_str(k);
        Py_ssize_t i = step_of_key(steps_before, key);
        // A step key is stored without its prefix and deep-copied. "AutoEnsemble__n_jobs": 4
        // becomes settings["AutoEnsemble"]["n_jobs"] = 4. It marks nothing as changed, since the
        // base call already set it on the current step.
        if (i >= 0) {
            object name = item(item(steps_before, i), 0);
            settings_of(settings, name)[nb::str(key.substr(to_str(name).size() + 2).c_str())] =
                g["copy"].attr("deepcopy")(v);
            continue;
        }
        // Own keys mark their step for rebuilding at the next fit.
        changed.add(k);
        // A later own setting replaces a step setting of the same name.
        for (auto [name, values] : settings)
            if (nb::borrow<nb::dict>(values).contains(k)) PyDict_DelItem(values.ptr(), k.ptr());
        // Any own key starting with "lookback_win" is stored as the first step's "lookback_win",
        // uncopied. It reaches the transformer only when that step is built again for another
        // setting.
        if (key.rfind("lookback_win", 0) == 0 && length(steps_before) > 0)
            settings_of(settings, item(item(steps_before, 0), 0))["lookback_win"] = v;
    }
    // Both attributes are replaced as a whole rather than changed in place, in line with the copy
    // made above.
    set_attr(self, kChanged, changed);
    set_attr(self, kStepSettings, settings);
}

object ensembler_set_params(const Globals &g, ClassRef cls, handle self, nb::dict params) {
    // Snapshotted before the base call, so step-prefixed keys are matched against the step names
    // in place when set_params was called.
    object steps_before = builtin("list")(self.attr("steps"));
    super_(cls, self).attr("set_params")(**params);
    record_settings(g, self, steps_before, params);
    // Returns the estimator itself, as set_params conventionally does.
    return nb::borrow(self);
}

// A step built again receives the step parameters the caller set for it.
object with_step_settings(handle self, handle step_name, object step) {
    // With no step parameters recorded, the new step is returned untouched.
    if (!has_attr_safe(self, kStepSettings)) return step;
    nb::dict settings = nb::borrow<nb::dict>(self.attr(kStepSettings));
    if (settings.contains(step_name)) {
        nb::dict mine = nb::borrow<nb::dict>(settings[step_name]);
        // Applied after construction, so these values override what the step was built with.
        if (length(mine) > 0) step.attr("set_params")(**mine);
    }
    return step;
}

bool any_changed(handle changed, const char *const *names, size_t n) {
    // Only a result of 1 counts as present; the first changed name listed is enough.
    for (size_t i = 0; i < n; ++i)
        if (PySet_Contains(changed.ptr(), nb::str(names[i]).ptr()) == 1) return true;
    return false;
}

// The constructor arguments as the estimator holds them now.
EnsemblerArgs current_args(handle self, bool with_encoding, std::vector<object> &keep) {
    // Each attribute's owning reference goes into `keep` and a borrowed handle is returned, so the
    // caller's `keep` must outlive the returned args.
    auto get = [&](const char *name) -> handle {
        keep.push_back(self.attr(name));
        return keep.back();
    };
    // Value-initialized, so fields not read below are null handles. The three step builders read
    // only the fields that are filled.
    EnsemblerArgs a{};
    a.feature_columns = get("feature_columns");
    a.target_columns = get("target_columns");
    a.lookback_win = get("lookback_win");
    a.pred_win = get("pred_win");
    a.total_execution_time = get("total_execution_time");
    a.execution_time_per_pipeline = get("execution_time_per_pipeline");
    a.dag_granularity = get("dag_granularity");
    a.execution_platform = get("execution_platform");
    a.n_leaders_for_ensemble = get("n_leaders_for_ensemble");
    a.n_estimators_for_pred_interval = get("n_estimators_for_pred_interval");
    a.max_samples_for_pred_interval = get("max_samples_for_pred_interval");
    a.ensemble_type = get("ensemble_type");
    // This is the listed count, possibly the one computed at construction, from which the jobs are
    // worked out again.
    a.n_jobs = get("n_jobs");
    a.look_ahead_fcolumns = get("look_ahead_fcolumns");
    if (with_encoding) a.multivariate_column_encoding = get("multivariate_column_encoding");
    return a;
}

// Before the steps are derived at fit: build again the steps whose settings
// were changed by set_params since they were built.
void rebuild_changed_steps(const Globals &g, const EnsemblerConfig &cfg, ClassRef cls,
                           handle self) {
    // Without recorded changes the steps are left as they are and only the base derivation runs.
    if (has_attr_safe(self, kChanged)) {
        object changed = self.attr(kChanged);
        std::vector<object> keep;
        EnsemblerArgs a = current_args(self, cfg.variant != Variant::Flatten, keep);
        // A list copy, written back only if a step was rebuilt.
        nb::list steps = nb::borrow<nb::list>(builtin("list")(self.attr("steps")));
        bool rebuilt = false;
        // The transformer is rebuilt, then receives its recorded step parameters.
        if (any_changed(changed, kWindowSettings, std::size(kWindowSettings))) {
            object transformer =
                with_step_settings(self, nb::str(cfg.step_name), make_transformer(g, cfg, a));
            steps[0] = nb::make_tuple(nb::str(cfg.step_name), transformer);
            rebuilt = true;
        }
        if (any_changed(changed, kSearchSettings, std::size(kSearchSettings))) {
            // `with_step_settings` changes the regressor in place, so its return is not needed;
            // the settings are looked up under the pair's own step name.
            object pair = make_regressor(g, cfg, a, search_jobs(g, cfg, a));
            with_step_settings(self, item(pair, 0), item(pair, 1));
            // The regressor is always the last step.
            steps[length(steps) - 1] = pair;
            rebuilt = true;
        }
        if (rebuilt) {
            self.attr("steps") = steps;
            // Refreshed through the base helper so lookups by name see the new step objects.
            self.attr("named_steps") = self.attr("_get_named_steps")(steps);
        }
        // Cleared so the next fit rebuilds nothing unless set_params is called again. The step
        // settings are kept for later rebuilds.
        del_attr(self, kChanged);
    }
    // Runs after any rebuild, so the base derives from the current steps.
    super_(cls, self).attr("_init_transformer_and_estimator")();
}

object ensembler_tags(ClassRef cls, handle self) {
    // Only non_deterministic is changed on the base tags.
    object tags = super_(cls, self).attr("__sklearn_tags__")();
    // The regressor search runs under a wall-clock budget.
    tags.attr("non_deterministic") = nb::bool_(true);
    return tags;
}

void define_ensembler(handle m, const Globals &g, const EnsemblerConfig cfg) {
    // Only the Difference and Localized classes take the encoding argument.
    const bool with_encoding = cfg.variant != Variant::Flatten;
    std::string doc = kEnsemblerDoc;
    // `find` returns the first remaining mark, so the class name must be filled before the
    // encoding paragraph.
    doc.replace(doc.find("%s"), 2, cfg.plain);
    doc.replace(doc.find("%s"), 2, with_encoding ? kEncodingDoc : "");
    Class c(m, cfg.class_name, {g[kBaseName]}, doc.c_str());
    auto cls = c.ref();
    // Two lambdas because the argument count differs; binding is by position, so each signature
    // must follow `ensembler_params`.
    if (with_encoding)
        c.def("__init__", ensembler_params(true),
              [g, cfg](handle self, handle feature_columns, handle target_columns,
                       handle lookback_win, handle pred_win, handle time_column,
                       handle init_time_optimization, handle data_transformation_scheme,
                       handle total_execution_time, handle execution_time_per_pipeline,
                       handle dag_granularity, handle execution_platform,
                       handle n_leaders_for_ensemble, handle n_estimators_for_pred_interval,
                       handle max_samples_for_pred_interval, handle multistep_prediction_strategy,
                       handle multistep_prediction_win, handle ensemble_type,
                       handle multivariate_column_encoding, handle store_lookback_history,
                       handle n_jobs, handle look_ahead_fcolumns, nb::dict kwarg) {
                  // The braces fill EnsemblerArgs in field order, so this list must follow the
                  // struct's declaration order.
                  ensembler_init(g, cfg, self,
                                 {feature_columns, target_columns, lookback_win, pred_win,
                                  time_column, init_time_optimization, data_transformation_scheme,
                                  total_execution_time, execution_time_per_pipeline,
                                  dag_granularity, execution_platform, n_leaders_for_ensemble,
                                  n_estimators_for_pred_interval, max_samples_for_pred_interval,
                                  multistep_prediction_strategy, multistep_prediction_win,
                                  ensemble_type, multivariate_column_encoding,
                                  store_lookback_history, n_jobs, look_ahead_fcolumns, kwarg});
              });
    else
        c.def("__init__", ensembler_params(false),
              [g, cfg](handle self, handle feature_columns, handle target_columns,
                       handle lookback_win, handle pred_win, handle time_column,
                       handle init_time_optimization, handle data_transformation_scheme,
                       handle total_execution_time, handle execution_time_per_pipeline,
                       handle dag_granularity, handle execution_platform,
                       handle n_leaders_for_ensemble, handle n_estimators_for_pred_interval,
                       handle max_samples_for_pred_interval, handle multistep_prediction_strategy,
                       handle multistep_prediction_win, handle ensemble_type,
                       handle store_lookback_history, handle n_jobs, handle look_ahead_fcolumns,
                       nb::dict kwarg) {
                  // The encoding slot gets a null handle, which `ensembler_init` skips with
                  // `is_valid`.
                  ensembler_init(g, cfg, self,
                                 {feature_columns, target_columns, lookback_win, pred_win,
                                  time_column, init_time_optimization, data_transformation_scheme,
                                  total_execution_time, execution_time_per_pipeline,
                                  dag_granularity, execution_platform, n_leaders_for_ensemble,
                                  n_estimators_for_pred_interval, max_samples_for_pred_interval,
                                  multistep_prediction_strategy, multistep_prediction_win,
                                  ensemble_type, handle(), store_lookback_history, n_jobs,
                                  look_ahead_fcolumns, kwarg});
              });
    // `attr` is bound but unused: the lambda leaves it unnamed.
    c.def("set_params", {arg("attr", "steps"), star_kwargs("params")},
          [g, cls](handle self, handle, nb::dict params) {
              return ensembler_set_params(g, cls, self, params);
          },
          kSetParamsDoc);
    // Returns the configured class name rather than reading it from the object.
    c.def("name", {}, [cfg](handle) { return std::string(cfg.class_name); }, kNameDoc);
    // Replaces the base hook so changed steps are rebuilt before the base derives the transformer
    // and estimator.
    c.def("_init_transformer_and_estimator", {},
          [g, cfg, cls](handle self) { rebuild_changed_steps(g, cfg, cls, self); });
    c.def("__sklearn_tags__", {}, [cls](handle self) { return ensembler_tags(cls, self); });
    c.finish();
}

}  // namespace

// Three classes on one pattern; for Flatten the plain and exogenous keys are the same "Flatten",
// and each step name equals its plain transformer key.
void define_ensemblers(handle m, const Globals &g) {
    define_ensembler(m, g, {"FlattenAutoEnsembler", "Flatten", "Flatten", "Flatten", Variant::Flatten});
    define_ensembler(m, g, {"DifferenceFlattenAutoEnsembler", "DifferenceFlatten",
                            "DifferenceFlatten", "DifferenceFlattenX", Variant::Difference});
    define_ensembler(m, g, {"LocalizedFlattenAutoEnsembler", "LocalizedFlatten", "LocalizedFlatten",
                            "LocalizedFlattenX", Variant::Localized});
}

}  // namespace quill
