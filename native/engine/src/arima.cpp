/*
 * Fits ARIMA(p, d, q) models and runs them online. A series is differenced d times, with d found
 * by repeated KPSS tests when it is not given. The ARMA coefficients start from Hannan-Rissanen
 * regressions and are refined by BFGS, first on the conditional sum of squares and then on the
 * exact Gaussian likelihood from a Kalman filter. The search runs over an unconstrained vector
 * whose tanh-mapped partial autocorrelations keep the AR part stationary and the MA part
 * invertible. auto_arima picks the order by AICc, and ArimaFilter carries the Kalman state and the
 * last d levels for prediction, updates and forecasts; ArimaModel buffers values until it can
 * train, replays them through the filter, and serialises to tagged blob fields.
 */
#include "kvx/forecasting/arima.hpp"

#include <string>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <thread>
#include <utility>

namespace kvx::forecasting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586476925286766559;

// State-space pieces of an ARMA(p, q) in the form with r = max(p, q + 1):
// alpha' = T alpha + R eps, observation = alpha[0]. T has the AR
// coefficients in its first column and ones on the superdiagonal.
struct ArmaSystem {
    int r = 1;
    Vec tcol;  // first column of T
    Vec rvec;  // R = (1, theta_1, ..., theta_{r-1})

    // r = max(p, q + 1). For p 2 and q 0 this gives r 2 with tcol (phi1, phi2) and rvec (1, 0);
    // for p 1 and q 2 it gives r 3 with tcol (phi1, 0, 0) and rvec (1, theta1, theta2).
    ArmaSystem(CVecRef phi, CVecRef theta) {
        r = std::max<int>(static_cast<int>(phi.size()), static_cast<int>(theta.size()) + 1);
        tcol = Vec::Zero(r);
        rvec = Vec::Zero(r);
        tcol.head(phi.size()) = phi;
        rvec[0] = 1.0;
        rvec.segment(1, theta.size()) = theta;
    }

    // out = T x
    void apply(const Vec &x, Vec &out) const {
        // Uses the shape of T (its first column plus ones on the superdiagonal) to form the
        // product in O(r) instead of O(r^2).
        for (int i = 0; i < r; ++i) out[i] = tcol[i] * x[0] + (i + 1 < r ? x[i + 1] : 0.0);
    }

    // out = T P T' + R R' using scratch m
    void propagate_cov(const Eigen::MatrixXd &P, Eigen::MatrixXd &m, Eigen::MatrixXd &out) const {
        // Two passes that exploit the shape of T: m = T P, then out = m T' + R R', each O(r^2).
        // The innovation variance is taken as 1, so covariances come out in units of sigma^2.
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i) m(i, j) = tcol[i] * P(0, j) + (i + 1 < r ? P(i + 1, j) : 0.0);
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i)
                out(i, j) = m(i, 0) * tcol[j] + (j + 1 < r ? m(i, j + 1) : 0.0) + rvec[i] * rvec[j];
    }

    // Stationary covariance: P = T P T' + R R'.
    Eigen::MatrixXd stationary_cov() const {
        // Solves vec(P) = (T ⊗ T) vec(P) + vec(R R') as an r^2 by r^2 linear system, with P(i, k)
        // stored at index i * r + k.
        const int r2 = r * r;
        Eigen::MatrixXd T = Eigen::MatrixXd::Zero(r, r);
        T.col(0) = tcol;
        for (int i = 0; i + 1 < r; ++i) T(i, i + 1) = 1.0;
        Eigen::MatrixXd A = Eigen::MatrixXd::Identity(r2, r2);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j)
                for (int k = 0; k < r; ++k)
                    for (int l = 0; l < r; ++l) A(i * r + k, j * r + l) -= T(i, j) * T(k, l);
        Vec rhs(r2);
        for (int i = 0; i < r; ++i)
            for (int k = 0; k < r; ++k) rhs[i * r + k] = rvec[i] * rvec[k];
        Vec sol = A.partialPivLu().solve(rhs);
        Eigen::MatrixXd P(r, r);
        for (int i = 0; i < r; ++i)
            for (int k = 0; k < r; ++k) P(i, k) = sol[i * r + k];
        // A singular or nearly singular system yields non-finite entries; in that case 2000 steps
        // of the recursion, started from the identity, are used instead.
        if (!P.allFinite()) {
            // Close to the unit circle: a long run of the recursion instead.
            P = Eigen::MatrixXd::Identity(r, r);
            Eigen::MatrixXd m(r, r), out(r, r);
            for (int it = 0; it < 2000; ++it) {
                propagate_cov(P, m, out);
                P = out;
            }
        }
        // Averaging with the transpose removes the small asymmetry that rounding leaves behind.
        return 0.5 * (P + P.transpose());
    }
};

// Mean of the finite entries only, and 0 when there are none; count receives how many entries were
// used.
double finite_mean(CVecRef x, int *count = nullptr) {
    double s = 0.0;
    int c = 0;
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i])) {
            s += x[i];
            ++c;
        }
    if (count) *count = c;
    return c ? s / c : 0.0;
}

// Sample standard deviation of the finite entries about the given mean; 0 when there are fewer
// than two.
double finite_sd(CVecRef x, double mean) {
    double s = 0.0;
    int c = 0;
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i])) {
            s += (x[i] - mean) * (x[i] - mean);
            ++c;
        }
    return c > 1 ? std::sqrt(s / (c - 1)) : 0.0;
}

// Least squares with a tiny ridge so that collinear designs still solve.
Vec least_squares(const Eigen::MatrixXd &X, const Vec &y) {
    // The ridge scales with each diagonal entry as 1e-10 * (1 + |d|). It stays negligible beside
    // well-conditioned columns of any magnitude while keeping LDLT solvable.
    Eigen::MatrixXd XtX = X.transpose() * X;
    XtX.diagonal().array() += 1e-10 * (1.0 + XtX.diagonal().array().abs());
    return XtX.ldlt().solve(X.transpose() * y);
}

