// A small module that exercises the module runtime for its own tests: a class
// on scikit-learn's BaseEstimator with native methods, properties, class and
// static methods, constants and a shared list default; a subclass whose
// constructor forwards to it; a module global read at call time; and a
// start-up that can be made to fail on demand.
#include <kvx/runtime.hpp>

#include <cstdlib>

using namespace kvx;
using namespace nb::literals;

namespace {

object fit(const Globals &g, handle self, handle X) {
    View v = view(as_f64(X));
    double s = 0;
    // Only the loop over the raw doubles runs without the GIL, and nothing in it touches a Python
    // object; `v` is read inside it and must still be in scope.
    without_gil([&] {
        for (Py_ssize_t i = 0; i < v.size(); ++i) s += v.f64()[i];
    });
    // The product is taken with Python's own multiplication, and SCALE is looked up in the
    // module's globals at each call, so a changed module global shows up on the next fit. Example:
    // X = [1, 2, 3], SCALE 2 and alpha 1.0 give total_ = 6.0 * 2 * 1.0 = 12.0.
    self.attr("total_") = nb::float_(s) * g["SCALE"] * self.attr("alpha");
    // fit hands back the estimator itself, so calls such as `Probe().fit(X).total_` chain.
    return nb::borrow(self);
}

// Each text picks one way to fail: "message" raises a ValueError built from the message catalogue
// with `which` as its argument, "cpp" throws a std::runtime_error and "range" throws a
// std::out_of_range. Any other text returns without raising.
void fail(const Globals &g, handle which) {
    std::string w = nb::cast<std::string>(which);
    if (w == "message") raise_message(g, ValueError(), "KORVEXTSLIBS0033E", {nb::borrow(which)});
    if (w == "cpp") throw std::runtime_error("plain C++ failure");
    if (w == "range") throw std::out_of_range("index out of range");
}

}  // namespace

