#include "kvx/kernels/gap_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kvx::kernels {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t NONE = size_t(-1);

// The known values of a column into work.p (positions) and work.y (values).
// Every row is written and only a known one kept (no branch on the values,
// whose gaps fall at random).
size_t gather_known(const double *x, size_t n, size_t stride, FillWork &w) {
    if (w.p.size() < n) {
        w.p.resize(n);
        w.y.resize(n);
    }
    double *p = w.p.data(), *y = w.y.data();
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        p[k] = double(i);
        y[k] = v;
        k += std::isnan(v) ? 0 : 1;
    }
    w.p.resize(k);
    w.y.resize(k);
    return k;
}

// The k + 1 B-spline basis values of degree k that are non-zero at u, for the
// knot interval l (t[l] <= u < t[l + 1]): N[r] belongs to B_{l - k + r}.
void basis(const std::vector<double> &t, int k, size_t l, double u, double *N) {
    double left[32], right[32];
    N[0] = 1.0;
    for (int j = 1; j <= k; ++j) {
        left[j] = u - t[l + 1 - j];
        right[j] = t[l + j] - u;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            double tmp = N[r] / (right[r + 1] + left[j - r]);
            N[r] = saved + right[r + 1] * tmp;
            saved = left[j - r] * tmp;
        }
        N[j] = saved;
    }
}

// The knot interval of u among the K coefficients: k <= l <= K - 1.
size_t interval(const std::vector<double> &t, int k, size_t K, double u, size_t from) {
    size_t l = std::max(from, size_t(k));
    while (l + 1 < K && t[l + 1] <= u) ++l;
    return l;
}

// Missing cells strictly between the first and the last known site take the
// cubic Hermite curve through the sites with the slopes slope(i) at site i.
// The cells between two neighbouring sites are all missing, so the curve runs
// gap by gap and asks only for the slopes at the ends of a gap.
template <typename Slope> void hermite(double *x, size_t stride, const FillWork &w, Slope &&slope) {
    const auto &p = w.p, &y = w.y;
    for (size_t seg = 0; seg + 1 < p.size(); ++seg) {
        const size_t i0 = size_t(p[seg]), i1 = size_t(p[seg + 1]);
        if (i1 == i0 + 1) continue;
        const double s0 = slope(seg), s1 = slope(seg + 1);
        const double h = p[seg + 1] - p[seg], sec = (y[seg + 1] - y[seg]) / h;
        const double c = (3.0 * sec - 2.0 * s0 - s1) / h;
        const double d = (s0 + s1 - 2.0 * sec) / (h * h);
        for (size_t i = i0 + 1; i < i1; ++i) {
            const double t = double(i) - p[seg];
            x[i * stride] = ((d * t + c) * t + s0) * t + y[seg];
        }
    }
}

// Straight lines between neighbouring known sites, nothing outside them.
void interior_linear(double *x, size_t stride, const FillWork &w) {
    const auto &p = w.p, &y = w.y;
    for (size_t a = 0; a + 1 < p.size(); ++a) {
        size_t i0 = size_t(p[a]), i1 = size_t(p[a + 1]);
        if (i1 == i0 + 1) continue;
        double slope = (y[a + 1] - y[a]) / double(i1 - i0);
        for (size_t j = i0 + 1; j < i1; ++j) x[j * stride] = slope * double(j - i0) + y[a];
    }
}

