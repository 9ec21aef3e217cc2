/*
 * Parses JSON Lines text into columns, where each non-blank line must be one JSON object and each
 * key becomes a column with one entry per record. Parser is a cursor over one line that validates
 * JSON, accepting NaN, Infinity and -Infinity as numbers, and keeps only its first error message.
 * Builder maps keys to columns in first-seen order and pads new columns with Missing for earlier
 * records. Strings are stored as per-column ids into a deduplicated text list, flat numeric arrays
 * as slices of a shared values vector, and anything else as a byte range into the input.
 * group_keys and fill_wide regroup rows by key and scatter them into a wide table.
 */
#include <kvx/kernels/json_lines.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace kvx::kernels {

namespace {

// p advances through [p, end). Every method reports failure through fail, which keeps the first
// message so an inner error is not overwritten by an outer one.
struct Parser {
    const char *p, *end;
    std::string err;

    bool fail(const char *what) {
        if (err.empty()) err = what;
        return false;
    }
    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    }
    // Matches word exactly at p. The cursor moves only on success, so a failed match leaves p
    // where the literal began.
    bool lit(const char *word) {
        const char *q = p;
        for (; *word; ++word, ++q)
            if (q >= end || *q != *word) return fail("invalid literal");
        p = q;
        return true;
    }
    // Encodes a code point as one to four UTF-8 bytes; for example, 0xE9 becomes 0xC3 0xA9. A lone
    // surrogate is encoded as three bytes, like any other value below 0x10000.
    static void put_utf8(std::string &out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Reads exactly four hex digits into c, advancing p past each one it accepts.
    bool hex4(uint32_t &c) {
        if (end - p < 4) return fail("invalid \\u escape");
        c = 0;
        for (int i = 0; i < 4; ++i, ++p) {
            char h = *p;
            c <<= 4;
            if (h >= '0' && h <= '9') c |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') c |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') c |= static_cast<uint32_t>(h - 'A' + 10);
            else return fail("invalid \\u escape");
        }
        return true;
    }
    // p at the opening quote
    bool string(std::string &out) {
        ++p;
        out.clear();
        while (true) {
            const char *run = p;
            while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
            out.append(run, p);
            if (p >= end) return fail("unterminated string");
            if (*p == '"') {
                ++p;
                return true;
            }
            if (*p != '\\') return fail("invalid control character in string");
            ++p;
            if (p >= end) return fail("unterminated string");
            char e = *p++;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t c;
                if (!hex4(c)) return false;
                if (c >= 0xD800 && c < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    const char *save = p;
                    p += 2;
                    uint32_t lo;
                    if (!hex4(lo)) return false;
                    if (lo >= 0xDC00 && lo < 0xE000)
                        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        p = save;
                }
                put_utf8(out, c);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }
    // A number: whole (fits int64, no fraction or exponent) or not. As
    // Python's json reads them: NaN, Infinity and -Infinity are numbers, and a
    // magnitude beyond the double range is infinite (or zero when too small).
    bool number(bool &is_whole, int64_t &whole, double &value) {
        const char *s = p;
        const bool negative = p < end && *p == '-';
        if (negative) ++p;
        // Only Infinity may follow a minus sign; -NaN falls through to the digit check and fails.
        if (p < end && (*p == 'I' || (*p == 'N' && !negative))) {
            const bool inf = *p == 'I';
            if (!lit(inf ? "Infinity" : "NaN")) return false;
            is_whole = false;
            value = inf ? (negative ? -HUGE_VAL : HUGE_VAL) : std::nan("");
            return true;
        }
        if (p >= end || !(*p >= '0' && *p <= '9')) return fail("invalid number");
        // A leading zero stands alone, so in 012 the number ends after the 0 and the caller
        // rejects the 1.
        if (*p == '0') ++p;
        else while (p < end && *p >= '0' && *p <= '9') ++p;
        is_whole = true;
        if (p < end && *p == '.') {
            is_whole = false;
            ++p;
            if (p >= end || !(*p >= '0' && *p <= '9')) return fail("invalid number");
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            is_whole = false;
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p >= end || !(*p >= '0' && *p <= '9')) return fail("invalid number");
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        // Parses the text twice: as a double here, and as int64 below when it has no fraction or
        // exponent. from_chars leaves value unchanged when out of range, hence the call to
        // beyond_range.
        if (std::from_chars(s, p, value).ec == std::errc::result_out_of_range)
            value = beyond_range(s, p);
        if (is_whole) {
            auto r = std::from_chars(s, p, whole);
            if (r.ec != std::errc()) is_whole = false;  // beyond int64: kept as a double
            else value = static_cast<double>(whole);   // as float(int): "-0" is 0.0
        }
        return true;
    }
    // The double a valid number text [s, e) rounds to when from_chars finds it
    // out of range: ±inf when its decimal exponent is positive, else ±0 (the
    // two ranges lie hundreds of orders of magnitude apart).
    static double beyond_range(const char *s, const char *e) {
        // For 123e400, digits_before_point is 3, lead is 2 and exponent is 400, so the sum 402
        // gives infinity. For 0.00012e-400, zeros_after_point is 3 and lead is -4, so the sum -404
        // gives zero.
        const bool negative = *s == '-';
        if (negative) ++s;
        bool seen = false;  // a significant digit
        int64_t digits_before_point = 0, zeros_after_point = 0;
        const char *q = s;
        for (; q < e && *q >= '0' && *q <= '9'; ++q) {
            if (*q != '0') seen = true;
            if (seen) ++digits_before_point;
        }
        if (q < e && *q == '.')
            for (++q; q < e && *q >= '0' && *q <= '9'; ++q) {
                if (seen) continue;
                if (*q != '0') seen = true;
                else ++zeros_after_point;
            }
        if (!seen) return negative ? -0.0 : 0.0;
        // decimal exponent of the first significant digit, as if written d.ddd
        const int64_t lead = digits_before_point > 0 ? digits_before_point - 1 : -(zeros_after_point + 1);
        int64_t exponent = 0;
        if (q < e && (*q == 'e' || *q == 'E')) {
            ++q;
            // number has already checked that at least one exponent digit follows the optional
            // sign.
            const bool minus = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            for (; q < e; ++q)  // saturates far beyond any double's exponent
                exponent = std::min<int64_t>(exponent * 10 + (*q - '0'), int64_t{1} << 40);
            if (minus) exponent = -exponent;
        }
        const double magnitude = exponent + lead > 0 ? HUGE_VAL : 0.0;
        return negative ? -magnitude : magnitude;
    }
    // Validate and skip any value.
    bool skip(int depth = 0) {
        // Bounds recursion: a value nested more than 512 levels below the start fails instead of
        // recursing further.
        if (depth > 512) return fail("nesting too deep");
        ws();
        if (p >= end) return fail("expecting value");
        // Object keys are decoded into scratch only to validate them.
        std::string scratch;
        switch (*p) {
        case '{': {
            ++p;
            ws();
            if (p < end && *p == '}') { ++p; return true; }
            while (true) {
                ws();
                if (p >= end || *p != '"') return fail("expecting property name");
                if (!string(scratch)) return false;
                ws();
                if (p >= end || *p != ':') return fail("expecting ':'");
                ++p;
                if (!skip(depth + 1)) return false;
                ws();
                if (p < end && *p == ',') { ++p; continue; }
                if (p < end && *p == '}') { ++p; return true; }
                return fail("expecting ',' or '}'");
            }
        }
        case '[': {
            ++p;
            ws();
            if (p < end && *p == ']') { ++p; return true; }
            while (true) {
                if (!skip(depth + 1)) return false;
                ws();
                if (p < end && *p == ',') { ++p; continue; }
                if (p < end && *p == ']') { ++p; return true; }
                return fail("expecting ',' or ']'");
            }
        }
        case '"': return string(scratch);
        case 't': return lit("true");
        case 'f': return lit("false");
        case 'n': return lit("null");
        // Any other first byte goes to number, so the error names it an invalid number.
        default: {
            bool w; int64_t i; double d;
            return number(w, i, d);
        }
        }
    }
};

bool starts_number(char ch) { return ch == '-' || ch == 'N' || ch == 'I' || (ch >= '0' && ch <= '9'); }

// Whether a number's text is an integer (no fraction, exponent or name).
bool whole_text(const char *s, const char *e) {
    // Tells integers beyond int64, which number reports as not whole, apart from real floats: -123
    // passes, while 1e5, 1.0 and -Infinity do not.
    if (s < e && *s == '-') ++s;
    if (s == e) return false;
    for (; s < e; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

struct Builder {
    JsonLines out;
    // text_ids runs parallel to out.columns and maps each string to its id in that column's texts.
    std::unordered_map<std::string, size_t> column_of;
    std::vector<std::unordered_map<std::string, uint32_t>> text_ids;

    JsonColumn &column(const std::string &key) {
        auto it = column_of.find(key);
        if (it != column_of.end()) return out.columns[it->second];
        column_of.emplace(key, out.columns.size());
        text_ids.emplace_back();
        JsonColumn c;
        c.key = key;
        // A key first seen in record n gets n Missing entries, so every per-record vector keeps
        // the same length.
        size_t n = out.records;  // earlier records lack the key
        c.kind.assign(n, JsonKind::Missing);
        c.whole.assign(n, 0);
        c.number.assign(n, 0);
        c.text.assign(n, 0);
        c.start.assign(n, 0);
        c.count.assign(n, 0);
        out.columns.push_back(std::move(c));
        return out.columns.back();
    }
};

}  // namespace

JsonLines parse_json_lines(const char *data, size_t size) {
    Builder b;
    const char *end = data + size;
    const char *line = data;
    // Skips a leading UTF-8 byte-order mark; stored byte offsets are still counted from data.
    if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF &&
        static_cast<unsigned char>(data[1]) == 0xBB && static_cast<unsigned char>(data[2]) == 0xBF)
        line += 3;
    size_t lineno = 0;
    std::string key, text;
    while (line < end) {
        // Splits records on \n only; a trailing \r is consumed as whitespace by ws.
        const char *eol = std::find(line, end, '\n');
        ++lineno;
        Parser ps{line, eol, {}};
        ps.ws();
        if (ps.p == eol) {  // blank line
            line = eol + 1;
            continue;
        }
        // Re-parses a non-object line from its first non-blank byte to tell valid JSON of another
        // type (error not_object) from malformed text (the parser's own message).
        if (*ps.p != '{') {
            Parser check{ps.p, eol, {}};
            b.out.error_line = lineno;
            b.out.error = check.skip() ? "not_object" : check.err;
            return std::move(b.out);
        }
        const size_t r = b.out.records;
        ++ps.p;
        ps.ws();
        // empty marks {}: the record is still counted, with every column Missing.
        bool ok = true, empty = ps.p < eol && *ps.p == '}';
        if (empty) ++ps.p;
        while (ok && !empty) {
            ps.ws();
            if (ps.p >= eol || *ps.p != '"') { ok = ps.fail("expecting property name"); break; }
            if (!ps.string(key)) { ok = false; break; }
            ps.ws();
            if (ps.p >= eol || *ps.p != ':') { ok = ps.fail("expecting ':'"); break; }
            ++ps.p;
            ps.ws();
            if (ps.p >= eol) { ok = ps.fail("expecting value"); break; }
            JsonColumn &c = b.column(key);
            // column() may push onto out.columns and move its elements, so c is fetched anew for
            // each key and never held across keys.
            size_t ci = b.column_of[key];
            if (c.kind.size() == r) {  // first value of this key in the record
                c.kind.push_back(JsonKind::Missing);
                c.whole.push_back(0);
                c.number.push_back(0);
                c.text.push_back(0);
                c.start.push_back(0);
                c.count.push_back(0);
            } else {  // a repeated key: its last value counts, the earlier one is dropped
                // Truncating values to start[r] undoes the earlier value, because this record's
                // numbers for this column were the last ones appended.
                if (c.kind[r] == JsonKind::Numbers) c.values.resize(static_cast<size_t>(c.start[r]));
                c.kind[r] = JsonKind::Missing;
                c.whole[r] = 0;
                c.number[r] = 0;
                c.text[r] = 0;
                c.start[r] = 0;
                c.count[r] = 0;
            }
            char ch = *ps.p;
            const char *value_start = ps.p;
            if (ch == '"') {
                if (!ps.string(text)) { ok = false; break; }
                auto &ids = b.text_ids[ci];
                auto it = ids.find(text);
                uint32_t id;
                if (it == ids.end()) {
                    id = static_cast<uint32_t>(c.texts.size());
                    ids.emplace(text, id);
                    c.texts.push_back(text);
                } else {
                    id = it->second;
                }
                c.kind[r] = JsonKind::String;
                c.text[r] = id;
            } else if (starts_number(ch)) {
                bool w; int64_t i = 0; double d = 0;
                if (!ps.number(w, i, d)) { ok = false; break; }
                // Integer text too large for int64, such as 9223372036854775808, keeps its byte
                // range instead of a rounded double.
                if (!w && whole_text(value_start, ps.p)) {
                    // an integer beyond int64: its text, read exactly by the caller
                    c.kind[r] = JsonKind::Other;
                    c.start[r] = value_start - data;
                    c.count[r] = ps.p - value_start;
                } else {
                    c.kind[r] = w ? JsonKind::Int : JsonKind::Float;
                    c.whole[r] = i;
                    c.number[r] = d;
                }
            } else if (ch == 'n' || ch == 't' || ch == 'f') {
                const char *word = ch == 'n' ? "null" : ch == 't' ? "true" : "false";
                if (!ps.lit(word)) { ok = false; break; }
                c.kind[r] = ch == 'n' ? JsonKind::Null : ch == 't' ? JsonKind::True : JsonKind::False;
            } else if (ch == '[') {
                // an array of numbers is kept typed, anything else as text
                const size_t mark = c.values.size();
                // A separate parser tries the array as a flat list of numbers; its progress and
                // error are discarded if any element is not one.
                const char *q = ps.p + 1;
                Parser arr{q, eol, {}};
                bool numeric = true;
                arr.ws();
                if (arr.p < eol && *arr.p == ']') {
                    ++arr.p;
                } else {
                    while (true) {
                        arr.ws();
                        bool w; int64_t i; double d;
                        if (arr.p >= eol || !starts_number(*arr.p) || !arr.number(w, i, d)) {
                            numeric = false;
                            break;
                        }
                        // Integers are stored as doubles here, so in an array 2 and 2.0 look the
                        // same.
                        c.values.push_back(d);
                        arr.ws();
                        if (arr.p < eol && *arr.p == ',') { ++arr.p; continue; }
                        if (arr.p < eol && *arr.p == ']') { ++arr.p; break; }
                        numeric = false;
                        break;
                    }
                }
                if (numeric) {
                    ps.p = arr.p;
                    c.kind[r] = JsonKind::Numbers;
                    // start and count index into values for Numbers but into the input bytes for
                    // Other. An empty array is Numbers with count 0.
                    c.start[r] = static_cast<int64_t>(mark);
                    c.count[r] = static_cast<int64_t>(c.values.size() - mark);
                } else {
                    // Rolls back numbers already pushed. ps.skip then re-parses from the opening
                    // bracket to validate the array and report its actual error.
                    c.values.resize(mark);
                    if (!ps.skip()) { ok = false; break; }
                    c.kind[r] = JsonKind::Other;
                    c.start[r] = value_start - data;
                    c.count[r] = ps.p - value_start;
                }
            } else {
                if (!ps.skip()) { ok = false; break; }
                c.kind[r] = JsonKind::Other;
                c.start[r] = value_start - data;
                c.count[r] = ps.p - value_start;
            }
            ps.ws();
            if (ps.p < eol && *ps.p == ',') { ++ps.p; continue; }
            if (ps.p < eol && *ps.p == '}') { ++ps.p; break; }
            ok = ps.fail("expecting ',' or '}'");
        }
        if (ok) {
            ps.ws();
            // Anything other than whitespace after the closing brace rejects the line.
            if (ps.p != eol) ok = ps.fail("extra data");
        }
        // On error, records counts only lines read in full, while columns touched by the failing
        // line may already hold an entry for it.
        if (!ok) {
            b.out.error_line = lineno;
            b.out.error = ps.err.empty() ? "invalid JSON" : ps.err;
            return std::move(b.out);
        }
        ++b.out.records;
        // After this pass, every column holds exactly records entries.
        for (JsonColumn &c : b.out.columns)  // keys absent from this record
            if (c.kind.size() == r) {
                c.kind.push_back(JsonKind::Missing);
                c.whole.push_back(0);
                c.number.push_back(0);
                c.text.push_back(0);
                c.start.push_back(0);
                c.count.push_back(0);
            }
        // On the final line eol equals end, so line passes end and the loop stops.
        line = eol + 1;
    }
    return std::move(b.out);
}

// Orders row indices by key and numbers the distinct keys. NaN keys are left out, and stable_sort
// keeps equal keys in index order. first holds the index of each group's first row, and row[i]
// gives the group of order[i]. For keys 5, 3, 5, order is 1, 0, 2, first is 1, 0, and row is 0, 1,
// 1.
template <typename K> KeyGroups group_keys(const K *key, size_t n) {
    KeyGroups g;
    g.order.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if constexpr (std::is_floating_point_v<K>)
            if (std::isnan(key[i])) continue;
        g.order.push_back(static_cast<int64_t>(i));
    }
    // Skips the sort when the keys already come in order.
    if (!std::is_sorted(g.order.begin(), g.order.end(),
                        [key](int64_t a, int64_t b) { return key[a] < key[b]; }))
        std::stable_sort(g.order.begin(), g.order.end(),
                         [key](int64_t a, int64_t b) { return key[a] < key[b]; });
    g.row.resize(g.order.size());
    for (size_t i = 0; i < g.order.size(); ++i) {
        if (i == 0 || key[g.order[i]] != key[g.order[i - 1]]) g.first.push_back(g.order[i]);
        g.row[i] = static_cast<int64_t>(g.first.size()) - 1;
    }
    return g;
}

// Scatters rows into a row-major table with one row per group and ncols columns. Source row r is
// copied, width values long, to its group's row starting at column slot[r]·width; for example,
// slot 2 with width 3 fills columns 6 to 8. When two rows share a group and slot, the later one in
// order overwrites the earlier.
void fill_wide(const KeyGroups &groups, const int64_t *slot, const double *const *rows, size_t width,
               size_t ncols, double *out) {
    for (size_t i = 0; i < groups.order.size(); ++i) {
        const size_t r = static_cast<size_t>(groups.order[i]);
        double *dst = out + static_cast<size_t>(groups.row[i]) * ncols + static_cast<size_t>(slot[r]) * width;
        std::copy(rows[r], rows[r] + width, dst);
    }
}

// Emits group_keys for int64_t and double keys, the two key types instantiated here.
template KeyGroups group_keys<int64_t>(const int64_t *, size_t);
template KeyGroups group_keys<double>(const double *, size_t);

}  // namespace kvx::kernels
