// Input-data objects of the causal algorithms.
//
// Inputdata keeps every item of one object in the dictionary _datadict: the
// data matrix "dm" (samples x variables*features, or samples x variables x
// features). tes (time-stamped event sequence) adds the time stamps "ts" and
// the event identifiers "eid", each stored as one column; mts (multivariate
// time series) adds nothing.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// Every accessor below reads the same dictionary object, so items stored through one method are
// seen by all the others; `get_datadict` returns it without copying.
object datadict(handle self) { return self.attr("_datadict"); }

// The dictionary is attached to the instance before "dm" is filled in. `tes_init` relies on
// `_datadict` existing once this returns. Here it starts with only "dm" as None; "ts" and "eid"
// are not keys yet.
void inputdata_init(handle self) {
    nb::dict d;
    set_attr(self, "_datadict", d);
    d["dm"] = nb::none();
}

// A size argument: a whole number (a numpy integer counts), never a negative
// one; anything else is refused before numpy sees it.
void check_count(const Globals &g, handle value, const char *name) {
    // A Python bool passes `PyLong_Check`, so True is taken as the count 1. A float such as 3.0 is
    // refused even though its value is whole.
    const bool whole = PyLong_Check(value.ptr()) || is_instance(value, g["np"].attr("integer"));
    if (!whole)
        raise_message(g, TypeError(), "KORVEXTSLIBS1413E", {nb::str(name), builtin("repr")(value)});
    // Zero passes, so `create_dm(0, 4)` gives an empty (0, 4) matrix. Both refusals report the
    // same message code, naming the argument and its repr.
    if (to_int64(value) < 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS1413E", {nb::str(name), builtin("repr")(value)});
}

// Checking all three counts first means nothing is stored when any one of them is refused, and the
// old "dm" stays.
void check_counts(const Globals &g, handle nsamples, handle nvariables, handle nfeatures) {
    check_count(g, nsamples, "nsamples");
    check_count(g, nvariables, "nvariables");
    check_count(g, nfeatures, "nfeatures");
}

void create_dm(const Globals &g, handle self, handle nsamples, handle nvariables,
               handle nfeatures, handle dtype) {
    check_counts(g, nsamples, nvariables, nfeatures);
    // The two counts are multiplied as Python objects. For example, nsamples=100, nvariables=4,
    // nfeatures=3 gives shape (100, 12); with the default nfeatures=1 it is (100, 4).
    object shape = nb::make_tuple(nsamples, nvariables * nfeatures);
    set_item(datadict(self), nb::str("dm"), g["np"].attr("zeros")(shape, "dtype"_a = dtype));
}

void create_dm3d(const Globals &g, handle self, handle nsamples, handle nvariables,
                 handle nfeatures, handle dtype) {
    check_counts(g, nsamples, nvariables, nfeatures);
    // With the same counts this gives shape (100, 4, 3), one slice per variable.
    object shape = nb::make_tuple(nsamples, nvariables, nfeatures);
    set_item(datadict(self), nb::str("dm"), g["np"].attr("zeros")(shape, "dtype"_a = dtype));
}

// A list becomes an array; anything else must offer reshape. Stored as one column.
object as_column(const Globals &g, handle values) {
    object arr = nb::borrow(values);
    // Only an exact list is converted; a list subclass or a tuple goes straight to reshape. For
    // example, [5, 7, 9] becomes an array of shape (3, 1). A (2, 2) array becomes (4, 1), read row
    // by row.
    if (values.type().is(builtin("list"))) arr = g["np"].attr("array")(values);
    return arr.attr("reshape")(nb::make_tuple(-1, 1));
}

void tes_init(handle cls, handle self) {
    // The base `__init__` must run first: it creates `_datadict` with "dm", and only then is "ts"
    // added as None.
    super_(cls, self).attr("__init__")();
    set_item(datadict(self), nb::str("ts"), nb::none());
}

void create_column(const Globals &g, handle self, const char *key, handle nsamples,
                   handle dtype) {
    // Only nsamples is checked here; dtype is handed to numpy as given.
    check_count(g, nsamples, "nsamples");
    set_item(datadict(self), nb::str(key),
             g["np"].attr("zeros")(nb::make_tuple(nsamples, 1), "dtype"_a = dtype));
}

}  // namespace