// Hannan-Rissanen starting values for an ARMA(p, q) on the centred series z
// (missing values as 0): long AR residuals, then a regression on lags of z
// and of those residuals.
void hannan_rissanen(const Vec &z, int p, int q, Vec &phi, Vec &theta) {
    // phi and theta stay at zero when the series is too short for either regression, or when the
    // second regression comes out non-finite.
    const int n = static_cast<int>(z.size());
    phi = Vec::Zero(p);
    theta = Vec::Zero(q);
    if (p + q == 0) return;
    Vec e = Vec::Zero(n);
    int start = 0;
    if (q > 0) {
        // Order of the long AR. Example: n 100, p 1, q 1 gives min(max(4, 10), 25) = 10, and the
        // check needs 90 rows to be at least 22. Residuals before position m stay 0.
        const int m = std::min(std::max(p + q + 2, 10), std::max(1, n / 4));
        if (n - m < 2 * m + 2) return;
        Eigen::MatrixXd X(n - m, m);
        Vec yy(n - m);
        for (int t = m; t < n; ++t) {
            yy[t - m] = z[t];
            for (int j = 0; j < m; ++j) X(t - m, j) = z[t - 1 - j];
        }
        Vec b = least_squares(X, yy);
        for (int t = m; t < n; ++t) e[t] = yy[t - m] - X.row(t - m).dot(b);
        start = m;
    }
    // The second regression starts once max(p, q) lags of both z and e exist; in the example above
    // it uses positions 11 to 99.
    start += std::max(p, q);
    const int rows = n - start;
    if (rows < 2 * (p + q) + 2) return;
    Eigen::MatrixXd X(rows, p + q);
    Vec yy(rows);
    for (int t = start; t < n; ++t) {
        yy[t - start] = z[t];
        for (int j = 0; j < p; ++j) X(t - start, j) = z[t - 1 - j];
        for (int j = 0; j < q; ++j) X(t - start, p + j) = e[t - 1 - j];
    }
    Vec b = least_squares(X, yy);
    if (!b.allFinite()) return;
    phi = b.head(p);
    theta = b.tail(q);
}

// Unconstrained parameter vector layout: AR partials, MA partials, mean.
struct Decoder {
    int p, q;
    bool constant;
    double mean0, scale;
    // The mean is stored as an offset from the sample mean in units of the sample standard
    // deviation, so u = 0 starts at the sample mean. theta is minus the mapped vector, matching
    // the sign used when the start values are encoded.
    void decode(const Vec &u, Vec &phi, Vec &theta, double &mu) const {
        phi = pacf_to_ar(u.head(p));
        theta = -pacf_to_ar(u.segment(p, q));
        mu = constant ? mean0 + scale * u[p + q] : 0.0;
    }
};

// Inverse roots of 1 - c_1 z - ... - c_k z^k (eigenvalues of the companion).
Eigen::VectorXcd inverse_roots(const Vec &c) {
    // Trailing zero coefficients are trimmed first so the companion matrix has no zero roots; when
    // all are zero, no roots are returned.
    const int k = static_cast<int>(c.size());
    int m = k;
    while (m > 0 && c[m - 1] == 0.0) --m;
    if (m == 0) return Eigen::VectorXcd();
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(m, m);
    C.row(0) = c.head(m).transpose();
    for (int i = 1; i < m; ++i) C(i, i - 1) = 1.0;
    return C.eigenvalues();
}

// The order search refuses fits with a root next to the unit circle, or an
// AR root next to an MA root: both fit a spectral peak of noise with a
// near-redundant pair of polynomials and forecast badly.
bool degenerate_roots(const ArimaFit &f) {
    // Each inverse root's modulus is tested against 0.995, and every AR root is compared with
    // every MA root by complex distance against 0.05.
    constexpr double kUnit = 0.995, kCancel = 0.05;
    const Eigen::VectorXcd ar = inverse_roots(f.phi), ma = inverse_roots(-f.theta);
    for (Eigen::Index i = 0; i < ar.size(); ++i)
        if (std::abs(ar[i]) > kUnit) return true;
    for (Eigen::Index j = 0; j < ma.size(); ++j)
        if (std::abs(ma[j]) > kUnit) return true;
    for (Eigen::Index i = 0; i < ar.size(); ++i)
        for (Eigen::Index j = 0; j < ma.size(); ++j)
            if (std::abs(ar[i] - ma[j]) < kCancel) return true;
    return false;
}

}  // namespace

// ---- Stationarity ------------------------------------------------------------

double kpss_stat(CVecRef y, int lags) {
    // Non-finite values are dropped and the rest demeaned. eta is the sum of squared partial sums
    // over n^2, and lr is the Bartlett-weighted long-run variance, with floor(3 sqrt(n) / 13) lags
    // by default (n 100 gives 2) and never more than n - 1. Fewer than three values, or a
    // vanishing long-run variance, give 0, which kpss_ndiffs reads as stationary.
    std::vector<double> x;
    x.reserve(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i)
        if (std::isfinite(y[i])) x.push_back(y[i]);
    const int n = static_cast<int>(x.size());
    if (n < 3) return 0.0;
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= n;
    for (double &v : x) v -= mean;
    double s = 0.0, eta = 0.0, s0 = 0.0;
    for (double v : x) {
        s += v;
        eta += s * s;
        s0 += v * v;
    }
    eta /= static_cast<double>(n) * n;
    if (lags < 0) lags = static_cast<int>(std::floor(3.0 * std::sqrt(static_cast<double>(n)) / 13.0));
    lags = std::min(lags, n - 1);
    double lr = s0 / n;
    for (int l = 1; l <= lags; ++l) {
        double c = 0.0;
        for (int t = l; t < n; ++t) c += x[t] * x[t - l];
        lr += 2.0 * (1.0 - static_cast<double>(l) / (lags + 1)) * c / n;
    }
    if (!(lr > 1e-300 * (1.0 + s0))) return 0.0;
    return eta / lr;
}

int kpss_ndiffs(CVecRef y, int max_d) {
    // Differences while the KPSS statistic exceeds kCritical5, up to max_d times. It stops early
    // when fewer than 8 finite values remain or the series is constant to within a relative 1e-12.
    constexpr double kCritical5 = 0.463;
    Vec x = y;
    int d = 0;
    while (d < max_d) {
        int c = 0;
        const double m = finite_mean(x, &c);
        if (c < 8 || finite_sd(x, m) <= 1e-12 * (1.0 + std::fabs(m))) break;
        if (kpss_stat(x) <= kCritical5) break;
        x = difference(x, 1);
        ++d;
    }
    return d;
}

Vec difference(CVecRef y, int d) {
    // Each pass shortens the series by one, and a NaN spoils both differences next to it. More
    // passes than values end with an empty vector.
    Vec x = y;
    for (int k = 0; k < d && x.size() > 0; ++k) {
        Vec n(x.size() - 1);
        for (Eigen::Index i = 0; i + 1 < x.size(); ++i) n[i] = x[i + 1] - x[i];
        x = std::move(n);
    }
    return x;
}

// ---- Likelihoods ----------------------------------------------------------------

