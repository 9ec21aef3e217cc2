// Partial correlations and their t-test p-values; lagged design matrices.
#include <kvx/kernels/partial_correlation.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kvx::kernels {

namespace {

// A pivot of the correlation matrix's factor at or below this counts as zero:
// the column is (numerically) a combination of the ones before it.
constexpr double kPivotFloor = 1e-12;

// Continued fraction of the incomplete beta function (modified Lentz).
double beta_fraction(double a, double b, double x) {
    const double tiny = 1e-300, eps = 1e-16;
    double qab = a + b, qap = a + 1, qam = a - 1;
    double c = 1, d = 1 - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double h = d;
    for (int m = 1; m <= 100000; ++m) {
        double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < eps) break;
    }
    return h;
}

// Regularised incomplete beta I_x(a, b), given x and y = 1 - x separately so
// that neither loses digits to the subtraction.
double incomplete_beta(double a, double b, double x, double y) {
    if (x <= 0) return 0;
    if (y <= 0) return 1;
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                            a * std::log(x) + b * std::log(y));
    if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
    return 1 - front * beta_fraction(b, a, y) / b;
}

// Sum of a[i] * b[i] in four running sums.
double dot(const double *a, const double *b, int64_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

PartialCorrelation partial_correlation(const double *data, int64_t rows, int64_t cols, int64_t a,
                                       int64_t b, const int64_t *cond, int64_t ncond) {
    const int64_t m = ncond + 2;
    std::vector<int64_t> use(m);
    for (int64_t i = 0; i < ncond; ++i) use[i] = cond[i];
    use[m - 2] = a;
    use[m - 1] = b;
    for (int64_t c : use)
        if (c < 0 || c >= cols) throw std::out_of_range("partial_correlation: column index");

    PartialCorrelation out;
    out.k = ncond;

    // Means over the complete rows.
    std::vector<double> mean(m, 0.0), row(m);
    std::vector<char> complete(rows, 1);
    int64_t n = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const double *src = data + r * cols;
        for (int64_t i = 0; i < m; ++i) {
            row[i] = src[use[i]];
            if (std::isnan(row[i])) complete[r] = 0;
        }
        if (!complete[r]) continue;
        ++n;
        for (int64_t i = 0; i < m; ++i) mean[i] += row[i];
    }
    out.n = n;
    for (int64_t i = 0; i < m; ++i) mean[i] /= (double)(n > 0 ? n : 1);

    // Centred columns of the complete rows, one after another, then their
    // cross products (lower triangle).
    std::vector<double> centred(m * n);
    for (int64_t r = 0, k = 0; r < rows; ++r) {
        if (!complete[r]) continue;
        const double *src = data + r * cols;
        for (int64_t i = 0; i < m; ++i) centred[i * n + k] = src[use[i]] - mean[i];
        ++k;
    }
    std::vector<double> S(m * m, 0.0);
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j <= i; ++j) S[i * m + j] = dot(&centred[i * n], &centred[j * n], n);
    std::vector<double> sd(m);
    for (int64_t i = 0; i < m; ++i) {
        if (!(S[i * m + i] > 0)) {
            out.singular = true;
            return out;
        }
        sd[i] = std::sqrt(S[i * m + i]);
    }
    std::vector<double> L(m * m, 0.0);
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j <= i; ++j) L[i * m + j] = S[i * m + j] / (sd[i] * sd[j]);

    // Cholesky of the correlation matrix in place, up to row a; row b is
    // finished by hand so that an exact dependence of b on (C, a) reads as
    // r = +-1 rather than as a singular matrix.
    for (int64_t j = 0; j < m - 1; ++j) {
        double d = L[j * m + j];
        for (int64_t k = 0; k < j; ++k) d -= L[j * m + k] * L[j * m + k];
        if (d <= kPivotFloor) {
            out.singular = true;
            return out;
        }
        d = std::sqrt(d);
        L[j * m + j] = d;
        for (int64_t i = j + 1; i < m; ++i) {
            double s = L[i * m + j];
            for (int64_t k = 0; k < j; ++k) s -= L[i * m + k] * L[j * m + k];
            L[i * m + j] = s / d;
        }
    }
    const int64_t bi = m - 1;
    double lba = L[bi * m + (m - 2)];
    double rest = L[bi * m + bi];
    for (int64_t k = 0; k < m - 1; ++k) rest -= L[bi * m + k] * L[bi * m + k];
    if (rest < 0) rest = 0;
    double denom = lba * lba + rest;
    if (denom <= kPivotFloor) {
        out.singular = true;
        return out;
    }
    double r = lba / std::sqrt(denom);
    out.r = r > 1 ? 1 : (r < -1 ? -1 : r);
    return out;
}

double student_t_two_sided(double t, double df) {
    if (std::isnan(t) || !(df > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(t)) return 0;
    double t2 = t * t;
    // x = df / (df + t^2) and y = 1 - x = t^2 / (df + t^2), each computed directly.
    return incomplete_beta(df / 2, 0.5, df / (df + t2), t2 / (df + t2));
}

double partial_correlation_pvalue(const PartialCorrelation &pc) {
    double df = (double)(pc.n - 2 - pc.k);
    if (pc.singular || !(df >= 1)) return std::numeric_limits<double>::quiet_NaN();
    double one_minus = (1 - pc.r) * (1 + pc.r);
    if (one_minus <= 0) return 0;
    double t = pc.r * std::sqrt(df / one_minus);
    return student_t_two_sided(t, df);
}

int64_t lagged_design_columns(int64_t nz, int64_t tau) { return 2 + tau * (1 + nz); }

void lagged_design(const double *data, int64_t T, int64_t N, int64_t x, int64_t y,
                   const int64_t *z, int64_t nz, int64_t tau, double *out) {
    if (tau < 1 || T <= tau) throw std::invalid_argument("lagged_design: needs T > tau >= 1");
    const int64_t rows = T - tau, n = lagged_design_columns(nz, tau);
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t t = r + tau;
        double *o = out + r * n;
        *o++ = data[(t - tau) * N + x];
        *o++ = data[t * N + y];
        for (int64_t i = 1; i <= tau; ++i) *o++ = data[(t - i) * N + y];
        for (int64_t c = 0; c < nz; ++c)
            for (int64_t i = 1; i <= tau; ++i) *o++ = data[(t - i) * N + z[c]];
    }
}

}  // namespace kvx::kernels
