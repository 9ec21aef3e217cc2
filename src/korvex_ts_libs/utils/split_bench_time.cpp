// Time stamps of the holdout split: reading a text time-stamp column as
// date-times, the regularity of the intervals between stamps, and the
// boundary between the training and the holdout rows.
//
// Texts are read with the free-form parser of dateutil (missing fields taken
// from 2000-01-01T00:00:00, so results never depend on the day of the run;
// "01/02/2020" is month first, the parser's own rule), or, when it rejects
// any value, with its ISO 8601 parser. In front of the free-form parser a
// native reader takes the common ISO 8601 forms (kvx/kernels/time_parse.hpp)
// and gives the very values the parser gives for them; every other text is
// still handed to the parser.
#include "split_bench_parts.hpp"

#include <kvx/kernels/time_intervals.hpp>
#include <kvx/kernels/time_parse.hpp>

#include <datetime.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>

using namespace nanobind::literals;

namespace split_bench {

namespace {

namespace kk = kvx::kernels;

const double RATIO_LIMIT = 20.0;

// The datetime C interface, imported once in this source.
const PyDateTime_CAPI *datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) rethrow();
    }
    return PyDateTimeAPI;
}

object make_datetime(int64_t micros, handle tzinfo) {
    kk::CivilTime t = kk::civil_from_micros(micros);
    const PyDateTime_CAPI *api = datetime_api();
    PyObject *dt = api->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute,
                                                 t.second, t.microsecond, tzinfo.ptr(),
                                                 api->DateTimeType);
    if (!dt) rethrow();
    return nb::steal(dt);
}

// True for errors of the generic exception kind (not KeyboardInterrupt and the like).
bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// str(value).strip('"')
object stripped_text(handle value) { return nb::str(value).attr("strip")("\""); }

// A new column of the given values with the index and name of `col`, typed
// as the data-frame library types mapped values.
object column_like(const Globals &g, handle col, handle values) {
    return g["pd"].attr("Series")(values, "index"_a = col.attr("index"),
                                  "name"_a = col.attr("name"));
}

object object_array(const Globals &g, const nb::list &items) {
    return g["np"].attr("array")(items, "dtype"_a = builtin("object"));
}

// The texts of a column: str() of every value, with their UTF-8 bytes.
struct Texts {
    std::vector<object> text;
    std::vector<std::string_view> bytes;  // empty view: not encodable, left to the parser
};

Texts column_texts(handle col) {
    nb::list values = nb::borrow<nb::list>(col.attr("tolist")());
    Texts t;
    size_t n = (size_t)length(values);
    t.text.reserve(n);
    t.bytes.resize(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), (Py_ssize_t)i);
        object s = PyUnicode_Check(v) ? nb::borrow(v) : nb::steal(PyObject_Str(v));
        if (!s.is_valid()) rethrow();
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
        if (data)
            t.bytes[i] = std::string_view(data, (size_t)size);
        else
            PyErr_Clear();
        t.text.push_back(std::move(s));
    }
    return t;
}

// Zones whose offset from UTC never changes: a fixed offset, UTC, or the
// local zone of a place without summer time.
bool has_fixed_offset(handle tz, bool local_has_dst) {
    object dtz = import("dateutil.tz");
    if (is_instance(tz, dtz.attr("tzutc")) || is_instance(tz, dtz.attr("tzoffset"))) return true;
    return is_instance(tz, dtz.attr("tzlocal")) && !local_has_dst;
}

int64_t offset_micros(handle tz) {
    object delta = tz.attr("utcoffset")(nb::none());
    return (to_int64(delta.attr("days")) * 86400 + to_int64(delta.attr("seconds"))) * 1000000 +
           to_int64(delta.attr("microseconds"));
}

