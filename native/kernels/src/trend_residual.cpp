/*
 * Numeric kernels for fitting a trend, modelling its residuals with lagged linear regression and
 * forecasting several steps recursively. polyfit fits a least-squares polynomial. fourier_terms,
 * lag_table and residual_design build feature tables, and zero_guards, spread and the column
 * helpers condition or summarise them. For forecasting, origin_lags seeds a per-row lag state from
 * the residuals. linear_recursion then runs recursion_input, linear_predict and recursion_advance
 * once per step, feeding each prediction back in as the newest lag and adding the trend back into
 * out.
 */
#include "kvx/kernels/trend_residual.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "require.hpp"

namespace kvx::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = 1e-10;

void require_table(int64_t rows, int64_t cols, const char *what) {
    require(rows >= 0 && cols >= 0, what);
}

void require_recursion(const Recursion &rc) {
    require(rc.rows >= 0 && rc.lags >= 0 && rc.k >= 0 && rc.steps >= 0,
            "recursion: a size is negative");
}

// pred[r] = b + sum_j w[j] * input[r * cols + j].
void linear_predict(const double *input, int64_t rows, int64_t cols, const double *w, double b,
                    double *pred) {
    for (int64_t r = 0; r < rows; ++r) {
        double v = b;
        for (int64_t j = 0; j < cols; ++j) v += w[j] * input[r * cols + j];
        pred[r] = v;
    }
}

}  // namespace

// coef receives degree+1 values, highest power first, in the column order of A.
void polyfit(const double *t, const double *y, int64_t n, int64_t degree, double *coef) {
    require(n >= 0 && degree >= 0, "polyfit: needs n >= 0 points and degree >= 0");
    const int64_t p = degree + 1;
    Eigen::MatrixXd A(n, p);
    for (int64_t i = 0; i < n; ++i) {
        double v = 1.0;
        // Column p-1 holds t^0 and column 0 holds t^degree, so degree 2 gives the row [t^2, t, 1].
        for (int64_t j = p - 1; j >= 0; --j) {
            A(i, j) = v;
            v *= t[i];
        }
    }
    // Scale the columns to unit norm so high powers do not swamp the solve.
    Eigen::VectorXd scale = A.colwise().norm().transpose();
    for (int64_t j = 0; j < p; ++j) {
        // An all-zero column, such as a power of t when every t is 0, keeps scale 1 so it is not
        // divided by zero.
        if (scale(j) == 0.0) scale(j) = 1.0;
        A.col(j) /= scale(j);
    }
    Eigen::Map<const Eigen::VectorXd> b(y, n);
    // A complete orthogonal decomposition gives the minimum-norm least-squares solution, so
    // rank-deficient or underdetermined fits still solve.
    Eigen::VectorXd x = A.completeOrthogonalDecomposition().solve(b);
    // Undoes the column scaling so the coefficients apply to raw powers of t.
    for (int64_t j = 0; j < p; ++j) coef[j] = x(j) / scale(j);
}

void fourier_terms(const double *x, int64_t size, const double *freq, int64_t nfreq, double *out) {
    require_table(size, nfreq, "fourier_terms: a size is negative");
    const double two_pi = 2.0 * std::numbers::pi;
    for (int64_t f = 0; f < nfreq; ++f) {
        // out holds 2*nfreq rows of size values: the sine for frequency f in row 2f and the cosine
        // in row 2f+1.
        double *s = out + (2 * f) * size;
        double *c = out + (2 * f + 1) * size;
        for (int64_t e = 0; e < size; ++e) {
            double a = two_pi * freq[f] * x[e];
            s[e] = std::sin(a);
            c[e] = std::cos(a);
        }
    }
}

void lag_table(const double *x, int64_t n, int64_t lags, double *out) {
    require_table(n, lags, "lag_table: a size is negative");
    for (int64_t r = 0; r < n; ++r)
        for (int64_t i = 0; i < lags; ++i) out[r * lags + i] = r - i >= 0 ? x[r - i] : kNaN;
}

int64_t residual_design(const double *res, int64_t n, int64_t lags, const double *exo, int64_t k,
                        double *design, double *target) {
    require(n >= 0 && lags >= 0 && k >= 0, "residual_design: a size is negative");
    const int64_t cols = lags + k;
    int64_t m = 0;
    // Row r predicts res[r+1] from res[r] down to res[r-lags+1] plus exo row r+1. Starting at
    // r=lags-1 keeps every lag index non-negative. With lags=0, r starts at -1 and the check below
    // skips it.
    for (int64_t r = lags - 1; r + 1 < n; ++r) {
        if (r < 0) continue;
        double *row = design + m * cols;
        bool ok = !std::isnan(res[r + 1]);
        for (int64_t i = 0; ok && i < lags; ++i) {
            row[i] = res[r - i];
            ok = !std::isnan(row[i]);
        }
        for (int64_t j = 0; ok && j < k; ++j) {
            row[lags + j] = exo[(r + 1) * k + j];
            ok = !std::isnan(row[lags + j]);
        }
        // A row with NaN in its target, a lag or an exo value is not counted, so the next row
        // overwrites it. design and target end up with m packed rows, and m is returned.
        if (!ok) continue;
        target[m] = res[r + 1];
        ++m;
    }
    return m;
}

