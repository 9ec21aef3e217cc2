/*
 * Finds the earliest chain of observations that covers a sequence of item sets in order, where
 * each set is covered by one element, an element is a run of consecutive observations, and the
 * elements follow one another in time. Each matcher first fills end[j][a], the last observation of
 * an element that starts at a and covers set j. The shared search then marks feasible starts
 * backward from the last set and walks forward, taking the smallest feasible start each time. The
 * result lists the observation indices of every chosen element, or is empty when no chain exists;
 * bad input throws ArgumentError.
 */
#include <kvx/ml/sequence_match.hpp>

#include <kvx/core/errors.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace kvx::ml {
namespace {

// A double as people write it (%g): "0.5", "nan", "1e+20".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Throws on the first broken rule, naming the caller: ticks and values differ in length, coverage
// is outside (0, 1] (NaN fails as well because the test is negated), max_gap is NaN, the sequence
// is empty, or any item set in it is empty.
void check_inputs(const char *call, const MatchPolicy &p, std::size_t ticks, std::size_t values,
                  std::span<const ItemSet> sequence) {
    if (ticks != values)
        throw ArgumentError(std::string(call) + ": " + std::to_string(ticks) + " ticks but " + std::to_string(values) +
                            " values");
    if (!(p.coverage > 0.0 && p.coverage <= 1.0))
        throw ArgumentError(std::string(call) + ": coverage = " + num(p.coverage) + " must lie in (0, 1]");
    if (std::isnan(p.max_gap)) throw ArgumentError(std::string(call) + ": max_gap is NaN");
    if (sequence.empty()) throw ArgumentError(std::string(call) + ": the item-set sequence is empty");
    for (std::size_t j = 0; j < sequence.size(); ++j)
        if (sequence[j].empty())
            throw ArgumentError(std::string(call) + ": item set " + std::to_string(j) + " of the sequence is empty");
}

// An item set as sorted distinct items with the number of them that must be found.
struct Need {
    std::vector<Item> items;
    // How many distinct items of the set must be seen; make_need keeps it within [1,
    // items.size()].
    std::size_t count;
    // position of x in items, or -1
    long find(Item x) const {
        // Binary search; it relies on items being sorted and deduplicated by make_need.
        auto it = std::lower_bound(items.begin(), items.end(), x);
        return (it != items.end() && *it == x) ? static_cast<long>(it - items.begin()) : -1;
    }
};

// Example: {7, 3, 7, 9} with coverage 0.5 gives items {3, 7, 9} and count ceil(1.5) = 2.
Need make_need(const ItemSet &set, double coverage) {
    Need n;
    n.items = set;
    std::sort(n.items.begin(), n.items.end());
    n.items.erase(std::unique(n.items.begin(), n.items.end()), n.items.end());
    // The 1e-9 keeps a product that rounding pushes a hair above a whole number, such as 3 plus
    // 1e-15, at ceil 3 rather than 4.
    const double want = std::ceil(coverage * static_cast<double>(n.items.size()) - 1e-9);
    n.count = std::max<std::size_t>(1, std::min(n.items.size(), static_cast<std::size_t>(want)));
    return n;
}

// The search shared by both matchers. end[j][a]: last observation of an element covering item
// set j that starts at a, or -1. Feasibility runs backward, the choice forward.
std::optional<std::vector<std::size_t>> earliest(const MatchPolicy &p, std::span<const double> ticks,
                                                 const std::vector<std::vector<long>> &end) {
    const std::size_t r = end.size(), n = ticks.size();
    // ok[j][a] is 1 when an element for set j can start at a and still lead to elements for every
    // later set.
    std::vector<std::vector<char>> ok(r, std::vector<char>(n, 0));
    std::vector<long> next(n + 1, -1);  // smallest feasible start >= i for the level after j
    // Whether an element starting at a may come straight after one ending at e; a of -1 means
    // there is no candidate.
    auto follows = [&](long e, long a) {
        if (a < 0) return false;
        if (p.gap == GapPolicy::Contiguous) return a == e + 1;
        // A negative max_gap means the ticks may be any distance apart.
        return p.max_gap < 0.0 || ticks[static_cast<std::size_t>(a)] - ticks[static_cast<std::size_t>(e)] <= p.max_gap;
    };
    // Walks from the last set to the first, so next already describes level jj + 1 when level jj
    // is marked.
    for (std::size_t jj = r; jj-- > 0;) {
        for (std::size_t a = 0; a < n; ++a) {
            const long e = end[jj][a];
            if (e < 0) continue;
            // The last set needs nothing after it, so any element that covers it is feasible.
            if (jj + 1 == r) ok[jj][a] = 1;
            else ok[jj][a] = follows(e, next[static_cast<std::size_t>(e) + 1]) ? 1 : 0;
        }
        next[n] = -1;
        // Example: ok = {0, 1, 0, 1} gives next = {1, 1, 3, 3, -1}.
        for (std::size_t i = n; i-- > 0;) next[i] = ok[jj][i] ? static_cast<long>(i) : next[i + 1];
    }
    // next now belongs to level 0
    long a = next[0];
    // No element for the first set can start a complete chain.
    if (a < 0) return std::nullopt;
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < r; ++j) {
        const long e = end[j][static_cast<std::size_t>(a)];
        // Every observation from a to e is part of the element, so the output stays in ascending
        // order.
        for (long i = a; i <= e; ++i) out.push_back(static_cast<std::size_t>(i));
        if (j + 1 == r) break;
        long b = -1;
        // The first feasible next-level start after e, the same start that next held when ok[j][a]
        // was set.
        for (std::size_t i = static_cast<std::size_t>(e) + 1; i < n; ++i)
            if (ok[j + 1][i]) {
                b = static_cast<long>(i);
                break;
            }
        if (!follows(e, b)) return std::nullopt;  // cannot happen: level j was feasible
        a = b;
    }
    return out;
}

}  // namespace

