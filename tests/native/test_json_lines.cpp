/*
 * Tests the JSON Lines reader of the kvx kernels and its grouping helpers. Hand-written files
 * check typed columns, repeated keys, number range, the special number names, nesting depth and
 * error lines, and group_keys with fill_wide is traced on one small case. A single seeded
 * Generator then builds random files whose values are known, and each file is parsed and compared
 * value by value. Every file read back correctly goes into a corpus that fuzz_damaged then mutates
 * and re-parses, so fuzz_damaged must run after fuzz_generated. Both use the same engine, so every
 * choice depends on the seed and on that call order.
 */
#include "check.hpp"

#include <kvx/kernels/json_lines.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace kvx::kernels;

namespace {

// Passes the string's full size, so embedded NUL bytes are part of the input.
JsonLines parse(const std::string &text) { return parse_json_lines(text.data(), text.size()); }

// Numbers cells share one flat values vector, and start[r] with count[r] selects record r's slice;
// for example, start 4 and count 2 give values[4] and values[5].
std::vector<double> numbers_of(const JsonColumn &c, size_t r) {
    return {c.values.begin() + c.start[r], c.values.begin() + c.start[r] + c.count[r]};
}

// For Other cells, start and count are a byte offset and length into the input text, so the slice
// is the value exactly as written.
std::string other_text(const JsonColumn &c, size_t r, const std::string &text) {
    return text.substr(static_cast<size_t>(c.start[r]), static_cast<size_t>(c.count[r]));
}

// What every result must hold, parsed or refused: columns of one entry per
// record, `values` exactly the Numbers entries in record order, every offset
// inside its buffer.
void check_consistent(const JsonLines &j, const std::string &text) {
    // A refused file must carry a message and fewer records than its failing line number, and its
    // columns are not examined.
    if (j.error_line) {
        CHECK(!j.error.empty() && j.records < j.error_line);
        return;
    }
    for (const JsonColumn &c : j.columns) {
        const size_t n = j.records;
        CHECK(c.kind.size() == n && c.whole.size() == n && c.number.size() == n &&
              c.text.size() == n && c.start.size() == n && c.count.size() == n);
        // Skips the per-record walk when the sizes disagree, so that indexing cannot run past a
        // short vector after a failed CHECK.
        if (c.kind.size() != n) continue;
        // Numbers slices must follow each other without gaps; counts 3, 0 and 2 must have starts
        // 0, 3 and 3 and leave values with size 5.
        size_t next = 0;
        for (size_t r = 0; r < n; ++r) {
            if (c.kind[r] == JsonKind::Numbers) {
                CHECK(c.start[r] == static_cast<int64_t>(next) && c.count[r] >= 0);
                next += static_cast<size_t>(c.count[r]);
            } else if (c.kind[r] == JsonKind::Other) {
                CHECK(c.start[r] >= 0 && c.count[r] > 0 &&
                      static_cast<size_t>(c.start[r] + c.count[r]) <= text.size());
            } else if (c.kind[r] == JsonKind::String) {
                // A String cell holds an index into the column's texts.
                CHECK(c.text[r] < c.texts.size());
            }
        }
        // The slices together must cover values exactly, with nothing left over.
        CHECK(next == c.values.size());
    }
}

void typed_columns() {
    // Typed columns, a key missing from one record, blank lines skipped, escapes decoded.
    std::string text =
        "{\"timestamp\": 1000, \"app\": \"carts\", \"embeddings\": [1, 2.5, -3e2]}\n"
        "\n"
        "  {\"app\": \"us\\u00e9r\\n\", \"timestamp\": 2000.5, \"extra\": {\"a\": [1, \"x\"]}}\r\n"
        "{\"timestamp\": 12345678901234567890, \"app\": \"carts\", \"app\": \"orders\"}";
    JsonLines j = parse(text);
    // Columns come in order of first appearance across the file: timestamp, app, embeddings,
    // extra.
    CHECK(j.error_line == 0 && j.records == 3 && j.columns.size() == 4);
    const JsonColumn &ts = j.columns[0], &app = j.columns[1], &emb = j.columns[2], &extra = j.columns[3];
    CHECK(ts.key == "timestamp" && ts.kind[0] == JsonKind::Int && ts.whole[0] == 1000);
    CHECK(ts.kind[1] == JsonKind::Float && ts.number[1] == 2000.5);
    // An integer beyond int64 is left as its text, for an exact reading.
    CHECK(ts.kind[2] == JsonKind::Other && other_text(ts, 2, text) == "12345678901234567890");
    CHECK(app.texts.size() == 3 && app.texts[1] == "us\xc3\xa9r\n" && app.texts[app.text[2]] == "orders");
    CHECK(emb.kind[0] == JsonKind::Numbers && emb.count[0] == 3 && emb.values[2] == -300.0);
    CHECK(emb.kind[1] == JsonKind::Missing && emb.kind[2] == JsonKind::Missing);
    // extra first appears in record 1, yet record 0 still gets an entry, marked Missing.
    CHECK(extra.kind[0] == JsonKind::Missing && extra.kind[1] == JsonKind::Other);
    CHECK(other_text(extra, 1, text) == "{\"a\": [1, \"x\"]}");
    check_consistent(j, text);

    // Errors name the line.
    for (auto [bad, line] : std::vector<std::pair<std::string, size_t>>{
             {"{\"a\": 1}\n{\"a\": }\n", 2}, {"[1, 2]\n", 1}, {"{\"a\": 1} x\n", 1}, {"{\"a\": \"x\n", 1}}) {
        JsonLines e = parse(bad);
        CHECK(e.error_line == line && !e.error.empty());
    }
    CHECK(parse("[1]").error == "not_object");
}

void repeated_keys_and_number_range() {
    const double inf = std::numeric_limits<double>::infinity();
    // A repeated key keeps its last value, whatever the kinds; the vectors of
    // the other records stay where they were.
    std::string text =
        "{\"embeddings\": [1, 2, 3, 4], \"embeddings\": [5, 6, 7, 8]}\n"
        "{\"embeddings\": [9, 10, 11, 12], \"id\": \"x\", \"id\": 3, \"embeddings\": [13, 14]}\n"
        "{\"id\": [1], \"embeddings\": \"text\", \"embeddings\": [15, 16, 17, 18], \"id\": null}\n";
    JsonLines j = parse(text);
    CHECK(j.error_line == 0 && j.records == 3 && j.columns.size() == 2);
    const JsonColumn &emb = j.columns[0], &id = j.columns[1];
    CHECK(emb.key == "embeddings" && id.key == "id");
    // Record 0's second embeddings array replaces the first.
    CHECK((numbers_of(emb, 0) == std::vector<double>{5, 6, 7, 8}));
    // Vectors differ in length per record, because each slice is taken by its own count.
    CHECK((numbers_of(emb, 1) == std::vector<double>{13, 14}));
    CHECK((numbers_of(emb, 2) == std::vector<double>{15, 16, 17, 18}));
    // id is absent in record 0, is a string then 3 in record 1, and is an array then null in
    // record 2, so the last value decides the kind.
    CHECK(id.kind[0] == JsonKind::Missing && id.kind[1] == JsonKind::Int && id.whole[1] == 3 &&
          id.kind[2] == JsonKind::Null);
    check_consistent(j, text);

    // Numbers beyond the double range become infinite or zero, as float() gives them.
    text = "{\"v\": [5, 6, 7, 1e309], \"a\": 1e309, \"b\": -1E+400, \"c\": 1e-400, \"d\": -0.0000e-99999,"
           " \"e\": 1.7976931348623159e308, \"f\": 123456789e-340, \"g\": 0.00001e314}\n";
    j = parse(text);
    CHECK(j.error_line == 0);
    CHECK((numbers_of(j.columns[0], 0) == std::vector<double>{5, 6, 7, inf}));
    // These follow columns a to g: 1e309 gives inf, -1E+400 gives -inf, 1e-400 gives 0,
    // -0.0000e-99999 gives -0.0, 1.7976931348623159e308 rounds past the largest double to inf,
    // 123456789e-340 (about 1.2e-332) falls below the smallest subnormal to 0, and 0.00001e314
    // equals 1e309, which gives inf.
    const double want[] = {inf, -inf, 0.0, -0.0, inf, 0.0, inf};
    for (size_t k = 0; k < 7; ++k) {
        const JsonColumn &c = j.columns[k + 1];
        // Sign bits are compared because -0.0 == 0.0 holds.
        CHECK(c.kind[0] == JsonKind::Float && c.number[0] == want[k] &&
              std::signbit(c.number[0]) == std::signbit(want[k]));
    }
    // The names Python's json reads as numbers.
    j = parse("{\"a\": NaN, \"b\": [Infinity, -Infinity, 1]}\n");
    CHECK(j.error_line == 0 && std::isnan(j.columns[0].number[0]));
    CHECK((numbers_of(j.columns[1], 0) == std::vector<double>{inf, -inf, 1}));
    // Only the exact spellings are accepted, so a minus before NaN, Inf, lowercase nan and NaNa
    // are all refused.
    for (const char *bad : {"{\"a\": -NaN}", "{\"a\": Inf}", "{\"a\": nan}", "{\"a\": [NaNa]}"})
        CHECK(parse(bad).error_line == 1);

    // Nesting up to 512 levels is read; deeper values are refused.
    for (auto [depth, ok] : std::vector<std::pair<int, bool>>{{500, true}, {513, false}, {100000, false}}) {
        std::string deep = "{\"a\": " + std::string(static_cast<size_t>(depth), '[') + "1" +
                           std::string(static_cast<size_t>(depth), ']') + "}";
        JsonLines d = parse(deep);
        CHECK((d.error_line == 0) == ok);
        // The same depth is checked again with nested objects instead of arrays.
        deep = "{\"a\": ";
        for (int k = 0; k < depth; ++k) deep += "{\"k\": ";
        deep += "1" + std::string(static_cast<size_t>(depth), '}') + "}";
        CHECK((parse(deep).error_line == 0) == ok);
    }
}

void grouping() {
    // Grouping by key: stable, NaN left out; the wide fill lets a later record overwrite.
    std::vector<double> keys = {3, 1, 3, NAN, 1};
    // Keys 1 (rows 1 and 4) and 3 (rows 0 and 2) form two groups in key order, and row 3's NaN is
    // dropped; first holds each group's first row in input order, 1 and 0.
    KeyGroups g = group_keys(keys.data(), keys.size());
    CHECK((g.order == std::vector<int64_t>{1, 4, 0, 2}) && (g.first == std::vector<int64_t>{1, 0}));
    std::vector<int64_t> slot = {0, 1, 0, 0, 1};
    std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out(2 * 4, 0.0);
    std::vector<const double *> rows;
    for (size_t r = 0; r < 5; ++r) rows.push_back(values.data() + 2 * r);
    // Each group gets 2 slots of width 2. Group key 1 has rows 1 and 4, both in slot 1, so row 4's
    // 9, 10 overwrite 3, 4. Group key 3 has rows 0 and 2 in slot 0, so 5, 6 overwrite 1, 2.
    // Unfilled slots keep their initial zeros.
    fill_wide(g, slot.data(), rows.data(), 2, 4, out.data());
    CHECK((out == std::vector<double>{0, 0, 9, 10, 5, 6, 0, 0}));
}

// ---------------------------------------------------------------------------
// Fuzzing: generated files whose values are known, then damaged copies.

struct Value {
    // The expected reading of one generated value; which fields matter depends on kind, and the
    // default Missing matches an absent key.
    JsonKind kind = JsonKind::Missing;
    int64_t whole = 0;
    double number = 0;
    std::string text;              // String: decoded; Other: the JSON text
    std::vector<double> numbers;
};

// All random choices come from this one engine, so a run is reproduced by its seed.
struct Generator {
    std::mt19937_64 rng;
    explicit Generator(uint64_t seed) : rng(seed) {}