void zero_guards(double *design, double *target, int64_t rows, int64_t cols) {
    require_table(rows, cols, "zero_guards: a size is negative");
    const int64_t cells = rows * cols;
    double total = 0.0;
    for (int64_t i = 0; i < cells; ++i) total += design[i];
    for (int64_t r = 0; r < rows; ++r) total += target[r];
    // When all values sum to exactly 0, every exact zero is replaced by 1e-10.
    if (total == 0.0) {
        for (int64_t i = 0; i < cells; ++i)
            if (design[i] == 0.0) design[i] = kTiny;
        for (int64_t r = 0; r < rows; ++r)
            if (target[r] == 0.0) target[r] = kTiny;
    }
    int64_t small = 0;
    for (int64_t i = 0; i < cells; ++i) small += std::fabs(design[i]) < kTiny;
    for (int64_t r = 0; r < rows; ++r) small += std::fabs(target[r]) < kTiny;
    // When every value is below 1e-10 in magnitude, each of them becomes +1e-10, which drops the
    // sign of tiny negatives.
    if (small == cells + rows) {
        for (int64_t i = 0; i < cells; ++i)
            if (std::fabs(design[i]) < kTiny) design[i] = kTiny;
        for (int64_t r = 0; r < rows; ++r)
            if (std::fabs(target[r]) < kTiny) target[r] = kTiny;
    }
}

double spread(const double *e, int64_t n, int64_t lost) {
    require(n >= 0, "spread: a size is negative");
    // n-lost is the divisor, and NaN is returned when it is not positive.
    if (n - lost <= 0) return kNaN;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += e[i] * e[i];
    return std::sqrt(s / double(n - lost));
}

void nan_column_means(const double *x, int64_t rows, int64_t cols, double *means) {
    require_table(rows, cols, "nan_column_means: a size is negative");
    for (int64_t j = 0; j < cols; ++j) {
        double s = 0.0;
        int64_t c = 0;
        for (int64_t r = 0; r < rows; ++r) {
            double v = x[r * cols + j];
            if (std::isnan(v)) continue;
            s += v;
            ++c;
        }
        means[j] = c > 0 ? s / double(c) : kNaN;
    }
}

void column_differences(const double *x, int64_t rows, int64_t cols, double *out) {
    require_table(rows, cols, "column_differences: a size is negative");
    // With cols=0 the output width cols-1 would be negative, so nothing is written. cols=1 writes
    // nothing through the loops.
    if (cols == 0) return;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j + 1 < cols; ++j)
            out[r * (cols - 1) + j] = x[r * cols + j] - x[r * cols + j + 1];
}

void append_row_mean(const double *x, int64_t rows, int64_t cols, double *out) {
    require_table(rows, cols, "append_row_mean: a size is negative");
    for (int64_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (int64_t j = 0; j < cols; ++j) {
            out[r * (cols + 1) + j] = x[r * cols + j];
            s += x[r * cols + j];
        }
        // A row of zero width gets NaN as its mean.
        out[r * (cols + 1) + cols] = cols > 0 ? s / double(cols) : kNaN;
    }
}

void origin_lags(const double *res, int64_t n, int64_t origin0, const Recursion &rc,
                 double *lag_state) {
    require_recursion(rc);
    for (int64_t r = 0; r < rc.rows; ++r)
        for (int64_t i = 0; i < rc.lags; ++i) {
            // The origin of row r is origin0+r, and lag i reads the residual i steps before it, or
            // NaN outside 0..n-1.
            int64_t at = origin0 + r - i;
            lag_state[r * rc.lags + i] = at >= 0 && at < n ? res[at] : kNaN;
        }
}

void recursion_input(const double *lag_state, const Recursion &rc, int64_t s, double *input,
                     uint8_t *valid) {
    require_recursion(rc);
    const int64_t cols = rc.lags + rc.k;
    for (int64_t r = 0; r < rc.rows; ++r) {
        double *row = input + r * cols;
        for (int64_t i = 0; i < rc.lags; ++i) row[i] = lag_state[r * rc.lags + i];
        // Row r at step s reads exo row exo_first+r+s, so each row walks the same exo table from
        // its own origin.
        const double *e = rc.exo + (rc.exo_first + r + s) * rc.k;
        for (int64_t j = 0; j < rc.k; ++j) row[rc.lags + j] = e[j];
        bool ok = valid[r];
        for (int64_t j = 0; ok && j < cols; ++j) ok = std::isfinite(row[j]);
        // A row with any non-finite input stays invalid for all later steps. Its inputs are zeroed
        // so linear_predict still gets finite numbers.
        if (!ok) {
            valid[r] = 0;
            for (int64_t j = 0; j < cols; ++j) row[j] = 0.0;
        }
    }
}

void recursion_advance(double *lag_state, const Recursion &rc, int64_t s, const double *pred,
                       const uint8_t *valid, double *out) {
    require_recursion(rc);
    for (int64_t r = 0; r < rc.rows; ++r) {
        double *l = lag_state + r * rc.lags;
        double t = rc.trend[rc.trend_first + r + s];
        // An invalid row outputs NaN, but its prediction is still shifted into its lag state.
        out[r * rc.steps + s] = valid[r] ? pred[r] + t : kNaN;
        // Shifts from the oldest slot backwards so no lag is overwritten before it moves.
        for (int64_t i = rc.lags - 1; i > 0; --i) l[i] = l[i - 1];
        if (rc.lags > 0) l[0] = pred[r];
    }
}

void linear_recursion(double *lag_state, const Recursion &rc, const double *w, double b,
                      double *out) {
    require_recursion(rc);
    const int64_t cols = rc.lags + rc.k;
    // valid starts at 1 for every row and carries across all steps.
    std::vector<double> input(rc.rows * cols), pred(rc.rows);
    std::vector<uint8_t> valid(rc.rows, 1);
    for (int64_t s = 0; s < rc.steps; ++s) {
        recursion_input(lag_state, rc, s, input.data(), valid.data());
        linear_predict(input.data(), rc.rows, cols, w, b, pred.data());
        recursion_advance(lag_state, rc, s, pred.data(), valid.data(), out);
    }
}

}  // namespace kvx::kernels
