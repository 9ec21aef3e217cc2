// k-Shape clustering: series of equal length grouped by shape-based distance (SBD), with
// centroids from the leading eigenvector of Q^T S Q or the mean of the aligned members.
//
// Every series is z-normalised first (a constant series becomes all zeros). Errors
// (kvx::ArgumentError): no series, unequal lengths, NaN or infinite values ("k-shape:
// series 3 holds 2 NaN values; fill them first"), k outside 1..number of series,
// num_runs < 1.
#pragma once

#include <kvx/core/types.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kvx::ml {

// SBD(x, y) = 1 - max over shifts of the normalised cross-correlation, in [0, 2]; 0 when both
// are all zeros, 1 when only one is. The series are taken as given (no z-normalisation);
// lengths must match.
double sbd(std::span<const double> x, std::span<const double> y);

// y shifted (zero-filled) to line up best with x.
std::vector<double> sbd_align(std::span<const double> x, std::span<const double> y);

struct KShapeModel {
    int k = 0;
    std::vector<int> labels;                 // one cluster 0..k-1 per input series
    Eigen::MatrixXd centroids;               // k x length, z-normalised
    double inertia = 0.0;                    // sum of squared SBD to the own centroid
    std::vector<std::pair<int, double>> scores;  // (k, silhouette) per k tried by explore; empty for run

    // Cluster of the nearest centroid by SBD (the series is z-normalised first; its length
    // must be the centroids' length).
    int predict(std::span<const double> series) const;
};

// One k: num_runs restarts with seeds derived from `seed`, the run with the smallest inertia
// kept. Initialisation: Random assigns every series a random cluster (every cluster
// non-empty) and starts each centroid from one random member; Zero assigns at random and
// starts from zero centroids (so the first centroids come from unaligned members);
// PlusPlus picks centroids k-means++ style by SBD. Each run alternates centroid refinement
// and assignment until no label changes (at most 100 rounds); a cluster left empty takes
// the series farthest from its centroid.
KShapeModel kshape_run(std::span<const std::vector<double>> series, int k, int num_runs, bool use_eigen,
                       InitStrategy init, std::uint64_t seed = 0);

// Every k in [min(k_a, k_b), max(k_a, k_b)], each by kshape_run; the model with the best
// mean silhouette (by SBD) is returned with the scores of all k. A single cluster scores 0.
KShapeModel kshape_explore(std::span<const std::vector<double>> series, int num_runs, int k_a, int k_b,
                           bool use_eigen, InitStrategy init, std::uint64_t seed = 0);

}  // namespace kvx::ml
