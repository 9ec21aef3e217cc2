// The stored event corpora and their loaders.
//
// A corpus file is bzip2-compressed JSON (plain data: nothing in it is
// executed when it is read). It holds a list of records (Sparse5), one record,
// or an incident-event table (a table object, or an object of columns: name ->
// list of values). The older bzip2-compressed pickles ("<name>.pickle.bz2") are
// read, when the caller allows it, through the runtime's plain-data unpickler.
// A record is an object with two parallel lists, event types and time stamps.
// write_corpus turns records, arrays and tables into such a file.
//
// Each loader is a Dataset that reads its file under the directory `root` and
// stores one Data per record under keys 0, 1, ...: the sorted distinct event
// types as its event-type and variable names, the time stamps, and the event
// types as event ids. FennickDataset first reduces its table to one record.
#include "corpus_loaders_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace {

enum class Stored { Records, Record, Table };

struct Corpus {
    const char *name, *file, *pickled;  // file: the JSON form; pickled: the older pickle form
    Stored stored;
    const char *nest, *etype, *ts;  // nest: the record's entry holding both fields, if any
};

const Corpus kCorpora[] = {
    {"Sparse5Dataset", "Sparse5.json.bz2", "Sparse5.pickle.bz2", Stored::Records, nullptr, "et",
     "ts"},
    {"Dense10Dataset", "Dense10.json.bz2", "Dense10.pickle.bz2", Stored::Record, "temporalEvents",
     "etype", "ts"},
    {"CloudDataset", "cloud.json.bz2", "cloud.pickle.bz2", Stored::Record, nullptr, "eventtypes",
     "timestamp"},
    {"FennickDataset", "data_Fennick.json.bz2", "data_Fennick.pickle.bz2", Stored::Table, nullptr,
     "eventtypes", "timestamps"},
    {"Fennick4KSubsetDataset", "Fennick_4K_subset.json.bz2", "Fennick_4K_subset.pickle.bz2",
     Stored::Record, nullptr, "event_types", "timestamps"},
};

// The window of the incident events kept, POSIX seconds: 2015-01-01 and
// 2015-07-01 at midnight UTC, both ends included.
constexpr double kWindowStart = 1420070400.0, kWindowEnd = 1435708800.0;
// An event type with this many kept rows or fewer is rare and dropped.
constexpr int64_t kRareCount = 10;

object read_corpus(const Globals &g, handle path) { return load_json_bz2(path, g["_table"]); }

// A stored text of a time (ISO 8601) or None for a missing one.
object iso_or_none(const Globals &g, handle value) {
    if (truthy(g["pd"].attr("isna")(value))) return none();
    return value.attr("isoformat")();
}

// A table as a JSON object: {"__table__": [[name, dtype, values], ...]}, the
// columns in order, each with the text of its element type; times and
// durations as ISO 8601 texts (None where missing), other values as they are
// (JSON's fallback takes what it has no form of). The index is not kept.
object table_object(const Globals &g, handle frame) {
    object pd = g["pd"];
    nb::list columns;
    object names = frame.attr("columns");
    for (Py_ssize_t i = 0; i < length(names); ++i) {
        object column = frame.attr("iloc")[nb::make_tuple(nb::slice(none(), none(), none()), py_int(i))];
        object dtype = column.attr("dtype");
        bool times = truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(dtype)) ||
                     truthy(pd.attr("api").attr("types").attr("is_timedelta64_dtype")(dtype));
        object values = column.attr("tolist")();
        if (times) {
            nb::list texts;
            for (handle v : values) texts.append(iso_or_none(g, v));
            values = texts;
        }
        columns.append(list_of({item(names, py_int(i)), builtin("str")(dtype), values}));
    }
    nb::dict table;
    table["__table__"] = columns;
    return table;
}

// JSON's fallback for values it has no form of: arrays and numpy scalars as
// lists and numbers, tables as table objects, times and durations as ISO 8601
// texts, pandas' missing markers as None.
object plain(const Globals &g, handle value) {
    object np = g["np"], pd = g["pd"], dt = g["datetime"];
    if (is_instance(value, pd.attr("DataFrame"))) return table_object(g, value);
    if (value.is(pd.attr("NA")) || value.is(pd.attr("NaT"))) return none();
    if (is_instance(value, np.attr("datetime64"))) return iso_or_none(g, pd.attr("Timestamp")(value));
    if (is_instance(value, np.attr("timedelta64")) || is_instance(value, dt.attr("timedelta")))
        return iso_or_none(g, pd.attr("Timedelta")(value));
    if (is_instance(value, np.attr("ndarray"))) return value.attr("tolist")();
    if (is_instance(value, np.attr("generic"))) return value.attr("item")();
    if (is_instance(value, dt.attr("date")) || is_instance(value, dt.attr("time")))
        return value.attr("isoformat")();
    std::string type = nb::cast<std::string>(value.type().attr("__name__"));
    raise(TypeError(), "Object of type " + type + " is not JSON serializable");
}

