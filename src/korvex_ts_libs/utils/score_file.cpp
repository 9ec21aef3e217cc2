// The saved-pipeline file: one gzip stream of one pickle.
//
// Saving to a path writes a new temporary file beside a regular target (or a
// missing one) and renames it over the target only once the whole file is
// written; any other target (a device node, a FIFO) is written straight
// through, and so is a binary file object. Loading reads and verifies the
// whole gzip stream (checksum and length of every member), within a size
// limit, before a single byte is unpickled, and unpickles it with the
// pure-Python unpickler: its memo is a dict, so what the memo holds is
// bounded by the file (the C unpickler sizes its memo by the largest index a
// file names, gigabytes for a few bytes).
#include "score_parts.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

namespace score {

using namespace nb::literals;

namespace {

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

// The whole uncompressed content of the gzip file, read in chunks: every
// member's checksum and length are verified, and more than `limit` bytes fail.
object read_verified(const Globals &g, handle file_path, int64_t limit) {
    constexpr int64_t chunk = int64_t(1) << 20;
    object out = import("io").attr("BytesIO")();
    object gz = g["gzip"].attr("open")(file_path, "rb");
    try {
        int64_t total = 0;
        for (;;) {
            object part = gz.attr("read")(std::min(chunk, limit - total + 1));
            int64_t n = length(part);
            if (n == 0) break;
            total += n;
            if (total > limit)
                raise_message(g, ValueError(), "KORVEXTSLIBS0309E",
                              {nb::borrow(file_path), nb::int_(limit)});
            out.attr("write")(part);
        }
    } catch (...) {
        quietly([&] { gz.attr("close")(); });
        throw;
    }
    gz.attr("close")();
    out.attr("seek")(0);
    return out;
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

object load(const Globals &g, handle cls, handle file_path, handle verbose) {
    if (truthy(verbose)) print({nb::str("Loading Model(s) from location "), nb::borrow(file_path)});
    if (!truthy(g["os"].attr("path").attr("isfile")(file_path)))
        fail_file(g, "KORVEXTSLIBS0003E", file_path);
    object obj;
    try {
        object content = read_verified(g, file_path, to_int64(cls.attr("_LOAD_LIMIT")));
        obj = g["pickle"].attr("_Unpickler")(content).attr("load")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail_file(g, "KORVEXTSLIBS0001E", file_path, e.value());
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
    "The whole gzip stream is read and its checksums verified before anything is\n"
    "unpickled; uncompressed content beyond ``Score._LOAD_LIMIT`` bytes fails.\n"
    "Memory stays bounded by that content: the memo of the unpickler holds only\n"
    "the entries the file stores.\n"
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
    "    unpickled, and KORVEXTSLIBS0002E when it holds None.\n";

}  // namespace score
