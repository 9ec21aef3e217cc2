/*
 * Tests the time kernels in three ways. First, a walk over every Gregorian day from year 1 to 9999
 * checks days_from_civil and civil_from_micros against each other. Second, fixed texts are parsed
 * by parse_iso_time, some read natively and some left as Other. Third, 30000 seeded random or
 * damaged texts are compared with reference, an independent reader. reference accepts a text only
 * when its digit shape is in the set built by shapes, then validates fields with the std::chrono
 * calendar. random_text produces the near misses. A reading matches when the forms agree and,
 * unless both are Other, the microseconds and the zone text agree too.
 */
#include "check.hpp"

#include <kvx/kernels/time_parse.hpp>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace kvx::kernels;

namespace {

// True only for a Naive reading with exactly this microsecond count.
bool naive_at(std::string_view text, int64_t micros) {
    TimeStamp t = parse_iso_time(text);
    return t.form == TimeForm::Naive && t.micros == micros;
}

// The reading the header describes, built independently: every shape the
// form admits is listed (digits as 'd', a zone sign as '+'), a text without
// its quotes is read when its shape is one of them, and its fields are checked
// against the standard library's calendar.
const std::set<std::string> &shapes() {
    // Built once, on the first call, by the immediately invoked lambda.
    static const std::set<std::string> all = [] {
        std::set<std::string> out = {"dddd-dd-dd"};
        for (char sep : {'T', ' '})
            for (int secs = 0; secs <= 1; ++secs)
                for (int f = 0; f <= 9; ++f) {
                    // A fraction needs seconds before it, and its 1 to 9 digits cap the length, so
                    // a tenth digit makes the shape unknown.
                    if (f > 0 && !secs) continue;
                    std::string time = "dddd-dd-dd";
                    time.push_back(sep);
                    time.append("dd:dd");
                    if (secs) time.append(":dd");
                    if (f > 0) time.push_back('.'), time.append(size_t(f), 'd');
                    // The set counts 1 + 2 * 11 * 5 = 111 shapes; '+' stands for either zone sign.
                    for (const char *zone : {"", "Z", "+dd", "+dddd", "+dd:dd"}) out.insert(time + zone);
                }
        return out;
    }();
    return all;
}

// Any number of quotes is stripped from each end before the shape is taken.
TimeStamp reference(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    TimeStamp out;
    std::string shape(text);
    for (size_t i = 0; i < shape.size(); ++i) {
        // Only a sign after position 10 becomes '+'. The date hyphens keep their places, and a
        // leading sign as in "+2020-01-02" stays and fails the lookup.
        if (shape[i] >= '0' && shape[i] <= '9') shape[i] = 'd';
        else if (i > 10 && (shape[i] == '-' || shape[i] == '+')) shape[i] = '+';
    }
    // An unlisted shape returns the default TimeStamp, which main compares by form alone.
    if (!shapes().count(shape)) return out;
    auto field = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
    int h = 0, mi = 0, sec = 0, zh = 0, zm = 0;
    int64_t micro = 0;
    size_t at = 10;
    if (text.size() > 10) {
        // The shape check fixes the positions: hours at 11, minutes at 14, and optional seconds at
        // 17.
        h = field(11, 2), mi = field(14, 2), at = 16;
        if (at < text.size() && text[at] == ':') sec = field(17, 2), at = 19;
        if (at < text.size() && text[at] == '.') {
            // Each digit weighs a tenth of the one before. From the seventh on, integer division
            // has made the scale 0, so ".1234569" gives 123456: digits are cut, not rounded.
            int64_t scale = 100000;
            for (++at; at < text.size() && shape[at] == 'd'; ++at, scale /= 10) micro += (text[at] - '0') * scale;
        }
    }
    const std::string_view zone = text.substr(at);
    // "Z" is one character, so the zone hours stay 0. The minutes are read from the last two
    // characters, which fits both "+dddd" and "+dd:dd".
    if (zone.size() >= 3) zh = field(at + 1, 2);
    if (zone.size() >= 5) zm = field(text.size() - 2, 2);
    using namespace std::chrono;
    const int Y = field(0, 4);
    const year_month_day date{year{Y}, month{unsigned(field(5, 2))}, day{unsigned(field(8, 2))}};
    // Year 0 is refused, date.ok() refuses days like February 30, and the range bounds refuse
    // 24:00, a 60th minute or second, and zone offsets of 24 hours or 60 minutes.
    if (Y < 1 || !date.ok() || h > 23 || mi > 59 || sec > 59 || zh > 23 || zm > 59) return out;
    // The count is days since 1970-01-01. The zone offset is never applied: micros hold the
    // wall-clock fields, and the zone is kept as text.
    out.micros = ((sys_days{date}.time_since_epoch().count() * 24LL + h) * 60 + mi) * 60000000LL +
                 sec * 1000000LL + micro;
    out.zone = zone;
    out.form = zone.empty() ? TimeForm::Naive : TimeForm::Zoned;
    return out;
}

// A text near the forms: fields drawn partly out of range, separators and
// parts chosen at random, then up to three edits (deletion, insertion,
// replacement, truncation), or any bytes at all.
std::string random_text(std::mt19937_64 &rng) {
    auto pick = [&](int lo, int hi) { return int(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    // Pads with zeros up to the width; a wider number keeps all its digits, e.g. 99999 stays five
    // wide.
    auto num = [&](int v, int width) {
        std::string t = std::to_string(v);
        if (t.size() < size_t(width)) t.insert(0, size_t(width) - t.size(), '0');
        return t;
    };
    std::string s;
    // One text in ten is 0 to 40 arbitrary bytes.
    if (pick(0, 9) == 0) {
        for (int i = pick(0, 40); i > 0; --i) s += char(pick(0, 255));
        return s;
    }
    auto add = [&](std::initializer_list<std::string> parts) {
        for (const std::string &p : parts) s.append(p);
    };
    const std::string sign(1, "+-"[pick(0, 1)]);
    // Years are mostly 1 to 9999 and otherwise up to 99999. Months 0 to 13 and days 0 to 32 reach
    // just past their valid ranges.
    add({num(pick(0, 3) ? pick(1, 9999) : pick(0, 99999), 4), "-", num(pick(0, 13), 2), "-",
         num(pick(0, 32), 2)});
    if (pick(0, 3)) {
        // Three times in four the separator is 'T' or a space; otherwise it is 't' or ':', which
        // no shape admits.
        s.push_back("T t:"[pick(0, 3) ? pick(0, 1) : pick(2, 3)]);
        add({num(pick(0, 25), 2), ":", num(pick(0, 61), 2)});
        if (pick(0, 2)) {
            add({":", num(pick(0, 61), 2)});
            if (pick(0, 1)) {
                s.push_back('.');
                for (int i = pick(0, 11); i > 0; --i) s.push_back(char('0' + pick(0, 9)));
            }
        }
        // Zone hours reach 25 and minutes 61. Cases 4 and 5 leave the text without a zone.
        switch (pick(0, 5)) {
        case 0: s.push_back('Z'); break;
        case 1: add({sign, num(pick(0, 25), 2)}); break;
        case 2: add({sign, num(pick(0, 25), 2), num(pick(0, 61), 2)}); break;
        case 3: add({sign, num(pick(0, 25), 2), ":", num(pick(0, 61), 2)}); break;
        default: break;
        }
    }
    if (pick(0, 4) == 0) {
        s.insert(0, size_t(pick(1, 2)), '"');
        s.append(size_t(pick(0, 2)), '"');
    }
    // The edit alphabet includes 'x' and a 0xff byte, neither of which any shape admits.
    static const std::string alphabet = "0123456789-:T .Z+\"x\xff";
    // The loop stops early once the edits leave the text empty, since an edit needs an index in
    // [0, size - 1].
    for (int edits = pick(0, 3); edits > 0 && !s.empty(); --edits) {
        size_t at = size_t(pick(0, int(s.size()) - 1));
        switch (pick(0, 3)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, alphabet[size_t(pick(0, int(alphabet.size()) - 1))]); break;
        case 2: s[at] = alphabet[size_t(pick(0, int(alphabet.size()) - 1))]; break;
        default: s.resize(at); break;
        }
    }
    return s;
}

}  // namespace

int main() {
    // Every day from 0001-01-01 to 9999-12-31 maps to the next day number and back.
    int64_t expected = days_from_civil(1, 1, 1);
    for (int y = 1; y <= 9999; ++y)
        for (int m = 1; m <= 12; ++m) {
            // Gregorian rule: a year divisible by 4 is a leap year unless it is a century not
            // divisible by 400.
            int days = m == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
                       : (m == 4 || m == 6 || m == 9 || m == 11) ? 30
                                                                 : 31;
            for (int d = 1; d <= days; ++d, ++expected) {
                CHECK(days_from_civil(y, m, d) == expected);
                // 3723000004 microseconds is 1 h 2 min 3 s 4 us past midnight, so every field of
                // the split is checked.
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
    // One microsecond before the epoch is -1 and must land in the previous day.
    CHECK(naive_at("1969-12-31T23:59:59.999999", -1));
    CHECK(naive_at("2000-02-29", 11016 * day));
    // Each offset form gives the same micros as the naive text, and the zone is returned exactly
    // as written.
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

    // Seeded random and damaged texts: every reading equals the reference's.
    std::mt19937_64 rng(20261214);
    // Counts the texts read natively, so the final check can confirm that both accepted and
    // rejected readings occur often.
    int read = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string text = random_text(rng);
        // a copy of exactly the text's bytes, so a read past its end is seen by the sanitizer
        std::vector<char> bytes(text.begin(), text.end());
        TimeStamp got = parse_iso_time(std::string_view(bytes.data(), bytes.size()));
        TimeStamp want = reference(text);
        const bool same = got.form == want.form &&
                          (got.form == TimeForm::Other ||
                           (got.micros == want.micros && got.zone == want.zone));
        if (!same) std::fprintf(stderr, "differs from the reference: [%s]\n", text.c_str());
        CHECK(same);
        read += got.form != TimeForm::Other;
    }
    CHECK(read > 3000 && read < 27000);  // both outcomes well represented

    return kvx_failures() == 0 ? 0 : 1;
}
