// Pipeline introspection, and the module start-up of Score.
//
// Score is a namespace of class methods, never instantiated: it finds the
// final estimator of a (possibly nested) pipeline, reads its columns,
// look-back and horizon, saves and loads whole pipelines (score_file.cpp) and
// reports whether a pipeline uses exogenous features. Every method that needs the final
// estimator asks the class it was called on, so a subclass that supplies
// its own get_estimator changes what all of them read.
#include "score_parts.hpp"

using namespace kvx;
using namespace score;
using namespace nb::literals;

namespace {

// Resolves through `cls.get_estimator` rather than calling `get_estimator_of` directly, so the
// resolution follows whatever the calling class defines.
object get_estimator(handle cls, handle pipeline_obj) {
    return cls.attr("get_estimator")(pipeline_obj);
}

// The estimator of the last step of a time-series pipeline: steps[-1][-1].
object last_step_estimator(handle pipeline) { return item(item(pipeline.attr("steps"), -1), -1); }

// First of `names` whose read succeeds (read again for the value), else
// nothing. A read that fails for any ordinary reason counts as absent.
bool first_present(handle obj, std::initializer_list<const char *> names, object &out) {
    for (const char *name : names) {
        if (has_attr_safe(obj, name)) {
            // The attribute is read a second time here, after `has_attr_safe` has read it once, so
            // a property that computes its value runs twice.
            out = obj.attr(name);
            return true;
        }
    }
    return false;
}

// Read `on_pipeline` from the last step of a time-series pipeline, or run
// `otherwise` on any other final estimator.
template <typename F>
object read_from_final(const Globals &g, handle cls, handle pipeline_obj, const char *on_pipeline,
                       F &&otherwise) {
    // Once the final estimator turns out to be a time-series pipeline, the attribute is read from
    // its last step with no fallback: a missing attribute raises instead of reaching `otherwise`.
    object obj = get_estimator(cls, pipeline_obj);
    if (is_instance(obj, g["KorvexTSPipeline"]))
        return last_step_estimator(obj).attr(on_pipeline);
    return otherwise(obj);
}

// Descends one level per call and recurses through `cls`. Example: a plain pipeline whose last
// step is a time-series pipeline ending in a plain estimator first moves to that time-series
// pipeline. That pipeline's last item is not itself a time-series pipeline, so it is returned as
// is, and callers then read `steps[-1][-1]` from it.
object get_estimator_of(const Globals &g, handle cls, handle p) {
    object korvex = g["KorvexTSPipeline"];
    // The second test keeps time-series pipelines out of this branch, so they are only descended
    // into when their own last item is another time-series pipeline.
    if (is_instance(p, g["Pipeline"]) && !is_instance(p, korvex))
        return get_estimator(cls, item(p, -1));
    if (is_instance(p, korvex) && is_instance(item(p, -1), korvex))
        return get_estimator(cls, item(p, -1));
    return nb::borrow(p);
}

// `lookback_win` wins over `lookback_window`. When neither exists, the final read raises
// AttributeError.
object get_lookback_win(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "lookback_window", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"lookback_win"}, v)) return v;
        return obj.attr("lookback_window");
    });
}

// Same order as the look-back: `target_column_indices` first, then `target_columns`, which raises
// when absent.
object get_target_columns(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "target_columns", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"target_column_indices"}, v)) return v;
        return obj.attr("target_columns");
    });
}

// Tries four sources in order: explicit indices, features plus look-ahead columns, features alone,
// and finally an empty list.
object get_feature_columns(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "feature_columns", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"feature_column_indices"}, v)) return v;
        // Both attributes must exist for the join. Example: `feature_columns` [0, 1] with
        // `look_ahead_fcolumns` [3] gives the new list [0, 1, 3].
        if (has_attr_safe(obj, "feature_columns") && has_attr_safe(obj, "look_ahead_fcolumns")) {
            object ahead = obj.attr("look_ahead_fcolumns");
            object features = obj.attr("feature_columns");
            // A None look-ahead returns the estimator's own `feature_columns` object, not a copy.
            if (is_none(ahead)) return features;
            nb::list joined;
            for (handle c : features) joined.append(c);
            for (handle c : ahead) joined.append(c);
            return joined;
        }
        // Reached only when `look_ahead_fcolumns` is absent, so `feature_columns` stands alone.
        if (first_present(obj, {"feature_columns"}, v)) return v;
        return nb::list();
    });
}

object get_prediction_win(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "prediction_horizon", [](handle obj) -> object {
        object v;
        // The names are tried left to right. The default of 1 applies only to plain estimators;
        // the time-series pipeline path reads `prediction_horizon` with no default.
        if (first_present(obj, {"prediction_win", "pred_win", "prediction_horizon"}, v)) return v;
        return nb::int_(1);
    });
}

