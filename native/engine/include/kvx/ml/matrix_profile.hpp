// Matrix profiles (z-normalised Euclidean distance between subsequences of length m) and
// what is built on them: discords, motifs and the FLUSS arc curve.
//
// Conventions of every function here:
// - A subsequence is identified by its start position i, 0 <= i < n - m + 1.
// - Self-joins ignore trivial matches: pairs with |i - j| <= ceil(m / 4).
// - A constant subsequence (all m values equal) is at distance 0 from another constant one
//   and sqrt(m) from any other.
// - m must satisfy 4 <= m <= n / 2; NaN or infinite values are refused ("stomp: series
//   holds 3 NaN values; fill them first"). Errors are kvx::ArgumentError.
// - Results give +inf and index -1 where a subsequence has no neighbour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvx::ml {

struct MatrixProfile {
    std::vector<double> profile;       // distance to the nearest neighbour
    std::vector<std::int64_t> index;   // start of the nearest neighbour, -1 for none
};

// Dot products of the query with every window of the series: out[j] = sum_k q[k] t[j + k],
// j = 0 .. len(t) - len(q), through one FFT.
std::vector<double> sliding_dot_product(std::span<const double> query, std::span<const double> t);

// Distance profile of the query against every window of the series (z-normalised
// Euclidean distance), through one FFT. Needs len(query) <= len(t).
std::vector<double> mass(std::span<const double> query, std::span<const double> t);

// Exact self-join profile: first row by MASS, every later row by the sliding dot-product
// recurrence. num_threads <= 0 means one; several threads split the rows (each starts its
// block with MASS), results equal one thread's to rounding (~1e-12).
MatrixProfile stomp(std::span<const double> t, std::int64_t m, int num_threads = 1);

// Self-join from the MASS distance profiles of a seeded random fraction `sampling` of the
// query positions (1.0, or more, is exact; must be > 0); each profile updates its own row
// and, by symmetry, every column. num_threads splits the queries; the result does not
// depend on the thread count.
MatrixProfile stamp(std::span<const double> t, std::int64_t m, double sampling, int num_threads = 1,
                    std::uint64_t seed = 0);

// AB-join: for every subsequence of a, its nearest subsequence of b (index into b; no
// exclusion zone), from a sampled fraction of a's positions. m must satisfy 4 <= m <= len(a)/2
// and m <= len(b).
MatrixProfile stamp_join(std::span<const double> a, std::span<const double> b, std::int64_t m,
                         double sampling, int num_threads = 1, std::uint64_t seed = 0);

// PreSCRIMP with step max(1, floor(relative_step_size * m)) (relative_step_size > 0), then
// the diagonals in seeded random order until all are done or `runtime_seconds` have passed
// (negative: to completion; 0: PreSCRIMP only). Complete runs are exact.
MatrixProfile scrimp_plus_plus(std::span<const double> t, std::int64_t m, double relative_step_size,
                               double runtime_seconds, std::uint64_t seed = 0);

// Discords from a self-join profile of a series of n values (m = n - len(mp) + 1): the
// largest finite profile values, each pick excluding every position within
// `exclusion_zone` samples of it (negative: ceil(m / 2)); at most k (k >= 0), fewer when
// the profile runs out. Value: the profile distance.
struct Discord {
    std::size_t index;
    double value;
};
std::vector<Discord> discords(std::span<const double> mp, std::size_t n, double exclusion_zone, std::int64_t k);

// Motifs of series t from its profile and index: the smallest remaining profile value
// seeds a motif; its members are the seed, its nearest neighbour (index[seed]), then the
// subsequences within radius * that distance of the seed, nearest first; at most
// n_neighbors members after the seed (negative: no limit), none within `exclusion_zone`
// samples of a member already taken or of an earlier motif's member (negative zone:
// ceil(m / 2)). At most max_motifs motifs (>= 0); distances[i] is motif i's seed profile
// value. The series' NaN values are refused like the profiles'.
struct Motifs {
    std::vector<std::vector<std::int64_t>> members;
    std::vector<double> distances;
};
Motifs motifs(std::span<const double> t, std::span<const double> mp, std::span<const std::int64_t> index,
              std::int64_t max_motifs, double radius, std::int64_t n_neighbors, double exclusion_zone);

// FLUSS corrected arc curve of a profile index of length L: min(1, arcs(i) / (2 i (L - i) / L)),
// where arcs(i) counts nearest-neighbour arcs spanning position i; 1 within 5 m of either
// end when m > 0 (m <= 0: no end correction). Index entries are -1 (no arc) or 0 .. L-1.
std::vector<double> fluss(std::span<const std::int64_t> index, std::int64_t m);

}  // namespace kvx::ml
