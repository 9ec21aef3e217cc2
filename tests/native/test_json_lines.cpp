#include "check.hpp"

#include <kvx/kernels/json_lines.hpp>

#include <string>
#include <vector>

using namespace kvx::kernels;

int main() {
    // Typed columns, a key missing from one record, blank lines skipped, escapes decoded.
    std::string text =
        "{\"timestamp\": 1000, \"app\": \"carts\", \"embeddings\": [1, 2.5, -3e2]}\n"
        "\n"
        "  {\"app\": \"us\\u00e9r\\n\", \"timestamp\": 2000.5, \"extra\": {\"a\": [1, \"x\"]}}\r\n"
        "{\"timestamp\": 12345678901234567890, \"app\": \"carts\", \"app\": \"orders\"}";
    JsonLines j = parse_json_lines(text.data(), text.size());
    CHECK(j.error_line == 0 && j.records == 3 && j.columns.size() == 4);
    const JsonColumn &ts = j.columns[0], &app = j.columns[1], &emb = j.columns[2], &extra = j.columns[3];
    CHECK(ts.key == "timestamp" && ts.kind[0] == JsonKind::Int && ts.whole[0] == 1000);
    CHECK(ts.kind[1] == JsonKind::Float && ts.number[1] == 2000.5);
    CHECK(ts.kind[2] == JsonKind::Float && ts.number[2] > 1.2e19);  // beyond int64
    CHECK(app.texts.size() == 3 && app.texts[1] == "us\xc3\xa9r\n" && app.texts[app.text[2]] == "orders");
    CHECK(emb.kind[0] == JsonKind::Numbers && emb.count[0] == 3 && emb.values[2] == -300.0);
    CHECK(emb.kind[1] == JsonKind::Missing && emb.kind[2] == JsonKind::Missing);
    CHECK(extra.kind[0] == JsonKind::Missing && extra.kind[1] == JsonKind::Other);
    CHECK(text.substr(static_cast<size_t>(extra.start[1]), static_cast<size_t>(extra.count[1])) ==
          "{\"a\": [1, \"x\"]}");

    // Errors name the line.
    for (auto [bad, line] : std::vector<std::pair<std::string, size_t>>{
             {"{\"a\": 1}\n{\"a\": }\n", 2}, {"[1, 2]\n", 1}, {"{\"a\": 1} x\n", 1}, {"{\"a\": \"x\n", 1}}) {
        JsonLines e = parse_json_lines(bad.data(), bad.size());
        CHECK(e.error_line == line && !e.error.empty());
    }
    CHECK(parse_json_lines("[1]", 3).error == "not_object");

    // Grouping by key: stable, NaN left out; the wide fill lets a later record overwrite.
    std::vector<double> keys = {3, 1, 3, NAN, 1};
    KeyGroups g = group_keys(keys.data(), keys.size());
    CHECK((g.order == std::vector<int64_t>{1, 4, 0, 2}) && (g.first == std::vector<int64_t>{1, 0}));
    std::vector<int64_t> slot = {0, 1, 0, 0, 1};
    std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out(2 * 4, 0.0);
    std::vector<const double *> rows;
    for (size_t r = 0; r < 5; ++r) rows.push_back(values.data() + 2 * r);
    fill_wide(g, slot.data(), rows.data(), 2, 4, out.data());
    CHECK((out == std::vector<double>{0, 0, 9, 10, 5, 6, 0, 0}));
    return kvx_failures() == 0 ? 0 : 1;
}