// Each observation is a list of items, so an element is always one observation: end[j][a] is a
// when the list holds at least count distinct items of set j, otherwise -1.
std::optional<std::vector<std::size_t>> match_lists(const MatchPolicy &policy, std::span<const double> ticks,
                                                    std::span<const std::vector<Item>> values,
                                                    std::span<const ItemSet> sequence) {
    check_inputs("list matcher", policy, ticks.size(), values.size(), sequence);
    const std::size_t n = values.size();
    std::vector<std::vector<long>> end(sequence.size(), std::vector<long>(n, -1));
    std::vector<std::size_t> stamp;
    // Generation stamps mark the items found in the current observation without clearing stamp
    // each time, so repeats in one list count once. Example: set {3, 7, 9} with count 2 and values
    // {7, 7, 4} gives found = 1, which does not cover.
    std::size_t gen = 0;
    for (std::size_t j = 0; j < sequence.size(); ++j) {
        const Need need = make_need(sequence[j], policy.coverage);
        stamp.assign(need.items.size(), 0);
        for (std::size_t a = 0; a < n; ++a) {
            ++gen;
            std::size_t found = 0;
            for (Item x : values[a]) {
                const long k = need.find(x);
                if (k >= 0 && stamp[static_cast<std::size_t>(k)] != gen) {
                    stamp[static_cast<std::size_t>(k)] = gen;
                    ++found;
                }
            }
            if (found >= need.count) end[j][a] = static_cast<long>(a);
        }
    }
    return earliest(policy, ticks, end);
}

// Each observation holds one item, so an element is a window of consecutive member observations
// that ends at the first point where count distinct set items have been seen.
std::optional<std::vector<std::size_t>> match_singletons(const MatchPolicy &policy, std::span<const double> ticks,
                                                         std::span<const Item> values,
                                                         std::span<const ItemSet> sequence) {
    check_inputs("singleton matcher", policy, ticks.size(), values.size(), sequence);
    const std::size_t n = values.size();
    std::vector<std::vector<long>> end(sequence.size(), std::vector<long>(n, -1));
    std::vector<long> slot(n);
    std::vector<std::size_t> count;
    for (std::size_t j = 0; j < sequence.size(); ++j) {
        const Need need = make_need(sequence[j], policy.coverage);
        // slot[a] is the position of the observation's item in the set, or -1 when the item is not
        // in it.
        for (std::size_t a = 0; a < n; ++a) slot[a] = need.find(values[a]);
        count.assign(need.items.size(), 0);
        // Two pointers over each run of observations whose items belong to the set: the
        // earliest covering end never moves back as the start moves on.
        std::size_t s = 0;
        while (s < n) {
            if (slot[s] < 0) {
                ++s;
                continue;
            }
            std::size_t t = s;
            while (t < n && slot[t] >= 0) ++t;
            std::size_t right = s, distinct = 0;  // window [a, right)
            for (std::size_t a = s; a < t; ++a) {
                while (right < t && distinct < need.count) {
                    // Grows the window until it holds count distinct items or the run ends.
                    if (count[static_cast<std::size_t>(slot[right])]++ == 0) ++distinct;
                    ++right;
                }
                // Example: set {1, 2} with count 2 and run 1, 1, 2 gives ends 2, 2 for starts 0
                // and 1; start 2 sees only item 2 and stops here.
                if (distinct < need.count) break;  // later starts see fewer items
                end[j][a] = static_cast<long>(right) - 1;
                // Drops observation a before the next start.
                if (--count[static_cast<std::size_t>(slot[a])] == 0) --distinct;
            }
            // Clears the counts so that the next run starts empty.
            std::fill(count.begin(), count.end(), 0);
            s = t;
        }
    }
    return earliest(policy, ticks, end);
}

}  // namespace kvx::ml