// The free-form parser's result for the text of every value, or nothing when
// it rejects one of them. Texts in the native reader's forms are read
// natively; the parser reads one text per zone designator, whose zone object
// the other texts with that designator share.
std::optional<object> parse_free_form(const Globals &g, handle col) {
    Texts texts = column_texts(col);
    size_t n = texts.text.size();
    std::vector<kk::TimeStamp> stamps(n);
    without_gil([&] { kk::parse_iso_times(texts.bytes.data(), n, stamps.data()); });

    object parse, fixed_default;
    try {
        parse = import("dateutil.parser").attr("parse");
        fixed_default = import("datetime").attr("datetime")(2000, 1, 1);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return std::nullopt;
    }
    auto read = [&](size_t i) -> std::optional<object> {
        try {
            return parse(stripped_text(texts.text[i]), "fuzzy"_a = false,
                         "default"_a = fixed_default);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            return std::nullopt;
        }
    };

    // The zone object of each designator, from the parser's result for its
    // first text. A zone read as the local zone of a place with summer time
    // may depend on the date: such texts all go to the parser.
    object tzlocal = import("dateutil.tz").attr("tzlocal");
    bool local_has_dst = truthy(import("time").attr("daylight"));
    std::map<std::string_view, object> zones;
    std::vector<object> results(n);
    size_t naive = 0;
    for (size_t i = 0; i < n; ++i) {
        kk::TimeStamp &s = stamps[i];
        if (s.form == kk::TimeForm::Naive) ++naive;
        if (s.form != kk::TimeForm::Zoned) continue;
        auto found = zones.find(s.zone);
        if (found == zones.end()) {
            std::optional<object> sample = read(i);
            if (!sample) return std::nullopt;
            object tz = sample->attr("tzinfo");
            bool same = !tz.is_none() && eq(*sample, make_datetime(s.micros, tz)) &&
                        !(local_has_dst && is_instance(tz, tzlocal));
            found = zones.emplace(s.zone, same ? tz : object(nb::none())).first;
            results[i] = *sample;
        }
        if (found->second.is_none()) s.form = kk::TimeForm::Other;
    }
    for (size_t i = 0; i < n; ++i) {
        if (stamps[i].form != kk::TimeForm::Other || results[i].is_valid()) continue;
        std::optional<object> r = read(i);
        if (!r) return std::nullopt;
        results[i] = *r;
    }

    if (naive == n) {
        // All naive: the microsecond values make the date-time column directly.
        auto [ints, v] = empty_like_dtype({(Py_ssize_t)n}, g["np"].attr("int64"));
        int64_t *out = reinterpret_cast<int64_t *>(v.data);
        for (size_t i = 0; i < n; ++i) out[i] = stamps[i].micros;
        return column_like(g, col, ints.attr("view")("datetime64[us]"));
    }
    if (zones.size() == 1 && naive == 0) {
        object tz = zones.begin()->second;
        if (!tz.is_none() && has_fixed_offset(tz, local_has_dst)) {
            // One zone of fixed offset: the instants are the wall times less the
            // offset, and the column takes the zone as the date-time values would give it.
            int64_t offset = offset_micros(tz);
            bool all_zoned = true;
            for (size_t i = 0; i < n && all_zoned; ++i)
                all_zoned = stamps[i].form == kk::TimeForm::Zoned;
            if (all_zoned) {
                auto [ints, v] = empty_like_dtype({(Py_ssize_t)n}, g["np"].attr("int64"));
                int64_t *out = reinterpret_cast<int64_t *>(v.data);
                for (size_t i = 0; i < n; ++i) out[i] = stamps[i].micros - offset;
                object utc = column_like(g, col, ints.attr("view")("datetime64[us]"));
                return utc.attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(tz);
            }
        }
    }
    nb::list items;
    for (size_t i = 0; i < n; ++i) {
        const kk::TimeStamp &s = stamps[i];
        if (results[i].is_valid())
            items.append(results[i]);
        else if (s.form == kk::TimeForm::Naive)
            items.append(make_datetime(s.micros, nb::none()));
        else
            items.append(make_datetime(s.micros, zones.at(s.zone)));
    }
    return column_like(g, col, object_array(g, items));
}

// The ISO 8601 parser's result for the text of every value, or nothing when
// it rejects one of them.
std::optional<object> parse_iso(const Globals &g, handle col) {
    try {
        object isoparse = import("dateutil.parser").attr("isoparse");
        nb::list values = nb::borrow<nb::list>(col.attr("tolist")());
        nb::list items;
        for (handle v : values) items.append(isoparse(stripped_text(v)));
        return column_like(g, col, object_array(g, items));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return std::nullopt;
    }
}

