// The model packager of the sequence-autoencoder deployment: gathers a trained
// checkpoint, the alert encoder's dictionaries and a "config.json" into one
// model package directory. The package is built in a temporary directory
// beside its target and renamed into place, so a failed run leaves the target
// as it was; force never removes the file-system root, the home directory or
// a directory that holds one of the inputs.
#include <kvx/runtime.hpp>

#include <chrono>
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

// What force may not remove: the root, the home directory, any input's home.
void check_removable(const Globals &g, handle package_dir, std::initializer_list<handle> inputs) {
    object target = real(g, package_dir);
    if (eq(target, path_fn(g, "dirname")(target))) refuse(g, package_dir, "it is the file-system root");
    object home = real(g, nb::str("~"));
    if (is_within(g, home, target)) refuse(g, package_dir, "it is or holds the home directory");
    for (handle input : inputs)
        if (is_within(g, real(g, input), target))
            refuse(g, package_dir, "it holds one of the inputs");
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
            }
        });
    });
    g["shutil"].attr("copystat")(src, dst);
}

void build_package(const Globals &g, handle build_dir, handle package_dir, handle feafn,
                   handle modelfn, handle num_layers, handle cell_size, handle l2_weight,
                   handle encoder_version, handle time_resolution, handle dicts_fn,
                   handle timefield, Progress &progress) {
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
    // The checkpoint's own files: the base name followed by an extension, the
    // base name taken literally.
    object matches = g["glob"].attr("glob")(g["glob"].attr("escape")(modelfn).attr("__add__")(nb::str(".*")));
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
    object dicts_base = path_fn(g, "basename")(dicts_fn);
    say(nb::str("INFO:\t\t{} --> {}").attr("format")(dicts_base, package_dir));
    done = 0;
    total = size_of(g, dicts_fn);
    progress.step("copying the dictionaries file, " + Progress::megabytes(total));
    copy_into(g, dicts_fn, build_dir, progress, done, total);
    object origin = nb::str("Original model location: {}; Original dictsfn location: {}; "
                            "Original feature file location: {}; ")
                        .attr("format")(modelfn, dicts_fn, feafn);
    nb::dict config;
    // Stored paths name the package's files relative to "config.json" itself.
    config["modelfn"] = path_fn(g, "basename")(modelfn);
    config["num_layers"] = num_layers;
    config["cell_size"] = cell_size;
    config["seq_length"] = seq_len;
    config["l2_weight"] = l2_weight;
    config["fea_dim"] = fea_dim;
    config["encoder_version"] = encoder_version;
    config["timefield"] = timefield;
    config["fea_descr"] = descr;
    config["time_resolution"] = time_resolution;
    config["dicts_fn"] = dicts_base;
    config["origin_info"] = origin;
    progress.step("writing config.json");
    object text = g["json"].attr("dumps")(config, "indent"_a = 4);
    closing(builtin("open")(path_fn(g, "join")(build_dir, "config.json"), "w"),
              [&](handle f) { f.attr("write")(text); });
}

void assemble(const Globals &g, handle package_dir, handle feafn, handle modelfn,
              handle num_layers, handle cell_size, handle l2_weight, handle encoder_version,
              handle time_resolution, handle dicts_fn, handle timefield, handle force,
              Progress &progress) {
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
    object build_dir = g["tempfile"].attr("mkdtemp")(
        "dir"_a = parent, "prefix"_a = nb::str(".{}.building-").attr("format")(
                              path_fn(g, "basename")(target)));
    try {
        build_package(g, build_dir, package_dir, feafn, modelfn, num_layers, cell_size, l2_weight,
                      encoder_version, time_resolution, dicts_fn, timefield, progress);
        os.attr("chmod")(build_dir, 0755 & ~[&] {
            int64_t mask = to_int64(os.attr("umask")(0));
            os.attr("umask")(mask);
            return mask;
        }());
        if (occupied) {
            progress.step("removing the old package directory");
            g["shutil"].attr("rmtree")(package_dir);
        } else if (exists) {
            os.attr("rmdir")(package_dir);
        }
        os.attr("rename")(build_dir, target);
    } catch (...) {
        g["shutil"].attr("rmtree")(build_dir, "ignore_errors"_a = true);
        throw;
    }
}

