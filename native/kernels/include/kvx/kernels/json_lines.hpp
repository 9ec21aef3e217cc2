// JSON-lines files read into columns: one JSON object per line, blank lines
// skipped. Each key becomes a column with one entry per record; numbers,
// strings and arrays of numbers are kept typed, any other value (and an
// integer beyond int64) as its JSON text (to be parsed by the caller).
//
// Numbers read as Python's json reads them: NaN, Infinity and -Infinity are
// accepted, a magnitude beyond the double range is ±inf and one below it ±0.
// Values nest at most 512 deep; deeper ones are a syntax error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvx::kernels {

enum class JsonKind : uint8_t { Missing, Null, False, True, Int, Float, String, Numbers, Other };

struct JsonColumn {
    std::string key;
    std::vector<JsonKind> kind;       // one per record
    std::vector<int64_t> whole;       // Int: the value
    std::vector<double> number;       // Int, Float: the value (as a double)
    std::vector<uint32_t> text;       // String: index into `texts`
    std::vector<std::string> texts;   // distinct strings (UTF-8), in first-seen order
    std::vector<int64_t> start;       // Numbers: first value in `values`; Other: offset of the text
    std::vector<int64_t> count;       // Numbers: number of values; Other: length of the text
    std::vector<double> values;       // Numbers: the values of every record, concatenated
};

struct JsonLines {
    std::vector<JsonColumn> columns;  // in first-seen key order
    size_t records = 0;
    // On failure: the 1-based line, and what is wrong ("not_object" or a syntax message).
    size_t error_line = 0;
    std::string error;
};

// Parse `size` bytes of UTF-8 text. A leading byte-order mark is skipped. A
// key repeated in one object keeps its last value (and its first position
// among the columns). Every column holds `records` entries; `values` holds
// exactly the values of the records' Numbers entries, in record order.
JsonLines parse_json_lines(const char *data, size_t size);

// Records grouped by a key, ascending and stable: order[i] is the i-th record
// in that order, row[i] its group (0-based) and first[g] the first record of
// group g. Records whose key is NaN belong to no group (left out of order).
struct KeyGroups {
    std::vector<int64_t> order;
    std::vector<int64_t> row;
    std::vector<int64_t> first;
};
template <typename K> KeyGroups group_keys(const K *key, size_t n);

// out[row, slot * width + k] = rows[r][k] for every record r in group order (a
// later record of one row and slot overwrites an earlier one); out has ncols
// columns and was filled with zeros by the caller.
void fill_wide(const KeyGroups &groups, const int64_t *slot, const double *const *rows, size_t width,
               size_t ncols, double *out);

}  // namespace kvx::kernels