// Successive differences of a column of numbers or date-times, natively, for
// the column types where they are exact: int64 and date-time differences in
// integers, float differences in doubles. Nothing for other columns or for
// missing and infinite stamps; a date-time interval is in seconds.
std::optional<std::vector<double>> native_intervals(const Globals &g, handle col) {
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    if (kind != "M" && kind != "i" && kind != "f") return std::nullopt;
    if (truthy(col.attr("hasnans"))) return std::nullopt;
    std::vector<double> out;
    if (kind == "f") {
        View v = view(as_f64(col.attr("to_numpy")()));
        const double *x = v.f64();
        for (Py_ssize_t i = 1; i < v.size(); ++i) {
            if (!std::isfinite(x[i]) || !std::isfinite(x[i - 1])) return std::nullopt;
            out.push_back(x[i] - x[i - 1]);
        }
        return out;
    }
    double per_unit = 1;
    if (kind == "M") {
        object dtype = col.attr("dtype");
        std::string unit = nb::cast<std::string>(
            has_attr(dtype, "unit") ? dtype.attr("unit")
                                    : item(g["np"].attr("datetime_data")(dtype), 0));
        per_unit = unit == "s"    ? 1
                   : unit == "ms" ? 1e3
                   : unit == "us" ? 1e6
                   : unit == "ns" ? 1e9
                                  : 0;
        if (per_unit == 0) return std::nullopt;
    }
    object np = g["np"];
    View v = view(col.attr("astype")("int64").attr("to_numpy")("dtype"_a = np.attr("int64")));
    const int64_t *x = reinterpret_cast<const int64_t *>(v.data);
    for (Py_ssize_t i = 1; i < v.size(); ++i) {
        double d = (double)((__int128)x[i] - (__int128)x[i - 1]);
        out.push_back(kind == "M" ? d / per_unit : d);
    }
    return out;
}

// The interval check on the interpreter's values with its statistics
// functions (exact): used for the columns the native path does not take and
// when its doubles leave a test open.
void python_interval_check(const Globals &g, handle col, handle time_col, handle warn_msg,
                           handle df_type) {
    nb::list values = nb::borrow<nb::list>(col.attr("tolist")());
    object timedelta = g["pd"].attr("Timedelta");
    nb::list intervals;
    for (Py_ssize_t i = 1; i < length(values); ++i) {
        object d = values[i] - values[i - 1];
        if (d.type().is(timedelta)) d = d.attr("total_seconds")();
        intervals.append(d);
    }
    Py_ssize_t n = length(intervals);
    if (n == 0) return;
    object statistics = import("statistics");
    object m = statistics.attr("mean")(intervals);
    object s = n >= 2 ? statistics.attr("stdev")(intervals) : object(nb::none());
    if (eq(m, nb::int_(0)))
        raise_message(g, Exception(), "KORVEXTSLIBS0071E",
                      {nb::borrow(time_col), part_suffix(df_type)});
    if (n >= 2 && compare(nb::float_(100.0) * s / m, Py_GT, RATIO_LIMIT))
        warn_msg.attr("append")(message(g, "KORVEXTSLIBS0004W", {part_suffix(df_type)}));
}

}  // namespace

void parse_time_col(const Globals &g, handle data_df, handle time_col, handle df_type) {
    object col = item(data_df, time_col);
    object types = g["pd"].attr("api").attr("types");
    if (truthy(types.attr("is_numeric_dtype")(col))) return;
    // The text test is made on the column's type: object columns count as text.
    if (!truthy(types.attr("is_string_dtype")(col.attr("dtype"))))
        raise_message(g, Exception(), "KORVEXTSLIBS0077E", {part_suffix(df_type)});
    if (length(col) == 0) return;  // nothing to read: the column stays as it is
    std::optional<object> parsed = parse_free_form(g, col);
    if (!parsed) parsed = parse_iso(g, col);
    if (!parsed)
        raise_message(g, Exception(), "KORVEXTSLIBS0076E",
                      {nb::borrow(time_col), part_suffix(df_type)});
    set_item(data_df, time_col, *parsed);
}

void validate_time_interval(const Globals &g, handle df, handle time_col, handle warn_msg,
                            handle df_type) {
    object col = item(df, time_col);
    std::optional<std::vector<double>> x = native_intervals(g, col);
    if (!x) return python_interval_check(g, col, time_col, warn_msg, df_type);
    // Fewer than two stamps have no interval to judge.
    if (x->empty()) return;
    kk::IntervalSpread spread = kk::interval_spread(x->data(), x->size(), RATIO_LIMIT);
    if (!spread.settled) return python_interval_check(g, col, time_col, warn_msg, df_type);
    if (spread.zero_mean)
        raise_message(g, Exception(), "KORVEXTSLIBS0071E",
                      {nb::borrow(time_col), part_suffix(df_type)});
    if (x->size() >= 2 && 100.0 * spread.deviation / spread.mean > RATIO_LIMIT)
        warn_msg.attr("append")(message(g, "KORVEXTSLIBS0004W", {part_suffix(df_type)}));
}

void validate_time(const Globals &g, handle train_df, handle holdout_df, handle time_col) {
    object last = item(item(train_df, time_col).attr("iat"), -1);
    object first = item(item(holdout_df, time_col).attr("iat"), 0);
    if (compare(last, Py_GT, first)) raise_message(g, Exception(), "KORVEXTSLIBS0087E");
}

}  // namespace split_bench
