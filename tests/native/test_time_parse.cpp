#include "check.hpp"

#include <kvx/kernels/time_parse.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kvx::kernels;

namespace {

bool naive_at(std::string_view text, int64_t micros) {
    TimeStamp t = parse_iso_time(text);
    return t.form == TimeForm::Naive && t.micros == micros;
}

}  // namespace

int main() {
    // Every day from 0001-01-01 to 9999-12-31 maps to the next day number and back.
    int64_t expected = days_from_civil(1, 1, 1);
    for (int y = 1; y <= 9999; ++y)
        for (int m = 1; m <= 12; ++m) {
            int days = m == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
                       : (m == 4 || m == 6 || m == 9 || m == 11) ? 30
                                                                 : 31;
            for (int d = 1; d <= days; ++d, ++expected) {
                CHECK(days_from_civil(y, m, d) == expected);
                CivilTime t = civil_from_micros(expected * 86400000000LL + 3723000004LL);
                CHECK(t.year == y && t.month == m && t.day == d);
                CHECK(t.hour == 1 && t.minute == 2 && t.second == 3 && t.microsecond == 4);
            }
        }
    CHECK(days_from_civil(1970, 1, 1) == 0);

    // The forms read natively.
    const int64_t day = 86400000000LL, jan2 = 18263 * day;  // 2020-01-02
    CHECK(naive_at("2020-01-02", jan2));
    CHECK(naive_at("2020-01-02T03:04", jan2 + 3 * 3600000000LL + 4 * 60000000LL));
    CHECK(naive_at("2020-01-02 00:00:05", jan2 + 5000000));
    CHECK(naive_at("2020-01-02T00:00:00.5", jan2 + 500000));
    CHECK(naive_at("2020-01-02T00:00:00.1234569", jan2 + 123456));  // cut, not rounded
    CHECK(naive_at("\"\"2020-01-02\"", jan2));
    CHECK(naive_at("1969-12-31T23:59:59.999999", -1));
    CHECK(naive_at("2000-02-29", 11016 * day));
    for (std::string_view zone : {"Z", "+01:00", "-0530", "+03"}) {
        std::string text = std::string("2020-01-02T00:00:00") + std::string(zone);
        TimeStamp t = parse_iso_time(text);
        CHECK(t.form == TimeForm::Zoned && t.micros == jan2 && t.zone == zone);
    }

    // Everything else is left to the general parser.
    for (std::string_view text :
         {"", "2020-1-2", " 2020-01-02", "2020-01-02 ", "2020-01-02T03", "2020-01-02t03:04",
          "2020-02-30", "2021-02-29", "0000-01-01", "2020-13-01", "2020-01-02T24:00",
          "2020-01-02T23:60", "2020-01-02T23:59:60", "2020-01-02T03:04:05.",
          "2020-01-02T03:04:05,5", "2020-01-02T03:04:05.1234567890", "2020-01-02Z",
          "2020-01-02T03:04z", "2020-01-02T03:04+1", "2020-01-02T03:04+24:00",
          "2020-01-02T03:04+01:60", "2020-01-02T03:04 +01:00", "01/02/2020", "20200102",
          "+2020-01-02"})
        CHECK(parse_iso_time(text).form == TimeForm::Other);

    return kvx_failures() == 0 ? 0 : 1;
}