    // Returns a uniform value from 0 to n-1; n must be positive.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool coin(int one_in) { return pick(static_cast<size_t>(one_in)) == 0; }
    // Returns zero to two copies of one character, either a space or a tab.
    std::string space() { return std::string(pick(3), " \t"[pick(2)]); }

    // A number's text and the double it reads as.
    std::pair<std::string, double> number() {
        char buf[64];
        switch (pick(6)) {
        case 0: {
            // Shifting by at least one bit keeps the value within int64 and non-negative, so
            // negating it cannot overflow; the expected double is the value's own conversion,
            // rounding included.
            int64_t v = static_cast<int64_t>(rng() >> (1 + pick(63)));
            if (coin(2)) v = -v;
            return {std::to_string(v), static_cast<double>(v)};
        }
        case 1: {
            double v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            std::snprintf(buf, sizeof buf, "%.17g", v);
            std::string s = buf;
            // %.17g can print an integer-looking text such as 12345; appending ".0" keeps it
            // classed as Float by value().
            if (s.find_first_of(".e") == std::string::npos) s += ".0";
            return {s, v};
        }
        case 2: {  // any finite double, exponent written out
            double v;
            do {
                uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
            } while (!std::isfinite(v));
            // Random bits cover subnormals and extreme exponents, and 17 digits after the point
            // are enough to read back the same double.
            std::snprintf(buf, sizeof buf, "%.17e", v);
            return {buf, v};
        }
        case 3: {  // beyond the double range either way
            const bool big = coin(2), negative = coin(2);
            // With a mantissa below 10 and an exponent of at least 330, a value such as 9.5e330
            // lies above the largest double and 9.5e-330 lies below the smallest subnormal, so the
            // expected result is infinity or a signed zero.
            std::string s = std::string(negative ? "-" : "") + std::to_string(1 + pick(9)) + "." +
                            std::to_string(pick(1000)) + (big ? "e" : "e-") + std::to_string(330 + pick(100000));
            const double m = big ? std::numeric_limits<double>::infinity() : 0.0;
            return {s, negative ? -m : m};
        }
        case 4: {  // many digits
            // Up to 400 zeros precede ".5", and strtod supplies the expected value, infinity for
            // the longest texts.
            std::string s = std::to_string(1 + pick(9)) + std::string(pick(400), '0') + ".5";
            return {s, std::strtod(s.c_str(), nullptr)};
        }
        default: {
            const size_t v = pick(100);
            return {std::to_string(v), static_cast<double>(v)};
        }
        }
    }

