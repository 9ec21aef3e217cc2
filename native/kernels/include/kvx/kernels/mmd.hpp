// Maximum mean discrepancy under Gaussian (RBF) kernels.
//
// A sample set is a row-major block [rows, dim] of float64 vectors; every set
// of one call has the same dim. For a kernel parameter g,
//     k_g(a, b) = exp(-g * |a - b|^2)            (squared Euclidean distance)
//     K_g(A, B) = mean of k_g(a_i, b_j) over every pair (i, j), rows of A and B
// and the biased estimate of the squared MMD of two sets is
//     MMD^2_g(A, B) = K_g(A, A) + K_g(B, B) - 2 K_g(A, B),
// clipped at 0 below (it is a squared norm; rounding can leave -1e-17).
//
// How it is computed: |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, the dot products of
// a set's rows against the rows of every other set stacked side by side as one
// blocked matrix product; the exponentials of each block are summed down its
// rows, then along each set's columns. Every value depends only on the two
// rows it pairs (never on where they sit in a block) and every sum runs in one
// fixed order, so K_g(A, A) and K_g(A, B) of an identical B are the same
// number and a set compared with an identical set gives exactly 0; the result
// does not depend on the thread count.
//
// Finite sets give finite results at any size: when squared distances could
// overflow, the rows of every set of the call are scaled by one power of two
// 2^-k and the kernel parameters by 4^k (the same kernel values in exact
// arithmetic; sets of ordinary size are used as given, and power-of-two
// scaling changes no rounding, so their results stay as they are).
// Non-finite data never looks close: every pair that involves a set holding a
// NaN or an infinite value gets NaN, and so do that set's within-set terms.
#pragma once

#include <cstddef>

namespace kvx::kernels {

struct SampleSet {
    const double *data;  // [rows, dim], row-major
    std::size_t rows;    // at least 1
};

// out[g] = K_{gammas[g]}(a, b) for g < n_gammas (NaN when either set is not
// finite).
void rbf_kernel_means(const SampleSet &a, const SampleSet &b, std::size_t dim,
                      const double *gammas, std::size_t n_gammas, double *out);

// Squared MMD of every pair (xs[i], ys[j]): out[(g * nx + i) * ny + j].
// x_within [n_gammas, nx] holds K_g(xs[i], xs[i]); when `have_x_within` is false
// it is computed here (and left there, for a later call with other ys; also
// when ny is 0). Gammas are finite and at least 0.
// The work is spread over at most `n_threads` threads (1: the calling thread);
// the result does not depend on the thread count.
void rbf_mmd(const SampleSet *xs, std::size_t nx, const SampleSet *ys, std::size_t ny,
             std::size_t dim, const double *gammas, std::size_t n_gammas, double *x_within,
             bool have_x_within, std::size_t n_threads, double *out);

}  // namespace kvx::kernels
