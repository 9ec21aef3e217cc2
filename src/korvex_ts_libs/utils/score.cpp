// Pipeline introspection and the saved-pipeline file.
//
// Score is a namespace of class methods, never instantiated: it finds the
// final estimator of a (possibly nested) pipeline, reads its columns,
// look-back and horizon, saves and loads whole pipelines and reports whether
// a pipeline uses exogenous features. Every method that needs the final
// estimator asks the class it was called on, so a subclass that supplies
// its own get_estimator changes what all of them read.
#include <kvx/runtime.hpp>

#include <fcntl.h>

using namespace kvx;
using namespace nb::literals;

namespace {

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
    object obj = get_estimator(cls, pipeline_obj);
    if (is_instance(obj, g["KorvexTSPipeline"]))
        return last_step_estimator(obj).attr(on_pipeline);
    return otherwise(obj);
}

// Log the catalogue text of `message_id` (fill-in: the path) at error level
// and raise it as the generic exception kind. With `handled`, the new error
// records it as the error that was being handled when it was raised.
[[noreturn]] void fail_file(const Globals &g, const char *message_id, handle file_path,
                            handle handled = handle()) {
    object text = message(g, message_id, {nb::borrow(file_path)});
    g["logger"].attr("error")(text);
    PyObject *previous = nullptr;
    if (handled.is_valid()) {
        previous = PyErr_GetHandledException();
        PyErr_SetHandledException(handled.ptr());
    }
    PyErr_SetObject(PyExc_Exception, text.ptr());
    if (handled.is_valid()) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    }
    throw nb::python_error();
}

// Run `fn`, swallowing any error: for clean-up on a path that already failed.
template <typename F> void quietly(F &&fn) {
    try {
        fn();
    } catch (nb::python_error &) {
    }
}

// Write `pipeline_obj` as one gzip stream of one pickle into a new temporary
// file next to the target, then rename it over the target. The target is
// replaced only when the whole file was written; on failure the temporary
// file is removed and the error re-raised.
void write_atomically(const Globals &g, handle pipeline_obj, handle file_path) {
    object os = g["os"];
    object path = os.attr("path");
    object target = path.attr("realpath")(os.attr("fsdecode")(file_path));
    object directory = path.attr("dirname")(target);
    object base = path.attr("basename")(target);

    // A fresh name in the target's directory, created exclusively with the
    // usual permissions (0666 less the process umask).
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        object token = os.attr("urandom")(6).attr("hex")();
        tmp = path.attr("join")(directory, nb::str(".") + base + nb::str(".") + token +
                                               nb::str(".tmp"));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
        }
    }

    object file, gz;
    try {
        file = os.attr("fdopen")(fd, "wb");
        if (path.attr("isfile")(target)) {
            // Keep the permissions of the file being replaced.
            quietly([&] {
                object mode = os.attr("stat")(target).attr("st_mode") & nb::int_(07777);
                os.attr("chmod")(tmp, mode);
            });
        }
        object pickle = g["pickle"];
        gz = g["gzip"].attr("GzipFile")("filename"_a = file_path, "mode"_a = "wb",
                                        "fileobj"_a = file);
        pickle.attr("dump")(pipeline_obj, gz, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
        gz.attr("close")();
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (...) {
        if (gz.is_valid()) quietly([&] { gz.attr("close")(); });
        if (file.is_valid())
            quietly([&] { file.attr("close")(); });
        else
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("remove")(tmp); });
        throw;
    }
}

object get_estimator_of(const Globals &g, handle cls, handle p) {
    object korvex = g["KorvexTSPipeline"];
    if (is_instance(p, g["Pipeline"]) && !is_instance(p, korvex))
        return get_estimator(cls, item(p, -1));
    if (is_instance(p, korvex) && is_instance(item(p, -1), korvex))
        return get_estimator(cls, item(p, -1));
    return nb::borrow(p);
}

object get_lookback_win(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "lookback_window", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"lookback_win"}, v)) return v;
        return obj.attr("lookback_window");
    });
}

object get_target_columns(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "target_columns", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"target_column_indices"}, v)) return v;
        return obj.attr("target_columns");
    });
}

object get_feature_columns(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "feature_columns", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"feature_column_indices"}, v)) return v;
        if (has_attr_safe(obj, "feature_columns") && has_attr_safe(obj, "look_ahead_fcolumns")) {
            object ahead = obj.attr("look_ahead_fcolumns");
            object features = obj.attr("feature_columns");
            if (is_none(ahead)) return features;
            nb::list joined;
            for (handle c : features) joined.append(c);
            for (handle c : ahead) joined.append(c);
            return joined;
        }
        if (first_present(obj, {"feature_columns"}, v)) return v;
        return nb::list();
    });
}

object get_prediction_win(const Globals &g, handle cls, handle pipeline_obj) {
    return read_from_final(g, cls, pipeline_obj, "prediction_horizon", [](handle obj) -> object {
        object v;
        if (first_present(obj, {"prediction_win", "pred_win", "prediction_horizon"}, v)) return v;
        return nb::int_(1);
    });
}

