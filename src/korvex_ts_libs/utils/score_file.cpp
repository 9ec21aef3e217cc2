// The saved-pipeline file: one gzip stream of one pickle.
//
// Saving to a path writes a new temporary file beside a regular target (or a
// missing one) and renames it over the target only once the whole file is
// written; any other target (a device node, a FIFO) is written straight
// through, and so is a binary file object. Loading reads the whole gzip
// stream once in chunks, discarding them, so that every member's checksum and
// length are verified before a single byte is unpickled; it then unpickles
// from a second reading of the same open file with the pure-Python unpickler,
// whose reads never ask for more than the content has left and whose memo is
// a dict (the C unpickler sizes its memo by the largest index a file names,
// gigabytes for a few bytes). Memory stays bounded by what is unpickled,
// whatever the content's size or compression ratio.
#include "score_parts.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace score {

using namespace nb::literals;

namespace {

// Log the catalogue text of `message_id` (fill-in: the path), followed by the
// text of `why` when given, at error level and raise it as the generic
// exception kind. With `handled`, the new error records it as the error that
// was being handled when it was raised.
[[noreturn]] void fail_file(const Globals &g, const char *message_id, handle file_path,
                            handle handled = handle(), handle why = handle()) {
    object text = message(g, message_id, {nb::borrow(file_path)});
    if (why.is_valid()) text = text + nb::str(" ") + nb::borrow(why);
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

// pickle.dump(obj, gzip stream over `file`) at the highest protocol; the gzip
// stream is finished (trailer included), `file` is left open.
void dump_gzip(const Globals &g, handle pipeline_obj, handle file, handle header_name) {
    object pickle = g["pickle"];
    object gz = g["gzip"].attr("GzipFile")("filename"_a = header_name, "mode"_a = "wb",
                                           "fileobj"_a = file);
    try {
        pickle.attr("dump")(pipeline_obj, gz, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
    } catch (...) {
        quietly([&] { gz.attr("close")(); });
        throw;
    }
    gz.attr("close")();
}

// Temporary files of a save are named ".<target name>.saving-<pid>-<token>.tmp"
// in the target's directory.
std::string temp_prefix(handle base) { return "." + to_str(base) + ".saving-"; }

// Remove temporary files of earlier saves of the same target whose process
// no longer runs (a save that was killed). Files of running saves are left.
void remove_stale_temporaries(const Globals &g, handle directory, handle base) {
    object os = g["os"];
    const std::string prefix = temp_prefix(base);
    object names;
    try {
        names = os.attr("listdir")(directory);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    for (handle entry : names) {
        std::string name = to_str(entry);
        if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        std::string rest = name.substr(prefix.size());
        size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        long long pid = 0;
        try {
            pid = std::stoll(rest.substr(0, dash));
        } catch (...) {
            continue;
        }
        bool running = true;
        try {
            os.attr("kill")(pid, 0);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ProcessLookupError)) running = false;
            else if (!e.matches(PyExc_OSError)) throw;
        }
        if (!running)
            quietly([&] { os.attr("remove")(os.attr("path").attr("join")(directory, entry)); });
    }
}

// Write into a new temporary file next to `target`, then rename it over the
// target. The target is replaced only when the whole file was written; on
// failure the temporary file is removed and the error re-raised.
void write_atomically(const Globals &g, handle pipeline_obj, handle file_path, handle target) {
    object os = g["os"];
    object path = os.attr("path");
    object directory = path.attr("dirname")(target);
    object base = path.attr("basename")(target);
    remove_stale_temporaries(g, directory, base);

    // A fresh name in the target's directory, created exclusively with the
    // usual permissions (0666 less the process umask).
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    std::string prefix = temp_prefix(base) + to_str(os.attr("getpid")()) + "-";
    object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        std::string token = to_str(os.attr("urandom")(6).attr("hex")());
        tmp = path.attr("join")(directory, nb::str((prefix + token + ".tmp").c_str()));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
        }
    }

