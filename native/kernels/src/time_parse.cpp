/*
 * Parses ISO-8601-style date-time text into microseconds since 1970-01-01 and converts
 * microseconds back to calendar fields. parse_iso_time checks the date, then an optional time,
 * seconds, fraction and zone in that order, and returns a default TimeStamp at the first failure.
 * The zone text is kept but is not applied to micros. days_from_civil and civil_from_micros are
 * inverse day-count conversions on the proleptic Gregorian calendar, built on 400-year eras of
 * 146097 days.
 */
#include "kvx/kernels/time_parse.hpp"

namespace kvx::kernels {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at s[at], or -1 when one of them is no digit.
int digits(std::string_view s, size_t at, size_t count) {
    // Also returns -1 when the field runs past the end, so callers test the result instead of the
    // length.
    if (at + count > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!is_digit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12, and the parser checks the month before calling.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Removes any number of leading and trailing quote characters, not only a matched pair.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// A zone designator that makes up the whole of `z`.
bool is_zone(std::string_view z) {
    if (z == "Z") return true;
    if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return false;
    int hh = digits(z, 1, 2);
    if (hh < 0 || hh > 23) return false;
    if (z.size() == 3) return true;
    // Accepts +hh, +hhmm and +hh:mm: "+05:30" sets at=4 and must have size 6.
    size_t at = z[3] == ':' ? 4 : 3;
    if (z.size() != at + 2) return false;
    int mm = digits(z, at, 2);
    return mm >= 0 && mm <= 59;
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
    // Era arithmetic on a March-based year (the leap day ends the year).
    y -= m <= 2;
    // Floors the division for negative years, so year -1 falls in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March is month 0 of the shifted year, so m=3 gives doy = d-1, and m=1 gives (153*10+2)/5 =
    // 306 days in.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The offset makes 1970-01-01 map to 0: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080 = 719468.
    return era * 146097 + doe - 719468;
}

CivilTime civil_from_micros(int64_t micros) {
    const int64_t per_day = 86400LL * 1000000LL;
    int64_t days = micros / per_day;
    int64_t rest = micros % per_day;
    // Moves a negative remainder into the previous day, so -1 microsecond gives 1969-12-31
    // 23:59:59.999999.
    if (rest < 0) {
        rest += per_day;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = int(doy - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    // Adds back the year taken off January and February by the March-based count.
    t.year = int(yoe + era * 400 + (t.month <= 2));
    int64_t secs = rest / 1000000;
    t.microsecond = int(rest % 1000000);
    t.hour = int(secs / 3600);
    t.minute = int(secs / 60 % 60);
    t.second = int(secs % 60);
    return t;
}

TimeStamp parse_iso_time(std::string_view text) {
    TimeStamp out;
    std::string_view s = strip_quotes(text);
    // YYYY-MM-DD
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return out;
    int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return out;
    int64_t hour = 0, minute = 0, second = 0, micro = 0;
    size_t at = 10;
    if (at < s.size()) {
        // (T | ' ') hh:mm
        if (s[at] != 'T' && s[at] != ' ') return out;
        hour = digits(s, at + 1, 2);
        // The at+3 check makes sure the colon index exists. digits already rejects a short hour
        // field.
        if (hour < 0 || hour > 23 || at + 3 >= s.size() || s[at + 3] != ':') return out;
        minute = digits(s, at + 4, 2);
        if (minute < 0 || minute > 59) return out;
        at += 6;
        // :ss
        if (at < s.size() && s[at] == ':') {
            second = digits(s, at + 1, 2);
            if (second < 0 || second > 59) return out;
            at += 3;
            // .f{1,9}, cut to microseconds
            if (at < s.size() && s[at] == '.') {
                size_t first = ++at;
                while (at < s.size() && is_digit(s[at])) ++at;
                size_t n = at - first;
                // A bare dot or more than nine fraction digits makes the whole text invalid.
                if (n < 1 || n > 9) return out;
                int64_t scale = 100000;
                // Digits past the sixth are dropped, not rounded: ".1234567" gives 123456
                // microseconds.
                for (size_t i = first; i < first + n && i < first + 6; ++i, scale /= 10)
                    micro += (s[i] - '0') * scale;
            }
        }
        if (at < s.size()) {
            // The rest of the text must be exactly one zone designator, so any trailing text fails
            // the parse.
            if (!is_zone(s.substr(at))) return out;
            out.zone = s.substr(at);
        }
    }
    // form and micros are set only here, so every early return leaves out at its default.
    out.form = out.zone.empty() ? TimeForm::Naive : TimeForm::Zoned;
    // The zone offset is not subtracted, so micros is the wall-clock time as written.
    out.micros = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000000LL +
                 second * 1000000LL + micro;
    return out;
}

void parse_iso_times(const std::string_view *texts, size_t n, TimeStamp *out) {
    for (size_t i = 0; i < n; ++i) out[i] = parse_iso_time(texts[i]);
}

}  // namespace kvx::kernels