double arma_css(CVecRef w, CVecRef phi, CVecRef theta, double mean, int *count) {
    // Conditional residuals: the first p values give no residual, and MA terms use only lags
    // already seen. A missing value takes its prediction as z and leaves a zero residual, so it
    // adds nothing to ssq and is not counted. Before position p a missing value becomes 0, which
    // is the mean.
    const int n = static_cast<int>(w.size());
    const int p = static_cast<int>(phi.size());
    const int q = static_cast<int>(theta.size());
    std::vector<double> e(n, 0.0), z(n);
    // Missing values take their conditional prediction, adding no residual.
    double ssq = 0.0;
    int c = 0;
    for (int t = 0; t < n; ++t) {
        double pred = 0.0;
        if (t >= p) {
            for (int i = 0; i < p; ++i) pred += phi[i] * z[t - 1 - i];
            for (int j = 0; j < q && j < t; ++j) pred += theta[j] * e[t - 1 - j];
        }
        if (std::isfinite(w[t])) {
            z[t] = w[t] - mean;
            if (t >= p) {
                e[t] = z[t] - pred;
                ssq += e[t] * e[t];
                ++c;
            }
        } else {
            z[t] = pred;
        }
    }
    if (count) *count = c;
    return ssq;
}

double kalman_loglik(CVecRef w, CVecRef phi, CVecRef theta, double mean, double *sigma2, int *nobs) {
    // Exact Gaussian log-likelihood. The state starts at zero with the stationary covariance, in
    // units of sigma^2, so sigma^2 is concentrated out as ssq / count. The result is -0.5 (count
    // log(2 pi sigma^2) + sum log f + count), where f are the scaled innovation variances.
    const ArmaSystem sys(phi, theta);
    const int r = sys.r;
    Eigen::MatrixXd P = sys.stationary_cov();
    Eigen::MatrixXd Pu(r, r), m(r, r), Pn(r, r);
    Vec a = Vec::Zero(r), au(r);
    double ssq = 0.0, sumlog = 0.0;
    int count = 0;
    bool steady = false;
    Vec k(r);
    double fsteady = 1.0;
    for (Eigen::Index t = 0; t < w.size(); ++t) {
        const double x = w[t];
        // A missing value only predicts the state and covariance, and it leaves steady state,
        // since the covariance grows again.
        if (!std::isfinite(x)) {
            sys.apply(a, au);
            a = au;
            if (steady) steady = false;
            sys.propagate_cov(P, m, Pn);
            P = Pn;
            continue;
        }
        const double v = x - mean - a[0];
        // In steady state the gain and innovation variance are fixed, so the covariance recursion
        // is skipped.
        if (steady) {
            ssq += v * v / fsteady;
            sumlog += std::log(fsteady);
            ++count;
            for (int i = 0; i < r; ++i) au[i] = a[i] + k[i] * v;
            sys.apply(au, a);
            continue;
        }
        double f = P(0, 0);
        // Floors the innovation variance so that a perfectly predicted state does not divide by
        // zero.
        if (!(f > 1e-12)) f = 1e-12;
        ssq += v * v / f;
        sumlog += std::log(f);
        ++count;
        for (int i = 0; i < r; ++i) {
            k[i] = P(i, 0) / f;
            au[i] = a[i] + k[i] * v;
        }
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i) Pu(i, j) = P(i, j) - k[i] * P(0, j);
        sys.apply(au, a);
        sys.propagate_cov(Pu, m, Pn);
        const double change = (Pn - P).cwiseAbs().maxCoeff();
        P = Pn;
        // Once no covariance entry has moved more than 1e-11 in a step, the filter switches to the
        // steady gain computed from this covariance.
        if (change < 1e-11) {
            steady = true;
            fsteady = std::max(P(0, 0), 1e-12);
            for (int i = 0; i < r; ++i) k[i] = P(i, 0) / fsteady;
        }
    }
    if (nobs) *nobs = count;
    if (count == 0) {
        if (sigma2) *sigma2 = kNaN;
        return kNaN;
    }
    const double s2 = std::max(ssq / count, 1e-300);
    if (sigma2) *sigma2 = s2;
    return -0.5 * (count * std::log(kTwoPi * s2) + sumlog + count);
}

// ---- Parameterisation ------------------------------------------------------------

Vec pacf_to_ar(CVecRef u) {
    // Durbin-Levinson recursion from partial autocorrelations tanh(u_k), each in (-1, 1), so any
    // real u gives a stationary AR polynomial. For p 1, phi = tanh(u0); for p 2, phi2 = r2 and
    // phi1 = r1 - r2 r1.
    const int p = static_cast<int>(u.size());
    Vec phi = Vec::Zero(p), prev(p);
    for (int k = 0; k < p; ++k) {
        const double r = std::tanh(u[k]);
        prev = phi;
        phi[k] = r;
        for (int j = 0; j < k; ++j) phi[j] = prev[j] - r * prev[k - 1 - j];
    }
    return phi;
}

Vec ar_to_pacf(CVecRef phi) {
    // Runs the recursion backwards. Clamping to ±0.98 keeps atanh finite, so coefficients outside
    // the stationary region still map to a usable starting point rather than to an exact inverse.
    const int p = static_cast<int>(phi.size());
    Vec cur = phi, u(p), prev(p);
    for (int k = p - 1; k >= 0; --k) {
        double r = std::clamp(cur[k], -0.98, 0.98);
        u[k] = std::atanh(r);
        const double den = 1.0 - r * r;
        prev = cur;
        for (int j = 0; j < k; ++j) cur[j] = (prev[j] + r * prev[k - 1 - j]) / den;
    }
    return u;
}

// AIC plus the small-sample term 2k(k+1)/(n-k-1); n <= k + 1 gives infinity, so that order never
// wins. Example: loglik -100, k 3, n 50 gives 206 + 24/46 ≈ 206.52.
double aicc(double loglik, int k, int n) {
    const double aic = -2.0 * loglik + 2.0 * k;
    if (n - k - 1 <= 0) return std::numeric_limits<double>::infinity();
    return aic + 2.0 * k * (k + 1.0) / (n - k - 1.0);
}

// ---- Minimiser ---------------------------------------------------------------------