// The not-a-knot cubic spline: slopes at the K >= 4 sites from its
// tridiagonal system (Thomas elimination), then the Hermite form.
void not_a_knot_cubic(double *x, size_t stride, FillWork &w) {
    const auto &p = w.p, &y = w.y;
    const size_t K = p.size();
    std::vector<double> &sl = w.a, &di = w.b, &up = w.c, &r = w.d;
    sl.resize(K - 1);
    di.resize(K);
    up.resize(K);
    r.resize(K);
    for (size_t i = 0; i + 1 < K; ++i) sl[i] = (y[i + 1] - y[i]) / (p[i + 1] - p[i]);
    auto dx = [&](size_t i) { return p[i + 1] - p[i]; };
    // Row 0 (not-a-knot), rows 1 .. K - 2, row K - 1 (not-a-knot); the lower
    // diagonal is eliminated as the rows are made: di holds 1 / pivot.
    double d0 = p[2] - p[0];
    double piv = dx(1), upper = d0;
    double rhs = ((dx(0) + 2.0 * d0) * dx(1) * sl[0] + dx(0) * dx(0) * sl[1]) / d0;
    di[0] = 1.0 / piv;
    up[0] = upper;
    r[0] = rhs;
    for (size_t i = 1; i < K; ++i) {
        double lo, dg, u = 0.0, b;
        if (i + 1 < K) {
            lo = dx(i);
            dg = 2.0 * (dx(i - 1) + dx(i));
            u = dx(i - 1);
            b = 3.0 * (dx(i) * sl[i - 1] + dx(i - 1) * sl[i]);
        } else {
            double dn = p[K - 1] - p[K - 3];
            lo = dn;
            dg = dx(K - 3);
            b = (dx(K - 2) * dx(K - 2) * sl[K - 3] + (2.0 * dn + dx(K - 2)) * dx(K - 3) * sl[K - 2]) / dn;
        }
        double f = lo * di[i - 1];
        di[i] = 1.0 / (dg - f * up[i - 1]);
        up[i] = u;
        r[i] = b - f * r[i - 1];
    }
    r[K - 1] *= di[K - 1];
    for (size_t i = K - 1; i-- > 0;) r[i] = (r[i] - up[i] * r[i + 1]) * di[i];
    hermite(x, stride, w, [&r](size_t i) { return r[i]; });
}

// The B-spline of degree k through the sites (banded collocation system).
bool collocation_spline(double *x, size_t stride, int k, FillWork &w) {
    const auto &p = w.p;
    const size_t K = p.size();
    std::vector<double> t;
    t.reserve(K + k + 1);
    t.insert(t.end(), size_t(k) + 1, p.front());
    if (k == 2) {
        for (size_t i = 1; i + 2 < K; ++i) t.push_back(0.5 * (p[i] + p[i + 1]));
    } else {
        size_t h = size_t(k - 1) / 2 + 1;
        for (size_t i = h; i + h < K; ++i) t.push_back(p[i]);
    }
    t.insert(t.end(), size_t(k) + 1, p.back());

    // Collocation system in band storage: A(i, j) at a[i * bw + (j - i + k)].
    const size_t bw = 2 * size_t(k) + 1;
    std::vector<double> &a = w.a, &c = w.c;
    a.assign(K * bw, 0.0);
    c = w.y;
    double N[32];
    size_t l = size_t(k);
    for (size_t i = 0; i < K; ++i) {
        l = interval(t, k, K, p[i], l);
        basis(t, k, l, p[i], N);
        for (int q = 0; q <= k; ++q) {
            long d = long(l) - k + q - long(i) + k;
            if (d < 0 || d >= long(bw)) return false;
            a[i * bw + size_t(d)] = N[q];
        }
    }
    auto A = [&](size_t i, size_t j) -> double & { return a[i * bw + (j + k - i)]; };
    // Gaussian elimination without pivoting (the collocation matrix is totally positive).
    for (size_t col = 0; col < K; ++col) {
        double piv = A(col, col);
        if (piv == 0.0 || !std::isfinite(piv)) return false;
        size_t last = std::min(K - 1, col + size_t(k));
        for (size_t q = col + 1; q <= last; ++q) {
            double f = A(q, col) / piv;
            if (f == 0.0) continue;
            for (size_t j = col; j <= last; ++j) A(q, j) -= f * A(col, j);
            c[q] -= f * c[col];
        }
    }
    for (size_t col = K; col-- > 0;) {
        double s = c[col];
        size_t last = std::min(K - 1, col + size_t(k));
        for (size_t j = col + 1; j <= last; ++j) s -= A(col, j) * c[j];
        c[col] = s / A(col, col);
    }
    l = size_t(k);
    for (size_t i = size_t(p.front()) + 1; i < size_t(p.back()); ++i) {
        double &v = x[i * stride];
        if (!std::isnan(v)) continue;
        double u = double(i);
        l = interval(t, k, K, u, l);
        basis(t, k, l, u, N);
        double s = 0.0;
        for (int q = 0; q <= k; ++q) s += N[q] * c[l - k + q];
        v = s;
    }
    return true;
}

}  // namespace