// The module builds three classes. `Inputdata` (on ABC) is the base, and `tes` and `mts` are built
// on the finished base object.
KVX_MODULE(record_kinds, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_from(m, "abc", {"ABC"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // These builtin types are the default dtypes: float for the matrices and "ts", int for "eid".
    object float_t = builtin("float"), int_t = builtin("int");

    Class base(m, "Inputdata", {g["ABC"]},
               "Input data of the causal algorithms: a dictionary of named arrays.\n\n"
               "The data matrix \"dm\" has one row per time sample, either flattened to\n"
               "nsamples x (nvariables * nfeatures) or as nsamples x nvariables x nfeatures.\n");
    base.def("__init__", {}, [](handle self) { inputdata_init(self); })
        .def("get_datadict", {}, [](handle self) { return datadict(self); },
             "Return the dictionary of stored items itself (not a copy).")
        .def("create_dm", {arg("nsamples"), arg("nvariables"), arg("nfeatures", 1),
                           arg("dtype", float_t)},
             [g](handle self, handle ns, handle nv, handle nf, handle dt) {
                 create_dm(g, self, ns, nv, nf, dt);
             },
             "Set \"dm\" to zeros of shape (nsamples, nvariables * nfeatures).\n\n"
             "Parameters\n----------\nnsamples, nvariables, nfeatures : int\n"
             "dtype : data type, default float\n")
        .def("create_dm3d", {arg("nsamples"), arg("nvariables"), arg("nfeatures", 1),
                             arg("dtype", float_t)},
             [g](handle self, handle ns, handle nv, handle nf, handle dt) {
                 create_dm3d(g, self, ns, nv, nf, dt);
             },
             "Set \"dm\" to zeros of shape (nsamples, nvariables, nfeatures).\n\n"
             "Parameters\n----------\nnsamples, nvariables, nfeatures : int\n"
             "dtype : data type, default float\n")
        .def("set_dm", {arg("mat")},
             [](handle self, handle mat) { set_item(datadict(self), nb::str("dm"), mat); },
             "Store the data matrix as given (no copy, no check).")
        .def("get_dm", {}, [](handle self) { return item(datadict(self), "dm"); },
             "Return the stored data matrix (None until one is created or set).");
    object inputdata = base.finish();

    Class t(m, "tes", {inputdata},
            "Time-stamped event sequence: time stamps \"ts\" and event identifiers \"eid\",\n"
            "each one column with one row per event.\n");
    // The class reference is captured so that `super` in `tes.__init__` resolves from `tes`
    // itself.
    auto tes_cls = t.ref();
    t.def("__init__", {}, [tes_cls](handle self) { tes_init(tes_cls, self); })
        .def("create_ts", {arg("nsamples"), arg("dtype", float_t)},
             [g](handle self, handle ns, handle dt) { create_column(g, self, "ts", ns, dt); },
             "Set \"ts\" to a zero column of nsamples rows.")
        .def("set_ts", {arg("ts_arr")},
             [g](handle self, handle v) { set_item(datadict(self), nb::str("ts"), as_column(g, v)); },
             "Store the time stamps (a list or an array) as one column, in row-major order.")
        .def("get_ts", {}, [](handle self) { return item(datadict(self), "ts"); },
             "Return the stored time stamps.")
        .def("create_eid", {arg("nsamples"), arg("dtype", int_t)},
             [g](handle self, handle ns, handle dt) { create_column(g, self, "eid", ns, dt); },
             "Set \"eid\" to a zero column of nsamples rows.")
        .def("set_eid", {arg("eid_arr")},
             [g](handle self, handle v) { set_item(datadict(self), nb::str("eid"), as_column(g, v)); },
             "Store the event identifiers (a list or an array) as one column.")
        .def("get_eid", {}, [](handle self) { return item(datadict(self), "eid"); },
             "Return the stored event identifiers (KeyError until set or created).");
    // Only "ts" is set by `__init__`, so `get_eid` raises KeyError until `create_eid` or `set_eid`
    // runs.
    t.finish();

    // `mts` adds no methods; it has exactly the base behaviour.
    Class mt(m, "mts", {inputdata}, "Multivariate time series: samples at regular steps.");
    mt.finish();
}
