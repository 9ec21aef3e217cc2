// Maximum mean discrepancy under Gaussian (RBF) kernels.
//
// A sample set is a row-major block [rows, dim] of float64 vectors; every set
// of one call has the same dim. For a kernel parameter g,
//     k_g(a, b) = exp(-g * |a - b|^2)            (squared Euclidean distance)
//     K_g(A, B) = mean of k_g(a_i, b_j) over every pair (i, j), rows of A and B
// and the biased estimate of the squared MMD of two sets is
//     MMD^2_g(A, B) = K_g(A, A) + K_g(B, B) - 2 K_g(A, B),
// clipped at 0 below (it is a squared norm; rounding can leave -1e-17).
// Within-set means include each sample paired with itself, and K_g(A, A) is
// computed by the very routine that computes K_g(A, B), in the same order, so a
// set compared with an identical set gives exactly 0.
#pragma once

#include <cstddef>

namespace kvx::kernels {

struct SampleSet {
    const double *data;  // [rows, dim], row-major
    std::size_t rows;    // at least 1
};

// out[g] = K_{gammas[g]}(a, b) for g < n_gammas.
void rbf_kernel_means(const SampleSet &a, const SampleSet &b, std::size_t dim,
                      const double *gammas, std::size_t n_gammas, double *out);

// Squared MMD of every pair (xs[i], ys[j]): out[(g * nx + i) * ny + j].
// x_within [n_gammas, nx] holds K_g(xs[i], xs[i]); when `have_x_within` is false
// it is computed here (and left there, for a later call with other ys).
// The work is spread over at most `n_threads` threads (1: the calling thread);
// the result does not depend on the thread count.
void rbf_mmd(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
             std::size_t dim, const double *gammas, std::size_t n_gammas, double *x_within,
             bool have_x_within, std::size_t n_threads, double *out);

}  // namespace kvx::kernels
