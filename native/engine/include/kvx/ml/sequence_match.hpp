// Item-set sequence matching over a series of observations.
//
// A sequence <I1 ... Ir> of item sets matches a run of observations that covers I1, then I2,
// ... in time order. An item set I is covered when at least need(I) = max(1, ceil(coverage *
// |I|)) of its distinct items are found:
// - list matcher: within the item list of one observation;
// - singleton matcher: within a block of consecutive observations whose single items all
//   belong to I (the block ends at the first observation where enough distinct items are
//   seen).
// Between the elements (observations or blocks) the policy decides what may lie:
// - Contiguous: nothing; each element starts right after the previous one ends;
// - Gapped: any observations, as long as the tick of an element's first observation minus
//   the tick of the previous element's last observation is at most max_gap (negative: no
//   limit).
// The result is the earliest match: the one whose first observation is earliest, then whose
// second is earliest, and so on; as the positions of the matched observations in order
// (every observation of every block), or nothing when no run matches.
// Observations are taken in the order given (a series is in time order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvx::ml {

using Item = std::int64_t;  // the binding interns the Python values to ids
using ItemSet = std::vector<Item>;

enum class GapPolicy : std::uint8_t { Contiguous = 0, Gapped = 1 };

// What a matcher handle carries. coverage lies in (0, 1].
struct MatchPolicy {
    GapPolicy gap = GapPolicy::Gapped;
    double max_gap = -1.0;
    double coverage = 1.0;
};

// Observations whose values are item lists. Errors (kvx::ArgumentError): ticks and values of
// unequal length, an empty sequence, an empty item set, coverage outside (0, 1] or NaN max_gap.
std::optional<std::vector<std::size_t>> match_lists(const MatchPolicy &policy, std::span<const double> ticks,
                                                    std::span<const std::vector<Item>> values,
                                                    std::span<const ItemSet> sequence);

// Observations whose values are single items.
std::optional<std::vector<std::size_t>> match_singletons(const MatchPolicy &policy, std::span<const double> ticks,
                                                         std::span<const Item> values,
                                                         std::span<const ItemSet> sequence);

}  // namespace kvx::ml
