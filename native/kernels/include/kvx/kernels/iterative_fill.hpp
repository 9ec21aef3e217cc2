// Round-robin regression filling of a table's missing cells (rows are
// samples, columns features; row-major, NaN marks a missing cell).
//
// Every column starts filled with the mean of its known cells. A round visits
// the columns in ascending order of their share of missing cells (equal shares
// by column index) and, for each column f, fits a Bayesian ridge regression of
// f on all the other columns over the rows where f is known, then replaces the
// missing cells of f by the regression's predictions from the current table.
// After a round the largest row sum of |change| over the round is compared
// with 1e-3 times the largest |known cell|: below it the filling stops; it
// stops anyway after 10 rounds.
//
// The regression is the evidence-maximising Bayesian ridge with an intercept
// (features and target centred on their means, gamma priors 1e-6 on both
// precisions, noise precision started at 1 / (var(y) + eps), weight precision
// at 1): from the singular values s and right singular vectors V of the
// centred features, coef = V diag(1 / (s^2 + lambda / alpha)) V' X'y, then
//
//     gamma  = sum(alpha s^2 / (lambda + alpha s^2))
//     lambda = (gamma + 2e-6) / (|coef|^2 + 2e-6)
//     alpha  = (n - gamma + 2e-6) / (sse + 2e-6)
//
// repeated until the summed |change of coef| falls below 1e-3 (from the second
// pass on; at most 300 passes), and coef computed once more with the last
// alpha and lambda. The posterior covariance is V diag(1 / (alpha s^2 +
// lambda)) V'.
#pragma once

#include <cstddef>
#include <vector>

namespace kvx::kernels {

// One regression of the filling, in the order the filling ran them.
struct RidgeStep {
    size_t feature = 0;          // the column it fills
    std::vector<double> coef;    // over the other columns, in column order
    double intercept = 0.0;
    double alpha = 0.0, lambda = 0.0;
    size_t passes = 0;           // evidence passes run
    std::vector<double> x_mean;  // means of the other columns over the training rows
    std::vector<double> sigma;   // posterior covariance, (p-1) x (p-1) row-major
};

struct IterativeFill {
    std::vector<RidgeStep> steps;
    size_t rounds = 0;
    bool converged = false;  // a round's change fell below the stopping threshold
};

// Fills X (n x p) in place and records the regressions. Returns false, with X
// partly filled, when the case is not one it settles with certainty: p < 2, a
// column with no known cell, a column whose training rows are not more than
// p - 1, a value that is not finite, or a convergence test (of a regression or
// of a round) whose two sides lie within a relative 1e-6 of each other, where a result computed in another order of rounding
// could fall on the other side. The caller then fills by another route.
bool iterative_fill(double *X, size_t n, size_t p, IterativeFill &out);

// Replays recorded regressions on X (n x p): the missing cells (mask, 1 =
// missing) of each step's column take coef . (other columns) + intercept, in
// step order. X holds the starting fill on entry.
void iterative_replay(double *X, const unsigned char *mask, size_t n, size_t p,
                      const size_t *features, const double *coefs, const double *intercepts,
                      size_t n_steps);

}  // namespace kvx::kernels
