// The model packager of the sequence-autoencoder deployment: gathers a trained
// checkpoint, the alert encoder's dictionaries and a "config.json" into one
// model package directory. The package is built in a temporary directory
// beside its target and renamed into place, so a failed run leaves the target
// as it was; the temporary directory is removed when the run fails or is
// stopped by SIGTERM, and one left by a killed earlier run is removed by the
// next run for the same target. Force replaces only a package directory that
// this program wrote, never the file-system root, the home directory or a
// directory that holds one of the inputs.
#include <kvx/runtime.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

using namespace kvx;
using namespace nb::literals;

namespace {

// Progress of the program's long steps, as lines on stderr: one line per step
// and, while files are copied, the bytes copied at most once a second. The
// library function runs with a quiet one; stdout keeps only the packager's
// own messages either way.
class Progress {
public:
    using clock = std::chrono::steady_clock;

    Progress(const Globals &g, bool loud) : g_(g), loud_(loud) {}

    void step(const std::string &text) {
        if (!loud_) return;
        write(text);
        last_ = clock::now();
    }

    void bytes(int64_t done, int64_t total) {
        if (!loud_ || clock::now() - last_ < std::chrono::seconds(1)) return;
        step("copied " + megabytes(done) + " of " + megabytes(total) + " (" +
             std::to_string(total > 0 ? 100 * done / total : 100) + " %)");
    }

    void finished() {
        char text[48];
        std::snprintf(text, sizeof text, "package ready in %.1f s",
                      std::chrono::duration<double>(clock::now() - start_).count());
        step(text);
    }

    static std::string megabytes(int64_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(n) / 1e6);
        return text;
    }

private:
    void write(const std::string &text) const {
        object err = g_["sys"].attr("stderr");
        err.attr("write")(nb::str(("bundle_vectorizer: " + text + "\n").c_str()));
        err.attr("flush")();
    }

    const Globals &g_;
    bool loud_;
    clock::time_point start_ = clock::now(), last_ = start_;
};

object path_fn(const Globals &g, const char *name) { return g["os"].attr("path").attr(name); }

object real(const Globals &g, handle p) {
    return path_fn(g, "realpath")(path_fn(g, "expanduser")(p));
}

// True when `inner` is `outer` or lies below it (both real paths).
bool is_within(const Globals &g, handle inner, handle outer) {
    object common = path_fn(g, "commonpath")(nb::make_tuple(inner, outer));
    return eq(common, outer);
}

[[noreturn]] void refuse(const Globals &g, handle package_dir, const char *why) {
    raise_message(g, builtin("RuntimeError"), "KORVEXTSLIBS0581E", {nb::borrow(package_dir),
                                                                    nb::str(why)});
}

// The names of the files a package holds: "config.json", the dictionaries
// file and the checkpoint's files (its base name followed by an extension),
// read from the package's own "config.json"; nullopt with the reason when
// `dir` is no package this program wrote.
const char *const kConfigKeys[] = {"modelfn",  "num_layers",      "cell_size", "seq_length",
                                   "l2_weight", "fea_dim",        "encoder_version",
                                   "timefield", "fea_descr",      "time_resolution",
                                   "dicts_fn",  "origin_info"};

