// The feature-file merge program: joins several HDF5 feature files into one
// pool file. The window tensors of all inputs are appended along their first
// axis, their per-window identifier lists are joined, and every other dataset
// is taken from the first input merged. Identifier lists are JSON text; the
// older pickled form is read with -P/--allowPickle only, as plain data.
//
// Every input is checked before anything is written: window shapes beyond the
// first axis, feature descriptors, the encoder dictionaries beside the files
// and the identifier lists must agree, or the merge is refused; so is a pool
// (or its dictionaries file) that is one of the files read. The pool and its
// dictionaries file are written to temporary files beside their targets and
// renamed into place together, so a refused or failed merge (a full disk
// included: the error names the pool) leaves existing files as they were.
#include <kvx/runtime.hpp>

#include "identifier_pickles.hpp"

#include <optional>

using namespace kvx;
using namespace nb::literals;

namespace {

const char *const kAppendKeys[] = {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"};
const char *const kCollateralKeys[] = {"trainset_info", "devset_info", "testset_info"};
// The window tensor whose rows each identifier list describes.
const char *const kCollateralRows[] = {"X_train", "X_dev", "X_test"};
const char *const kDescrKey = "X_train_descr";
constexpr size_t kNumAppend = std::size(kAppendKeys);
constexpr size_t kNumCollateral = std::size(kCollateralKeys);

// What the survey learnt of one usable input.
struct Input {
    object path;
    object descr;                           // parsed descriptor, None when absent
    object dicts;                           // parsed dictionaries file, None when absent
    std::vector<object> shapes;             // per append key
    std::vector<std::optional<object>> info;  // per collateral key, empty when absent
};

object path_fn(const Globals &g, const char *name) { return g["os"].attr("path").attr(name); }

// Run fn(file) on an HDF5 file opened read-only, closing it afterwards.
template <typename F> void with_input(const Globals &g, handle path, F &&fn) {
    closing(g["h5"].attr("File")(path, "r"), std::forward<F>(fn));
}

bool has_key(handle f, const char *key) {
    return nb::cast<bool>(f.attr("keys")().attr("__contains__")(nb::str(key)));
}

// A dataset whole, once its declared size is known to fit the file.
object read_whole(const Globals &g, handle f, handle key, handle path) {
    object ds = item(f, key);
    if (!dataset_fits_file(ds))
        raise_message(g, ValueError(), "KORVEXTSLIBS1455E",
                      {nb::borrow(key), nb::borrow(path), builtin("tuple")(ds.attr("shape"))});
    return item(ds, nb::make_tuple());
}

object json_text(const Globals &g, object raw) {
    if (has_attr(raw, "decode")) raw = raw.attr("decode")("utf-8");
    return g["json"].attr("loads")(raw);
}

// An identifier dataset: the UTF-8 JSON text of the list of identifier rows,
// stored as unsigned bytes; with `allow_pickle` also the older form, the
// pickled identifier array (first byte 0x80, which no JSON text starts with).
object read_info(const Globals &g, handle f, const char *key, handle path, bool allow_pickle) {
    object raw = read_whole(g, f, nb::str(key), path);
    object text;
    try {
        text = g["np"].attr("asarray")(raw, "dtype"_a = "uint8").attr("tobytes")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_message(g, ValueError(), "KORVEXTSLIBS0625E",
                      {nb::str(key), nb::borrow(path), builtin("str")(nb::borrow(e.value()))});
    }
    if (length(text) > 0 && to_int64(item(text, 0)) == 0x80)
        return alerts::unpickle_identifier_rows(g, text, nb::str(key), path, allow_pickle);
    try {
        object value = g["json"].attr("loads")(text.attr("decode")("utf-8"));
        if (!is_list(value)) raise(builtin("TypeError"), "not a JSON list");
        return value;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        object why = builtin("str")(nb::borrow(e.value()));
        raise_message(g, ValueError(), "KORVEXTSLIBS0625E", {nb::str(key), nb::borrow(path), why});
    }
}

object encode_info(const Globals &g, handle value) {
    object text = g["json"].attr("dumps")(value, "default"_a = g["_json_plain"]).attr("encode")("utf-8");
    return g["np"].attr("frombuffer")(text, "dtype"_a = "uint8");
}

object read_dicts(const Globals &g, handle path) {
    object dicts_fn = nb::str(path) + nb::str(".dicts.json");
    if (!truthy(path_fn(g, "exists")(dicts_fn))) return none();
    return load_json(dicts_fn);
}

// The input's window shapes, descriptor, dictionaries and identifier lists;
// nullopt (after the warning) when it lacks one of the window tensors.
std::optional<Input> survey(const Globals &g, handle path, bool allow_pickle) {
    std::optional<Input> found;
    with_input(g, path, [&](handle f) {
        for (const char *key : kAppendKeys)
            if (!has_key(f, key)) {
                print({nb::str("WARN: Skipping ") + nb::str(path) + nb::str(" due to missing key ") +
                       nb::str(key)});
                return;
            }
        Input in;
        in.path = nb::borrow(path);
        for (const char *key : kAppendKeys) in.shapes.push_back(item(f, key).attr("shape"));
        in.descr = has_key(f, kDescrKey) ? json_text(g, read_whole(g, f, nb::str(kDescrKey), path)) : none();
        for (size_t k = 0; k < kNumCollateral; ++k) {
            if (!has_key(f, kCollateralKeys[k])) {
                in.info.emplace_back();
                continue;
            }
            object rows = read_info(g, f, kCollateralKeys[k], path, allow_pickle);
            object windows = item(item(f, kCollateralRows[k]).attr("shape"), 0);
            if (!eq(py_int(length(rows)), windows))
                raise_message(g, ValueError(), "KORVEXTSLIBS0626E",
                              {nb::str(kCollateralKeys[k]), nb::borrow(path),
                               py_int(length(rows)), windows, nb::str(kCollateralRows[k])});
            in.info.emplace_back(rows);
        }
        in.dicts = read_dicts(g, path);
        found = std::move(in);
    });
    return found;
}

object tail(handle shape) { return item(shape, builtin("slice")(1, none())); }

// Refuse an input that cannot be pooled with the first one.
void check_compatible(const Globals &g, const Input &first, const Input &in) {
    for (size_t k = 0; k < kNumAppend; ++k)
        if (!eq(tail(in.shapes[k]), tail(first.shapes[k])))
            raise_message(g, ValueError(), "KORVEXTSLIBS0624E",
                          {nb::str(kAppendKeys[k]), in.path, in.shapes[k], first.shapes[k],
                           first.path});
    if (!eq(in.descr, first.descr))
        raise_message(g, ValueError(), "KORVEXTSLIBS0622E",
                      {in.path, in.descr, first.path, first.descr});
    if (!is_none(in.dicts) && !is_none(first.dicts) && !eq(in.dicts, first.dicts))
        raise_message(g, ValueError(), "KORVEXTSLIBS0623E", {in.path, first.path});
    for (size_t k = 0; k < kNumCollateral; ++k)
        if (in.info[k].has_value() != first.info[k].has_value()) {
            bool in_has = in.info[k].has_value();
            const Input &lacking = in_has ? first : in;
            const Input &having = in_has ? in : first;
            raise_message(g, ValueError(), "KORVEXTSLIBS0627E",
                          {lacking.path, nb::str(kCollateralKeys[k]), having.path});
        }
}

// The pool's datasets, written into the open file `pool`.
void write_pool(const Globals &g, handle pool, const std::vector<Input> &inputs) {
    bool first = true;
    for (const Input &in : inputs) {
        print({nb::str("INFO: Processing input file %s") % in.path});
        with_input(g, in.path, [&](handle f) {
            if (first) {
                for (handle key : f.attr("keys")()) {
                    object ds = item(f, key);
                    object data = read_whole(g, f, key, in.path);
                    bool append = false, collateral = false;
                    for (const char *k : kAppendKeys) append |= eq(key, nb::str(k));
                    for (const char *k : kCollateralKeys) collateral |= eq(key, nb::str(k));
                    if (collateral) continue;
                    if (append)
                        pool.attr("create_dataset")(
                            key, "data"_a = data,
                            "maxshape"_a = nb::make_tuple(none()) + builtin("tuple")(tail(ds.attr("shape"))));
                    else
                        pool.attr("create_dataset")(key, "data"_a = data, "dtype"_a = ds.attr("dtype"));
                }
                return;
            }
            for (const char *key : kAppendKeys) {
                object data = read_whole(g, f, nb::str(key), in.path);
                object target = item(pool, key);
                // Python integers: a damaged file may declare any count of empty windows
                object have = item(target.attr("shape"), 0);
                object n = item(data.attr("shape"), 0);
                target.attr("resize")(have + n, "axis"_a = 0);
                set_item(target, builtin("slice")(have, none()), data);
            }
        });
        first = false;
    }
    for (size_t k = 0; k < kNumCollateral; ++k) {
        if (!inputs.front().info[k]) {
            print({nb::str("WARN: Could not find any content for collateral info key=%s SKIPPING "
                           "(check the source files)") %
                   nb::str(kCollateralKeys[k])});
            continue;
        }
        nb::list merged;
        for (const Input &in : inputs) merged.attr("extend")(*in.info[k]);
        pool.attr("create_dataset")(kCollateralKeys[k], "data"_a = encode_info(g, merged));
    }
    print({nb::str("INFO: Created a pool file with X_train shape=%s") %
           nb::make_tuple(builtin("tuple")(item(pool, "X_train").attr("shape")))});
}

// What the merge reads and writes: the file of files (when given), the
// feature files with the dictionaries files beside them; the pool and its
// dictionaries file.
std::pair<object, object> merge_files(handle foffn, handle paths, handle outfn) {
    nb::list inputs, outputs;
    inputs.append(foffn);
    for (handle path : paths) {
        inputs.append(path);
        inputs.append(nb::str(path) + nb::str(".dicts.json"));
    }
    outputs.append(outfn);
    outputs.append(nb::str(outfn) + nb::str(".dicts.json"));
    return {outputs, inputs};
}

void merge_feature_files(const Globals &g, handle paths, handle outfn, bool allow_pickle) {
    auto [outputs, read] = merge_files(none(), paths, outfn);
    check_outputs(outputs, read);
    std::vector<Input> inputs;
    for (handle path : paths) {
        std::optional<Input> in = survey(g, path, allow_pickle);
        if (!in) continue;
        if (!inputs.empty()) check_compatible(g, inputs.front(), *in);
        inputs.push_back(std::move(*in));
    }
    if (inputs.empty())
        raise_message(g, ValueError(), "KORVEXTSLIBS0621E",
                      {py_int(length(paths)), nb::str(", ").attr("join")(nb::make_tuple(
                                                  "X_train", "X_dev", "X_test", "Y_train",
                                                  "Y_dev", "Y_test"))});
    // The pool's dictionaries: those of its inputs, when every input has them.
    object dicts_fn = nb::str(outfn) + nb::str(".dicts.json");
    object dicts_missing = none();
    for (const Input &in : inputs)
        if (is_none(in.dicts) && is_none(dicts_missing)) dicts_missing = in.path;
    // Both files are written aside first and put in place together.
    object dicts_tmp = none(), pool_tmp = none();
    try {
        if (is_none(dicts_missing))
            dicts_tmp = write_aside(dicts_fn, [&](handle tmp) {
                closing(builtin("open")(tmp, "w", "encoding"_a = "utf-8"), [&](handle f) {
                    g["json"].attr("dump")(inputs.front().dicts, f, "indent"_a = 4);
                });
            });
        pool_tmp = write_hdf5_aside(outfn, [&](handle pool) { write_pool(g, pool, inputs); });
        put_in_place({{pool_tmp, outfn}, {dicts_tmp, dicts_fn}});
    } catch (...) {
        remove_quietly(pool_tmp);
        remove_quietly(dicts_tmp);
        throw;
    }
    if (!is_none(dicts_missing)) {
        // Printed as the pipeline's other diagnostics, beginning "WARN:".
        object text = message(g, "KORVEXTSLIBS0628W", {dicts_missing, dicts_fn});
        print({item(text.attr("partition")(": "), 2)});
    }
}

// The paths listed in the file of files, one a line; a blank line is refused.
object read_file_of_files(const Globals &g, handle foffn) {
    object f = builtin("open")(foffn);
    object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    nb::list paths;
    int64_t line = 0;
    for (handle raw : text.attr("splitlines")()) {
        ++line;
        object path = raw.attr("strip")();
        if (length(path) == 0)
            raise_message(g, ValueError(), "KORVEXTSLIBS0620E", {py_int(line), nb::borrow(foffn)});
        paths.append(path);
    }
    return paths;
}

int64_t run_main(const Globals &g, handle argv) {
    object parser = g["argparse"].attr("ArgumentParser")("prog"_a = "trait_join_console",
                                                         "description"_a = "Merge multiple fea files");
    parser.attr("add_argument")("-i", "--inFof", "dest"_a = "foffn", "required"_a = true,
                                "metavar"_a = "<fof>", "help"_a = "List of files (fof) to be merged");
    parser.attr("add_argument")("-o", "--o", "dest"_a = "outfn", "required"_a = true,
                                "metavar"_a = "<outfn>", "help"_a = "Output file in hdf5 format.");
    parser.attr("add_argument")(
        "-P", "--allowPickle", "dest"_a = "allow_pickle", "action"_a = "store_true",
        "help"_a = "Also read identifier datasets in the older pickled form; only plain data "
                   "(arrays, lists, texts, numbers) is read from them.");
    object a = parser.attr("parse_args")(argv);
    try {
        object paths = read_file_of_files(g, a.attr("foffn"));
        // An output that is one of the inputs is a usage error (exit status 2).
        auto [outputs, inputs] = merge_files(a.attr("foffn"), paths, a.attr("outfn"));
        guard_outputs(parser, outputs, inputs);
        merge_feature_files(g, paths, a.attr("outfn"), truthy(a.attr("allow_pickle")));
    } catch (nb::python_error &e) {
        return report_failure("trait_join_console", e);
    }
    return 0;
}

}  // namespace

KVX_MODULE(trait_join_console,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "trait_join_console") {
    Globals g(m);
    import_as(m, "h5py", "h5");
    import_as(m, "numpy", "np");
    import_as(m, "argparse", "argparse");
    import_as(m, "json", "json");
    import_as(m, "os", "os");
    import_as(m, "sys", "sys");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    nb::list append_keys, collateral_keys;
    for (const char *key : kAppendKeys) append_keys.append(nb::str(key));
    for (const char *key : kCollateralKeys) collateral_keys.append(nb::str(key));
    g.set("append_keys", append_keys);
    g.set("collateral_keys", collateral_keys);
    def(m, "_json_plain", {arg("value")},
        [g](handle value) -> object {
            // numpy scalars of unpickled identifier arrays as plain numbers
            if (is_instance(value, g["np"].attr("generic"))) return value.attr("item")();
            raise(TypeError(), "Object of type " + to_str(builtin("type")(value).attr("__name__")) +
                                   " is not JSON serializable");
        });
    def(m, "merge_feature_files", {arg("input_paths"), arg("outfn"), arg("allow_pickle", false)},
        [g](handle paths, handle outfn, handle allow) {
            merge_feature_files(g, paths, outfn, truthy(allow));
        },
        "Merge HDF5 feature files into one pool file.\n\n"
        "Parameters\n----------\ninput_paths : iterable of str\n    Feature files, in merge "
        "order; a file lacking one of ``append_keys`` is skipped with a warning.\n"
        "outfn : str\n    The pool file, replaced only when the merge succeeds. Beside it, "
        "``outfn + \".dicts.json\"`` receives the inputs' encoder dictionaries when every input "
        "has them.\nallow_pickle : bool, default=False\n    Also read identifier datasets in "
        "the older pickled form, as plain data only;\n    the pool stores them as JSON text.\n\n"
        "Raises\n------\nValueError\n    No usable input; inputs whose window shapes, feature "
        "descriptors, encoder dictionaries or identifier lists do not agree; an identifier "
        "dataset that is not JSON text (or, with allow_pickle, a readable plain-data pickle).\n");
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the merge program on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when the merge failed.\n");
}
