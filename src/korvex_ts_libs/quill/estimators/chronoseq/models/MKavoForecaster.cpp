// Multivariate trend-to-residual forecaster: one trend-to-residual forecaster
// per target column, each fitted on its target followed by the exogenous
// columns, run one after another or as joblib tasks.
//
// This file holds the module start-up, the configuration (job count, look-back
// state, exogenous flags, re-indexing) and the registration;
// MKavoForecaster_run.cpp holds fitting and prediction.
#include "MKavoForecaster_parts.hpp"

using namespace mkavo;
using namespace nb::literals;

namespace {

// Docstring of the class, handed to the Class constructor below together with the two base
// classes.
const char *kDoc =
    "\n"
    "    Trend-to-Residual Multi-Step Multi-Variate Singal Predictor.\n"
    "    Parameters\n"
    "    ----------\n"
    "        target_columns : (list of int) index of target cols .\n"
    "        trend : (string, default = Linear) Trend model to be used. It can be Linear, "
    "Difference. \n"
    "        residual : (string, default = Linear) Residual model to be used. It can be "
    "Linear.     \n"
    "        lookback_win : (int or string, default = auto) Look-back window for the model.\n"
    "        prediction_win : (int, optional, default = 12) Look-ahead window for the model.\n"
    "        n_jobs : (int, optional, default = -1) no of jobs.\n"
    "    ";

// Only a string equal to "auto" counts; any non-string fails the type test before the comparison
// is made.
bool is_auto(handle v) { return is_str(v) && eq(v, nb::str("auto")); }

// Whole numbers of any integer type, True and False among them.
bool is_whole(const Globals &g, handle v) { return is_instance(v, g["numbers"].attr("Integral")); }

// Shared by __init__ and the lookback_win setter: "auto" or any Integral passes, so 7 and True are
// accepted while 7.0 or "7" raise KORVEXTSLIBS0086E.
void check_lookback(const Globals &g, handle v) {
    if (!is_auto(v) && !is_whole(g, v)) raise_message(g, Exception(), "KORVEXTSLIBS0086E");
}

// The flag and the raw value are stored together so the getter can branch on the flag. No check is
// made here, so the lookback_window setter can store anything; the getter then refuses a
// non-whole, non-auto value only when it is read.
void set_lookback_window(handle self, handle value) {
    self.attr("is_auto_lookback_win_") = nb::bool_(is_auto(value));
    self.attr("lookback_window_") = value;
}

// An instance lacking lookback_window_ starts as "auto". In auto mode after fitting, the result is
// the largest look-back the per-target models settled on; for example, models that chose 7 and 12
// give 12. Before fitting, the result is the stored "auto".
object lookback_window(const Globals &g, handle self) {
    if (!has_attr(self, "lookback_window_")) set_lookback_window(self, nb::str("auto"));
    if (truthy(self.attr("is_auto_lookback_win_"))) {
        object models = self.attr("trained_models");
        if (length(models) > 0) {
            nb::list looks;
            // i_lookback_win is what each model's own fit settled, either the guessed period or
            // the explicit integer, so the maximum is compared among Python objects.
            for (handle m : models) looks.append(m.attr("i_lookback_win"));
            return builtin("max")(looks);
        }
        return self.attr("lookback_window_");
    }
    // A fixed look-back is checked again here because the unchecked setter may have stored it.
    object v = self.attr("lookback_window_");
    if (!is_whole(g, v)) raise_message(g, Exception(), "KORVEXTSLIBS0086E");
    return v;
}

// -1: every processor but one; below 1: one; never more than the targets.
object job_count(const Globals &g, handle n_jobs, handle target_columns) {
    if (!has_attr(target_columns, "__len__"))  // a single number or None is named
        g["check_columns"](target_columns, none(), "target_columns");
    object n = nb::borrow(n_jobs);
    // Worked example with 8 processors, n_jobs -1 and three targets: 8 - 1 = 7 jobs, capped to 3.
    // With n_jobs 0 or -5 the count becomes 1. On a single-processor machine, -1 gives 0, which is
    // then raised to 1.
    if (eq(n, nb::int_(-1))) n = g["cpu_count"]() - nb::int_(1);
    if (lt(n, nb::int_(1))) n = nb::int_(1);
    object targets = nb::int_(length(target_columns));
    // The stored n_jobs is this capped count, not the argument, so a later predict_proba reads the
    // capped value when it chooses the parallel path.
    return lt(n, targets) ? n : targets;
}

// Parameters are stored as given; only the look-back is validated, and target_columns is read only
// by job_count.
void init(const Globals &g, handle self, handle time_column, handle feature_columns,
          handle target_columns, handle trend, handle residual, handle lookback_win,
          handle prediction_win, handle n_jobs) {
    self.attr("time_column") = time_column;
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    self.attr("trained_models") = nb::list();
    self.attr("trend") = trend;
    self.attr("residual") = residual;
    // The check runs before set_lookback_window, so a rejected look-back never becomes
    // lookback_window_.
    check_lookback(g, lookback_win);
    set_lookback_window(self, lookback_win);
    self.attr("prediction_win") = prediction_win;
    // This runs after trained_models is set to an empty list, which the auto branch of
    // lookback_window reads. With no trained models, the template model receives "auto" or the
    // given integer unchanged.
    self.attr("base_model") =
        g["KavoForecaster"]("trend"_a = trend, "residual"_a = residual,
                            "lookback_win"_a = lookback_window(g, self),
                            "prediction_win"_a = prediction_win);
    // Runs last, so a failure in check_columns or length happens only after every other attribute
    // has been set.
    self.attr("n_jobs") = job_count(g, n_jobs, target_columns);
}

// Exogenous: some feature column is not a target, and every target is a
// feature (sets, so repeated entries do not count).
bool is_exogenous(handle self) {
    // Worked examples: features [0, 1, 2] with targets [0] gives true; features [0] with targets
    // [0] gives false, since there is no extra column; targets [3] with features [0, 1] gives
    // false. Features of None always give false.
    object features = self.attr("feature_columns");
    if (is_none(features)) return false;
    object f = builtin("set")(features), t = builtin("set")(self.attr("target_columns"));
    return truthy(t.attr("issubset")(f)) && length(f.attr("difference")(t)) > 0;
}

void check_meta_data(handle self) {
    // Unlike is_exogenous, there is no None branch, so feature_columns must be iterable here.
    object f = builtin("set")(self.attr("feature_columns"));
    if (!truthy(builtin("set")(self.attr("target_columns")).attr("issubset")(f)))
        raise(Exception(), "1 or more `target_col_index` are not present in `feature_col_index`");
}

void adjust_indices(handle self, handle target_columns, handle feature_columns) {
    // Allowed only for non-exogenous configurations; both column lists are replaced together, with
    // the empty-list defaults of its registration.
    if (is_exogenous(self))
        raise(RuntimeError(), "Should not call adjust_indices on an exogenous pipeline");
    self.attr("target_columns") = target_columns;
    self.attr("feature_columns") = feature_columns;
}

object tags(handle cls, handle self) {
    // The tags come from the next class after cls in self's MRO, so BaseEstimator and
    // QuillTimeSeriesForecaster supply the defaults. Two fields are then overridden: y is not
    // required, since the fit ignores it, and the estimator is not marked non-deterministic.
    object t = super_(cls, self).attr("__sklearn_tags__")();
    t.attr("target_tags").attr("required") = nb::bool_(false);
    t.attr("non_deterministic") = nb::bool_(false);
    return t;
}

// Docstrings attached to the fit, predict, sliding-window and predict_proba registrations below.
const char *const kFitDoc =
    "Fit one trend-to-residual forecaster per target column.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_samples, n_columns)\n"
    "    The series table, oldest row first; columns are addressed by index.\n"
    "y : ignored\n\n"
    "Returns\n-------\nself\n\n"
    "Raises\n------\nValueError\n    KORVEXTSLIBS0440E when `target_columns` is empty.\n"
    "Exception\n    When a target column is not among `feature_columns`.\n";

const char *const kPredictDoc =
    "Forecast every target column, or predict over sliding windows.\n\n"
    "Parameters\n----------\n"
    "X : array-like, optional\n"
    "    New rows after the training data; None forecasts from its end.\n"
    "supporting_features : array-like, optional\n"
    "    Future exogenous values, one row per step, one column per exogenous column.\n"
    "prediction_type : {None, 'forecast', 'sliding_window'}, optional\n"
    "    Compared without regard to letter case; None means 'forecast'.\n\n"
    "Returns\n-------\nndarray of shape (prediction_win, n_targets)\n"
    "    In forecast mode; see `predict_sliding_window` and\n"
    "    `predict_multi_step_sliding_window` for the sliding-window layouts.\n\n"
    "Raises\n------\nNotFittedError\n    Before `fit`.\n"
    "Exception\n    KORVEXTSLIBS0067E for missing values in the columns the models read,\n"
    "    KORVEXTSLIBS0046E for an unknown `prediction_type`.\n";

const char *const kSlidingDoc =
    "One-step forecasts of every target for every row of `X`.\n\n"
    "Parameters\n----------\nX : ndarray of shape (n_samples, n_columns)\n\n"
    "Returns\n-------\nndarray of shape (n_samples, n_targets)\n";

const char *const kMultiSlidingDoc =
    "Multi-step forecasts of every target from every window of `X`.\n\n"
    "Parameters\n----------\nX : ndarray of shape (n_samples, n_columns)\n"
    "prediction_win : int\n    Steps per window, at least 2.\n\n"
    "Returns\n-------\nndarray of shape (n_windows * prediction_win, n_targets)\n"
    "    `prediction_win` consecutive rows per window, one per step.\n";

const char *const kProbaDoc =
    "Central 95 % interval of the forecast of every target column.\n\n"
    "Parameters\n----------\nX : ndarray, optional\n"
    "    New rows after the training data; None forecasts from its end.\n\n"
    "Returns\n-------\nndarray of shape (prediction_win, n_targets, 2)\n"
    "    Lower then upper bound.\n";

}  // namespace

