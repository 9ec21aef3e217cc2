#include "kvx/kernels/gap_fill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kvx::kernels {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The known values of a column: their positions and values.
struct Known {
    std::vector<double> p, y;
};

Known known_of(const double *x, size_t n, size_t stride) {
    Known k;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i * stride];
        if (!std::isnan(v)) {
            k.p.push_back(double(i));
            k.y.push_back(v);
        }
    }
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

}  // namespace

void fill_linear(double *x, size_t n, size_t stride) {
    size_t prev = n;  // index of the last known value seen
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i * stride])) continue;
        if (prev != n && i > prev + 1) {
            double y0 = x[prev * stride], y1 = x[i * stride];
            double slope = (y1 - y0) / double(i - prev);
            for (size_t j = prev + 1; j < i; ++j) x[j * stride] = slope * double(j - prev) + y0;
        }
        prev = i;
    }
    if (prev == n) return;
    for (size_t j = prev + 1; j < n; ++j) x[j * stride] = x[prev * stride];
}

bool fill_spline(double *x, size_t n, size_t stride, int k) {
    Known kn = known_of(x, n, stride);
    const size_t K = kn.p.size();
    if (K == 0 || K == n) return true;
    if (k < 1 || k > 30 || (k % 2 == 0 && k != 2) || K < size_t(k) + 1) return false;
    const auto &p = kn.p;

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

    // Collocation system in band storage: A(i, j) at a[i * w + (j - i + k)].
    const size_t w = 2 * size_t(k) + 1;
    std::vector<double> a(K * w, 0.0), c(kn.y);
    double N[32];
    size_t l = size_t(k);
    for (size_t i = 0; i < K; ++i) {
        l = interval(t, k, K, p[i], l);
        basis(t, k, l, p[i], N);
        for (int r = 0; r <= k; ++r) {
            long j = long(l) - k + r;
            long d = j - long(i) + k;
            if (d < 0 || d >= long(w)) return false;
            a[i * w + size_t(d)] = N[r];
        }
    }
    auto A = [&](size_t i, size_t j) -> double & { return a[i * w + (j + k - i)]; };
    // Gaussian elimination without pivoting (the collocation matrix is totally positive).
    for (size_t col = 0; col < K; ++col) {
        double piv = A(col, col);
        if (piv == 0.0 || !std::isfinite(piv)) return false;
        size_t last = std::min(K - 1, col + size_t(k));
        for (size_t r = col + 1; r <= last; ++r) {
            double f = A(r, col) / piv;
            if (f == 0.0) continue;
            for (size_t j = col; j <= last; ++j) A(r, j) -= f * A(col, j);
            c[r] -= f * c[col];
        }
    }
    for (size_t col = K; col-- > 0;) {
        double s = c[col];
        size_t last = std::min(K - 1, col + size_t(k));
        for (size_t j = col + 1; j <= last; ++j) s -= A(col, j) * c[j];
        c[col] = s / A(col, col);
    }

    l = size_t(k);
    const size_t first = size_t(p.front()), end = size_t(p.back());
    for (size_t i = first + 1; i < end; ++i) {
        double &v = x[i * stride];
        if (!std::isnan(v)) continue;
        double u = double(i);
        l = interval(t, k, K, u, l);
        basis(t, k, l, u, N);
        double s = 0.0;
        for (int r = 0; r <= k; ++r) s += N[r] * c[l - k + r];
        v = s;
    }
    return true;
}

bool fill_akima(double *x, size_t n, size_t stride) {
    Known kn = known_of(x, n, stride);
    const size_t K = kn.p.size();
    if (K == 0 || K == n) return true;
    if (K < 2) return false;
    const auto &p = kn.p, &y = kn.y;

    // Slopes: m[2 .. K] the secants, two extended at each end.
    std::vector<double> m(K + 3), t(K);
    for (size_t i = 0; i + 1 < K; ++i) m[i + 2] = (y[i + 1] - y[i]) / (p[i + 1] - p[i]);
    if (K == 2) {
        t[0] = t[1] = m[2];
    } else {
        m[1] = 2.0 * m[2] - m[3];
        m[0] = 2.0 * m[1] - m[2];
        m[K + 1] = 2.0 * m[K] - m[K - 1];
        m[K + 2] = 2.0 * m[K + 1] - m[K];
        std::vector<double> f12(K);
        double big = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < K; ++i) {
            f12[i] = std::fabs(m[i + 3] - m[i + 2]) + std::fabs(m[i + 1] - m[i]);
            big = std::max(big, f12[i]);
        }
        for (size_t i = 0; i < K; ++i) {
            double f1 = std::fabs(m[i + 3] - m[i + 2]), f2 = std::fabs(m[i + 1] - m[i]);
            t[i] = f12[i] > 1e-9 * big ? (f1 * m[i + 1] + f2 * m[i + 2]) / f12[i]
                                       : 0.5 * (m[i + 3] + m[i]);
        }
    }
    size_t seg = 0;
    const size_t first = size_t(p.front()), end = size_t(p.back());
    for (size_t i = first + 1; i < end; ++i) {
        double &v = x[i * stride];
        if (!std::isnan(v)) continue;
        double u = double(i);
        while (seg + 2 < K && p[seg + 1] <= u) ++seg;
        double h = p[seg + 1] - p[seg], s = u - p[seg], sec = m[seg + 2];
        double c = (3.0 * sec - 2.0 * t[seg] - t[seg + 1]) / h;
        double d = (t[seg] + t[seg + 1] - 2.0 * sec) / (h * h);
        v = ((d * s + c) * s + t[seg]) * s + y[seg];
    }
    return true;
}

void fill_forward(double *x, size_t n, size_t stride) {
    double last = NaN;
    for (size_t i = 0; i < n; ++i) {
        double &v = x[i * stride];
        if (std::isnan(v))
            v = last;
        else
            last = v;
    }
}

void fill_backward(double *x, size_t n, size_t stride) {
    double next = NaN;
    for (size_t i = n; i-- > 0;) {
        double &v = x[i * stride];
        if (std::isnan(v))
            v = next;
        else
            next = v;
    }
}

void fill_constant(double *x, size_t n, size_t stride, double value) {
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(x[i * stride])) x[i * stride] = value;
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
