// Item-set sequence matching: list and singleton matchers under each policy, hand fixtures.
#include <kvx/core/errors.hpp>
#include <kvx/ml/sequence_match.hpp>

#include "check.hpp"

#include <cmath>
#include <optional>
#include <vector>

using namespace kvx;
using namespace kvx::ml;

namespace {

using Match = std::optional<std::vector<std::size_t>>;
using Seq = std::vector<ItemSet>;
constexpr Item a = 1, b = 2, c = 3, d = 4, e = 5, x = 9;

// Fields are the gap rule, a maximum tick gap and a coverage fraction; the x-then-c cases fail at
// 2.0 and pass at 3.0 for a gap of 3 ticks.
const MatchPolicy kGapped{GapPolicy::Gapped, -1.0, 1.0};
const MatchPolicy kContiguous{GapPolicy::Contiguous, -1.0, 1.0};

// Ticks equal indices, so a tick gap equals the index distance.
std::vector<double> ticks(std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i);
    return t;
}

void check_list_matcher() {
    // observations 0..6: {a} {b c} {x} {a d} {b} {c} {b c e}
    const std::vector<std::vector<Item>> obs{{a}, {b, c}, {x}, {a, d}, {b}, {c}, {b, c, e}};
    const auto t = ticks(obs.size());
    struct Case {
        const char *what;
        MatchPolicy policy;
        Seq seq;
        Match want;
    };
    // Traces: {a d} occurs whole only at 3 and {b c} next whole only at 6, so contiguous finds
    // nothing; at coverage 0.5 obs 0 holds half of {a d} and obs 1 half of {b c}. x is at 2 and
    // the next c at 5, a gap of 3.
    const Case cases[] = {
        {"next observation", kGapped, {{a}, {b, c}}, std::vector<std::size_t>{0, 1}},
        {"contiguous", kContiguous, {{a}, {b, c}}, std::vector<std::size_t>{0, 1}},
        {"one observation holds the whole set", kGapped, {{a, d}, {b, c}}, std::vector<std::size_t>{3, 6}},
        {"contiguous finds nothing", kContiguous, {{a, d}, {b, c}}, std::nullopt},
        {"half coverage", {GapPolicy::Contiguous, -1.0, 0.5}, {{a, d}, {b, c}}, std::vector<std::size_t>{0, 1}},
        {"repeated set", kGapped, {{b}, {b}, {b}}, std::vector<std::size_t>{1, 4, 6}},
        {"item missing", kGapped, {{a}, {d, e}}, std::nullopt},
        {"gap in ticks", {GapPolicy::Gapped, 2.0, 1.0}, {{x}, {c}}, std::nullopt},
        {"gap wide enough", {GapPolicy::Gapped, 3.0, 1.0}, {{x}, {c}}, std::vector<std::size_t>{2, 5}},
    };
    for (const auto &k : cases) {
        const auto got = match_lists(k.policy, t, obs, k.seq);
        CHECK(got == k.want);
        if (got != k.want) std::fprintf(stderr, "  case: %s\n", k.what);
    }

    // With a maximum gap the earliest next element can be the wrong one: a at 0, b at 1 and
    // 5, c at 9; gap 5 needs b at 5.
    const std::vector<double> t2{0, 1, 5, 9};
    const std::vector<std::vector<Item>> o2{{a}, {b}, {b}, {c}};
    CHECK(match_lists({GapPolicy::Gapped, 5.0, 1.0}, t2, o2, Seq{{a}, {b}, {c}}) == Match(std::vector<std::size_t>{0, 2, 3}));
    // With a limit of 4, b at tick 1 leaves c 8 ticks away and b at tick 5 is 5 ticks after a, so
    // no match exists.
    CHECK(match_lists({GapPolicy::Gapped, 4.0, 1.0}, t2, o2, Seq{{a}, {b}, {c}}) == std::nullopt);
    // Empty input gives no match rather than an error.
    CHECK(match_lists(kGapped, {}, std::vector<std::vector<Item>>{}, Seq{{a}}) == std::nullopt);
}

// Here each observation is one item, and a set element matches a run of adjacent observations
// holding its items in any order: {a b} then c gives 0 1 3, but contiguous needs c right after, so
// b a at 1 2 is used; a and d are never adjacent.
void check_singleton_matcher() {
    // items 0..5: a b a c b d
    const std::vector<Item> obs{a, b, a, c, b, d};
    const auto t = ticks(obs.size());
    struct Case {
        const char *what;
        MatchPolicy policy;
        Seq seq;
        Match want;
    };
    const Case cases[] = {
        {"block then item", kGapped, {{a, b}, {c}}, std::vector<std::size_t>{0, 1, 3}},
        {"contiguous moves the block", kContiguous, {{a, b}, {c}}, std::vector<std::size_t>{1, 2, 3}},
        {"block with a repeat", kGapped, {{a, b, c}}, std::vector<std::size_t>{0, 1, 2, 3}},
        {"block late in the series", kGapped, {{b, d}}, std::vector<std::size_t>{4, 5}},
        {"half coverage", {GapPolicy::Gapped, -1.0, 0.5}, {{a, b, c, d}}, std::vector<std::size_t>{0, 1}},
        {"items not adjacent", kGapped, {{a, d}}, std::nullopt},
        {"two blocks back to back", kContiguous, {{a, b}, {a, c}}, std::vector<std::size_t>{0, 1, 2, 3}},
    };
    for (const auto &k : cases) {
        const auto got = match_singletons(k.policy, t, obs, k.seq);
        CHECK(got == k.want);
        if (got != k.want) std::fprintf(stderr, "  case: %s\n", k.what);
    }
}

// Refused inputs: an empty sequence, an empty element, coverage outside (0, 1] or NaN, a NaN gap,
// and tick counts that differ from the observation count.
void check_errors() {
    const std::vector<Item> obs{a, b};
    const auto t = ticks(2);
    CHECK_THROWS(ArgumentError, match_singletons(kGapped, t, obs, Seq{}));
    CHECK_THROWS(ArgumentError, match_singletons(kGapped, t, obs, Seq{{a}, {}}));
    for (double cov : {0.0, -0.5, 1.5, std::nan("")})
        CHECK_THROWS(ArgumentError, match_singletons({GapPolicy::Gapped, -1.0, cov}, t, obs, Seq{{a}}));
    CHECK_THROWS(ArgumentError, match_singletons({GapPolicy::Gapped, NAN, 1.0}, t, obs, Seq{{a}}));
    CHECK_THROWS(ArgumentError, match_singletons(kGapped, ticks(3), obs, Seq{{a}}));
    CHECK_THROWS(ArgumentError, match_lists(kGapped, ticks(1), std::vector<std::vector<Item>>{{a}, {b}}, Seq{{a}}));
}

}  // namespace

int main() {
    check_list_matcher();
    check_singleton_matcher();
    check_errors();
    CHECK_MAIN_END();
}