KVX_MODULE(runtime_probe, "korvex_ts_libs._testing.runtime_probe") {
    Globals g(m);
    // The variable only has to be set, even to an empty text, since getenv then returns non-null.
    // The import runs before anything is bound, so when it fails the whole start-up fails.
    if (std::getenv("KVX_PROBE_FAIL_IMPORT")) import("korvex_ts_libs_missing_dependency");
    // BaseEstimator has to be bound here, because the Probe class below reads it from the globals
    // as its base.
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // SCALE is a module global that fit reads at call time rather than a constant captured here.
    g.set("SCALE", nb::int_(2));

    // The base is taken from the globals bound by import_from above, so moving that import below
    // this line would break the class definition.
    Class probe(m, "Probe", {g["BaseEstimator"]}, "A probe estimator.");
    probe.constant("KIND", "probe")
        .init_storing({arg("alpha", 1.0), arg_empty_list("columns"), arg_none("name")})
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return fit(g, self, X); })
        .def("fail", {arg("which")}, [g](handle, handle which) { fail(g, which); })
        .def("pair", {arg("value")},
             [](handle, handle value) {
                 // The value must unpack into exactly two items, and they come back swapped.
                 // Example: (1, 2) gives (2, 1).
                 auto [first, second] = unpack<2>(value);
                 return nb::make_tuple(second, first);
             })
        .property("doubled", [](handle self) { return self.attr("alpha") * nb::int_(2); })
        .classmethod("make", {arg("alpha")}, [](handle cls, handle alpha) { return cls(alpha); })
        .staticmethod("add", {arg("a"), arg("b", 1)}, [](handle a, handle b) { return a + b; })
        .staticmethod("count", {star_args(), star_kwargs()},
                      [](nb::tuple args, nb::dict kwargs) {
                          // The result is the count of positional and keyword arguments together.
                          // Example: count(1, 2, x=3) gives 3.
                          return (int64_t)(args.size() + kwargs.size());
                      });
    // Probe has to be finished before ChildProbe is declared, because ChildProbe names the class
    // object returned here as its base.
    object probe_cls = probe.finish();

    Class child(m, "ChildProbe", {probe_cls}, "A probe whose constructor forwards to Probe's.");
    // The reference is taken before finish(), so the fit lambda can hand ChildProbe to super_ when
    // it is called.
    auto child_cls = child.ref();
    // The defaults match Probe's except alpha, which is 3.0 here rather than 1.0.
    child.init_forwarding({arg("alpha", 3.0), arg_empty_list("columns"), arg_none("name")})
        .def("fit", {arg("X"), arg_none("y")},
             [child_cls](handle self, handle X, handle y) {
                 // The call resolves past ChildProbe to Probe.fit and passes y along, although
                 // Probe's fit ignores y.
                 return super_(child_cls, self).attr("fit")(X, y);
             });
    child.finish();

    def(m, "restricted_load", {arg("source"), arg("classes", nb::tuple())},
        [](handle source, handle classes) {
            std::vector<std::string> names;
            // Each entry of `classes` is turned into its text form before it reaches the loader,
            // which takes only names.
            for (handle c : classes) names.push_back(to_str(c));
            return restricted_load(source, names);
        },
        "The runtime's plain-data unpickler, for its tests.");

    def(m, "sum_f64", {arg("array")},
        [](handle array) {
            // The array is viewed as given, with no as_f64 conversion as in fit, and the loop
            // keeps the GIL.
            View v = view(array);
            const double *x = v.f64();
            double total = 0.0;
            for (Py_ssize_t i = 0; i < v.size(); ++i) total += x[i];
            return nb::float_(total);
        },
        "The sum of an array read through the kernels' float64 view, for its tests.");

    def(m, "write_hdf5", {arg("target"), arg("datasets"), arg("resized", 0)},
        [](handle target, handle datasets, handle resized) {
            write_hdf5_beside(target, [&](handle f) {
                for (handle key : datasets) {
                    object data = item(datasets, key);
                    // maxshape (None,) leaves the first axis unlimited, and the resizes below need
                    // that.
                    f.attr("create_dataset")(key, "data"_a = data,
                                             "maxshape"_a = nb::make_tuple(none()));
                    // then grown `resized` times by its own length, as the merge grows a pool
                    object ds = item(f, key);
                    // Each round grows the dataset by n and copies the data into the new tail.
                    // Example: n = 3 and resized = 2 resize to 6 and write at 3:, then resize to 9
                    // and write at 6:, leaving the data three times over.
                    for (int64_t i = 0, n = length(data); i < to_int64(resized); ++i) {
                        ds.attr("resize")(n * (i + 2), "axis"_a = 0);
                        set_item(ds, nb::slice(py_int(n * (i + 1)), none(), none()), data);
                    }
                }
            });
        },
        "An HDF5 file of 1-d datasets written through the runtime's write_hdf5_beside, for its tests.");

    def(m, "write_text", {arg("target"), arg("text"), arg_none("during")},
        [](handle target, handle text, handle during) {
            write_beside(target, [&](handle tmp) {
                // The file is closed by `closing` before `during` runs, so the text is already on
                // disk when the callback can raise or inspect it.
                closing(builtin("open")(tmp, "w"), [&](handle f) { f.attr("write")(text); });
                if (!is_none(during)) during();
            });
        },
        "A text file written through the runtime's write_beside, for its tests; ``during()`` "
        "is called once the text is written, before the file is put in place.");

    def(m, "write_texts", {arg("targets"), arg("texts"), arg_none("during")},
        [](handle targets, handle texts, handle during) {
            std::vector<object> tmps, names;
            std::vector<std::pair<handle, handle>> moves;
            // The targets are copied into owned references first, so they can be paired with the
            // temporary names after the writes.
            for (handle target : targets) names.push_back(nb::borrow(target));
            try {
                for (size_t k = 0; k < names.size(); ++k)
                    tmps.push_back(write_aside(names[k], [&](handle tmp) {
                        closing(builtin("open")(tmp, "w"),
                                [&](handle f) { f.attr("write")(item(texts, k)); });
                    }));
                if (!is_none(during)) during();
            } catch (...) {
                // If a write or `during` raises, every temporary file already in `tmps` is removed
                // and the same exception goes on, so no target is replaced.
                for (handle tmp : tmps) remove_quietly(tmp);
                throw;
            }
            for (size_t k = 0; k < tmps.size(); ++k) moves.emplace_back(tmps[k], names[k]);
            // Files are moved only once all of them are written and `during` has returned, which
            // gives the all-or-nothing placement that put_in_place is tested for.
            put_in_place(moves);
        },
        "Text files written aside and put in place together (write_aside, put_in_place), for "
        "the runtime's tests; ``during()`` is called once all are written.");

    def(m, "check_outputs", {arg("outputs"), arg("inputs"), arg("holds", false),
                             arg("new_folder", false)},
        [](handle outputs, handle inputs, handle holds, handle new_folder) {
            // `holds` takes priority over `new_folder`, and with both false the output is checked
            // as a plain file.
            check_outputs(outputs, inputs,
                          truthy(holds)        ? OutputPlace::Directory
                          : truthy(new_folder) ? OutputPlace::FileInNewFolder
                                               : OutputPlace::File);
        },
        "The runtime's refusal of outputs that are inputs or that no file may be written to, "
        "for its tests.");

    def(m, "load_json", {arg("path"), arg("bzip2", false)},
        [](handle path, handle bzip2) {
            return truthy(bzip2) ? load_json_bz2(path) : load_json(path);
        },
        "The JSON value of a file (bzip2-compressed with ``bzip2``) read through the runtime's "
        "reader, for its tests.");

    // With this variable set, `bad` is declared with two arguments for a body that takes one, and
    // that is the case the runtime's tests meet.
    if (std::getenv("KVX_PROBE_BAD_ARITY"))
        def(m, "bad", {arg("a"), arg("b")}, [](handle a) { return nb::borrow(a); });
}