object get_model_type(const Globals &g, handle cls, handle pipeline_obj) {
    object est = get_estimator(cls, pipeline_obj);
    // An explicit `is_exogenous_pipeline_` flag on the final estimator decides the answer before
    // any name is inspected.
    if (has_attr_safe(est, "is_exogenous_pipeline_"))
        return nb::str(truthy(est.attr("is_exogenous_pipeline_")) ? "exogenous" : "non-exogenous");
    // The type comparison is exact, so an instance of a subclass of either pipeline class skips
    // the name test and is reported as non-exogenous.
    handle kind = (PyObject *)Py_TYPE(est.ptr());
    if (kind.is(g["Pipeline"]) || kind.is(g["KorvexTSPipeline"])) {
        // Takes the estimator half of the last (name, estimator) step pair, or the object itself
        // when it has no `steps`.
        object last = has_attr_safe(est, "steps") ? item(item(est.attr("steps"), -1), 1) : est;
        object names = g["Fit_toolkit"].attr("get_names_from_korvex_estimator")(last);
        auto [pipeline_name, family] = unpack<2>(names);
        // Only the first name of the returned pair is used. The substring test is case-sensitive
        // and matches "Exogenous" anywhere in the name.
        return nb::str(contains_text(pipeline_name, "Exogenous") ? "exogenous" : "non-exogenous");
    }
    return nb::str("non-exogenous");
}

// These texts become the Python help of the classmethods registered below.
const char *const GET_ESTIMATOR_DOC =
    "Final estimator of a possibly nested pipeline.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline, a time-series pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "object\n"
    "    The last step of a plain pipeline, searched again; the last time-series\n"
    "    pipeline of nested time-series pipelines; anything else unchanged.\n";

const char *const GET_LOOKBACK_DOC =
    "Look-back window of the final estimator.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "object\n"
    "    ``lookback_window`` of a time-series pipeline's last step, otherwise the\n"
    "    estimator's ``lookback_win`` or ``lookback_window``.\n";

const char *const GET_TARGETS_DOC =
    "Target column indices of the final estimator.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "object\n"
    "    ``target_column_indices`` when present, otherwise ``target_columns``.\n";

const char *const GET_FEATURES_DOC =
    "Feature column indices of the final estimator.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "list\n"
    "    ``feature_column_indices`` when present; otherwise ``feature_columns``\n"
    "    followed by the look-ahead feature columns; [] when there are none.\n";

const char *const GET_HORIZON_DOC =
    "Prediction horizon of the final estimator.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "object\n"
    "    The first of ``prediction_win``, ``pred_win`` and ``prediction_horizon``\n"
    "    the estimator has, otherwise 1.\n";

const char *const MODEL_TYPE_DOC =
    "Tell whether a pipeline uses exogenous features.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    A pipeline or an estimator.\n\n"
    "Returns\n-------\n"
    "str\n"
    "    \"exogenous\" or \"non-exogenous\": the final estimator's\n"
    "    ``is_exogenous_pipeline_`` when it has one, else from the name of a\n"
    "    plain or time-series pipeline's last step.\n";

}  // namespace

// The imports place each name into the module globals that the registered lambdas read through `g`
// at call time, so the names must be bound before any method runs.
KVX_MODULE(score, "korvex_ts_libs.utils.score") {
    Globals g(m);
    import_as(m, "logging", "logging");
    import_as(m, "pickle", "pickle");
    import_as(m, "os", "os");
    import_as(m, "gzip", "gzip");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "sklearn.pipeline", {"Pipeline"});
    object log = g["logging"].attr("getLogger")(g["__name__"]);
    // At WARNING level this module's info and debug messages are dropped, while the warnings and
    // errors logged by save and load still pass.
    log.attr("setLevel")("WARNING");
    g.set("logger", log);
    import_from(m, "korvex_ts_libs.sklearn.korvex_stage_chain", {"KorvexTSPipeline"});
    import_from(m, "korvex_ts_libs.utils.fit_toolkit", {"Fit_toolkit"});

    // With no base classes, the class carries only these classmethods and the two string constants
    // that name the prediction modes.
    Class(m, "Score", {})
        .constant("PREDICT_SLIDING_WINDOW", "sliding_window")
        .constant("PREDICT_FORECAST", "forecast")
        .classmethod("get_estimator", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_estimator_of(g, cls, p); },
                     GET_ESTIMATOR_DOC)
        .classmethod("get_lookback_win", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_lookback_win(g, cls, p); },
                     GET_LOOKBACK_DOC)
        .classmethod("get_target_columns", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_target_columns(g, cls, p); },
                     GET_TARGETS_DOC)
        .classmethod("get_feature_columns", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_feature_columns(g, cls, p); },
                     GET_FEATURES_DOC)
        .classmethod("get_prediction_win", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_prediction_win(g, cls, p); },
                     GET_HORIZON_DOC)
        .classmethod("save", {arg("pipeline_obj"), arg("file_path"), arg("verbose", false)},
                     [g](handle, handle p, handle path, handle verbose) {
                         // `save` and `load` ignore the class they are called on, so a subclass's
                         // `get_estimator` has no effect on them. `save` reports failure by
                         // returning False rather than raising.
                         return save(g, p, path, verbose);
                     },
                     kSaveDoc)
        .classmethod("load", {arg("file_path"), arg("verbose", false)},
                     [g](handle, handle path, handle verbose) { return load(g, path, verbose); },
                     kLoadDoc)
        .classmethod("get_model_type", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_model_type(g, cls, p); },
                     MODEL_TYPE_DOC)
        .finish();
}