// One stored column back with its element type.
object column_of(const Globals &g, handle dtype_text, handle values) {
    object pd = g["pd"];
    object dtype = pd.attr("api").attr("types").attr("pandas_dtype")(dtype_text);
    object column = pd.attr("Series")(values, "dtype"_a = "object");
    if (truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(dtype))) {
        bool zoned = has_attr(dtype, "tz");
        column = pd.attr("to_datetime")(column, "utc"_a = zoned, "format"_a = "ISO8601");
        if (zoned) column = column.attr("dt").attr("tz_convert")(dtype.attr("tz"));
    } else if (truthy(pd.attr("api").attr("types").attr("is_timedelta64_dtype")(dtype))) {
        column = pd.attr("to_timedelta")(column);
    }
    return column.attr("astype")(dtype);
}

// JSON's object hook: a table object becomes the table it was made from; any
// other object stays as it is.
object table_from(const Globals &g, nb::dict obj) {
    if (obj.size() != 1 || !obj.contains("__table__")) return obj;
    nb::list names;
    nb::dict columns;
    Py_ssize_t i = 0;
    for (handle entry : obj["__table__"]) {
        auto [name, dtype_text, values] = unpack<3>(entry);
        names.append(name);
        columns[py_int(i++)] = column_of(g, dtype_text, values);
    }
    object table = g["pd"].attr("DataFrame")(columns);
    table.attr("columns") = names;
    return table;
}

// The older pickled form, through the runtime's plain-data unpickler: only
// containers, numbers, texts, datetime values, numpy arrays and pandas tables
// come back; nothing the file names is run.
object read_pickled_corpus(const Globals &g, handle path) {
    object file = g["bz2"].attr("open")(path, "rb");
    object value;
    closing(file, [&](handle f) { value = restricted_load(f); });
    return value;
}

// The stored object under `root`: the JSON file, else the pickled one (only
// when the caller allows it).
object stored_corpus(const Globals &g, handle root, handle allow_pickle, const Corpus &c, object &path) {
    object join = g["os"].attr("path").attr("join"), exists = g["os"].attr("path").attr("isfile");
    path = join(root, c.file);
    if (truthy(exists(path))) return read_corpus(g, path);
    object pickled = join(root, c.pickled);
    if (!truthy(exists(pickled)))
        raise_message(g, builtin("FileNotFoundError"), "KORVEXTSLIBS1255E",
                      {nb::borrow(root), nb::str(c.file), nb::str(c.pickled)});
    path = pickled;
    if (!truthy(allow_pickle))
        raise_message(g, ValueError(), "KORVEXTSLIBS1254E", {pickled, nb::str(c.name)});
    return read_pickled_corpus(g, pickled);
}

void write_corpus(const Globals &g, handle obj, handle path) {
    write_beside(path, [&](handle tmp) {
        object file = g["bz2"].attr("open")(tmp, "wt", "encoding"_a = "utf-8");
        closing(file, [&](handle f) { g["json"].attr("dump")(obj, f, "default"_a = g["_plain"]); });
    });
}

// The incident-event table reduced to one record: distinct rows in time
// order, Router events of a cause type other than 0 inside the window, less
// the rare event types.
object reduce_incidents(const Globals &g, handle columns) {
    object pd = g["pd"];
    object table = pd.attr("DataFrame")(columns).attr("drop_duplicates")();
    table = table.attr("sort_values")("FIRSTOCCURRENCE", "kind"_a = "stable");
    object first = item(table, "FIRSTOCCURRENCE");
    object seconds = first / nb::int_(1000);
    object keep = item(table, "ENTITYTYPE").attr("__eq__")(nb::str("Router"));
    keep = keep & item(table, "VEXOCAUSETYPE").attr("__ne__")(py_int(0));
    keep = keep & seconds.attr("__ge__")(nb::float_(kWindowStart));
    keep = keep & seconds.attr("__le__")(nb::float_(kWindowEnd));
    table = item(table, keep).attr("reset_index")("drop"_a = true);

    object counts = item(table, "EVENTID").attr("value_counts")();
    object rare = counts.attr("index")[counts.attr("__le__")(py_int(kRareCount))];
    object common = ~item(table, "EVENTID").attr("isin")(rare);
    table = item(table, common).attr("reset_index")("drop"_a = true);

