// TF-IDF around anchors: hand-computed documents and weights, keys and argument errors.
#include <kvx/core/errors.hpp>
#include <kvx/ml/tfidf.hpp>

#include "check.hpp"

#include <cmath>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::ml;

namespace {

std::vector<double> ticks(std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i);
    return t;
}

// Key "a": terms 1 2 1 3 2 2 4 1 3 5 at ticks 0..9, anchors at 2 and 3, window [t - 1, t + 1].
// Key "b" has data but no label series, key "c" labels but no data: both left out.
const std::vector<TermSeries> kData{{"a", ticks(10), {1, 2, 1, 3, 2, 2, 4, 1, 3, 5}}, {"b", ticks(3), {1, 1, 1}}};
const std::vector<AnchorSeries> kLabels{{"c", {1.0}}, {"a", {3.0, 2.0}}};

void check_hand_fixture() {
    struct Case {
        bool with_replacement;
        double w1, w2, w3;
    };
    // Anchored documents {2 1 3} and {1 3 2} (with replacement) or {2} (without: only tick 4
    // is left for the second); the rest tiles by width 2 from tick 0: {1} {2} {4 1} {3 5}.
    // N = 6 either way.
    const Case cases[] = {
        {true, 2 * (std::log(7.0 / 5.0) + 1), 2 * (std::log(7.0 / 4.0) + 1), 2 * (std::log(7.0 / 4.0) + 1)},
        {false, std::log(7.0 / 4.0) + 1, 2 * (std::log(7.0 / 4.0) + 1), std::log(7.0 / 3.0) + 1},
    };
    for (const auto &c : cases) {
        const auto m = tfidf_fit(kData, kLabels, 1.0, 1.0, {}, c.with_replacement);
        CHECK(m.documents == 6 && m.anchored_documents == 2);
        CHECK(m.weights.size() == 3);
        CHECK_NEAR(m.weight(1), c.w1, 1e-12);
        CHECK_NEAR(m.weight(2), c.w2, 1e-12);
        CHECK_NEAR(m.weight(3), c.w3, 1e-12);
        CHECK(m.weight(4) == 0.0 && m.weight(5) == 0.0);
        const std::vector<Term> q{1, 1, 4, 9};
        CHECK_NEAR(m.score(q), 2 * c.w1, 1e-12);
    }
    // naming the key gives the same model as the common keys
    const std::vector<std::string> only_a{"a"};
    const auto named = tfidf_fit(kData, kLabels, 1.0, 1.0, only_a, true);
    CHECK(named.weights == tfidf_fit(kData, kLabels, 1.0, 1.0, {}, true).weights);
}

void check_zero_width_and_no_anchor() {
    // width 0: the anchor takes its own tick; background is one document per distinct tick
    const std::vector<TermSeries> data{{"k", {0, 0, 1, 2, 2}, {7, 8, 7, 8, 8}}};
    const std::vector<AnchorSeries> labels{{"k", {0.0}}};
    const auto m = tfidf_fit(data, labels, 0.0, 0.0, {}, true);
    // documents {7 8} (anchor), {7} (tick 1), {8 8} (tick 2)
    CHECK(m.documents == 3 && m.anchored_documents == 1);
    CHECK_NEAR(m.weight(7), std::log(4.0 / 3.0) + 1, 1e-12);
    CHECK_NEAR(m.weight(8), std::log(4.0 / 3.0) + 1, 1e-12);
    // no anchors: no weights, every observation in background documents
    const std::vector<AnchorSeries> none{{"k", {}}};
    const auto e = tfidf_fit(data, none, 1.0, 0.0, {}, false);
    CHECK(e.weights.empty() && e.anchored_documents == 0 && e.documents == 3);
}

void check_errors() {
    const std::vector<std::string> missing_label{"b"}, missing_data{"c"};
    CHECK_THROWS(ArgumentError, tfidf_fit(kData, kLabels, 1.0, 1.0, missing_label, true));
    CHECK_THROWS(ArgumentError, tfidf_fit(kData, kLabels, 1.0, 1.0, missing_data, true));
    CHECK_THROWS(ArgumentError, tfidf_fit(kData, kLabels, -1.0, 1.0, {}, true));
    CHECK_THROWS(ArgumentError, tfidf_fit(kData, kLabels, 1.0, NAN, {}, true));
    const std::vector<TermSeries> uneven{{"a", ticks(3), {1, 2}}};
    CHECK_THROWS(ArgumentError, tfidf_fit(uneven, kLabels, 1.0, 1.0, {}, true));
    const std::vector<TermSeries> twice{{"a", ticks(1), {1}}, {"a", ticks(1), {2}}};
    CHECK_THROWS(ArgumentError, tfidf_fit(twice, kLabels, 1.0, 1.0, {}, true));
}

}  // namespace

int main() {
    check_hand_fixture();
    check_zero_width_and_no_anchor();
    check_errors();
    CHECK_MAIN_END();
}