void fill_linear(double *x, size_t n, size_t m) {
    std::vector<size_t> prev(m, NONE);  // row of each column's last known value
    for (size_t i = 0; i < n; ++i) {
        const double *row = x + i * m;
        for (size_t j = 0; j < m; ++j) {
            if (std::isnan(row[j])) continue;
            size_t q = prev[j];
            if (q != NONE && i > q + 1) {
                double y0 = x[q * m + j], slope = (row[j] - y0) / double(i - q);
                for (size_t r = q + 1; r < i; ++r) x[r * m + j] = slope * double(r - q) + y0;
            }
            prev[j] = i;
        }
    }
    for (size_t j = 0; j < m; ++j)
        if (prev[j] != NONE)
            for (size_t r = prev[j] + 1; r < n; ++r) x[r * m + j] = x[prev[j] * m + j];
}

void fill_edges(double *x, size_t n, size_t m) {
    std::vector<double> last(m, NaN);
    std::vector<size_t> first(m, NONE);
    for (size_t i = 0; i < n; ++i) {
        double *row = x + i * m;
        for (size_t j = 0; j < m; ++j) {
            if (std::isnan(row[j])) {
                row[j] = last[j];
            } else {
                last[j] = row[j];
                if (first[j] == NONE) first[j] = i;
            }
        }
    }
    for (size_t j = 0; j < m; ++j) {
        size_t f = first[j];
        double value = f == NONE ? 0.0 : x[f * m + j];
        for (size_t r = 0; r < (f == NONE ? n : f); ++r) x[r * m + j] = value;
    }
}

bool fill_spline(double *x, size_t n, size_t stride, int k, FillWork &w) {
    const size_t K = gather_known(x, n, stride, w);
    if (K == 0 || K == n) return true;
    if (k < 1 || k > 30 || (k % 2 == 0 && k != 2) || K < size_t(k) + 1) return false;
    if (k == 1) {
        interior_linear(x, stride, w);
        return true;
    }
    if (k == 3) {
        not_a_knot_cubic(x, stride, w);
        return true;
    }
    return collocation_spline(x, stride, k, w);
}

bool fill_akima(double *x, size_t n, size_t stride, FillWork &w) {
    const size_t K = gather_known(x, n, stride, w);
    if (K == 0 || K == n) return true;
    if (K < 2) return false;
    const auto &p = w.p, &y = w.y;
    std::vector<double> &m = w.c;
    // Slopes: m[2 .. K] the secants, two extended at each end.
    m.resize(K + 3);
    for (size_t i = 0; i + 1 < K; ++i) m[i + 2] = (y[i + 1] - y[i]) / (p[i + 1] - p[i]);
    if (K == 2) {
        const double s = m[2];
        hermite(x, stride, w, [s](size_t) { return s; });
        return true;
    }
    m[1] = 2.0 * m[2] - m[3];
    m[0] = 2.0 * m[1] - m[2];
    m[K + 1] = 2.0 * m[K] - m[K - 1];
    m[K + 2] = 2.0 * m[K + 1] - m[K];
    double big = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < K; ++i)
        big = std::max(big, std::fabs(m[i + 3] - m[i + 2]) + std::fabs(m[i + 1] - m[i]));
    // The slope at a site, made only for the sites at the ends of a gap.
    hermite(x, stride, w, [&m, big](size_t i) {
        const double f1 = std::fabs(m[i + 3] - m[i + 2]), f2 = std::fabs(m[i + 1] - m[i]);
        const double f12 = f1 + f2;
        return f12 > 1e-9 * big ? (f1 * m[i + 1] + f2 * m[i + 2]) / f12 : 0.5 * (m[i + 3] + m[i]);
    });
    return true;
}