    object file;
    try {
        file = os.attr("fdopen")(fd, "wb");
        if (path.attr("isfile")(target)) {
            // Keep the permissions of the file being replaced.
            quietly([&] {
                object mode = os.attr("stat")(target).attr("st_mode") & nb::int_(07777);
                os.attr("chmod")(tmp, mode);
            });
        }
        dump_gzip(g, pipeline_obj, file, file_path);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (...) {
        if (file.is_valid())
            quietly([&] { file.attr("close")(); });
        else
            quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("remove")(tmp); });
        throw;
    }
}

// Write to what the target path names when it is not a regular file (a
// device node, a FIFO): opened and written in place, never replaced.
void write_through(const Globals &g, handle pipeline_obj, handle file_path, handle target) {
    object file = builtin("open")(target, "wb");
    try {
        dump_gzip(g, pipeline_obj, file, file_path);
    } catch (...) {
        quietly([&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
}

void write_file(const Globals &g, handle pipeline_obj, handle file_path) {
    object os = g["os"];
    if (!is_str(file_path) && !PyBytes_Check(file_path.ptr()) &&
        !is_instance(file_path, g["os"].attr("PathLike")) && has_attr(file_path, "write")) {
        // A file object opened for binary writing: the caller owns it.
        dump_gzip(g, pipeline_obj, file_path, nb::str(""));
        return;
    }
    object target = os.attr("path").attr("realpath")(os.attr("fsdecode")(file_path));
    object mode;
    try {
        mode = os.attr("stat")(target).attr("st_mode");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!mode.is_valid() || truthy(import("stat").attr("S_ISREG")(mode)))
        write_atomically(g, pipeline_obj, file_path, target);
    else
        write_through(g, pipeline_obj, file_path, target);
}

// The length of the uncompressed content of the gzip stream in `file`, read
// from its start in chunks that are discarded: every member's checksum and
// length are verified.
int64_t verified_length(const Globals &g, handle file) {
    constexpr int64_t chunk = int64_t(1) << 20;
    file.attr("seek")(0);
    object gz = g["gzip"].attr("GzipFile")("fileobj"_a = file, "mode"_a = "rb");
    int64_t total = 0;
    closing(gz, [&](handle stream) {
        for (Py_ssize_t n; (n = length(stream.attr("read")(chunk))) > 0;) total += n;
    });
    return total;
}

// The pure-Python unpickler, naming an unknown opcode as the C one does (its
// own table lookup fails with a bare KeyError).
object unpickler_class(const Globals &g) {
    static PyObject *cls = nullptr;  // made once per process, never freed
    if (cls) return nb::borrow(cls);
    object base = g["pickle"].attr("_Unpickler");
    object missing = make_function(
        "__missing__", "Opcodes.__missing__", "korvex_ts_libs.utils.score", {arg("self"), arg("key")},
        body(
            [](handle, handle key) -> object {
                const int64_t k = to_int64(key);
                char shown[8];
                std::snprintf(shown, sizeof shown, k > 32 && k < 127 ? "%c" : "\\x%02x", (int)k);
                raise(import("pickle").attr("UnpicklingError"), std::string("invalid load key, '") + shown + "'.");
            },
            2, "Opcodes.__missing__"));
    nb::dict opcodes_ns;
    opcodes_ns["__missing__"] = missing;
    object opcodes = builtin("type")("Opcodes", nb::make_tuple(builtin("dict")), opcodes_ns);
    nb::dict ns;
    ns["__module__"] = nb::str("korvex_ts_libs.utils.score");
    ns["dispatch"] = opcodes(base.attr("dispatch"));
    cls = builtin("type")("Unpickler", nb::make_tuple(base), ns).release().ptr();
    return nb::borrow(cls);
}

// The object stored in `file`, unpickled from a fresh reading of its gzip
// stream, whose `content` bytes are known: a read never asks for more than is
// left, so a damaged length in the pickle costs no memory.
object unpickled(const Globals &g, handle file, int64_t content) {
    file.attr("seek")(0);
    object gz = g["gzip"].attr("GzipFile")("fileobj"_a = file, "mode"_a = "rb");
    object read = make_function(
        "read", "read", "korvex_ts_libs.utils.score", {arg("n", -1)},
        body(
            [gz, content](handle n) -> object {
                const int64_t left = content - to_int64(gz.attr("tell")());
                const int64_t want = to_int64(n);
                return gz.attr("read")(want < 0 ? left : std::min(want, left));
            },
            1, "read"));
    object reader = import("types").attr("SimpleNamespace")("read"_a = read, "readline"_a = gz.attr("readline"));
    object obj;
    closing(gz, [&](handle) { obj = unpickler_class(g)(reader).attr("load")(); });
    return obj;
}

// "<type>: <text>" of the error being handled (without a closing full stop,
// as it is quoted within a sentence).
object reason(const nb::python_error &e) {
    object err = nb::borrow(e.value());
    std::string text = to_str(builtin("type")(err).attr("__name__")) + ": " + to_str(err);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return nb::str(text.c_str());
}

}  // namespace

bool save(const Globals &g, handle pipeline_obj, handle file_path, handle verbose) {
    try {
        write_file(g, pipeline_obj, file_path);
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
    // One open file serves both readings: a save that replaces the path
    // meanwhile changes neither.
    object file, obj;
    int64_t content = -1;
    try {
        file = builtin("open")(file_path, "rb");
        content = verified_length(g, file);
        obj = unpickled(g, file, content);
        file.attr("close")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (file.is_valid()) quietly([&] { file.attr("close")(); });
        fail_file(g, "KORVEXTSLIBS0001E", file_path, e.value(),
                  message(g, content < 0 ? "KORVEXTSLIBS0310E" : "KORVEXTSLIBS0311E", {reason(e)}));
    }
    if (is_none(obj)) fail_file(g, "KORVEXTSLIBS0002E", file_path);
    return obj;
}

const char *const kSaveDoc =
    "Write `pipeline_obj` to `file_path` as one gzip-compressed pickle.\n\n"
    "For a path naming a regular file or nothing, the object is written to a\n"
    "temporary file in the same directory, which then replaces `file_path` in one\n"
    "rename: a failed save leaves an existing file untouched and leaves no\n"
    "temporary file behind (those of an earlier save that was killed are removed\n"
    "by the next save of the same file). A path naming anything else (a device,\n"
    "a FIFO) is written in place.\n\n"
    "Parameters\n----------\n"
    "pipeline_obj : object\n"
    "    The pipeline or estimator to store.\n"
    "file_path : str, path-like or binary file object\n"
    "    The file to write; a file object is written and left open.\n"
    "verbose : bool, default=False\n"
    "    Print a line after saving.\n\n"
    "Returns\n-------\n"
    "bool\n"
    "    True when the file was written; after any failure it logs\n"
    "    \"Could not save pipeline\" and returns False.\n";

const char *const kLoadDoc =
    "Read the pipeline or estimator stored in `file_path` by `save`.\n\n"
    "The whole gzip stream is read once and its checksums verified before anything\n"
    "is unpickled, so a damaged or cut file gives no object; it is then unpickled\n"
    "from a second reading. Content of any size is read, and memory stays bounded\n"
    "by the object unpickled, whatever the compression ratio.\n"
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
    "    KORVEXTSLIBS0001E when the file is damaged or cannot be read or\n"
    "    unpickled (its text goes on to say why: KORVEXTSLIBS0310E for the gzip\n"
    "    stream, KORVEXTSLIBS0311E for its content), and KORVEXTSLIBS0002E when\n"
    "    it holds None.\n";

}  // namespace score
