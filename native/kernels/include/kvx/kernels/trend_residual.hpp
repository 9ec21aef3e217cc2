// Numerics of the trend-to-residual forecaster: least-squares trend fits,
// Fourier terms, lag tables of trend residuals, the residual regression's
// design, and the recursive forecast loop that feeds predicted residuals back
// as lags. Plain C++ over contiguous row-major float64 buffers; a call with a
// negative size throws std::invalid_argument.
#pragma once

#include <cstdint>

namespace kvx::kernels {

// Least-squares polynomial of the given degree through (t[i], y[i]); writes
// degree + 1 coefficients, highest power first. The columns t^p of the system
// are scaled to unit norm before the solve; a rank-deficient system (fewer
// distinct points than coefficients) gets the minimum-norm solution in those
// scaled coordinates.
void polyfit(const double *t, const double *y, int64_t n, int64_t degree, double *coef);

// Fourier features of `size` time values: for frequency f (0-based),
// out[(2f) * size + e] = sin(2 pi freq[f] x[e]) and
// out[(2f + 1) * size + e] = cos(2 pi freq[f] x[e]).
void fourier_terms(const double *x, int64_t size, const double *freq, int64_t nfreq, double *out);

// Lag table of a series: out[r * lags + i] = x[r - i], NaN where r - i < 0.
void lag_table(const double *x, int64_t n, int64_t lags, double *out);

// Design of the residual regression. Row r of the residual series (r < n - 1)
// pairs the lags res[r], res[r - 1], ..., res[r - lags + 1] and the next-step
// exogenous values exo[(r + 1) * k ...] with the next residual res[r + 1].
// Rows with a missing value anywhere are skipped. Writes the kept rows to
// design (rows of lags + k values) and target, in order; returns their count.
int64_t residual_design(const double *res, int64_t n, int64_t lags, const double *exo, int64_t k,
                        double *design, double *target);

// Keeps an all-zero (or all-negligible) training table from being degenerate:
// when the cells of design and target sum to exactly 0, every exact zero
// becomes 1e-10; then, when every cell is below 1e-10 in magnitude, each such
// cell becomes 1e-10.
void zero_guards(double *design, double *target, int64_t rows, int64_t cols);

// sqrt(sum(e^2) / (n - lost)): the spread of n errors with `lost` degrees of
// freedom used up; NaN when no degree of freedom remains.
double spread(const double *e, int64_t n, int64_t lost);

// Mean of each column of a rows x cols table over its present values; NaN
// for a column without any.
void nan_column_means(const double *x, int64_t rows, int64_t cols, double *means);

// out[r * (cols - 1) + j] = x[r * cols + j] - x[r * cols + j + 1].
void column_differences(const double *x, int64_t rows, int64_t cols, double *out);

// out row r = x row r followed by its mean: rows x (cols + 1).
void append_row_mean(const double *x, int64_t rows, int64_t cols, double *out);

// A batch of recursive forecasts. Row r starts from its lag vector
// (newest first, `lags` values) and runs `steps` steps; step s of row r reads
// the exogenous row exo_first + r + s and the trend value trend[trend_first + r + s].
struct Recursion {
    int64_t rows = 0, lags = 0, k = 0, steps = 0;
    const double *exo = nullptr;  // k values per row
    int64_t exo_first = 0;
    const double *trend = nullptr;
    int64_t trend_first = 0;
};

// Starting lag vectors from a residual series: row r takes
// res[origin0 + r], res[origin0 + r - 1], ... (NaN before the series starts).
void origin_lags(const double *res, int64_t n, int64_t origin0, const Recursion &rc,
                 double *lag_state);

// Residual regressor input of step s: each row's lags followed by its
// exogenous values. A row whose inputs hold a non-finite value is marked
// invalid (valid[r] = 0) and gets zeros, so that a model can still be asked.
void recursion_input(const double *lag_state, const Recursion &rc, int64_t s, double *input,
                     uint8_t *valid);

// Finish step s: out[r * steps + s] = pred[r] + trend (NaN for invalid rows),
// and the predicted residual becomes the newest lag (the oldest is dropped).
void recursion_advance(double *lag_state, const Recursion &rc, int64_t s, const double *pred,
                       const uint8_t *valid, double *out);

// All steps of a recursion whose residual regressor is the linear map (w, b):
// the prediction of a row is b + sum_j w[j] * input[j] over its lags + k inputs.
void linear_recursion(double *lag_state, const Recursion &rc, const double *w, double b,
                      double *out);

}  // namespace kvx::kernels