namespace {

// A product of many factors of magnitude at least 1 kept as m * 2^e, so that
// it does not overflow.
struct ScaledProduct {
    double m = 1.0;
    long e = 0;
    void times(double f) {
        m *= f;
        if (std::fabs(m) > 0x1p+500) {
            int k;
            m = std::frexp(m, &k);
            e += k;
        }
    }
};

}  // namespace

bool fill_barycentric(double *x, size_t n, size_t stride, FillWork &w, size_t &unstable_row) {
    const size_t K = gather_known(x, n, stride, w);
    if (K == 0 || K == n) return true;
    const auto &p = w.p, &y = w.y;
    // Weights 1 / prod_{k != j} (p_j - p_k) as mantissa (a) times 2^exponent (b).
    w.a.resize(K);
    w.b.resize(K);
    double ymax = 0.0;
    bool finite = true;
    for (size_t j = 0; j < K; ++j) {
        ScaledProduct d;
        for (size_t k = 0; k < K; ++k)
            if (k != j) d.times(p[j] - p[k]);
        w.a[j] = 1.0 / d.m;
        w.b[j] = double(-d.e);
        finite = finite && std::isfinite(y[j]);
        ymax = std::max(ymax, std::fabs(y[j]));
    }
    const double bound = (5.0 * double(K) + 5.0) * 0x1p-53;
    std::vector<double> &filled = w.c;
    filled.clear();
    for (size_t i = size_t(p[0]) + 1; i < n; ++i) {
        if (!std::isnan(x[i * stride])) continue;
        const double t = double(i);
        ScaledProduct l;  // prod_k (t - p_k)
        for (size_t k = 0; k < K; ++k) l.times(t - p[k]);
        double value = 0.0, spread = 0.0;
        for (size_t j = 0; j < K; ++j) {
            const double lj = std::ldexp(l.m * w.a[j] / (t - p[j]), int(l.e + long(w.b[j])));
            value += lj * y[j];
            spread += std::fabs(lj * y[j]);
        }
        if (finite && !(bound * spread <= 1e-6 * std::max(std::fabs(value), ymax))) {
            unstable_row = i;
            return false;
        }
        filled.push_back(value);
    }
    size_t next = 0;
    for (size_t i = size_t(p[0]) + 1; i < n; ++i)
        if (std::isnan(x[i * stride])) x[i * stride] = filled[next++];
    return true;
}

double mean_abs_error_at(const double *truth, const double *filled, const size_t *cells,
                         size_t count) {
    if (count == 0) return NaN;
    double s = 0.0;
    for (size_t i = 0; i < count; ++i) s += std::fabs(truth[cells[i]] - filled[cells[i]]);
    return s / double(count);
}

double fill_distance(const double *now, const double *first, size_t rows, size_t cols,
                     size_t missing) {
    std::vector<double> mean(cols, 0.0), var(cols, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) mean[j] += now[i * cols + j];
    for (size_t j = 0; j < cols; ++j) mean[j] /= double(rows);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            double d = now[i * cols + j] - mean[j];
            var[j] += d * d;
        }
    for (size_t j = 0; j < cols; ++j) var[j] /= double(rows);
    double s = 0.0;
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) {
            double d = now[i * cols + j] - first[i * cols + j];
            s += d * d / (var[j] + 1e-6);
        }
    return s / (double(missing) + 1e-6);
}

}  // namespace kvx::kernels
