// The chronological partitioning of the windows and the HDF5 feature file.
#include "halyard_features_cli_runner_parts.hpp"

#include <cmath>
#include <cstdint>

using namespace kvx;
using namespace nb::literals;

namespace hfr {

// Positions: test = the newest `testsize` windows, dev = the `devsize` before
// them, train = everything older. Any partition may be empty; an empty one
// keeps the shape [0, W, S] of its windows.
object partition_features(const Globals &g, handle F, handle rd_in, handle rt_in, handle verbose) {
    object np = g["np"];
    object X = np.attr("asarray")(F);
    double rd = to_double(rd_in), rt = to_double(rt_in);
    int64_t nalerts = length(X);
    bool fractions_ok = rd >= 0.0 && rd <= 1.0 && rt >= 0.0 && rt <= 1.0;
    int64_t devsize = fractions_ok ? static_cast<int64_t>(rd * nalerts) : 0;
    int64_t testsize = fractions_ok ? static_cast<int64_t>(rt * nalerts) : 0;
    if (!fractions_ok || devsize + testsize > nalerts)
        raise_message(g, ValueError(), "KORVEXTSLIBS0606E",
                      {nb::borrow(rd_in), nb::borrow(rt_in), py_int(devsize), py_int(testsize),
                       py_int(nalerts)});
    int64_t test0 = nalerts - testsize, dev0 = test0 - devsize;
    object int64 = np.attr("int64");
    object train_idx = np.attr("arange")(0, dev0, "dtype"_a = int64);
    object dev_idx = np.attr("arange")(dev0, test0, "dtype"_a = int64);
    object test_idx = np.attr("arange")(test0, nalerts, "dtype"_a = int64);
    nb::dict D;
    // Integer-array indexing copies: X and Y of a partition share no storage.
    const std::pair<const char *, object *> parts[] = {
        {"TRAINSET", &train_idx}, {"DEVSET", &dev_idx}, {"TESTSET", &test_idx}};
    for (const auto &[name, idx] : parts) {
        D[g[(std::string(name) + "_X_KEY").c_str()]] = item(X, *idx);
        D[g[(std::string(name) + "_Y_KEY").c_str()]] = item(X, *idx);
    }
    if (truthy(verbose))
        print({nb::str("INFO: Partitions: |train| = {}, |dev| = {}, |test| = {} samples.")
                   .attr("format")(py_int(dev0), py_int(devsize), py_int(testsize))});
    D[g["TRAINSET_SIMID"]] = train_idx;
    D[g["DEVSET_SIMID"]] = dev_idx;
    D[g["TESTSET_SIMID"]] = test_idx;
    return D;
}

namespace {

void write_datasets(const Globals &g, handle D, handle h5file) {
    for (handle key : D) {
        object value = item(D, key);
        if (contains_text(key, "descr"))
            h5file.attr("create_dataset")(
                key, "data"_a = g["json"].attr("dumps")(value, "default"_a = g["_json_plain"]));
        else if (contains_text(key, "info"))
            write_info(g, h5file, key, value);
        else if (!is_none(value))
            h5file.attr("create_dataset")(key, "data"_a = value);
    }
}

}  // namespace

// The dictionaries file (when `fe` is given) and the feature file are both
// written to temporary files beside their targets and renamed into place only
// once both are complete: a failed run (a full disk included, reported with
// the file it could not write) leaves no partial file and keeps any older
// files of those names.
void write_outputs(const Globals &g, handle D, handle alerts_ofn, handle fe, handle dicts_ofn,
                   bool verbose) {
    object dicts_tmp = none(), h5_tmp = none();
    try {
        if (!is_none(fe)) dicts_tmp = write_aside(dicts_ofn, [&](handle tmp) { fe.attr("save")(tmp); });
        h5_tmp = write_hdf5_aside(alerts_ofn, [&](handle h5file) {
            print({nb::str("INFO: Saving...")});
            write_datasets(g, D, h5file);
        });
        put_in_place({{dicts_tmp, dicts_ofn}, {h5_tmp, alerts_ofn}});
    } catch (...) {
        remove_quietly(dicts_tmp);
        remove_quietly(h5_tmp);
        throw;
    }
    if (verbose) {
        nb::list keys;
        for (handle key : D) keys.append(key);
        print({nb::str("INFO: New data saved in {} (keys={})")
                   .attr("format")(alerts_ofn, nb::str(",").attr("join")(keys))});
    }
}

}  // namespace hfr