bool save(const Globals &g, handle pipeline_obj, handle file_path, handle verbose) {
    try {
        write_atomically(g, pipeline_obj, file_path);
        if (truthy(verbose))
            print({nb::str("Saved model "), nb::borrow(pipeline_obj), nb::str(" to file "),
                   nb::borrow(file_path)});
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    g["logger"].attr("warning")("Could not save pipeline");
    return false;
}

object load(const Globals &g, handle file_path, handle verbose) {
    if (truthy(verbose)) print({nb::str("Loading Model(s) from location "), nb::borrow(file_path)});
    if (!truthy(g["os"].attr("path").attr("isfile")(file_path)))
        fail_file(g, "KORVEXTSLIBS0003E", file_path);
    object obj;
    try {
        object stream = g["gzip"].attr("open")(file_path, "rb");
        try {
            obj = g["pickle"].attr("load")(stream);
        } catch (...) {
            quietly([&] { stream.attr("close")(); });
            throw;
        }
        stream.attr("close")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail_file(g, "KORVEXTSLIBS0001E", file_path, e.value());
    }
    if (is_none(obj)) fail_file(g, "KORVEXTSLIBS0002E", file_path);
    return obj;
}

object get_model_type(const Globals &g, handle cls, handle pipeline_obj) {
    object est = get_estimator(cls, pipeline_obj);
    if (has_attr_safe(est, "is_exogenous_pipeline_"))
        return nb::str(truthy(est.attr("is_exogenous_pipeline_")) ? "exogenous" : "non-exogenous");
    handle kind = (PyObject *)Py_TYPE(est.ptr());
    if (kind.is(g["Pipeline"]) || kind.is(g["KorvexTSPipeline"])) {
        object last = has_attr_safe(est, "steps") ? item(item(est.attr("steps"), -1), 1) : est;
        object names = g["Fit_toolkit"].attr("get_names_from_korvex_estimator")(last);
        auto [pipeline_name, family] = unpack<2>(names);
        return nb::str(contains_text(pipeline_name, "Exogenous") ? "exogenous" : "non-exogenous");
    }
    return nb::str("non-exogenous");
}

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

const char *const SAVE_DOC =
    "Write `pipeline_obj` to `file_path` as one gzip-compressed pickle.\n\n"
    "The object is written to a temporary file in the same directory, which then\n"
    "replaces `file_path` in one rename: a failed save leaves an existing file\n"
    "untouched and leaves no temporary file behind.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    The pipeline or estimator to store.\n"
    "file_path : str or path-like\n"
    "    The file to write.\n"
    "verbose : bool, default=False\n"
    "    Print a line after saving.\n\n"
    "Returns\n-------\n"
    "bool\n"
    "    True when the file was written; after any failure it logs\n"
    "    \"Could not save pipeline\" and returns False.\n";

const char *const LOAD_DOC =
    "Read the pipeline or estimator stored in `file_path` by `save`.\n\n"
    "The file is unpickled: unpickling can run arbitrary code, so this trusts its\n"
    "file. Only load files that you wrote yourself or that come from a source you\n"
    "trust.\n\n"
    "Parameters\n----------\n"
    "file_path : str or path-like\n"
    "    The file to read.\n"
    "verbose : bool, default=False\n"
    "    Print a line before loading.\n\n"
    "Returns\n-------\n"
    "object\n"
    "    The stored object.\n\n"
    "Raises\n------\n"
    "Exception\n"
    "    KORVEXTSLIBS0003E when the path is not a regular file,\n"
    "    KORVEXTSLIBS0001E when the file cannot be read or unpickled, and\n"
    "    KORVEXTSLIBS0002E when it holds None.\n";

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

KVX_MODULE(score, "korvex_ts_libs.utils.score") {
    Globals g(m);
    import_as(m, "logging", "logging");
    import_as(m, "pickle", "pickle");
    import_as(m, "os", "os");
    import_as(m, "gzip", "gzip");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "sklearn.pipeline", {"Pipeline"});
    object log = g["logging"].attr("getLogger")(g["__name__"]);
    log.attr("setLevel")("WARNING");
    g.set("logger", log);
    import_from(m, "korvex_ts_libs.sklearn.korvex_stage_chain", {"KorvexTSPipeline"});
    import_from(m, "korvex_ts_libs.utils.fit_toolkit", {"Fit_toolkit"});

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
                         return save(g, p, path, verbose);
                     },
                     SAVE_DOC)
        .classmethod("load", {arg("file_path"), arg("verbose", false)},
                     [g](handle, handle path, handle verbose) { return load(g, path, verbose); },
                     LOAD_DOC)
        .classmethod("get_model_type", {arg("pipeline_obj")},
                     [g](handle cls, handle p) { return get_model_type(g, cls, p); },
                     MODEL_TYPE_DOC)
        .finish();
}
