// Reading common ISO 8601 time stamps from text, for the fast path in front
// of a general date parser.
//
// A text is first stripped of every leading and trailing double-quote
// character ("). What remains is read when it has exactly this form:
//
//     YYYY-MM-DD [ (T | ' ') hh:mm [ :ss [ .f{1,9} ] ] [ zone ] ]
//     zone = Z | (+|-)hh | (+|-)hhmm | (+|-)hh:mm
//
// with a year 0001..9999, a day that exists in its month, hh 00..23,
// mm and ss 00..59 (zone hours 00..23, minutes 00..59). Fractions are cut
// (not rounded) to microseconds. Anything else, blanks at the ends included,
// is TimeForm::Other and belongs to the general parser.
//
// Times are wall-clock values: `micros` counts microseconds from
// 1970-01-01T00:00:00 in the proleptic Gregorian calendar (negative before);
// a zone designator is kept as written and not applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvx::kernels {

enum class TimeForm : uint8_t {
    Other = 0,  // not one of the forms above
    Naive = 1,  // date or date-time without a zone
    Zoned = 2,  // date-time with a zone designator
};

struct TimeStamp {
    TimeForm form = TimeForm::Other;
    int64_t micros = 0;     // wall clock, microseconds since 1970-01-01T00:00:00
    std::string_view zone;  // the zone designator as written (Zoned only)
};

// Read one text (see the form above).
TimeStamp parse_iso_time(std::string_view text);

// out[i] = parse_iso_time(texts[i]) for i < n.
void parse_iso_times(const std::string_view *texts, size_t n, TimeStamp *out);

struct CivilTime {
    int year, month, day, hour, minute, second, microsecond;
};

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int month, int day);

// The calendar fields of a wall-clock time in microseconds since 1970-01-01.
CivilTime civil_from_micros(int64_t micros);

}  // namespace kvx::kernels