std::string not_a_package(const Globals &g, handle dir) {
    if (truthy(path_fn(g, "islink")(dir))) return "it is a symbolic link";
    object config_path = path_fn(g, "join")(dir, "config.json");
    if (!truthy(path_fn(g, "isfile")(config_path)) || truthy(path_fn(g, "islink")(config_path)))
        return "it holds no \"config.json\" of a model package";
    object config;
    try {
        closing(builtin("open")(config_path, "rb"),
                [&](handle f) { config = g["json"].attr("load")(f); });
    } catch (python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    bool ok = config.is_valid() && PyDict_Check(config.ptr());
    for (const char *key : kConfigKeys)
        ok = ok && PyDict_Contains(config.ptr(), nb::str(key).ptr()) == 1;
    ok = ok && is_str(item(config, "modelfn")) && is_str(item(config, "dicts_fn"));
    if (!ok) return "its \"config.json\" is not a model package's configuration";
    std::string model = to_str(path_fn(g, "basename")(item(config, "modelfn"))) + ".";
    object dicts = path_fn(g, "basename")(item(config, "dicts_fn"));
    for (handle name : g["os"].attr("listdir")(dir)) {
        std::string n = to_str(name);
        object full = path_fn(g, "join")(dir, name);
        bool packaged = n == "config.json" || eq(name, dicts) ||
                        (n.size() > model.size() && n.compare(0, model.size(), model) == 0);
        if (!packaged || !truthy(path_fn(g, "isfile")(full)) || truthy(path_fn(g, "islink")(full)))
            return "it holds \"" + n + "\", which is no file of its model package";
    }
    return "";
}

// What force may remove: a package directory this program wrote, that is not
// the root, the home directory or a directory holding an input.
void check_removable(const Globals &g, handle package_dir, std::initializer_list<handle> inputs) {
    object target = real(g, package_dir);
    if (eq(target, path_fn(g, "dirname")(target))) refuse(g, package_dir, "it is the file-system root");
    object home = real(g, nb::str("~"));
    if (is_within(g, home, target)) refuse(g, package_dir, "it is or holds the home directory");
    for (handle input : inputs)
        if (is_within(g, real(g, input), target))
            refuse(g, package_dir, "it holds one of the inputs");
    std::string why = not_a_package(g, package_dir);
    if (!why.empty()) refuse(g, package_dir, why.c_str());
}

// Runs pending signal handlers (SIGTERM raises SystemExit in the program), so
// a long copy stops where it is and its temporary directory is removed.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw python_error();
}

int64_t size_of(const Globals &g, handle path) { return to_int64(path_fn(g, "getsize")(path)); }

int64_t total_size(const Globals &g, handle paths) {
    int64_t total = 0;
    for (handle p : paths) total += size_of(g, p);
    return total;
}


// Copies `src` into `dir` under its base name, in chunks, with its permission
// bits and times (as shutil.copy2); `done` counts the bytes copied of `total`.
void copy_into(const Globals &g, handle src, handle dir, Progress &progress, int64_t &done,
               int64_t total) {
    constexpr int64_t kChunk = 16 << 20;
    object dst = path_fn(g, "join")(dir, path_fn(g, "basename")(src));
    object buffer = builtin("bytearray")(kChunk);
    object chunk = builtin("memoryview")(buffer);
    closing(builtin("open")(src, "rb"), [&](handle in) {
        closing(builtin("open")(dst, "wb"), [&](handle out) {
            for (int64_t n; (n = to_int64(in.attr("readinto")(buffer))) > 0;) {
                out.attr("write")(item(chunk, nb::slice(py_int(0), py_int(n), none())));
                done += n;
                progress.bytes(done, total);
                check_signals();
            }
        });
    });
    g["shutil"].attr("copystat")(src, dst);
}

// The checkpoint's own files: the base name followed by an extension, the
// base name taken literally.
object checkpoint_files(const Globals &g, handle name) {
    return g["glob"].attr("glob")(g["glob"].attr("escape")(name) + nb::str(".*"));
}

// The checkpoint `name` as stored: `name` itself when its files exist;
// otherwise, for "<dir>/<base>-<step>", the same checkpoint in the trainer's
// older layout, inside the directory "<dir>/<base>", when its files are there.
object stored_checkpoint(const Globals &g, handle name) {
    object text = builtin("str")(name);
    object found = g["re"].attr("fullmatch")("(.*)-[0-9]+", path_fn(g, "basename")(text));
    if (length(checkpoint_files(g, text)) > 0 || is_none(found)) return text;
    object older = path_fn(g, "join")(path_fn(g, "dirname")(text), found.attr("group")(1),
                                      path_fn(g, "basename")(text));
    return length(checkpoint_files(g, older)) > 0 ? older : text;
}