Vec minimize_bfgs(const std::function<double(const Vec &)> &f, Vec x, int max_iter, double gtol,
                  bool *converged, double *fmin) {
    const int k = static_cast<int>(x.size());
    // Non-finite objective values become +infinity, so the line search rejects them.
    auto safe = [&](const Vec &v) {
        const double r = f(v);
        return std::isfinite(r) ? r : std::numeric_limits<double>::infinity();
    };
    double fx = safe(x);
    bool conv = false;
    if (k == 0 || !std::isfinite(fx)) {
        if (converged) *converged = k == 0 && std::isfinite(fx);
        if (fmin) *fmin = fx;
        return x;
    }
    // Central differences with step 1e-5 (1 + |v_i|). A component whose neighbour evaluates to
    // infinity gets slope 0 instead of an infinite one.
    auto grad = [&](const Vec &v, Vec &g) {
        Vec e = v;
        for (int i = 0; i < k; ++i) {
            const double h = 1e-5 * (1.0 + std::fabs(v[i]));
            e[i] = v[i] + h;
            const double fp = safe(e);
            e[i] = v[i] - h;
            const double fm = safe(e);
            e[i] = v[i];
            g[i] = (std::isfinite(fp) && std::isfinite(fm)) ? (fp - fm) / (2 * h) : 0.0;
        }
    };
    Eigen::MatrixXd H = Eigen::MatrixXd::Identity(k, k);
    Vec g(k), gn(k), xn(k), d(k), s(k), yv(k);
    grad(x, g);
    for (int it = 0; it < max_iter; ++it) {
        // The search has converged once every gradient component is below gtol times 1 + |f|.
        if (g.cwiseAbs().maxCoeff() < gtol * (1.0 + std::fabs(fx))) {
            conv = true;
            break;
        }
        d = -H * g;
        // When a stale H gives a direction that does not descend, the search falls back to
        // steepest descent and resets H.
        if (g.dot(d) >= 0) {
            H.setIdentity();
            d = -g;
        }
        const double dn = d.norm();
        // Steps are capped at norm 2 in the unconstrained space, then halved up to 40 times until
        // the Armijo condition holds.
        if (dn > 2.0) d *= 2.0 / dn;
        double t = 1.0, fn = 0.0;
        bool moved = false;
        for (int ls = 0; ls < 40; ++ls) {
            xn = x + t * d;
            fn = safe(xn);
            if (fn <= fx + 1e-4 * t * g.dot(d)) {
                moved = true;
                break;
            }
            t *= 0.5;
        }
        if (!moved) {
            // If no acceptable step exists even along the plain gradient, no further descent is
            // possible and the run ends as converged; otherwise H is reset and the gradient is
            // tried.
            if (H.isIdentity()) {
                conv = true;  // no descent possible along the gradient
                break;
            }
            H.setIdentity();
            continue;
        }
        grad(xn, gn);
        s = xn - x;
        yv = gn - g;
        const double sy = s.dot(yv);
        const double fold = fx;
        x = xn;
        fx = fn;
        g = gn;
        // The BFGS inverse-Hessian update is skipped unless the curvature s'y is positive, since
        // otherwise H could become indefinite.
        if (sy > 1e-12) {
            const double rho = 1.0 / sy;
            const Vec Hy = H * yv;
            H += (rho * rho * yv.dot(Hy) + rho) * s * s.transpose() - rho * (Hy * s.transpose() + s * Hy.transpose());
        }
        // The search also stops when both the objective change and the step are negligible.
        // Running out of max_iter leaves converged false.
        if (std::fabs(fold - fx) < 1e-12 * (1.0 + std::fabs(fx)) && s.norm() < 1e-9) {
            conv = true;
            break;
        }
    }
    if (converged) *converged = conv;
    if (fmin) *fmin = fx;
    return x;
}

// ---- Fitting ---------------------------------------------------------------------------

ArimaFit fit_arima(CVecRef y, const ArimaOrder &order, bool with_std_errors, bool approximate) {
    // Needs at least max(k + 3, p + 4) finite differenced values, where k counts the coefficients,
    // the mean and the variance; with fewer, the fit returns with zero coefficients. CSS estimates
    // (100 iterations) start the exact-likelihood search (200 iterations). With approximate that
    // search is skipped and converged stays true.
    ArimaFit fit;
    fit.order = order;
    const int p = order.p, q = order.q;
    fit.phi = Vec::Zero(p);
    fit.theta = Vec::Zero(q);
    const Vec w = difference(y, order.d);
    int nfin = 0;
    const double wmean = finite_mean(w, &nfin);
    const int k = p + q + (order.constant ? 1 : 0) + 1;
    if (nfin < std::max(k + 3, p + 4)) return fit;
    double sd = finite_sd(w, wmean);
    // A constant series gets scale 1 so that the mean offset stays finite.
    if (!(sd > 0)) sd = 1.0;

    Decoder dec{p, q, order.constant, order.constant ? wmean : 0.0, sd};
    const int np = p + q + (order.constant ? 1 : 0);

    // Starting values.
    Vec z(w.size());
    // For the start regressions, missing values count as the mean, which is 0 after centring.
    for (Eigen::Index i = 0; i < w.size(); ++i) z[i] = std::isfinite(w[i]) ? w[i] - dec.mean0 : 0.0;
    Vec phi0, theta0;
    hannan_rissanen(z, p, q, phi0, theta0);
    Vec u = Vec::Zero(np);
    u.head(p) = ar_to_pacf(phi0);
    u.segment(p, q) = ar_to_pacf(-theta0);

    Vec phi, theta;
    double mu = 0.0;
    // Conditional sum of squares.
    auto css_obj = [&](const Vec &v) {
        dec.decode(v, phi, theta, mu);
        int c = 0;
        const double s = arma_css(w, phi, theta, mu, &c);
        if (c == 0) return std::numeric_limits<double>::infinity();
        // CSS objective with sigma^2 concentrated out, 0.5 c log(ssq / c), floored so that a
        // perfect fit stays finite.
        return 0.5 * c * std::log(std::max(s / c, 1e-300));
    };
    if (np > 0) u = minimize_bfgs(css_obj, u, 100, 1e-4);
    // Exact likelihood.
    auto ml_obj = [&](const Vec &v) {
        dec.decode(v, phi, theta, mu);
        return -kalman_loglik(w, phi, theta, mu);
    };
    bool conv = true;
    double fbest = 0.0;
    if (!approximate) u = minimize_bfgs(ml_obj, u, 200, 1e-6, &conv, &fbest);
    dec.decode(u, fit.phi, fit.theta, fit.mean);
    int nobs = 0;
    // loglik, sigma2 and nobs come from one final exact pass at the chosen parameters, also when
    // approximate is set; aicc counts the variance as a parameter.
    fit.loglik = kalman_loglik(w, fit.phi, fit.theta, fit.mean, &fit.sigma2, &nobs);
    fit.nobs = nobs;
    fit.converged = conv;
    fit.ok = std::isfinite(fit.loglik);
    fit.aicc = fit.ok ? aicc(fit.loglik, k, nobs) : std::numeric_limits<double>::infinity();

    // Standard errors come from the numerical Hessian of the negative log-likelihood in phi and
    // theta, with the mean held fixed (four-point differences, step 1e-4). It is inverted only
    // when positive definite; otherwise std_errors is left as it was.
    if (with_std_errors && fit.ok && p + q > 0) {
        // Observed information in the natural coefficients.
        const int m = p + q;
        Vec c0(m);
        c0 << fit.phi, fit.theta;
        auto nll = [&](const Vec &c) { return -kalman_loglik(w, c.head(p), c.tail(q), fit.mean); };
        Eigen::MatrixXd Hs(m, m);
        const double h = 1e-4;
        for (int i = 0; i < m; ++i)
            for (int j = i; j < m; ++j) {
                Vec e = c0;
                e[i] += h;
                e[j] += h;
                const double fpp = nll(e);
                e = c0;
                e[i] += h;
                e[j] -= h;
                const double fpm = nll(e);
                e = c0;
                e[i] -= h;
                e[j] += h;
                const double fmp = nll(e);
                e = c0;
                e[i] -= h;
                e[j] -= h;
                const double fmm = nll(e);
                Hs(i, j) = Hs(j, i) = (fpp - fpm - fmp + fmm) / (4 * h * h);
            }
        Eigen::LDLT<Eigen::MatrixXd> ldlt(Hs);
        if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
            Eigen::MatrixXd inv = ldlt.solve(Eigen::MatrixXd::Identity(m, m));
            fit.std_errors = inv.diagonal().cwiseMax(0.0).cwiseSqrt();
        }
    }
    return fit;
}

