// Partial correlations, their t-test p-values and lagged design matrices.
//
// Tables are row-major, rows observations, columns variables. The partial
// correlation of columns a and b given the columns C is the correlation of
// the residuals of a and b after their least-squares regression on C (with an
// intercept). It is read off one Cholesky factorisation of the correlation
// matrix of the columns ordered (C, a, b): with L the lower factor, the last
// two rows give r = L[b][a] / sqrt(L[b][a]^2 + L[b][b]^2).
//
// Its test of r = 0 is Student's t test: with n complete rows and k
// conditioning columns, df = n - 2 - k,
//     t = r * sqrt(df / (1 - r^2)),    p = P(|T_df| >= |t|) = I_{df/(df+t^2)}(df/2, 1/2),
// I the regularised incomplete beta function.
#pragma once

#include <cstdint>

namespace kvx::kernels {

struct PartialCorrelation {
    double r = 0;       // the partial correlation, in [-1, 1]
    int64_t n = 0;      // rows used (rows with a NaN in a used column are skipped)
    int64_t k = 0;      // conditioning columns
    bool singular = false;  // a constant column, or a column a combination of the others
};

// Partial correlation of columns a and b of data[rows, cols] given the ncond
// columns cond; every index must lie in [0, cols).
PartialCorrelation partial_correlation(const double *data, int64_t rows, int64_t cols, int64_t a,
                                       int64_t b, const int64_t *cond, int64_t ncond);

// Two-sided p-value of Student's t statistic t with df > 0 degrees of freedom.
double student_t_two_sided(double t, double df);

// p-value of the t test of a partial correlation (formula above); needs
// pc.n - 2 - pc.k >= 1 and pc.singular false.
double partial_correlation_pvalue(const PartialCorrelation &pc);

// Columns of the lagged design of data[T, N] for cause x, target y, the nz
// conditioning series z and lag tau >= 1: 2 + tau * (1 + nz).
int64_t lagged_design_columns(int64_t nz, int64_t tau);

// The lagged design, out[(T - tau), lagged_design_columns(nz, tau)], row r
// for time t = r + tau: x at t - tau; y at t; y at t - 1 ... t - tau; then for
// each series of z in order, it at t - 1 ... t - tau. Needs T > tau.
void lagged_design(const double *data, int64_t T, int64_t N, int64_t x, int64_t y,
                   const int64_t *z, int64_t nz, int64_t tau, double *out);

}  // namespace kvx::kernels