// The dictionaries file must be the alert encoder's JSON dictionaries (one
// JSON object), the form the windowed embedding service reads.
void check_dictionaries(const Globals &g, handle dicts_fn) {
    object dicts;
    std::string why;
    try {
        closing(builtin("open")(dicts_fn, "rb"),
                [&](handle f) { dicts = g["json"].attr("load")(f); });
    } catch (python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // UnicodeDecodeError is one
        why = to_str(e.value());
    }
    if (why.empty() && !PyDict_Check(dicts.ptr()))
        why = "it holds a JSON " + to_str(builtin("type")(dicts).attr("__name__")) +
              ", not an object";
    if (!why.empty())
        raise_message(g, ValueError(), "KORVEXTSLIBS1010E", {nb::borrow(dicts_fn), nb::str(why.c_str())});
}

// Training settings that shape the model's graph beyond its layers and cell
// size. The service rebuilds that graph from "config.json", so a package
// records each one that is not the default, under the name of the service's
// parameter; a package without them is read with the defaults.
struct GraphSettings {
    object att_look_at_all_layers;  // False
    object hidden_state_ae_layers;  // None, or the compressor's layer sizes
    object go_value;                // -1
};

void record_graph_settings(nb::dict &config, const GraphSettings &s) {
    if (truthy(s.att_look_at_all_layers)) config["att_look_at_all_layers"] = nb::bool_(true);
    if (!is_none(s.hidden_state_ae_layers)) {
        nb::list sizes;
        for (handle size : s.hidden_state_ae_layers) sizes.append(builtin("int")(size));
        config["hidden_state_ae_layers"] = sizes;
    }
    if (!eq(s.go_value, py_int(-1))) config["go_value"] = builtin("float")(s.go_value);
}