// A tenth of the values, capped at 5: 34 values give 3, and 9 values give 0.
int auto_order_max(int n) { return std::max(0, std::min(5, n / 10)); }

namespace {
// Runs body(i) for i = 0 .. count-1 on up to one thread per core; each call writes only its
// own results. The first error in index order is rethrown after all have run.
template <class F>
void for_each_parallel(std::size_t count, F body) {
    // An atomic counter hands out indices to the pool and to the calling thread alike. Each
    // exception is stored under its index, and the first by index is rethrown only after every
    // thread has joined. hardware_concurrency may report 0, hence the floor of 1.
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                body(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {  // no more threads to be had: the ones started and this one share the work
    }
    work();
    for (auto &th : pool) th.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}
}  // namespace

ArimaFit auto_arima(CVecRef y, const OrderBounds &b) {
    // n counts the finite values of y before differencing and drives the automatic order bounds. A
    // constant is allowed only for d <= 1. better prefers any usable fit to an unusable one, then
    // the lower AICc, and a tie keeps the earlier fit.
    int n = 0;
    finite_mean(y, &n);
    const int d = b.d >= 0 ? b.d : kpss_ndiffs(y, 2);
    const int pmax = b.p_max < 0 ? auto_order_max(n) : b.p_max;
    const int qmax = b.q_max < 0 ? auto_order_max(n) : b.q_max;
    const int pmin = std::clamp(b.p_min, 0, pmax);
    const int qmin = std::clamp(b.q_min, 0, qmax);
    const bool constant = b.allow_constant && d <= 1;

    auto better = [](const ArimaFit &a, const ArimaFit &c) { return a.ok && (!c.ok || a.aicc < c.aicc); };

    ArimaFit best;
    best.aicc = std::numeric_limits<double>::infinity();
    // force_model fits exactly (p_max, d, q_max), then the same order without a constant unless
    // keep_constant is set.
    if (b.force_model) {
        best = fit_arima(y, {pmax, d, qmax, constant});
        if (constant && best.ok && !b.keep_constant) {
            ArimaFit f = fit_arima(y, {best.order.p, d, best.order.q, false});
            if (better(f, best)) best = std::move(f);
        }
    } else {
        // Long series rank the orders by the exact likelihood at the CSS
        // estimates; the chosen order is then fitted in full.
        const bool approximate = n > 150;
        std::set<std::pair<int, int>> seen;
        auto try_order = [&](int p, int q) {
            if (p < pmin || p > pmax || q < qmin || q > qmax) return false;
            // seen keeps the stepwise search from refitting an order it has already tried;
            // try_order returns true only when the fit became the new best.
            if (!seen.insert({p, q}).second) return false;
            ArimaFit f = fit_arima(y, {p, d, q, constant}, false, approximate);
            if (f.ok && degenerate_roots(f)) f.ok = false;
            if (better(f, best)) {
                best = std::move(f);
                return true;
            }
            return false;
        };
        const int candidates = (pmax - pmin + 1) * (qmax - qmin + 1);
        // Up to 36 candidates, for instance p and q each in 0..5, are all fitted. Ranking them
        // afterwards in grid order sends ties to the smallest p, then the smallest q, whatever
        // order the threads finished in.
        if (candidates <= 36) {
            // Every order of the grid is fitted (side by side), then ranked in grid order.
            std::vector<std::pair<int, int>> grid;
            for (int p = pmin; p <= pmax; ++p)
                for (int q = qmin; q <= qmax; ++q) grid.emplace_back(p, q);
            std::vector<ArimaFit> fits(grid.size());
            for_each_parallel(grid.size(), [&](std::size_t i) {
                ArimaFit f = fit_arima(y, {grid[i].first, d, grid[i].second, constant}, false, approximate);
                if (f.ok && degenerate_roots(f)) f.ok = false;
                fits[i] = std::move(f);
            });
            for (auto &f : fits)
                if (better(f, best)) best = std::move(f);
        } else {
            auto clip = [](int v, int lo, int hi) { return std::clamp(v, lo, hi); };
            // Stepwise search: four start orders clipped to the bounds, then the eight neighbours
            // at ±1 of the best. The first improvement restarts the search from the new best, for
            // at most 100 rounds.
            try_order(clip(2, pmin, pmax), clip(2, qmin, qmax));
            try_order(pmin, qmin);
            try_order(clip(1, pmin, pmax), qmin);
            try_order(pmin, clip(1, qmin, qmax));
            for (int round = 0; round < 100; ++round) {
                const int bp = best.order.p, bq = best.order.q;
                bool improved = false;
                for (int dp = -1; dp <= 1 && !improved; ++dp)
                    for (int dq = -1; dq <= 1 && !improved; ++dq)
                        if (dp || dq) improved = try_order(bp + dp, bq + dq);
                if (!improved) break;
            }
        }
        // The chosen order in full and, with a constant, the same order without one: both
        // depend only on the order, so they are fitted side by side.
        const bool drop_constant = constant && best.ok && !b.keep_constant;
        // The full fit replaces the approximate one only if it succeeded; otherwise the
        // approximate fit is kept.
        if (approximate && best.ok) {
            ArimaFit full, bare;
            for_each_parallel(drop_constant ? 2 : 1, [&](std::size_t i) {
                if (i == 0)
                    full = fit_arima(y, best.order);
                else
                    bare = fit_arima(y, {best.order.p, d, best.order.q, false});
            });
            if (full.ok) best = std::move(full);
            if (drop_constant) {
                if (bare.ok && degenerate_roots(bare)) bare.ok = false;
                if (better(bare, best)) best = std::move(bare);
            }
        } else if (drop_constant) {
            ArimaFit f = fit_arima(y, {best.order.p, d, best.order.q, false});
            if (f.ok && degenerate_roots(f)) f.ok = false;
            if (better(f, best)) best = std::move(f);
        }
    }
    if (!best.ok) {
        best = fit_arima(y, {0, d, 0, constant});
        // The last resort needs one parameter fewer: a random walk when the series is
        // differenced, white noise about zero only where no constant is allowed (the
        // residual series of the other models). Levels are never forecast as noise about
        // zero: with too few values for a mean the fit fails and the caller waits for more.
        if (!best.ok && (d >= 1 || !b.allow_constant)) best = fit_arima(y, {0, std::min(d, 1), 0, false});
    }
    return best;
}

// ---- Online filter ----------------------------------------------------------------------

ArimaFilter::ArimaFilter(const ArimaFit &f) : fit(f) {
    // The state starts at zero with the stationary covariance, and the last d levels start at zero
    // with nlevels 0, so forecasts stay NaN until d levels have been seen.
    rebuild();
    const ArmaSystem sys(fit.phi, fit.theta);
    a = Vec::Zero(r_);
    P = sys.stationary_cov();
    ylast = Vec::Zero(fit.order.d);
    nlevels = 0;
}

// Caches T's first column, R and the scratch matrices for the fit's r. It must run whenever fit
// changes, as read_filter does.
void ArimaFilter::rebuild() {
    const ArmaSystem sys(fit.phi, fit.theta);
    r_ = sys.r;
    tcol_ = sys.tcol;
    rvec_ = sys.rvec;
    ready_ = nlevels >= fit.order.d;
    au_.resize(r_);
    an_.resize(r_);
    pu_.resize(r_, r_);
    m_.resize(r_, r_);
    pn_.resize(r_, r_);
}

// Undoes d differences with binomial coefficients, ylast[0] being the latest level: d 1 gives y =
// w + y1, and d 2 gives y = w + 2 y1 - y2.
double ArimaFilter::w_to_level(double w) const {
    // y_t = w_t - sum_{k=1..d} (-1)^k C(d, k) y_{t-k}
    const int d = fit.order.d;
    double y = w, c = 1.0;
    for (int k = 1; k <= d; ++k) {
        c = c * (d - k + 1) / k;
        y += ((k % 2) ? c : -c) * ylast[k - 1];
    }
    return y;
}

double ArimaFilter::predict_next() const {
    if (nlevels < fit.order.d) return kNaN;
    // The one-step forecast of the differenced value, mean + a[0], is turned into a level.
    return w_to_level(fit.mean + a[0]);
}

double ArimaFilter::forecast(std::int64_t h) const {
    if (nlevels < fit.order.d || h < 1) return kNaN;
    const int d = fit.order.d;
    Vec s = a, t(r_);
    Vec yl = ylast;
    double y = kNaN;
    // The state counts as zero once every entry is below 1e-13 of the noise scale plus |mean|.
    const double tiny = 1e-13 * (std::sqrt(std::max(fit.sigma2, 0.0)) + std::fabs(fit.mean)) + 1e-300;
    for (std::int64_t step = 1; step <= h; ++step) {
        if (step > 1 && s.cwiseAbs().maxCoeff() <= tiny) {
            // The ARMA part has died out: the rest is the mean (drift) integrated d times.
            const double m = static_cast<double>(h - step + 1), mu = fit.mean;
            if (d == 0) return mu;
            if (d == 1) return yl[0] + m * mu;
            return yl[0] + m * (yl[0] - yl[1]) + mu * m * (m + 1) / 2.0;
        }
        // Each step runs the state forward without noise and pushes the new level into the copy of
        // the last levels, so the final step gives the h-step forecast.
        const double w = fit.mean + s[0];
        double lev = w, c = 1.0;
        for (int k = 1; k <= d; ++k) {
            c = c * (d - k + 1) / k;
            lev += ((k % 2) ? c : -c) * yl[k - 1];
        }
        y = lev;
        for (int k = d - 1; k > 0; --k) yl[k] = yl[k - 1];
        if (d > 0) yl[0] = lev;
        for (int i = 0; i < r_; ++i) t[i] = tcol_[i] * s[0] + (i + 1 < r_ ? s[i + 1] : 0.0);
        s.swap(t);
    }
    return y;
}

void ArimaFilter::forecast_path(std::int64_t h, std::vector<double> &out) const {
    // All h levels come from the same recursion as forecast, without its early exit. The path is
    // all NaN until d levels have been seen, and empty for h <= 0.
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(h, 0)), kNaN);
    if (nlevels < fit.order.d) return;
    const int d = fit.order.d;
    Vec s = a, t(r_);
    Vec yl = ylast;
    for (std::int64_t step = 0; step < h; ++step) {
        double lev = fit.mean + s[0], c = 1.0;
        for (int k = 1; k <= d; ++k) {
            c = c * (d - k + 1) / k;
            lev += ((k % 2) ? c : -c) * yl[k - 1];
        }
        out[static_cast<std::size_t>(step)] = lev;
        for (int k = d - 1; k > 0; --k) yl[k] = yl[k - 1];
        if (d > 0) yl[0] = lev;
        for (int i = 0; i < r_; ++i) t[i] = tcol_[i] * s[0] + (i + 1 < r_ ? s[i + 1] : 0.0);
        s.swap(t);
    }
}

