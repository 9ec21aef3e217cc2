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

// a, b = value  (with the interpreter's unpacking errors)
std::pair<object, object> unpack2(handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    object iter = nb::steal(it);
    std::vector<object> got;
    while (got.size() < 3) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) rethrow();
            break;
        }
        got.push_back(nb::steal(next));
    }
    if (got.size() < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                     (Py_ssize_t)got.size());
        rethrow();
    }
    if (got.size() > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        rethrow();
    }
    return {got[0], got[1]};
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
        gz = g["gzip"].attr("GzipFile")(nb::arg("filename") = file_path, nb::arg("mode") = "wb",
                                        nb::arg("fileobj") = file);
        pickle.attr("dump")(pipeline_obj, gz, nb::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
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

const char *SAVE_DOC =
    "Write `pipeline_obj` to `file_path` as one gzip-compressed pickle.\n\n"
    "The object is written to a temporary file in the same directory, which then\n"
    "replaces `file_path` in one rename: a failed save leaves an existing file\n"
    "untouched and leaves no temporary file behind. Returns True when the file was\n"
    "written; after any failure it logs \"Could not save pipeline\" and returns False.";

const char *LOAD_DOC =
    "Read the pipeline or estimator stored in `file_path` by `save`.\n\n"
    "The file is unpickled: unpickling can run arbitrary code, so this trusts its\n"
    "file. Only load files that you wrote yourself or that come from a source you\n"
    "trust. Raises KORVEXTSLIBS0003E when the path is not a regular file,\n"
    "KORVEXTSLIBS0001E when the file cannot be read or unpickled, and\n"
    "KORVEXTSLIBS0002E when it holds None.";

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
                     [g](Args &a) -> object {
                         handle cls = a[0], p = a[1];
                         object korvex = g["KorvexTSPipeline"];
                         if (is_instance(p, g["Pipeline"]) && !is_instance(p, korvex))
                             return get_estimator(cls, item(p, -1));
                         if (is_instance(p, korvex) && is_instance(item(p, -1), korvex))
                             return get_estimator(cls, item(p, -1));
                         return nb::borrow(p);
                     })
        .classmethod("get_lookback_win", {arg("pipeline_obj")},
                     [g](Args &a) -> object {
                         return read_from_final(g, a[0], a[1], "lookback_window",
                                                [](handle obj) -> object {
                                                    object v;
                                                    if (first_present(obj, {"lookback_win"}, v))
                                                        return v;
                                                    return obj.attr("lookback_window");
                                                });
                     })
        .classmethod("get_target_columns", {arg("pipeline_obj")},
                     [g](Args &a) -> object {
                         return read_from_final(
                             g, a[0], a[1], "target_columns", [](handle obj) -> object {
                                 object v;
                                 if (first_present(obj, {"target_column_indices"}, v)) return v;
                                 return obj.attr("target_columns");
                             });
                     })
        .classmethod(
            "get_feature_columns", {arg("pipeline_obj")},
            [g](Args &a) -> object {
                return read_from_final(
                    g, a[0], a[1], "feature_columns", [](handle obj) -> object {
                        object v;
                        if (first_present(obj, {"feature_column_indices"}, v)) return v;
                        if (has_attr_safe(obj, "feature_columns") &&
                            has_attr_safe(obj, "look_ahead_fcolumns")) {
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
            })
        .classmethod("get_prediction_win", {arg("pipeline_obj")},
                     [g](Args &a) -> object {
                         return read_from_final(
                             g, a[0], a[1], "prediction_horizon", [](handle obj) -> object {
                                 object v;
                                 if (first_present(
                                         obj, {"prediction_win", "pred_win", "prediction_horizon"},
                                         v))
                                     return v;
                                 return nb::int_(1);
                             });
                     })
        .classmethod(
            "save", {arg("pipeline_obj"), arg("file_path"), arg("verbose", false)},
            [g](Args &a) -> object {
                try {
                    write_atomically(g, a[1], a[2]);
                    if (truthy(a[3]))
                        print({nb::str("Saved model "), a[1], nb::str(" to file "), a[2]});
                    return nb::bool_(true);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
                g["logger"].attr("warning")("Could not save pipeline");
                return nb::bool_(false);
            },
            SAVE_DOC)
        .classmethod(
            "load", {arg("file_path"), arg("verbose", false)},
            [g](Args &a) -> object {
                handle file_path = a[1];
                if (truthy(a[2])) print({nb::str("Loading Model(s) from location "), a[1]});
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
            },
            LOAD_DOC)
        .classmethod("get_model_type", {arg("pipeline_obj")},
                     [g](Args &a) -> object {
                         object est = get_estimator(a[0], a[1]);
                         if (has_attr_safe(est, "is_exogenous_pipeline_"))
                             return nb::str(truthy(est.attr("is_exogenous_pipeline_"))
                                                ? "exogenous"
                                                : "non-exogenous");
                         handle kind = (PyObject *)Py_TYPE(est.ptr());
                         if (kind.is(g["Pipeline"]) || kind.is(g["KorvexTSPipeline"])) {
                             object last = has_attr_safe(est, "steps")
                                               ? item(item(est.attr("steps"), -1), 1)
                                               : est;
                             object names = g["Fit_toolkit"].attr(
                                 "get_names_from_korvex_estimator")(last);
                             object pipeline_name = unpack2(names).first;
                             return nb::str(contains_text(pipeline_name, "Exogenous")
                                                ? "exogenous"
                                                : "non-exogenous");
                         }
                         return nb::str("non-exogenous");
                     })
        .finish();
}
