// What the programs need of their outputs: a write refused for want of room
// named by its output, HDF5 files written through a sink that never fails
// under the library, outputs that would destroy an input refused, and nothing
// ever written into or put in the place of a device, a FIFO, a socket or a
// folder.
#include "kvx/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvx {

using namespace nanobind::literals;

namespace {

bool refused_for_room(int code) { return code == EFBIG || code == ENOSPC || code == EDQUOT; }

// ---------------------------------------------------------------------------
// The HDF5 sink. Its state lives in the instance's __dict__: "fd" (the open
// file), "pos" (where the next read or write goes), "end" (the bytes the file
// holds, for seeks from the end) and "error" (the first failed write, or None).

int64_t state(handle self, const char *name) { return to_int64(self.attr(name)); }

// OSError(code, strerror): the system's own error of a failed call.
object system_error(int code) {
    return builtin("OSError")(code, nb::str(std::strerror(code)));
}

void keep_failure(handle self, int code) {
    if (is_none(self.attr("error"))) set_attr(self, "error", system_error(code));
}

object sink_seek(handle self, handle offset, handle whence) {
    const int64_t off = to_int64(offset), how = to_int64(whence);
    int64_t pos = how == SEEK_SET   ? off
                  : how == SEEK_CUR ? state(self, "pos") + off
                  : how == SEEK_END ? state(self, "end") + off
                                    : -1;
    if (how < SEEK_SET || how > SEEK_END) raise(ValueError(), "whence must be 0, 1 or 2");
    if (pos < 0) raise(ValueError(), "negative seek position");
    set_attr(self, "pos", py_int(pos));
    return py_int(pos);
}

object sink_write(handle self, handle data) {
    Py_buffer buf;
    if (PyObject_GetBuffer(data.ptr(), &buf, PyBUF_SIMPLE) < 0) rethrow();
    const int64_t n = buf.len, pos = state(self, "pos");
    int failed = 0;
    if (is_none(self.attr("error"))) {
        const int fd = (int)state(self, "fd");
        const char *bytes = static_cast<const char *>(buf.buf);
        nb::gil_scoped_release release;
        for (int64_t done = 0; done < n;) {
            ssize_t k = pwrite(fd, bytes + done, (size_t)(n - done), (off_t)(pos + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                failed = k < 0 ? errno : EIO;
                break;
            }
            done += k;
        }
    }
    PyBuffer_Release(&buf);
    if (failed) keep_failure(self, failed);
    set_attr(self, "pos", py_int(pos + n));
    set_attr(self, "end", py_int(std::max(state(self, "end"), pos + n)));
    return py_int(n);
}

object sink_readinto(handle self, handle into) {
    Py_buffer buf;
    if (PyObject_GetBuffer(into.ptr(), &buf, PyBUF_WRITABLE) < 0) rethrow();
    const int64_t n = buf.len, pos = state(self, "pos");
    const int fd = (int)state(self, "fd");
    char *bytes = static_cast<char *>(buf.buf);
    int64_t done = 0;
    {
        nb::gil_scoped_release release;
        while (done < n) {
            ssize_t k = pread(fd, bytes + done, (size_t)(n - done), (off_t)(pos + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;  // past the end, or bytes a failed write never stored
            done += k;
        }
        std::memset(bytes + done, 0, (size_t)(n - done));
    }
    PyBuffer_Release(&buf);
    set_attr(self, "pos", py_int(pos + n));
    return py_int(n);
}

object sink_read(handle self, handle size) {
    int64_t n = is_none(size) ? -1 : to_int64(size);
    if (n < 0) n = std::max<int64_t>(0, state(self, "end") - state(self, "pos"));
    object into = builtin("bytearray")(n);
    sink_readinto(self, into);
    return builtin("bytes")(into);
}

object sink_truncate(handle self, handle size) {
    const int64_t n = is_none(size) ? state(self, "pos") : to_int64(size);
    if (is_none(self.attr("error")) && ftruncate((int)state(self, "fd"), (off_t)n) != 0)
        keep_failure(self, errno);
    set_attr(self, "end", py_int(n));
    return py_int(n);
}

object sink_class() {
    static PyObject *cls = nullptr;  // made once, kept for the process
    if (cls) return nb::borrow(cls);
    nb::dict d;
    auto method = [&](const char *name, std::vector<Param> params, Body fn) {
        params.insert(params.begin(), arg("self"));
        d[name] = make_function(name, std::string("_HDF5Sink.") + name, "kvx", std::move(params),
                                std::move(fn));
    };
    method("seek", {arg("offset"), arg("whence", 0)}, body(&sink_seek, 3, "_HDF5Sink.seek"));
    method("tell", {}, body([](handle self) { return self.attr("pos"); }, 1, "_HDF5Sink.tell"));
    method("write", {arg("data")}, body(&sink_write, 2, "_HDF5Sink.write"));
    method("readinto", {arg("buffer")}, body(&sink_readinto, 2, "_HDF5Sink.readinto"));
    method("read", {arg("size", -1)}, body(&sink_read, 2, "_HDF5Sink.read"));
    method("truncate", {arg_none("size")}, body(&sink_truncate, 2, "_HDF5Sink.truncate"));
    method("flush", {}, body([](handle) {}, 1, "_HDF5Sink.flush"));
    d["__module__"] = nb::str("kvx");
    cls = builtin("type")("_HDF5Sink", nb::make_tuple(builtin("object")), d).release().ptr();
    return nb::borrow(cls);
}

// The real path of a path, and whether something stands there.
object real_path(handle p) { return import("os").attr("path").attr("realpath")(p); }

// ---------------------------------------------------------------------------
// What stands where an output goes

// Raises kind(text), kind named in the message catalogue's module, with errno
// `code` (0: none) and chained to `cause` when one is given. The text carries
// no strerror, so rethrow_write_failure passes such an error on as it is.
[[noreturn]] void refuse_output(const char *kind, const char *message_id,
                                std::vector<object> fill_ins, int code, handle cause = handle()) {
    object err = import("korvex_ts_libs.utils.messages.messages")
                     .attr(kind)(catalogue_message(message_id, std::move(fill_ins)));
    raise_chained(err, cause, code ? object(py_int(code)) : object());
}

// The folder an output goes into, as given ("." for a bare name).
object folder_of(handle output) {
    object folder = import("os").attr("path").attr("dirname")(import("os").attr("fspath")(output));
    return length(folder) > 0 ? folder : object(nb::str("."));
}

bool is_folder(handle path) { return truthy(import("os").attr("path").attr("isdir")(path)); }

[[noreturn]] void no_such_folder(handle output, int code, handle cause = handle()) {
    refuse_output("NoSuchFolderError", "KORVEXTSLIBS1667E",
                  {builtin("str")(output), builtin("str")(folder_of(output))}, code, cause);
}

[[noreturn]] void a_folder(handle output, handle cause = handle()) {
    refuse_output("IsAFolderError", "KORVEXTSLIBS1666E", {builtin("str")(output)}, EISDIR, cause);
}

// What stands at `output` (its link, never what the link points at): a device,
// a FIFO or a socket is refused, a folder unless `folder_ok`; with
// `folder_must_exist`, nothing standing there and no folder for it is refused.
// Errors other than a missing path (a folder that may not be searched, a name
// too long) are left to the write, which meets them with its own error.
void check_standing(handle output, bool folder_ok, bool folder_must_exist) {
    object st;
    int missing = 0;
    try {
        st = import("os").attr("lstat")(output);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        object code = nb::borrow(e.value()).attr("errno");
        if (is_none(code)) throw;
        missing = (int)to_int64(code);
        if (missing != ENOENT && missing != ENOTDIR) return;
    }
    if (st.is_valid()) {
        const auto mode = (mode_t)to_int64(st.attr("st_mode"));
        if (S_ISDIR(mode)) {
            if (!folder_ok) a_folder(output);
        } else if (!S_ISREG(mode) && !S_ISLNK(mode)) {
            refuse_output("NotARegularFileError", "KORVEXTSLIBS1665E", {builtin("str")(output)}, 0);
        }
        return;
    }
    if (folder_must_exist && !is_folder(folder_of(output))) no_such_folder(output, missing);
}

// Called while the error `e` of creating the temporary file for `target` or
// renaming it onto `target` is handled: a folder that is not there (ENOENT,
// ENOTDIR) and a folder standing at `target` are named as such; any other
// failure of the system (a refusal for want of room, a folder that may not be
// written, a name too long) is its kind of OSError with its errno, whose text
// names `target` and the cause (KORVEXTSLIBS1662E). Anything else is thrown on.
[[noreturn]] void rethrow_place_failure(handle target, const nb::python_error &e) {
    if (!e.matches(PyExc_OSError)) throw;
    object err = nb::borrow(e.value()), code = err.attr("errno"), cause = err.attr("strerror");
    if (is_none(code) || is_none(cause)) throw;
    const int c = (int)to_int64(code);
    if ((c == ENOENT || c == ENOTDIR) && !is_folder(folder_of(target)))
        no_such_folder(target, c, err);
    if ((c == EISDIR || c == ENOTEMPTY || c == EEXIST) && is_folder(target)) a_folder(target, err);
    object text = catalogue_message("KORVEXTSLIBS1662E", {nb::borrow(target), cause});
    raise_chained(builtin("type")(err)(text), err, code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Failed writes

void rethrow_write_failure(handle target, const nb::python_error &e) {
    if (!e.matches(PyExc_OSError)) throw;
    object err = nb::borrow(e.value());
    object code = err.attr("errno"), cause = err.attr("strerror");
    // Only the system's own errors (errno and strerror set); an error that
    // already names its output has no strerror.
    if (is_none(code) || is_none(cause) || !refused_for_room((int)to_int64(code))) throw;
    raise_chained(builtin("OSError")(catalogue_message("KORVEXTSLIBS1662E", {nb::borrow(target), cause})), err,
                  code);
}

object hdf5_sink(handle path) {
    object sink = sink_class()();
    object name = import("os").attr("fsencode")(path);
    int fd = ::open(PyBytes_AS_STRING(name.ptr()), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(code, nb::str(std::strerror(code)),
                                                      nb::borrow(path)).ptr());
        throw nb::python_error();
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    set_attr(sink, "fd", py_int(fd));
    set_attr(sink, "pos", py_int(0));
    set_attr(sink, "end", py_int(end < 0 ? 0 : (int64_t)end));
    set_attr(sink, "error", none());
    return sink;
}

void close_hdf5_sink(handle sink) {
    const int64_t fd = state(sink, "fd");
    if (fd >= 0) {
        ::close((int)fd);
        set_attr(sink, "fd", py_int(-1));
    }
    object error = sink.attr("error");
    if (is_none(error)) return;
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Outputs that are inputs

object output_clash(handle output, handle inputs, bool holds) {
    object path = import("os").attr("path");
    object out = real_path(output);
    const bool out_exists = truthy(path.attr("exists")(output));
    for (handle input : inputs) {
        if (is_none(input)) continue;
        object in = real_path(input);
        if (eq(in, out)) return nb::borrow(input);
        if (holds && eq(path.attr("commonpath")(nb::make_tuple(in, out)), out))
            return nb::borrow(input);
        if (out_exists && truthy(path.attr("exists")(input)) &&
            truthy(path.attr("samefile")(output, input)))
            return nb::borrow(input);
    }
    return none();
}

void check_outputs(handle outputs, handle inputs, OutputPlace place) {
    const bool holds = place == OutputPlace::Directory;
    for (handle output : outputs) {
        if (is_none(output)) continue;
        object clash = output_clash(output, inputs, holds);
        if (!is_none(clash))
            raise(ValueError(), catalogue_message(holds ? "KORVEXTSLIBS1661E" : "KORVEXTSLIBS1660E",
                                                  {builtin("str")(output), builtin("str")(clash)}));
        check_output_place(output, place);
    }
}

void guard_outputs(handle parser, handle outputs, handle inputs, OutputPlace place) {
    try {
        check_outputs(outputs, inputs, place);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        parser.attr("error")(builtin("str")(nb::borrow(e.value())));
        throw;  // error() exits; a parser that returned leaves the refusal standing
    }
}

// ---------------------------------------------------------------------------
// Where an output goes

void check_output_place(handle output, OutputPlace place) {
    // an empty path names no file: its temporary would go beside the working folder
    if (length(import("os").attr("fspath")(output)) == 0)
        raise(ValueError(), catalogue_message("KORVEXTSLIBS1670E", {}));
    check_standing(output, place == OutputPlace::Directory, place == OutputPlace::File);
}

object temporary_for(handle target) {
    check_output_place(target);
    try {
        return temporary_beside(target);
    } catch (nb::python_error &e) {
        rethrow_place_failure(target, e);
    }
}

void put_in_place(const std::vector<std::pair<handle, handle>> &moves) {
    auto remove_from = [&](size_t first) {
        for (size_t k = first; k < moves.size(); ++k) remove_quietly(moves[k].first);
    };
    // Every target is checked before the first rename, just before it.
    for (const auto &[tmp, target] : moves) {
        if (is_none(tmp)) continue;
        try {
            check_standing(target, false, false);
        } catch (...) {
            remove_from(0);
            throw;
        }
    }
    object replace = import("os").attr("replace");
    for (size_t k = 0; k < moves.size(); ++k) {
        const auto &[tmp, target] = moves[k];
        if (is_none(tmp)) continue;
        try {
            replace(tmp, target);
        } catch (nb::python_error &e) {
            remove_from(k);
            rethrow_place_failure(target, e);
        } catch (...) {
            remove_from(k);
            throw;
        }
    }
}

}  // namespace kvx