void ArimaFilter::update(double y) {
    const int d = fit.order.d;
    // Nothing is filtered until d levels are held: finite levels fill ylast, latest first.
    if (nlevels < d) {
        if (std::isfinite(y)) {
            for (int k = d - 1; k > 0; --k) ylast[k] = ylast[k - 1];
            ylast[0] = y;
            ++nlevels;
        }
        ready_ = nlevels >= d;
        return;
    }
    const int r = r_;
    double level = y;
    if (std::isfinite(y)) {
        const double pred_w = fit.mean + a[0];
        // The innovation in levels equals the innovation in differences, since the same past
        // levels enter both the value and its prediction.
        const double v = y - w_to_level(pred_w);
        const double f = std::max(P(0, 0), 1e-12);
        // Measurement update with gain P(:, 0) / f, where f is floored at 1e-12.
        for (int i = 0; i < r; ++i) au_[i] = a[i] + P(i, 0) / f * v;
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i) pu_(i, j) = P(i, j) - P(i, 0) * P(0, j) / f;
    } else {
        // A missing value skips the measurement update and is stored in ylast as its prediction,
        // so the differencing chain continues.
        level = predict_next();
        au_ = a;
        pu_ = P;
    }
    // Time update a = T au and P = T Pu T' + R R', the same recursion as in ArmaSystem.
    for (int i = 0; i < r; ++i) a[i] = tcol_[i] * au_[0] + (i + 1 < r ? au_[i + 1] : 0.0);
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i) m_(i, j) = tcol_[i] * pu_(0, j) + (i + 1 < r ? pu_(i + 1, j) : 0.0);
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i)
            P(i, j) = m_(i, 0) * tcol_[j] + (j + 1 < r ? m_(i, j + 1) : 0.0) + rvec_[i] * rvec_[j];
    for (int k = d - 1; k > 0; --k) ylast[k] = ylast[k - 1];
    if (d > 0) ylast[0] = level;
}