    nb::dict record;
    record["timestamps"] =
        item(table, "FIRSTOCCURRENCE").attr("to_numpy")("dtype"_a = "float64") / nb::float_(1000.0);
    record["eventtypes"] = item(table, "EVENTID").attr("to_numpy")();
    record["dataframe"] = table;
    return record;
}

void populate(handle self, handle data_cls, const Corpus &c) {
    int64_t key = 0;
    for (handle element : self.attr("raw_data_list")) {
        object record = c.nest ? item(element, c.nest) : nb::borrow(element);
        object events = item(record, c.etype);
        object record_data = data_cls();
        object names = builtin("sorted")(builtin("set")(events));
        record_data.attr("set_event_type_names")(names);
        record_data.attr("set_variable_names")(names);
        record_data.attr("set_ts")(item(record, c.ts));
        record_data.attr("set_eid")(events);
        set_item(self, py_int(key++), record_data);
    }
}

void load(const Globals &g, handle cls, handle self, handle root, handle allow_pickle, const Corpus &c) {
    super_(cls, self).attr("__init__")();
    object path;
    object stored = stored_corpus(g, root, allow_pickle, c, path);
    const bool is_records = is_list(stored) || nb::isinstance<nb::tuple>(stored);
    const bool is_table = is_instance(stored, g["pd"].attr("DataFrame"));
    const bool is_object = nb::isinstance<nb::dict>(stored) || (c.stored == Stored::Table && is_table);
    if (c.stored == Stored::Records ? !is_records : !is_object)
        raise_message(g, ValueError(), "KORVEXTSLIBS0407E",
                      {path, nb::str(is_records ? "a list" : is_object ? "an object" : "a value"),
                       nb::str(c.stored == Stored::Records ? "list of records"
                               : c.stored == Stored::Table ? "table of columns"
                                                           : "record")});
    if (c.stored == Stored::Records) {
        object size = py_int(length(stored));
        set_attr(self, "raw_data_list", stored);
        set_attr(self, "size", size);
    } else {
        if (c.stored == Stored::Table) stored = reduce_incidents(g, stored);
        nb::list one;
        one.append(stored);
        set_attr(self, "raw_data_list", one);
        set_attr(self, "size", py_int(1));
    }
    self.attr("_populate")();
}

}  // namespace

namespace corpus {

void define_loaders(handle m, const Globals &g, object dataset, object data) {
    def(m, "_plain", {arg("value")}, [g](handle value) { return plain(g, value); });
    def(m, "_table", {arg("obj")}, [g](nb::dict obj) { return table_from(g, obj); });
    def(m, "write_corpus", {arg("obj"), arg("path")},
        [g](handle obj, handle path) { write_corpus(g, obj, path); },
        "Write a corpus file: obj (records, a record or a table) as bzip2-compressed JSON.\n\n"
        "Numpy arrays and scalars become lists and numbers; a pandas DataFrame becomes a\n"
        "table object that loads as a DataFrame with the same columns and element types\n"
        "(times and durations stored as ISO 8601 texts; the index is not kept). The file\n"
        "is written whole or not at all.\n\nParameters\n----------\nobj : list, dict or pandas.DataFrame\n"
        "path : str\n    The file to write, e.g. os.path.join(root, Sparse5Dataset.FILE_NAME).\n");
    for (const Corpus &c : kCorpora) {
        Class k(m, c.name, {dataset},
                "Event corpus loaded from FILE_NAME under the directory root, or from the\n"
                "older pickled form PICKLE_FILE_NAME when allow_pickle is true.\n\n"
                "Parameters\n----------\nroot : str\n    The directory holding the corpus file.\n"
                "allow_pickle : bool, default False\n"
                "    Read PICKLE_FILE_NAME when FILE_NAME is not there, with an unpickler that\n"
                "    admits plain data only (containers, numbers, texts, datetime values, numpy\n"
                "    arrays, pandas tables) and runs nothing the file names.\n\n"
                "Raises\n------\nFileNotFoundError\n    Neither file is under root.\n"
                "ValueError\n    Only the pickled file is there and allow_pickle is false.\n"
                "pickle.UnpicklingError\n    The pickled file holds more than plain data, or is damaged.\n");
        auto cls = k.ref();
        const Corpus *cp = &c;
        k.constant("FILE_NAME", c.file)
            .constant("PICKLE_FILE_NAME", c.pickled)
            .def("__init__", {arg("root"), arg("allow_pickle", false)},
                 [g, cls, cp](handle self, handle root, handle allow_pickle) {
                     load(g, cls, self, root, allow_pickle, *cp);
                 })
            .def("_populate", {}, [data, cp](handle self) { populate(self, data, *cp); });
        k.finish();
    }
}

}  // namespace corpus