void build_package(const Globals &g, handle build_dir, handle package_dir, handle feafn,
                   handle modelfn, handle num_layers, handle cell_size, handle l2_weight,
                   handle encoder_version, handle time_resolution, handle dicts_fn,
                   handle timefield, const GraphSettings &settings, Progress &progress) {
    auto say = [](object line) { print({line}); };
    say(nb::str("INFO: Reading feature file: ").attr("__add__")(nb::str(" ")).attr("__add__")(builtin("str")(feafn)));
    object h5 = g["h5py"].attr("File")(feafn, "r");
    object shape, descr;
    try {
        object xkey = g["TRAINSET_X_KEY"];
        if (!nb::cast<bool>(h5.attr("__contains__")(xkey))) {
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
        shape = item(h5, xkey).attr("shape");
        object raw = item(item(h5, g["TRAINSET_DESCR_KEY"]), nb::make_tuple());
        if (has_attr(raw, "decode")) raw = raw.attr("decode")("utf-8");
        descr = g["json"].attr("loads")(raw);
    } catch (...) {
        h5.attr("close")();
        throw;
    }
    h5.attr("close")();
    object fea_dim = py_int((int64_t)length(descr));
    object seq_len = item(shape, 1);
    say(nb::str("INFO: Determined seq_len={}, fea_dim={}, and descr={}")
            .attr("format")(seq_len, fea_dim, descr));
    say(nb::str("INFO: Copying model files..."));
    object matches = checkpoint_files(g, stored_checkpoint(g, modelfn));
    if (length(matches) == 0)
        raise_message(g, builtin("FileNotFoundError"), "KORVEXTSLIBS0582E", {nb::borrow(modelfn)});
    int64_t done = 0, total = total_size(g, matches);
    progress.step("copying " + std::to_string(length(matches)) + " checkpoint files, " +
                  Progress::megabytes(total));
    for (handle match : matches) {
        say(nb::str("INFO:\t\t{} --> {}").attr("format")(match, package_dir));
        copy_into(g, match, build_dir, progress, done, total);
    }
    say(nb::str("INFO: Copying dict file..."));
    check_dictionaries(g, dicts_fn);
    object dicts_base = path_fn(g, "basename")(dicts_fn);
    say(nb::str("INFO:\t\t{} --> {}").attr("format")(dicts_base, package_dir));
    done = 0;
    total = size_of(g, dicts_fn);
    progress.step("copying the dictionaries file, " + Progress::megabytes(total));
    copy_into(g, dicts_fn, build_dir, progress, done, total);
    object origin = nb::str("Original model location: {}; Original dictsfn location: {}; "
                            "Original feature file location: {}; ")
                        .attr("format")(modelfn, dicts_fn, feafn);
    // Stored paths name the package's files from the directory that holds the
    // package: "./<package name>/<file>".
    object publish = path_fn(g, "join")(
        ".", path_fn(g, "basename")(path_fn(g, "normpath")(package_dir)));
    nb::dict config;
    config["modelfn"] = path_fn(g, "join")(publish, path_fn(g, "basename")(modelfn));
    config["num_layers"] = num_layers;
    config["cell_size"] = cell_size;
    config["seq_length"] = seq_len;
    config["l2_weight"] = l2_weight;
    config["fea_dim"] = fea_dim;
    config["encoder_version"] = encoder_version;
    config["timefield"] = timefield;
    config["fea_descr"] = descr;
    config["time_resolution"] = time_resolution;
    config["dicts_fn"] = path_fn(g, "join")(publish, dicts_base);
    config["origin_info"] = origin;
    record_graph_settings(config, settings);
    progress.step("writing config.json");
    object text = g["json"].attr("dumps")(config, "indent"_a = 4);
    closing(builtin("open")(path_fn(g, "join")(build_dir, "config.json"), "w"),
              [&](handle f) { f.attr("write")(text); });
}

// Whether process `pid` is running (a process of another user counts).
bool running(const Globals &g, int64_t pid) {
    if (pid <= 0) return false;
    try {
        g["os"].attr("kill")(pid, 0);
    } catch (python_error &e) {
        if (e.matches(PyExc_ProcessLookupError)) return false;
        if (e.matches(PyExc_OSError)) return true;  // no permission: it exists
        throw;
    }
    return true;
}

// Removes the temporary directories that killed earlier runs left beside the
// target: directories named "<prefix><pid>-<random>" whose process no longer
// runs, and the "<prefix><random>" form of older versions of this program.
void remove_unfinished_builds(const Globals &g, handle parent, handle prefix, Progress &progress) {
    std::string pre = to_str(prefix);
    for (handle name : g["os"].attr("listdir")(parent)) {
        std::string n = to_str(name);
        if (n.compare(0, pre.size(), pre) != 0 || n.size() == pre.size()) continue;
        object full = path_fn(g, "join")(parent, name);
        if (!truthy(path_fn(g, "isdir")(full)) || truthy(path_fn(g, "islink")(full))) continue;
        std::string rest = n.substr(pre.size());
        size_t dash = rest.find('-');
        bool has_pid = dash != std::string::npos && dash > 0 && dash <= 18 &&
                       rest.find_first_not_of("0123456789") == dash;
        if (has_pid && running(g, std::stoll(rest.substr(0, dash)))) continue;
        progress.step("removing \"" + n + "\", the unfinished build of an earlier run");
        g["shutil"].attr("rmtree")(full);
    }
}

void assemble(const Globals &g, handle package_dir, handle feafn, handle modelfn,
              handle num_layers, handle cell_size, handle l2_weight, handle encoder_version,
              handle time_resolution, handle dicts_fn, handle timefield, handle force,
              const GraphSettings &settings, Progress &progress) {
    object os = g["os"];
    bool exists = truthy(path_fn(g, "exists")(package_dir));
    bool occupied = exists && length(os.attr("listdir")(package_dir)) > 0;
    if (occupied) {
        if (!truthy(force)) {
            object text = nb::str("ERROR: Package directory \"{}\" already exists and is not "
                                  "empty. (Use \"-f\" to force)")
                              .attr("format")(package_dir);
            PyErr_SetObject(PyExc_RuntimeError, text.ptr());
            throw nb::python_error();
        }
        check_removable(g, package_dir, {feafn, dicts_fn, modelfn});
        print({nb::str("WARN: Package directory \"{}\" already exists and is not empty. "
                       "REMOVING! (-f)")
                   .attr("format")(package_dir)});
    }
    print({nb::str("INFO: Creating target directory: "), nb::borrow(package_dir)});
    object target = path_fn(g, "abspath")(package_dir);
    object parent = path_fn(g, "dirname")(target);
    os.attr("makedirs")(parent, "exist_ok"_a = true);
    object prefix = nb::str(".{}.building-").attr("format")(path_fn(g, "basename")(target));
    remove_unfinished_builds(g, parent, prefix, progress);
    object build_dir = g["tempfile"].attr("mkdtemp")(
        "dir"_a = parent, "prefix"_a = prefix + builtin("str")(os.attr("getpid")()) + nb::str("-"));
    try {
        build_package(g, build_dir, package_dir, feafn, modelfn, num_layers, cell_size, l2_weight,
                      encoder_version, time_resolution, dicts_fn, timefield, settings,
                      progress);
        os.attr("chmod")(build_dir, 0755 & ~[&] {
            int64_t mask = to_int64(os.attr("umask")(0));
            os.attr("umask")(mask);
            return mask;
        }());
        if (occupied) {
            // Checked again: the directory may have changed while the package was built.
            check_removable(g, package_dir, {feafn, dicts_fn, modelfn});
            progress.step("removing the old package directory");
            g["shutil"].attr("rmtree")(package_dir);
        } else if (exists) {
            os.attr("rmdir")(package_dir);
        }
        os.attr("rename")(build_dir, target);
    } catch (python_error &e) {
        g["shutil"].attr("rmtree")(build_dir, "ignore_errors"_a = true);
        rethrow_write_failure(package_dir, e);  // a full disk is named with the package
    } catch (...) {
        g["shutil"].attr("rmtree")(build_dir, "ignore_errors"_a = true);
        throw;
    }
}

// Whether a stored path names the files of a package: the dictionaries file
// itself, or a checkpoint base name that its files extend.
bool names_files(const Globals &g, handle path) {
    if (truthy(path_fn(g, "exists")(path))) return true;
    return length(g["glob"].attr("glob")(g["glob"].attr("escape")(path) + nb::str(".*"))) > 0;
}

// A stored package path as the reader uses it: as it stands when it names
// files from where the reader runs; otherwise within the package directory,
// read either from the directory that holds the package ("./pkg/ck-124", the
// form this program writes) or from the package directory itself ("ck-124",
// the form of earlier versions), whichever names files; with neither, the
// form the path's own first component suggests.
object resolve_stored(const Globals &g, handle stored, handle package) {
    if (names_files(g, stored) || truthy(path_fn(g, "isabs")(stored))) return nb::borrow(stored);
    object from_parent =
        path_fn(g, "normpath")(path_fn(g, "join")(path_fn(g, "dirname")(package), stored));
    object from_package = path_fn(g, "normpath")(path_fn(g, "join")(package, stored));
    object first = item(path_fn(g, "normpath")(stored).attr("split")(g["os"].attr("sep")), 0);
    bool parent_form = eq(first, path_fn(g, "basename")(package));
    object preferred = parent_form ? from_parent : from_package;
    object other = parent_form ? from_package : from_parent;
    if (!names_files(g, preferred) && names_files(g, other)) return other;
    return preferred;
}

// Reads a package's "config.json" and returns the service's keyword arguments,
// with the package paths resolved for a reader anywhere.
object load_package_config(const Globals &g, handle config_path) {
    object config;
    closing(builtin("open")(config_path), [&](handle f) {
        try {
            config = g["json"].attr("load")(f);
        } catch (python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            object err = nb::borrow(e.value());
            raise_message(g, ValueError(), "KORVEXTSLIBS1452E",
                          {nb::borrow(config_path), builtin("str")(err)});
        }
    });
    // the two paths a service needs, as texts; everything else is handed on as stored
    const bool holds_paths = is_instance(config, builtin("dict")) && contains_text(config, "modelfn") &&
                             contains_text(config, "dicts_fn") && is_str(item(config, "modelfn")) &&
                             is_str(item(config, "dicts_fn"));
    if (!holds_paths)
        raise_message(g, ValueError(), "KORVEXTSLIBS1452E",
                      {nb::borrow(config_path), nb::str("not an object whose \"modelfn\" and \"dicts_fn\" are texts")});
    object package = path_fn(g, "dirname")(path_fn(g, "abspath")(config_path));
    for (const char *key : {"modelfn", "dicts_fn"})
        set_item(config, nb::str(key), resolve_stored(g, item(config, key), package));
    config.attr("pop")("origin_info", none());
    return config;
}

const char *const kOptions[][5] = {
    // flag, attribute, placeholder, help
    {"packdir", "package_dir", "<dir>",
     "Directory to package all files (will be created, must not be occupied). ", ""},
    {"feafn", "feafn", "<fn>", "H5 feature file used to train the model (will not be packaged, used for info)", ""},
    {"modelfn", "modelfn", "<fn>",
     "TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: "
     "\"path/checkpoints-3999\" which matches three files (.index, .meta, .data)", ""},
    {"num_layers", "num_layers", "<int>", "Number of LSTM layers in the model.", ""},
    {"cell_size", "cell_size", "<int>", "LSTM cell size of the trained model.", ""},
    {"l2_weight", "l2_weight", "<float>", "L2 penalty used to train the model.", ""},
    {"encoder_version", "encoder_version", "<str>",
     "Version of the feature encoder. Value of the -v option used with the trainer.", ""},
    {"time_resolution", "time_resolution", "<int>",
     "Duration of one time step in seconds (as used in training).", ""},
    {"dicts_fn", "dicts_fn", "<fn>",
     "Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)", ""},
    {"timefield", "timefield", "<str>",
     "Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')", ""},
};

// The numeric options, converted before anything is touched; a value that
// does not convert or is out of range ends the program with the usage line
// (exit status 2), as the parser ends a command line it refuses.
// `text` converted by `kind` (int or float), or no object when it does not convert.
object converted(const char *kind, handle text) {
    try {
        return builtin(kind)(text);
    } catch (python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return object();
    }
}

object whole_number(const Globals &g, handle parser, handle a, const char *dest, const char *what) {
    object text = a.attr(dest), value = converted("int", text);
    if (!value.is_valid() || lt(value, py_int(1)))
        parser.attr("error")(message(g, "KORVEXTSLIBS1001E",
                                     {nb::str(("-" + std::string(dest)).c_str()), text,
                                      nb::str(what), py_int(1)}));
    return value;
}

// A finite number (the penalty, the go value); `message_id` says which.
object finite_number(const Globals &g, handle parser, handle a, const char *dest, const char *message_id) {
    object text = a.attr(dest), value = converted("float", text);
    if (!value.is_valid() || !std::isfinite(to_double(value)))
        parser.attr("error")(message(g, message_id, {builtin("str")(text)}));
    return value;
}

object compression(const Globals &g, handle parser, handle a) {
    object text = a.attr("compress_layers");
    if (is_none(text)) return none();
    nb::list sizes;
    for (handle piece : text.attr("split")(",")) {
        object size = converted("int", piece);
        if (!size.is_valid() || lt(size, py_int(1)))
            parser.attr("error")(message(g, "KORVEXTSLIBS1001E",
                                         {nb::str("-compress"), text,
                                          nb::str("every compression layer size"), py_int(1)}));
        sizes.append(size);
    }
    return sizes;
}

int64_t run_main(const Globals &g, handle argv) {
    object parser = g["argparse"].attr("ArgumentParser")(
        "prog"_a = "bundle_vectorizer", "description"_a = "Autoencoder Model Packager ");
    for (const auto &o : kOptions)
        parser.attr("add_argument")(std::string("-") + o[0], std::string("--") + o[0],
                                    "dest"_a = o[1], "required"_a = true, "metavar"_a = o[2],
                                    "help"_a = nb::str(o[3]).attr("replace")("%", "%%"));
    parser.attr("add_argument")("-f", "--force", "dest"_a = "force", "action"_a = "store_true",
                                "help"_a = "Forces overwriting existing directories.");
    // The trainer's options that shape the graph, spelt as the trainer spells them.
    parser.attr("add_argument")("-compress", "--compress", "dest"_a = "compress_layers",
                                "metavar"_a = "<int,int,...>",
                                "help"_a = "Compression layer sizes the model was trained with "
                                           "(the trainer's -compress), e.g., 10,2,10.");
    parser.attr("add_argument")("-AL", "--attLayers", "dest"_a = "att_all_layers",
                                "action"_a = "store_true",
                                "help"_a = "The model was trained with -AL (all layers' outputs "
                                           "feed the decoder).");
    parser.attr("add_argument")("-go", "--goValue", "dest"_a = "go_value", "default"_a = -1.0,
                                "metavar"_a = "<float>",
                                "help"_a = "Go value the model was trained with (the trainer's "
                                           "-go) [-1.0].");
    object a = parser.attr("parse_args")(argv);
    // A package directory that is or holds an input is a usage error (exit status 2).
    nb::list inputs;
    inputs.append(a.attr("feafn"));
    inputs.append(a.attr("dicts_fn"));
    inputs.append(a.attr("modelfn"));
    for (handle file : checkpoint_files(g, stored_checkpoint(g, a.attr("modelfn"))))
        inputs.append(file);
    guard_outputs(parser, nb::make_tuple(a.attr("package_dir")), inputs, OutputPlace::Directory);
    Progress progress(g, true);
    // SIGTERM ends the run as an error would (SystemExit with status 143), so
    // the temporary directory goes; the caller's handler is put back after.
    object signal = g["signal"], previous;
    bool main_thread =
        eq(g["threading"].attr("current_thread")(), g["threading"].attr("main_thread")());
    if (main_thread)
        previous = signal.attr("signal")(signal.attr("SIGTERM"), g["_stop_on_signal"]);
    auto restore = [&] {
        if (previous.is_valid()) signal.attr("signal")(signal.attr("SIGTERM"), previous);
    };
    object num_layers = whole_number(g, parser, a, "num_layers", "the number of layers");
    object cell_size = whole_number(g, parser, a, "cell_size", "the cell size");
    object time_resolution =
        whole_number(g, parser, a, "time_resolution", "the duration of one time step");
    object l2_weight = finite_number(g, parser, a, "l2_weight", "KORVEXTSLIBS1011E");
    GraphSettings settings{a.attr("att_all_layers"), compression(g, parser, a),
                           finite_number(g, parser, a, "go_value", "KORVEXTSLIBS1502E")};
    try {
        assemble(g, a.attr("package_dir"), a.attr("feafn"), a.attr("modelfn"), num_layers,
                 cell_size, l2_weight, a.attr("encoder_version"), time_resolution,
                 a.attr("dicts_fn"), a.attr("timefield"), a.attr("force"), settings, progress);
    } catch (nb::python_error &e) {
        restore();
        return report_failure("bundle_vectorizer", e);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    progress.finished();
    print({nb::str("INFO: Packaging completed successfully. Package directory: %s")
               .attr("__mod__")(a.attr("package_dir"))});
    return 0;
}

}  // namespace

KVX_MODULE(bundle_vectorizer,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "bundle_vectorizer") {
    Globals g(m);
    import_as(m, "argparse", "argparse");
    import_as(m, "h5py", "h5py");
    import_as(m, "os", "os");
    import_as(m, "shutil", "shutil");
    import_as(m, "glob", "glob");
    import_as(m, "re", "re");
    import_as(m, "json", "json");
    import_as(m, "sys", "sys");
    import_as(m, "tempfile", "tempfile");
    import_as(m, "signal", "signal");
    import_as(m, "threading", "threading");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // Keys of the HDF5 feature file that the feature runner writes.
    g.set("TRAINSET_X_KEY", nb::str("X_train"));
    g.set("TRAINSET_DESCR_KEY", nb::str("X_train_descr"));
    def(m, "assemble_config_and_package_all",
        {arg("package_dir"), arg("feafn"), arg("modelfn"), arg("num_layers"), arg("cell_size"),
         arg("l2_weight"), arg("encoder_version"), arg("time_resolution"), arg("dicts_fn"),
         arg("timefield"), arg("force", false), arg("att_look_at_all_layers", false),
         arg_none("hidden_state_ae_layers"), arg("go_value", -1)},
        [g](handle p, handle fe, handle mf, handle nl, handle cs, handle l2, handle ev, handle tr,
            handle df, handle tf, handle force, handle al, handle compress, handle go) {
            Progress quiet(g, false);
            GraphSettings settings{nb::borrow(al), nb::borrow(compress), nb::borrow(go)};
            assemble(g, p, fe, mf, nl, cs, l2, ev, tr, df, tf, force, settings, quiet);
        },
        "Build a model package directory.\n\n"
        "Copies the checkpoint files (``modelfn`` followed by an extension) and the "
        "dictionaries file into ``package_dir`` and writes \"config.json\" there, with the "
        "paths \"./<package name>/<file>\". The package is built beside the target and "
        "renamed into place. The training settings ``att_look_at_all_layers``, "
        "``hidden_state_ae_layers`` and ``go_value`` shape the model's graph: each one that is "
        "not the default is recorded in \"config.json\" under its name, so the service "
        "rebuilds that graph.\n\n"
        "Raises\n------\nRuntimeError\n    The directory is occupied and ``force`` is false, "
        "or force would remove a directory that is not a package this program wrote (its "
        "\"config.json\", checkpoint files and dictionaries file, nothing else), the root, the "
        "home directory or an input.\n"
        "ValueError\n    The dictionaries file is not JSON text of one object.\n"
        "FileNotFoundError\n    No checkpoint file matches ``modelfn``.\n");
    def(m, "_stop_on_signal", {arg("signum"), arg("frame")},
        [](handle signum, handle) -> object {
            PyErr_SetObject(PyExc_SystemExit, py_int(128 + to_int64(signum)).ptr());
            throw python_error();
        },
        "Signal handler of the program: ends the run with SystemExit(128 + signum).\n");
    def(m, "load_package_config", {arg("config_path")},
        [g](handle p) { return load_package_config(g, p); },
        "Read a package's \"config.json\" as the service's keyword arguments.\n\n"
        "Returns\n-------\ndict\n    The configuration without \"origin_info\". \"modelfn\" "
        "and \"dicts_fn\" are kept as stored when they name files from the working directory; "
        "otherwise they are read within the package: from the directory holding it "
        "(\"./pkg/ck-124\") or from the package directory itself (\"ck-124\", the form of "
        "earlier versions).\n");
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the packager on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when packaging failed.\n\n"
        "Raises\n------\nSystemExit\n    Status 2 for a command line the parser refuses; "
        "status 143 when SIGTERM stopped the run (its temporary directory removed).\n");
}