// Reads a package's "config.json" and returns the service's keyword arguments,
// with the package paths resolved against the directory of the file.
object load_package_config(const Globals &g, handle config_path) {
    object config;
    closing(builtin("open")(config_path), [&](handle f) { config = g["json"].attr("load")(f); });
    object where = path_fn(g, "dirname")(path_fn(g, "abspath")(config_path));
    for (const char *key : {"modelfn", "dicts_fn"})
        set_item(config, nb::str(key), path_fn(g, "join")(where, item(config, key)));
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

int64_t run_main(const Globals &g, handle argv) {
    object parser = g["argparse"].attr("ArgumentParser")(
        "prog"_a = "bundle_vectorizer", "description"_a = "Autoencoder Model Packager ");
    for (const auto &o : kOptions)
        parser.attr("add_argument")(std::string("-") + o[0], std::string("--") + o[0],
                                    "dest"_a = o[1], "required"_a = true, "metavar"_a = o[2],
                                    "help"_a = nb::str(o[3]).attr("replace")("%", "%%"));
    parser.attr("add_argument")("-f", "--force", "dest"_a = "force", "action"_a = "store_true",
                                "help"_a = "Forces overwriting existing directories.");
    object a = parser.attr("parse_args")(argv);
    Progress progress(g, true);
    try {
        object to_int = builtin("int"), to_float = builtin("float");
        assemble(g, a.attr("package_dir"), a.attr("feafn"), a.attr("modelfn"),
                 to_int(a.attr("num_layers")), to_int(a.attr("cell_size")),
                 to_float(a.attr("l2_weight")), a.attr("encoder_version"),
                 to_int(a.attr("time_resolution")), a.attr("dicts_fn"), a.attr("timefield"),
                 a.attr("force"), progress);
    } catch (nb::python_error &e) {
        return report_failure("bundle_vectorizer", e);
    }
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
    import_as(m, "json", "json");
    import_as(m, "sys", "sys");
    import_as(m, "tempfile", "tempfile");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // Keys of the HDF5 feature file that the feature runner writes.
    g.set("TRAINSET_X_KEY", nb::str("X_train"));
    g.set("TRAINSET_DESCR_KEY", nb::str("X_train_descr"));
    def(m, "assemble_config_and_package_all",
        {arg("package_dir"), arg("feafn"), arg("modelfn"), arg("num_layers"), arg("cell_size"),
         arg("l2_weight"), arg("encoder_version"), arg("time_resolution"), arg("dicts_fn"),
         arg("timefield"), arg("force", false)},
        [g](handle p, handle fe, handle mf, handle nl, handle cs, handle l2, handle ev, handle tr,
            handle df, handle tf, handle force) {
            Progress quiet(g, false);
            assemble(g, p, fe, mf, nl, cs, l2, ev, tr, df, tf, force, quiet);
        },
        "Build a model package directory.\n\n"
        "Copies the checkpoint files (``modelfn`` followed by an extension) and the "
        "dictionaries file into ``package_dir`` and writes \"config.json\" there. The package "
        "is built beside the target and renamed into place.\n\n"
        "Raises\n------\nRuntimeError\n    The directory is occupied and ``force`` is false, "
        "or force would remove the root, the home directory or an input.\n"
        "FileNotFoundError\n    No checkpoint file matches ``modelfn``.\n");
    def(m, "load_package_config", {arg("config_path")},
        [g](handle p) { return load_package_config(g, p); },
        "Read a package's \"config.json\" as the service's keyword arguments.\n\n"
        "Returns\n-------\ndict\n    The configuration without \"origin_info\", with "
        "\"modelfn\" and \"dicts_fn\" resolved against the file's directory.\n");
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the packager on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when packaging failed.\n");
}