// The imports bind names in the module namespace that Globals g reads. They must come before the
// class is built, because the class bases and init look up BaseEstimator,
// QuillTimeSeriesForecaster, KavoForecaster, cpu_count and check_columns through g.
KVX_MODULE(MKavoForecaster, "korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster") {
    Globals g(m);
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_as(m, "math", "math");
    import_as(m, "numbers", "numbers");
    import_from(m, "sklearn.linear_model", {"LinearRegression", "Ridge"});
    import_from(m, "collections", {"namedtuple"});
    import_from(m, "sklearn.metrics", {"mean_absolute_error", "r2_score"});
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.quill.estimators.chronoseq.models.base",
                {"QuillTimeSeriesForecaster"});
    import_from(m, "korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster",
                {"KavoForecaster"});
    import_from(m, "sklearn.base", {"clone"});
    import_from(m, "sklearn.utils.validation", {"check_array"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    // Parallel and delayed drive the joblib tasks, whose bodies are the module-level _run_model
    // defined below.
    import_from(m, "joblib", {"Parallel", "delayed"});
    import_from(m, "multiprocessing", {"cpu_count"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.score", {"Score"});
    import_from(m, "typing", {"List"});

    // The body of every joblib task: one per-target model and its own columns
    // (a fit returns the fitted model), so a task never carries the forecaster.
    def(m, "_run_model", {arg("model"), arg("method"), star_args(), star_kwargs()},
        [](handle model, handle method, nb::tuple args, nb::dict kwargs) -> object {
            // method is an attribute name, looked up on the model and called with the task's own
            // arguments.
            object out = model.attr(method)(*args, **kwargs);
            // For a fit, the task's result is the fitted model itself, so the caller receives the
            // fitted object as the return value rather than depending on changes made to the
            // argument inside a worker.
            if (eq(method, nb::str("fit"))) return nb::borrow(model);
            return out;
        });

    // BaseEstimator comes first among the bases, so its members take precedence in the MRO over
    // those of QuillTimeSeriesForecaster.
    Class c(m, "MKavoForecaster", {g["BaseEstimator"], g["QuillTimeSeriesForecaster"]}, kDoc);
    // The class reference is captured by the __sklearn_tags__ lambda, so that super() can be
    // called from this class.
    auto cls = c.ref();
    // The defaults are time_column -1, no feature columns, targets [0], Linear trend and residual,
    // an auto look-back, 12 steps and n_jobs -1.
    c.def("__init__",
          {arg("time_column", -1), arg_none("feature_columns"),
           arg("target_columns", list_of({nb::int_(0)})), arg("trend", "Linear"),
           arg("residual", "Linear"), arg("lookback_win", "auto"), arg("prediction_win", 12),
           arg("n_jobs", -1)},
          [g](handle self, handle time_column, handle feature_columns, handle target_columns,
              handle trend, handle residual, handle lookback_win, handle prediction_win,
              handle n_jobs) {
              // All argument handling happens in init, including the capping of n_jobs and the
              // creation of base_model.
              init(g, self, time_column, feature_columns, target_columns, trend, residual,
                   lookback_win, prediction_win, n_jobs);
          })
        .def("_adjust_indices", {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
             [](handle self, handle targets, handle features) {
                 adjust_indices(self, targets, features);
             })
        .restore_defaults({{"feature_columns", none()}, {"time_column", nb::int_(-1)}})
        .def("_check_meta_data", {}, [](handle self) { check_meta_data(self); })
        .property("lookback_win", [g](handle self) { return lookback_window(g, self); },
                  [g](handle self, handle value) {
                      // This setter validates the value first; the lookback_window setter stores
                      // its value unchecked.
                      check_lookback(g, value);
                      set_lookback_window(self, value);
                  },
                  "The look-back in force: 'auto', the largest fitted look-back, or the integer.")
        .property("lookback_window", [g](handle self) { return lookback_window(g, self); },
                  [](handle self, handle value) { set_lookback_window(self, value); },
                  "The look-back in force; assigning records a new look-back.")
        .def("name", {}, [](handle) { return nb::str("MKavoForecaster"); },
             "The forecaster's name, \"MKavoForecaster\".")
        .def("_get_exogenous_cols", {}, [](handle self) { return exogenous_cols(self); })
        .def("_fit_single_model", {arg("X"), arg("idx"), arg("i")}, &fit_single_model)
        .def("_parallel_fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { parallel_fit(g, self, X); })
        .def("_sequential_fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { sequential_fit(g, self, X); })
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return fit(g, self, X); }, kFitDoc)
        .def("_sequential_predict", {arg_none("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return sequential_predict(g, self, X, s); })
        .def("_predict", {arg("X"), arg("idx"), arg("index"), arg_none("supporting_features")},
             &predict_one)
        .def("_parallel_predict", {arg_none("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return parallel_predict(g, self, X, s); })
        .def("predict", {arg_none("X"), arg_none("supporting_features"), arg_none("prediction_type")},
             [g](handle self, handle X, handle s, handle type) {
                 // The mode comes from the type argument and reaches predict in the run source
                 // unchanged.
                 return predict(g, self, X, s, type);
             },
             kPredictDoc)
        .def("_predict_single_model", {arg("X"), arg("idx"), arg("i")},
             [](handle self, handle X, handle idx, handle cols) {
                 // Model idx sees only its own columns, cols (its target followed by the exogenous
                 // columns), sliced from X, so the column positions match those it was fitted on.
                 return item(self.attr("trained_models"), idx)
                     .attr("predict_sliding_window")(columns_of(X, cols));
             })
        .def("_parallel_predict_sliding_window", {arg("X")},
             [g](handle self, handle X) { return parallel_predict_sliding_window(g, self, X); },
             "The one-step sliding-window forecasts, one column per target, every target\n"
             "predicted as a joblib task.")
        .def("predict_sliding_window", {arg("X")}, &predict_sliding_window, kSlidingDoc)
        .def("_predict_single_multi_step_model", {arg("X"), arg("idx"), arg("i"), arg("prediction_win")},
             [](handle self, handle X, handle idx, handle cols, handle win) {
                 // The same column slicing as the one-step case, with the window length passed
                 // through to the per-target model.
                 return item(self.attr("trained_models"), idx)
                     .attr("predict_multi_step_sliding_window")(columns_of(X, cols), win);
             })
        .def("_parallel_predict_multi_step_sliding_window", {arg("X"), arg("prediction_win")},
             [g](handle self, handle X, handle win) {
                 return parallel_predict_multi_step_sliding_window(g, self, X, win);
             },
             "The multi-step sliding-window forecasts, one row per window holding the\n"
             "targets of each step in turn (element [r, k * T + t] is target t, k + 1\n"
             "steps ahead), every target predicted as a joblib task.")
        .def("predict_multi_step_sliding_window", {arg("X"), arg("prediction_win")},
             &predict_multi_step_sliding_window, kMultiSlidingDoc)
        .def("predict_proba", {arg_none("X")},
             [g](handle self, handle X) {
                 // The parallel path runs only when more than one job is configured; otherwise the
                 // targets are handled one after another.
                 return predict_proba(g, self, X, to_int64(self.attr("n_jobs")) > 1);
             },
             kProbaDoc)
        .def("_sequential_predict_proba", {arg_none("X")},
             [g](handle self, handle X) { return predict_proba(g, self, X, false); })
        .def("_predict_proba", {arg("X"), arg("idx"), arg("index")}, &predict_proba_one)
        .def("_parallel_predict_proba", {arg_none("X")},
             [g](handle self, handle X) { return predict_proba(g, self, X, true); })
        .property("is_exogenous_pipeline_", [](handle self) { return is_exogenous(self); },
                  "True when some feature column is not a target column.")
        .property("is_future_exogenous_pipeline_", [](handle self) { return is_exogenous(self); },
                  "The same as `is_exogenous_pipeline_`.")
        .def("__sklearn_is_fitted__", {},
             [](handle self) { return length(self.attr("trained_models")) > 0; },
             "True once `fit` has run.")
        .def("__sklearn_tags__", {}, [cls](handle self) { return tags(cls, self); });
    // The class is completed only after every method and property above has been added.
    c.finish();
}
