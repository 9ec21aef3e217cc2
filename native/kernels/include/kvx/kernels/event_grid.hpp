// Alignment of time-stamped events on an equidistant grid.
//
// Grid point k (k = 0 .. n - 1) lies at t0 + k * r, computed by that one
// multiplication and addition (T is int64_t for integral stamps with an
// integral step, double otherwise). Int64 grids compute it modulo 2^64, which
// is exact for every grid whose times fit int64 (the caller keeps them so),
// also where k * r alone would not fit. Only the occupied grid points are ever
// materialised: the cost is O(events + emitted points), whatever the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace kvx::kernels {

template <typename T> struct EventGrid {
    T t0;
    T r;
    int64_t n;  // number of grid points, >= 1
    T at(int64_t k) const {
        if constexpr (std::is_same_v<T, int64_t>)
            return static_cast<int64_t>(static_cast<uint64_t>(t0) +
                                        static_cast<uint64_t>(k) * static_cast<uint64_t>(r));
        else
            return t0 + static_cast<T>(k) * r;
    }
};

// The stock bucket rules, for a stamp t:
//   t < t0 -> 0; t >= at(n - 1) -> n - 1; otherwise q = (t - t0) / (at(1) - t0)
//   Causal: floor(q) (the grid point at or before t); Nearest: q rounded half to even.
// For int64 grids q is taken exactly (integer quotient and remainder of the
// distance from t0, as unsigned 64-bit numbers), which is what the floating
// quotient gives wherever that one is exact.
enum class BucketRule { Causal, Nearest };

template <typename T>
void assign_buckets(const T *t, size_t n, const EventGrid<T> &g, BucketRule rule, int64_t *bucket);

// Events grouped by bucket: order holds the event positions stably sorted by
// bucket (ascending input position within a bucket), group g spans
// order[start[g] .. start[g + 1]) and sits at grid point bucket[g] (ascending).
struct BucketGroups {
    std::vector<int64_t> order;
    std::vector<int64_t> bucket;
    std::vector<int64_t> start;
};
BucketGroups group_by_bucket(const int64_t *bucket, size_t n);

// Position within `cand` (m >= 1 event positions) of the candidate whose stamp
// is nearest to grid_time; the first of equally near candidates wins (int64
// distances are taken as unsigned 64-bit numbers, so none overflows).
template <typename T>
size_t nearest_candidate(const T *t, const int64_t *cand, size_t m, T grid_time);

// The emitted grid points, given the occupied grid points occ[0..m) (ascending)
// and the event that won each (winner). A run of consecutive empty grid points
// emits at most limit - 1 points (limit 0: no limit); empty points after the
// last occupied one are not emitted (trailing padding is trimmed); those the
// limit skips there still count as padded and skipped.
struct Emission {
    std::vector<int64_t> position;  // grid point of each emitted entry
    std::vector<int64_t> origin;    // its event, or -1 for padding
    int64_t padded = 0;             // empty grid points, less the trailing ones emitted
    int64_t skipped = 0;            // empty grid points left out by the limit
};
// Number of entries plan_emission would emit.
int64_t emitted_count(const int64_t *occ, size_t m, int64_t limit);
Emission plan_emission(const int64_t *occ, const int64_t *winner, size_t m, int64_t n_grid,
                       int64_t limit);

// out[i] = g.at(position[i]).
template <typename T>
void grid_times(const EventGrid<T> &g, const int64_t *position, size_t n, T *out);

}  // namespace kvx::kernels