// ---- Blob fields ----------------------------------------------------------------------

namespace {
std::vector<double> to_std(const Vec &v) { return std::vector<double>(v.data(), v.data() + v.size()); }
Vec from_std(const std::vector<double> &v) { return Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size())); }
}  // namespace

// Seven fields, from tag to tag + 6: the order vector (p, d, q, constant, nobs, converged, ok,
// nlevels), phi, theta, the scalars (mean, sigma2, loglik, aicc), the state, the covariance in
// Eigen's storage order, and the last levels.
void write_filter(Writer &w, std::uint16_t tag, const ArimaFilter &f) {
    const ArimaFit &fit = f.fit;
    const std::vector<std::int64_t> order{fit.order.p, fit.order.d, fit.order.q, fit.order.constant ? 1 : 0,
                                          fit.nobs, fit.converged ? 1 : 0, fit.ok ? 1 : 0, f.nlevels};
    w.i64s(tag, order);
    w.f64s(tag + 1, to_std(fit.phi));
    w.f64s(tag + 2, to_std(fit.theta));
    const std::vector<double> scalars{fit.mean, fit.sigma2, fit.loglik, fit.aicc};
    w.f64s(tag + 3, scalars);
    w.f64s(tag + 4, to_std(f.a));
    w.f64s(tag + 5, std::vector<double>(f.P.data(), f.P.data() + f.P.size()));
    w.f64s(tag + 6, to_std(f.ylast));
}

ArimaFilter read_filter(Reader &r, std::uint16_t tag) {
    ArimaFilter f;
    const auto order = r.i64s(tag, "arima order");
    if (order.size() != 8) r.fail("arima order holds " + std::to_string(order.size()) + " values, not 8");
    const auto phi = r.f64s(tag + 1, "ar coefficients");
    const auto theta = r.f64s(tag + 2, "ma coefficients");
    const auto scalars = r.f64s(tag + 3, "arima scalars");
    const auto a = r.f64s(tag + 4, "kalman state");
    const auto P = r.f64s(tag + 5, "kalman covariance");
    const auto ylast = r.f64s(tag + 6, "last levels");
    // Refuses fields that disagree: d above 2, coefficient counts unequal to p or q, nlevels above
    // d, or a state whose size is not r = max(p, q + 1).
    if (order[0] < 0 || order[1] < 0 || order[1] > 2 || order[2] < 0 || order[7] < 0 ||
        static_cast<std::size_t>(order[0]) != phi.size() || static_cast<std::size_t>(order[2]) != theta.size() ||
        scalars.size() != 4 || ylast.size() != static_cast<std::size_t>(order[1]) || order[7] > order[1])
        r.fail("inconsistent arima fields");
    const std::size_t rr = std::max<std::size_t>(phi.size(), theta.size() + 1);
    if (a.size() != rr || P.size() != rr * rr) r.fail("kalman state of the wrong size");
    f.fit.order = {static_cast<int>(order[0]), static_cast<int>(order[1]), static_cast<int>(order[2]), order[3] != 0};
    f.fit.nobs = static_cast<int>(order[4]);
    f.fit.converged = order[5] != 0;
    f.fit.ok = order[6] != 0;
    f.nlevels = static_cast<int>(order[7]);
    f.fit.phi = from_std(phi);
    f.fit.theta = from_std(theta);
    f.fit.mean = scalars[0];
    f.fit.sigma2 = scalars[1];
    f.fit.loglik = scalars[2];
    f.fit.aicc = scalars[3];
    f.a = from_std(a);
    f.P = Eigen::Map<const Eigen::MatrixXd>(P.data(), static_cast<Eigen::Index>(rr), static_cast<Eigen::Index>(rr));
    f.ylast = from_std(ylast);
    // rebuild recomputes the cached system matrices and the ready flag from the restored fit.
    f.rebuild();
    return f;
}

// ---- Models -----------------------------------------------------------------------------

RegularARIMAAlgorithm::RegularARIMAAlgorithm(std::int64_t error_horizon_length, bool use_full_error_history,
                                             bool force_model, double min_training_data, std::int64_t p_min,
                                             std::int64_t p_max, std::int64_t d, std::int64_t q_min,
                                             std::int64_t q_max) {
    config.error_horizon_length = error_horizon_length;
    config.use_full_error_history = use_full_error_history;
    config.force_model = force_model;
    config.min_training_data = min_training_data;
    config.p_min = p_min;
    config.p_max = p_max;
    config.d = d;
    config.q_min = q_min;
    config.q_max = q_max;
    // A negative p_max or q_max means automatic bounds, so only maxima that were given are
    // compared with the minima.
    if (d > 2) throw ArgumentError("RegularARIMAAlgorithm: d = " + std::to_string(d) + " is above 2");
    if ((p_max >= 0 && p_min > p_max) || (q_max >= 0 && q_min > q_max) || p_min < 0 || q_min < 0)
        throw ArgumentError("RegularARIMAAlgorithm: order bounds p in [" + std::to_string(p_min) + ", " +
                            std::to_string(p_max) + "], q in [" + std::to_string(q_min) + ", " +
                            std::to_string(q_max) + "] are empty");
}

RegularARMAAlgorithm::RegularARMAAlgorithm(double min_training_data, std::int64_t p_min, std::int64_t p_max,
                                           std::int64_t q_min, std::int64_t q_max) {
    config.min_training_data = min_training_data;
    config.p_min = p_min;
    config.p_max = p_max;
    config.d = 0;
    config.q_min = q_min;
    config.q_max = q_max;
    // arma fixes d at 0 and, through bounds, keeps the constant instead of also trying the model
    // without one.
    config.arma = true;
    if ((p_max >= 0 && p_min > p_max) || (q_max >= 0 && q_min > q_max) || p_min < 0 || q_min < 0)
        throw ArgumentError("RegularARMAAlgorithm: order bounds p in [" + std::to_string(p_min) + ", " +
                            std::to_string(p_max) + "], q in [" + std::to_string(q_min) + ", " +
                            std::to_string(q_max) + "] are empty");
}

ArimaModel::ArimaModel(ArimaConfig config)
    : ForecastModel(static_cast<std::size_t>(std::max<std::int64_t>(1, config.error_horizon_length)),
                    config.use_full_error_history),
      config_(config) {}

OrderBounds ArimaModel::bounds(int n) const {
    OrderBounds b;
    b.p_min = static_cast<int>(config_.p_min);
    // n is the number of finite values in the training block.
    b.p_max = static_cast<int>(config_.p_max < 0 ? auto_order_max(n) : config_.p_max);
    b.q_min = static_cast<int>(config_.q_min);
    b.q_max = static_cast<int>(config_.q_max < 0 ? auto_order_max(n) : config_.q_max);
    b.d = static_cast<int>(config_.arma ? 0 : config_.d);
    b.force_model = config_.force_model;
    b.allow_constant = true;
    b.keep_constant = config_.arma;
    return b;
}