    // A string value's JSON text and its decoded UTF-8.
    std::pair<std::string, std::string> string() {
        // Each entry pairs raw JSON string content with its decoded bytes: escapes, a raw two-byte
        // UTF-8 character, a surrogate pair that decodes to four bytes, and structural characters
        // inside a string.
        static const std::pair<const char *, const char *> pieces[] = {
            {"a", "a"}, {"Zq", "Zq"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\/", "/"},
            {"\\u00e9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9"}, {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
            {"\\u0000", ""}, {" ", " "}, {"{[,:]}", "{[,:]}"}};
        std::string json = "\"", decoded;
        for (size_t k = pick(6); k > 0; --k) {
            const auto &[raw, plain] = pieces[pick(std::size(pieces))];
            json += raw;
            decoded += std::string(raw) == "\\u0000" ? std::string(1, '\0') : plain;
        }
        return {json + "\"", decoded};
    }

    std::pair<std::string, Value> value() {
        Value v;
        // Weights out of 8: numbers 2, strings 1, number arrays 2, other values 1, literals 1,
        // special names 1.
        switch (pick(8)) {
        case 0: case 1: {
            auto [s, d] = number();
            // Only texts without '.', 'e' or 'E' become Int, and those come from the int64 or
            // small-integer cases, so stoll always receives an in-range value.
            const bool integer = s.find_first_of(".eE") == std::string::npos;
            v.kind = integer ? JsonKind::Int : JsonKind::Float;
            v.number = d;
            if (integer) v.whole = std::stoll(s);
            return {s, v};
        }
        case 2: {
            auto [json, decoded] = string();
            v.kind = JsonKind::String;
            v.text = decoded;
            return {json, v};
        }
        case 3: case 4: {
            std::string s = "[" + space();
            v.kind = JsonKind::Numbers;
            // Zero to four elements with commas only between them, so an empty array gives a
            // Numbers cell with count 0.
            for (size_t k = pick(5); k > 0; --k) {
                auto [t, d] = number();
                s += t + space() + (k > 1 ? "," + space() : "");
                v.numbers.push_back(d);
            }
            return {s + "]", v};
        }
        case 5: {
            // Objects, arrays that are not all numbers, and integers too large for int64 are all
            // expected as Other, compared byte for byte with the input.
            static const char *const others[] = {"{\"x\": [1, \"y\"]}", "[1, \"two\", 3]", "{}",
                                                 "[[1, 2], [3]]", "123456789012345678901234567890",
                                                 "-99999999999999999999", "[true]"};
            v.kind = JsonKind::Other;
            v.text = others[pick(std::size(others))];
            return {v.text, v};
        }
        case 6: {
            static const char *const names[] = {"null", "true", "false"};
            static const JsonKind kinds[] = {JsonKind::Null, JsonKind::True, JsonKind::False};
            size_t k = pick(3);
            v.kind = kinds[k];
            return {names[k], v};
        }
        default: {
            static const char *const specials[] = {"NaN", "Infinity", "-Infinity"};
            size_t k = pick(3);
            v.kind = JsonKind::Float;
            v.number = k == 0 ? std::nan("") : k == 1 ? HUGE_VAL : -HUGE_VAL;
            return {specials[k], v};
        }
        }
    }
};

// Int cells must match both whole and number; Float compares NaN by isnan and otherwise also
// checks the sign, to tell -0.0 apart. Null, True, False and Missing need only the kind to match.
bool same(const Value &want, const JsonColumn &c, size_t r, const std::string &text) {
    if (c.kind[r] != want.kind) return false;
    switch (want.kind) {
    case JsonKind::Int: return c.whole[r] == want.whole && c.number[r] == want.number;
    case JsonKind::Float:
        return std::isnan(want.number) ? std::isnan(c.number[r])
                                       : c.number[r] == want.number &&
                                             std::signbit(c.number[r]) == std::signbit(want.number);
    case JsonKind::String: return c.texts[c.text[r]] == want.text;
    case JsonKind::Numbers: return numbers_of(c, r) == want.numbers;
    case JsonKind::Other: return other_text(c, r, text) == want.text;
    default: return true;
    }
}

// These parallel arrays give each key as written in JSON and as decoded, so the escaped key must
// come back decoded.
const char *const kKeys[] = {"a", "emb", "t\\u00e9", "b", "id"};
const char *const kDecodedKeys[] = {"a", "emb", "t\xc3\xa9", "b", "id"};

// Files of generated records: every value read back as written, a repeated
// key giving its last value.
void fuzz_generated(Generator &gen, std::vector<std::string> &corpus) {
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        std::vector<std::map<std::string, Value>> records;
        std::vector<std::string> key_order;
        const size_t n = 1 + gen.pick(6);
        for (size_t r = 0; r < n; ++r) {
            std::map<std::string, Value> rec;
            text += gen.space() + "{" + gen.space();
            // Keys are picked with repeats, and rec[...] overwrites, so the map keeps the last
            // value, as the reader should.
            const size_t fields = gen.pick(7);
            for (size_t f = 0; f < fields; ++f) {
                const size_t k = gen.pick(std::size(kKeys));
                auto [json, v] = gen.value();
                text += std::string("\"") + kKeys[k] + "\"" + gen.space() + ":" + gen.space() + json +
                        gen.space() + (f + 1 < fields ? "," + gen.space() : "");
                rec[kDecodedKeys[k]] = v;
                // key_order records first appearance across the whole file, which is the expected
                // column order.
                if (std::find(key_order.begin(), key_order.end(), kDecodedKeys[k]) == key_order.end())
                    key_order.push_back(kDecodedKeys[k]);
            }
            // The final newline is optional, and spaces or tabs may trail a record.
            text += "}" + gen.space() + (r + 1 < n || gen.coin(2) ? "\n" : "");
            if (gen.coin(5)) text += gen.space() + "\n";  // a blank line
            records.push_back(std::move(rec));
        }
        JsonLines j = parse(text);
        check_consistent(j, text);
        CHECK(j.error_line == 0 && j.records == n && j.columns.size() == key_order.size());
        if (j.error_line || j.columns.size() != key_order.size()) {
            std::fprintf(stderr, "generated file not read as written (%s):\n%s\n", j.error.c_str(),
                         text.c_str());
            // Returns from the whole run, not just this round, after printing the file.
            return;
        }
        for (size_t k = 0; k < key_order.size(); ++k) {
            const JsonColumn &c = j.columns[k];
            CHECK(c.key == key_order[k]);
            for (size_t r = 0; r < n; ++r) {
                auto it = records[r].find(c.key);
                const bool ok = it == records[r].end() ? c.kind[r] == JsonKind::Missing
                                                       : same(it->second, c, r, text);
                CHECK(ok);
                if (!ok) {
                    std::fprintf(stderr, "record %zu, key %s:\n%s\n", r, c.key.c_str(), text.c_str());
                    return;
                }
            }
        }
        // Only files read exactly as written join the corpus.
        corpus.push_back(std::move(text));
    }
}

// Damaged copies of the generated files: each is read consistently or
// refused with its line; never a read or write outside a buffer (the
// sanitizer build runs this).
void fuzz_damaged(Generator &gen, const std::vector<std::string> &corpus) {
    // sizeof minus one drops the literal's closing NUL, while the embedded \x00 stays among the
    // bytes that can be inserted.
    static const char alphabet[] = "{}[]\":,\\-+.eE0123456789 \nntfNI\x00\xff\x80u";
    for (int round = 0; round < 4000; ++round) {
        std::string text = corpus[gen.pick(corpus.size())];
        // pick(text.size()) below needs a non-empty text, since pick(0) would compute n - 1 on
        // zero.
        if (text.empty()) continue;
        for (size_t m = 1 + gen.pick(3); m > 0; --m) {
            // at may equal the size, so edits can land at the very end.
            const size_t at = gen.pick(text.size() + 1);
            switch (gen.pick(5)) {
            case 0: text.resize(at); break;                                       // truncated
            case 1: text.erase(at, 1 + gen.pick(8)); break;                       // bytes deleted
            case 2: text.insert(at, 1, alphabet[gen.pick(sizeof alphabet - 1)]); break;
            // Copies up to 19 bytes from elsewhere in the same text, with substr clipping at its
            // end.
            case 3: text.insert(at, text.substr(gen.pick(text.size()), gen.pick(20))); break;
            // Up to 599 openers of one kind, enough to pass the 512-level nesting limit.
            default: text.insert(at, std::string(gen.pick(600), "[{"[gen.pick(2)])); break;  // deep
            }
            if (text.empty()) break;
        }
        // Read from a buffer of exactly the text's size, so that a read past
        // its end is a finding.
        std::vector<char> exact(text.begin(), text.end());
        // A std::string keeps a NUL after its last byte, while the vector has none past its size.
        JsonLines j = parse_json_lines(exact.data(), exact.size());
        // Either outcome is accepted, as long as the result is consistent.
        check_consistent(j, text);
    }
}

}  // namespace

int main() {
    typed_columns();
    repeated_keys_and_number_range();
    grouping();
    // Fixed seed, so any failure reproduces; the damaged-file pass continues the same random
    // sequence.
    Generator gen(20240501);
    std::vector<std::string> corpus;
    fuzz_generated(gen, corpus);
    // pick on an empty corpus would be invalid, so fuzz_damaged is skipped when no generated file
    // was read back.
    if (!corpus.empty()) fuzz_damaged(gen, corpus);
    return kvx_failures() == 0 ? 0 : 1;
}
