/*
 * Maps event times onto a regular grid and plans the sequence of grid positions to emit.
 * assign_buckets turns each time into a grid index, and group_by_bucket orders events by those
 * indices and records where each group starts. nearest_candidate picks, among a set of candidate
 * rows, the one whose time lies closest to a grid time. plan_emission interleaves the occupied
 * positions with pad positions, each gap capped by `limit`, and grid_times maps positions back to
 * times.
 */
#include <kvx/kernels/event_grid.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

namespace kvx::kernels {

template <typename T>
void assign_buckets(const T *t, size_t n, const EventGrid<T> &g, BucketRule rule, int64_t *bucket) {
    const T last = g.at(g.n - 1);
    // For double grids the quotient divides by the spacing of the first two points, or by 1 when
    // the grid has a single point.
    const double step = g.n > 1 ? static_cast<double>(g.at(1) - g.t0) : 1.0;
    for (size_t i = 0; i < n; ++i) {
        // Times before the first point clamp to bucket 0, and times at or past the last point
        // clamp to n - 1, so every bucket stays in range.
        if (t[i] < g.t0) {
            bucket[i] = 0;
        } else if (t[i] >= last) {
            bucket[i] = g.n - 1;
        } else if constexpr (std::is_same_v<T, int64_t>) {
            // the exact quotient: integer quotient and remainder, halves to the even point
            const uint64_t d = static_cast<uint64_t>(t[i]) - static_cast<uint64_t>(g.t0);
            // The subtraction is done in uint64 so that t - t0 cannot overflow a signed type.
            // Since t >= t0 here, the difference is non-negative.
            const uint64_t s = static_cast<uint64_t>(g.r);
            uint64_t q = d / s;
            const uint64_t rem = d % s;
            // Exact round-half-to-even on the remainder. With s = 2 and d = 7, q = 3 and rem = 1
            // is a tie with odd q, so the result is 4. With d = 5, q = 2 is even and stays 2.
            if (rule == BucketRule::Nearest && (rem > s - rem || (rem == s - rem && (q & 1)))) ++q;
            bucket[i] = static_cast<int64_t>(q);
        } else {
            double q = static_cast<double>(t[i] - g.t0) / step;
            // nearbyint rounds halfway cases to even under the default rounding mode
            bucket[i] = static_cast<int64_t>(rule == BucketRule::Causal ? std::floor(q)
                                                                        : std::nearbyint(q));
        }
    }
}

BucketGroups group_by_bucket(const int64_t *bucket, size_t n) {
    BucketGroups out;
    out.order.resize(n);
    std::iota(out.order.begin(), out.order.end(), int64_t{0});
    // The sort is skipped for input that is already ordered. stable_sort keeps the original order
    // of events within one bucket.
    if (!std::is_sorted(bucket, bucket + n))
        std::stable_sort(out.order.begin(), out.order.end(),
                         [bucket](int64_t a, int64_t b) { return bucket[a] < bucket[b]; });
    for (size_t i = 0; i < n; ++i) {
        int64_t b = bucket[out.order[i]];
        if (out.bucket.empty() || out.bucket.back() != b) {
            out.bucket.push_back(b);
            out.start.push_back(static_cast<int64_t>(i));
        }
    }
    // This sentinel lets group g span order[start[g] .. start[g + 1]). With n = 0, start is just
    // {0}.
    out.start.push_back(static_cast<int64_t>(n));
    return out;
}

template <typename T>
size_t nearest_candidate(const T *t, const int64_t *cand, size_t m, T grid_time) {
    using Distance = std::conditional_t<std::is_same_v<T, int64_t>, uint64_t, T>;
    size_t best = 0;
    Distance best_d = 0;
    for (size_t j = 0; j < m; ++j) {
        const T tj = t[cand[j]];
        Distance d;
        if constexpr (std::is_same_v<T, int64_t>)
            d = grid_time >= tj ? static_cast<uint64_t>(grid_time) - static_cast<uint64_t>(tj)
                                : static_cast<uint64_t>(tj) - static_cast<uint64_t>(grid_time);
        else
            d = grid_time >= tj ? grid_time - tj : tj - grid_time;
        if (j == 0 || d < best_d) {
            best = j;
            best_d = d;
        }
    }
    return best;
}

namespace {
int64_t run_emits(int64_t gap, int64_t limit) {
    // A limit <= 0 emits the whole gap; otherwise at most limit - 1 pads are emitted. For example,
    // gap 5 with limit 3 gives 2.
    return limit > 0 ? std::min(gap, limit - 1) : gap;
}
}  // namespace

int64_t emitted_count(const int64_t *occ, size_t m, int64_t limit) {
    int64_t count = 0, prev = -1;
    for (size_t j = 0; j < m; ++j) {
        // Each occupied position adds itself plus the kept pads of the gap before it. With occ =
        // {0, 4} and limit 3 the total is 1 + (2 + 1) = 4.
        count += run_emits(occ[j] - prev - 1, limit) + 1;
        prev = occ[j];
    }
    return count;
}

Emission plan_emission(const int64_t *occ, const int64_t *winner, size_t m, int64_t n_grid,
                       int64_t limit) {
    Emission e;
    size_t total = static_cast<size_t>(emitted_count(occ, m, limit));
    e.position.reserve(total);
    e.origin.reserve(total);
    int64_t prev = -1;
    for (size_t j = 0; j < m; ++j) {
        int64_t gap = occ[j] - prev - 1, kept = run_emits(gap, limit);
        for (int64_t k = 1; k <= kept; ++k) {
            // Kept pads take the first positions after prev and carry origin -1.
            e.position.push_back(prev + k);
            e.origin.push_back(-1);
        }
        // padded counts every gap cell, while skipped counts only those past the limit.
        e.padded += gap;
        e.skipped += gap - kept;
        e.position.push_back(occ[j]);
        e.origin.push_back(winner[j]);
        prev = occ[j];
    }
    // The trailing run is emitted up to the limit, then trimmed again.
    int64_t tail = n_grid - 1 - prev, cut = tail - run_emits(tail, limit);
    e.skipped += cut;
    e.padded += cut;
    return e;
}

template <typename T>
void grid_times(const EventGrid<T> &g, const int64_t *position, size_t n, T *out) {
    for (size_t i = 0; i < n; ++i) out[i] = g.at(position[i]);
}

// Only int64_t and double grids are instantiated.
template void assign_buckets<int64_t>(const int64_t *, size_t, const EventGrid<int64_t> &,
                                      BucketRule, int64_t *);
template void assign_buckets<double>(const double *, size_t, const EventGrid<double> &,
                                     BucketRule, int64_t *);
template size_t nearest_candidate<int64_t>(const int64_t *, const int64_t *, size_t, int64_t);
template size_t nearest_candidate<double>(const double *, const int64_t *, size_t, double);
template void grid_times<int64_t>(const EventGrid<int64_t> &, const int64_t *, size_t, int64_t *);
template void grid_times<double>(const EventGrid<double> &, const int64_t *, size_t, double *);

}  // namespace kvx::kernels