double ArimaModel::forecast(std::int64_t h) const {
    if (!fitted_ || h < 1) return kNaN;
    return filter_.forecast(h);
}

void ArimaModel::absorb(const double *ys, std::size_t n) {
    if (fitted_) {
        for (std::size_t i = 0; i < n; ++i) {
            // Once the model is fitted, each value is recorded against the prediction made before
            // it and then filtered.
            record(ys[i], filter_.predict_next());
            filter_.update(ys[i]);
        }
        return;
    }
    // The first batch fixes how many values training needs. A min_training_data of 1 or more is a
    // count (truncated), a fraction in (0, 1) takes that share of the first batch (at least 1),
    // and anything else is automatic. Example with automatic bounds: a first batch of 50 gives
    // auto_max 5, so 2 * 11 + 4 = 26, then the larger of that and kAutoMinTraining, then raised to
    // 50.
    if (first_batch_ == 0) {
        first_batch_ = static_cast<std::int64_t>(n);
        const double m = config_.min_training_data;
        if (m >= 1.0) {
            required_ = static_cast<std::int64_t>(m);
        } else if (m > 0.0) {
            required_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(m * static_cast<double>(n)));
        } else {
            // Automatic order bounds shrink with the values at hand (auto_order_max), so a
            // short first batch trains smaller models instead of waiting for 34 values.
            const std::int64_t auto_max = auto_order_max(static_cast<int>(std::min<std::int64_t>(n, 1 << 20)));
            const std::int64_t pm = config_.p_max < 0 ? auto_max : config_.p_max;
            const std::int64_t qm = config_.q_max < 0 ? auto_max : config_.q_max;
            required_ = std::max<std::int64_t>(kAutoMinTraining, 2 * (pm + qm + 1) + 4);
            // The whole first batch trains when it is large enough.
            required_ = std::max<std::int64_t>(required_, first_batch_);
        }
    }
    pending_.insert(pending_.end(), ys, ys + n);
    try_train();
}

void ArimaModel::try_train() {
    ArimaFit fit;
    std::size_t nt = 0;
    // Each failed attempt doubles required_ (by at least 8). The loop retries at once if pending_
    // already holds that many values, and otherwise returns to wait for later batches.
    while (!fit.ok) {
        if (static_cast<std::int64_t>(pending_.size()) < required_) return;
        nt = static_cast<std::size_t>(required_);
        // Parameters come from the last values of a long block (plenty for ARMA estimates);
        // the filter still runs over all of it.
        const std::size_t est = std::min<std::size_t>(nt, kMaxEstimationSample);
        // Estimation uses the last kMaxEstimationSample of the first nt values.
        const Eigen::Map<const Vec> block(pending_.data() + (nt - est), static_cast<Eigen::Index>(est));
        int nfin = 0;
        finite_mean(block, &nfin);
        fit = auto_arima(block, bounds(nfin));
        // Too little usable data: try again with twice as much, at once when it is held.
        if (!fit.ok) required_ = std::max<std::int64_t>(required_ * 2, required_ + 8);
    }
    filter_ = ArimaFilter(fit);
    fitted_ = true;
    // The training values only set last_prediction_ and record no errors; values that arrived
    // after them are recorded just like later ones.
    for (std::size_t i = 0; i < nt; ++i) {
        last_prediction_ = filter_.predict_next();
        filter_.update(pending_[i]);
    }
    for (std::size_t i = nt; i < pending_.size(); ++i) {
        record(pending_[i], filter_.predict_next());
        filter_.update(pending_[i]);
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

void ArimaModel::reset_state() {
    fitted_ = false;
    pending_.clear();
    first_batch_ = 0;
    required_ = 0;
    filter_ = ArimaFilter();
}

void ArimaModel::serialize(Writer &w) const {
    // Layout: the common fields, then kFirstModelTag holds the nine configuration values, +1 to +5
    // hold min_training_data, fitted, first batch size, required size and pending values, and the
    // filter occupies +8 to +14 only when fitted.
    write_common(w);
    const std::vector<std::int64_t> cfg{config_.error_horizon_length, config_.use_full_error_history ? 1 : 0,
                                        config_.force_model ? 1 : 0, config_.p_min, config_.p_max, config_.d,
                                        config_.q_min, config_.q_max, config_.arma ? 1 : 0};
    w.i64s(kFirstModelTag, cfg);
    w.f64(kFirstModelTag + 1, config_.min_training_data);
    w.boolean(kFirstModelTag + 2, fitted_);
    w.i64(kFirstModelTag + 3, first_batch_);
    w.i64(kFirstModelTag + 4, required_);
    w.f64s(kFirstModelTag + 5, pending_);
    if (fitted_) write_filter(w, kFirstModelTag + 8, filter_);
}

std::unique_ptr<ArimaModel> ArimaModel::restore(Reader &r) {
    auto m = std::make_unique<ArimaModel>(ArimaConfig{});
    m->read_common(r);
    const auto cfg = r.i64s(kFirstModelTag, "arima configuration");
    if (cfg.size() != 9) r.fail("arima configuration holds " + std::to_string(cfg.size()) + " values, not 9");
    ArimaConfig c;
    c.error_horizon_length = cfg[0];
    c.use_full_error_history = cfg[1] != 0;
    c.force_model = cfg[2] != 0;
    c.p_min = cfg[3];
    c.p_max = cfg[4];
    c.d = cfg[5];
    c.q_min = cfg[6];
    c.q_max = cfg[7];
    c.arma = cfg[8] != 0;
    // Order bounds above 64 or below 0 for the minima, and d above 2, are refused; a negative
    // maximum still means automatic.
    if (c.p_min < 0 || c.q_min < 0 || c.p_min > 64 || c.q_min > 64 || c.p_max > 64 || c.q_max > 64 || c.d > 2)
        r.fail("arima order bounds out of range");
    c.min_training_data = r.f64(kFirstModelTag + 1, "minimum training data");
    m->config_ = c;
    m->fitted_ = r.boolean(kFirstModelTag + 2, "fitted");
    m->first_batch_ = r.i64(kFirstModelTag + 3, "first batch size");
    m->required_ = r.i64(kFirstModelTag + 4, "training size");
    // A model that has seen a first batch must need at least one value.
    if (m->first_batch_ < 0 || m->required_ < 0 || (m->first_batch_ > 0 && m->required_ < 1))
        r.fail("arima training sizes out of range");
    m->pending_ = r.f64s(kFirstModelTag + 5, "pending values");
    if (m->fitted_) m->filter_ = read_filter(r, kFirstModelTag + 8);
    return m;
}

}  // namespace kvx::forecasting
