// Event records and the keyed datasets of event corpora.
//
// Data is one time-stamped event sequence (tes) with the names that describe
// it and conversions into a table, object arrays, a plain tes and a series of
// the time-series package. Dataset keeps records under keys and lists the key
// of every assignment in order. The corpus loaders (corpus_loaders_files.cpp)
// are Datasets that fill themselves from a stored corpus.
#include "corpus_loaders_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace kvx;
using namespace nb::literals;

namespace {

object dd(handle self) { return self.attr("_datadict"); }

// One value per event: the stored n x 1 column as a flat array (a record of
// one event keeps one element).
object flat(handle column) { return column.attr("reshape")(-1); }

object to_dataframe(const Globals &g, handle self, handle ts_column, handle value_column) {
    object table = g["pd"].attr("DataFrame")();
    set_item(table, ts_column, flat(self.attr("get_ts")()));
    set_item(table, value_column, flat(self.attr("get_eid")()));
    return table;
}

object to_array_tuple(handle self) {
    object arr = self.attr("to_array")();
    object all = nb::slice(nb::none(), nb::none(), nb::none());
    return nb::make_tuple(arr[nb::make_tuple(all, 0)], arr[nb::make_tuple(all, 1)]);
}

object to_tes(const Globals &g, handle self, handle ts_column, handle value_column) {
    object table = self.attr("to_dataframe")(ts_column, value_column);
    object seq = g["tes"]();
    seq.attr("set_ts")(item(table, ts_column).attr("to_numpy")());
    seq.attr("set_eid")(item(table, value_column).attr("to_numpy")());
    return seq;
}

// Whole units of scaled float time stamps, in place: a value within a few
// units in the last place of a whole number is that number (the product
// 1.001 * 1000 lies just below 1001 and means 1001), any other value is cut
// toward zero (1.5 * 1 is 1). NaN and infinities stay as they are.
void whole_units(double *t, size_t n) {
    constexpr double tolerance = 8 * std::numeric_limits<double>::epsilon();
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i])) continue;
        double nearest = std::nearbyint(t[i]);
        t[i] = std::fabs(t[i] - nearest) <= tolerance * std::max(1.0, std::fabs(t[i])) ? nearest
                                                                                       : std::trunc(t[i]);
    }
}

// Time stamps times the factor in whole units, as 64-bit integers.
object to_timeseries(const Globals &g, handle self, handle ts_column, handle value_column,
                     handle scaling_factor) {
    object factor = nb::borrow(scaling_factor);
    if (is_none(factor))
        factor = self.attr("to_timeseries_scaling_factor")(ts_column, value_column);
    object table = self.attr("to_dataframe")(ts_column, value_column).attr("copy")();
    object scaled = factor * item(table, ts_column);
    if (nb::cast<std::string>(scaled.attr("dtype").attr("kind")) == "f") {
        object np = g["np"];
        object stamps = np.attr("array")(scaled.attr("to_numpy")(), "dtype"_a = np.attr("float64"));
        View v = view(stamps, true);
        whole_units(v.f64(), size_t(v.size()));
        scaled = g["pd"].attr("Series")(stamps, "index"_a = scaled.attr("index"));
    }
    set_item(table, ts_column, scaled);
    nb::dict cast;
    cast[ts_column] = "int64";
    table = table.attr("astype")(cast);
    object build = import("korvex_ts_libs.deps.corvid.chronoseq").attr("chronoseq");
    return build(table, "ts_column"_a = ts_column, "value_column"_a = value_column);
}

void dataset_init(handle self) {
    set_attr(self, "_dataset_dict", nb::dict());
    set_attr(self, "keys", nb::list());
}

void dataset_set(handle self, handle key, handle data) {
    set_item(self.attr("_dataset_dict"), key, data);
    self.attr("keys").attr("append")(key);
}

}  // namespace

KVX_MODULE(corpus_loaders,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.corpus_loaders") {
    Globals g(m);
    import_as(m, "bz2", "bz2");
    import_as(m, "json", "json");
    import_as(m, "datetime", "datetime");
    import_as(m, "os", "os");
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds",
                {"tes"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    Class d(m, "Data", {g["tes"]},
            "One event record: time stamps, event identifiers and the names describing them.");
    auto data_cls = d.ref();
    d.def("__init__", {}, [data_cls](handle self) { super_(data_cls, self).attr("__init__")(); });
    const char *names[][2] = {{"variable_names", "variable_names"},
                              {"feature_names_dict", "feature_names_dict"},
                              {"event_type_names", "event_type_names"}};
    for (auto &n : names) {
        std::string key = n[0];
        d.def(("set_" + key).c_str(), {arg(n[1])},
              [key](handle self, handle value) { set_item(dd(self), nb::str(key.c_str()), value); },
              "Store the object as given (no copy).");
        d.def(("get_" + key).c_str(), {},
              [key](handle self) { return item(dd(self), key.c_str()); },
              "Return the stored object itself (KeyError until set).");
    }
    d.def("to_dataframe", {arg("ts_column", "timestamp"), arg("value_column", "value")},
          [g](handle self, handle ts, handle value) { return to_dataframe(g, self, ts, value); },
          "The sequence as a table: time stamps, then event identifiers, one row per event.\n\n"
          "Parameters\n----------\nts_column, value_column : str\n    Column names.\n\n"
          "Returns\n-------\npandas.DataFrame\n")
        .def("to_array", {},
             [](handle self) {
                 return self.attr("to_dataframe")().attr("to_numpy")("dtype"_a = builtin("object"));
             },
             "The sequence as an n x 2 object array: time stamp, event identifier.")
        .def("to_array_tuple", {}, [](handle self) { return to_array_tuple(self); },
             "The pair (time stamps, event identifiers) as one-dimensional object arrays.")
        .def("to_timestamped_event_sequence",
             {arg("ts_column", "timestamp"), arg("value_column", "value")},
             [g](handle self, handle ts, handle value) { return to_tes(g, self, ts, value); },
             "A new tes holding the record's time stamps and event identifiers.")
        .def("to_timeseries",
             {arg("ts_column", "timestamp"), arg("value_column", "value"),
              arg_none("scaling_factor")},
             [g](handle self, handle ts, handle value, handle factor) {
                 return to_timeseries(g, self, ts, value, factor);
             },
             "The sequence as a series of the time-series package.\n\n"
             "Time stamps are multiplied by scaling_factor (default\n"
             "to_timeseries_scaling_factor(), 1000) and cut to whole numbers toward\n"
             "zero; a product within a few units in the last place of a whole number\n"
             "(1.001 * 1000) is that number.\n")
        .def("to_timeseries_scaling_factor",
             {arg("ts_column", "timestamp"), arg("value_column", "value")},
             [](handle, handle, handle) { return (int64_t)1000; },
             "The factor to_timeseries uses when none is given: 1000.");
    object data = d.finish();

    Class s(m, "Dataset", {builtin("object")},
            "Records under keys; keys lists the key of every assignment in order.");
    s.def("__init__", {}, [](handle self) { dataset_init(self); })
        .def("__setitem__", {arg("key"), arg("data")},
             [](handle self, handle key, handle value) { dataset_set(self, key, value); })
        .def("__getitem__", {arg("key")},
             [](handle self, handle key) { return item(self.attr("_dataset_dict"), key); })
        .def("get_keys", {}, [](handle self) { return self.attr("keys"); },
             "Return the key list itself (not a copy).")
        .def("get_size", {}, [](handle self) { return length(self.attr("keys")); },
             "Return the number of assignments made.");
    object dataset = s.finish();

    corpus::define_loaders(m, g, dataset, data);
}
