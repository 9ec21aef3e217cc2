/*
 * Fits a regression of the target on exogenous inputs, optionally with target lags, in one of five
 * variants, and models the regression error with an ARMA filter. Rows from update are buffered in
 * pend_y_ and pend_x_ until try_fit finds enough finite samples, differenced when differenced()
 * holds. try_fit then sets coef_, runs the error filter over the in-sample errors and clears the
 * buffers. After that, each update row goes through step, which refreshes lags, the filter and,
 * for Palr and Dmlr, the coefficients. forecast_ahead sums the regression on ramped inputs and the
 * filter's error path, while serialize and restore carry every field through tagged blocks.
 */
#include "kvx/forecasting/arimax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kvx::forecasting {

namespace {

using Mat = Eigen::MatrixXd;

// Starting value for the minimum searches, so the first finite criterion always wins.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Solves (X'X + lambda I) b = X'y, leaving the intercept unpenalised when skip_first is set. A
// relative jitter keeps LDLT solvable for constant or collinear columns, so a diagonal entry of 4
// becomes 4 + 5e-10. With lambda 0 this is least squares.
Vec solve_ridge(const Mat &X, const Vec &y, double lambda, bool skip_first) {
    Mat A = X.transpose() * X;
    for (Eigen::Index i = skip_first ? 1 : 0; i < A.rows(); ++i) A(i, i) += lambda;
    A.diagonal().array() += 1e-10 * (1.0 + A.diagonal().array().abs());
    return A.ldlt().solve(X.transpose() * y);
}

// Sample standard deviation with divisor n-1, and 0 for fewer than two values.
double sd_of(const Vec &v) {
    if (v.size() < 2) return 0.0;
    const double m = v.mean();
    return std::sqrt((v.array() - m).square().sum() / (v.size() - 1));
}

// Training samples of the regression: target z and inputs u (S x k).
struct Samples {
    // Target per sample, aligned row for row with u.
    Vec z;
    Mat u;
};

// ARX design [1, z lags 1..L, u] for samples s >= start (start >= L).
void arx_design(const Samples &s, int L, int start, Mat &X, Vec &y) {
    const int S = static_cast<int>(s.z.size()), k = static_cast<int>(s.u.cols());
    X.resize(S - start, 1 + L + k);
    y.resize(S - start);
    for (int t = start; t < S; ++t) {
        X(t - start, 0) = 1.0;
        for (int j = 0; j < L; ++j) X(t - start, 1 + j) = s.z[t - 1 - j];
        for (int j = 0; j < k; ++j) X(t - start, 1 + L + j) = s.u(t, j);
        y[t - start] = s.z[t];
    }
}

// Ridge on standardised columns (intercept unpenalised), lambda by GCV.
// Returns raw-scale coefficients; *df gets the effective degrees of freedom.
Vec ridge_gcv(const Mat &X, const Vec &y, double *df_out, double *rss_out) {
    const int n = static_cast<int>(X.rows()), m = static_cast<int>(X.cols());
    // Column 0 is the intercept and stays unscaled. A constant column gets sd 1 and becomes all
    // zeros after centring.
    Vec mu = Vec::Zero(m), sd = Vec::Ones(m);
    Mat Z = X;
    for (int j = 1; j < m; ++j) {
        mu[j] = X.col(j).mean();
        sd[j] = sd_of(X.col(j));
        if (!(sd[j] > 1e-12)) sd[j] = 1.0;
        Z.col(j) = (X.col(j).array() - mu[j]) / sd[j];
    }
    // Centring y and dropping the intercept column keeps the penalty off the intercept. One
    // eigendecomposition of C'C then serves every lambda: coef = V diag(1/(ev+lambda)) V'C'yc.
    const double ym = y.mean();
    const Vec yc = y.array() - ym;
    Mat C = Z.rightCols(m - 1);
    Eigen::SelfAdjointEigenSolver<Mat> es(C.transpose() * C);
    // Clamps small negative eigenvalues from rounding.
    const Vec ev = es.eigenvalues().cwiseMax(0.0);
    const Vec cty = es.eigenvectors().transpose() * (C.transpose() * yc);
    double best = kInf, best_lambda = 0.0;
    // 41 lambdas from 1e-4·n to 1e4·n, each a factor 10^0.2 apart. For n=50, g=0 gives 0.005, g=20
    // gives 50 and g=40 gives 500000.
    for (int g = 0; g <= 40; ++g) {
        const double lambda = std::pow(10.0, -4.0 + 0.2 * g) * std::max(1.0, static_cast<double>(n));
        // The intercept counts as one degree of freedom, and each eigen-direction counts
        // ev/(ev+lambda).
        double df = 1.0;  // intercept
        for (int i = 0; i < m - 1; ++i) df += ev[i] / (ev[i] + lambda);
        Vec coef = es.eigenvectors() * (cty.array() / (ev.array() + lambda)).matrix();
        const double rss = (yc - C * coef).squaredNorm();
        // GCV = n·rss/(n−df)², with the denominator floored at 1 so df near n cannot shrink it
        // toward zero.
        const double gcv = n * rss / std::pow(std::max(1.0, n - df), 2);
        // The strict comparison keeps the smallest lambda on ties.
        if (gcv < best) {
            best = gcv;
            best_lambda = lambda;
        }
    }
    Vec coef = es.eigenvectors() * (cty.array() / (ev.array() + best_lambda)).matrix();
    double df = 1.0;
    for (int i = 0; i < m - 1; ++i) df += ev[i] / (ev[i] + best_lambda);
    // Maps back to the raw scale: slope_j = coef_j/sd_j and intercept = ym − Σ slope_j·mu_j.
    // Example: coef 2, sd 4 and mean 10 give a slope of 0.5 and take 5 off the intercept.
    Vec raw(m);
    raw[0] = ym;
    for (int j = 1; j < m; ++j) {
        raw[j] = coef[j - 1] / sd[j];
        raw[0] -= raw[j] * mu[j];
    }
    if (df_out) *df_out = df;
    if (rss_out) *rss_out = (y - X * raw).squaredNorm();
    return raw;
}

// Lasso by coordinate descent along a lambda path, chosen by BIC. Column 0 is
// the unpenalised intercept. Returns raw-scale coefficients.
Vec lasso_bic(const Mat &X, const Vec &y) {
    const int n = static_cast<int>(X.rows()), m = static_cast<int>(X.cols());
    // Uses the population sd, so every Z column has mean square 1, which the rho update relies on.
    Vec mu = Vec::Zero(m), sd = Vec::Ones(m);
    Mat Z(n, m - 1);
    for (int j = 1; j < m; ++j) {
        mu[j] = X.col(j).mean();
        sd[j] = std::sqrt((X.col(j).array() - mu[j]).square().mean());
        if (!(sd[j] > 1e-12)) sd[j] = 1.0;
        Z.col(j - 1) = (X.col(j).array() - mu[j]) / sd[j];
    }
    const double ym = y.mean();
    const Vec yc = y.array() - ym;
    const int p = m - 1;
    double lmax = 0.0;
    // lmax is the smallest lambda at which all coefficients stay zero. If it is 0, the path is
    // skipped and only the intercept ym comes back.
    for (int j = 0; j < p; ++j) lmax = std::max(lmax, std::fabs(Z.col(j).dot(yc)) / n);
    // r always holds yc − Z·b, kept up to date incrementally.
    Vec b = Vec::Zero(p), best_b = b, r = yc;
    // The BIC of the intercept-only model. A path point must beat it strictly to replace it.
    double best_bic = n * std::log(std::max(yc.squaredNorm() / n, 1e-300));
    const int steps = 30;
    for (int s = 1; s <= steps && lmax > 0; ++s) {
        // 30 geometric steps from lmax·10^-0.1 down to lmax·1e-3, each warm-started from the
        // previous b.
        const double lambda = lmax * std::pow(1e-3, static_cast<double>(s) / steps);
        for (int sweep = 0; sweep < 200; ++sweep) {
            double change = 0.0;
            for (int j = 0; j < p; ++j) {
                const double old = b[j];
                const double rho = Z.col(j).dot(r) / n + old;  // columns have unit mean square
                // Soft-threshold of rho at lambda.
                const double nb = rho > lambda ? rho - lambda : (rho < -lambda ? rho + lambda : 0.0);
                if (nb != old) {
                    r -= (nb - old) * Z.col(j);
                    b[j] = nb;
                    change = std::max(change, std::fabs(nb - old));
                }
            }
            // Up to 200 sweeps, ending early once no coefficient moved by 1e-7 or more.
            if (change < 1e-7) break;
        }
        int df = 1;
        // Degrees of freedom are the intercept plus the nonzero coefficients.
        for (int j = 0; j < p; ++j) df += b[j] != 0.0;
        const double bic = n * std::log(std::max(r.squaredNorm() / n, 1e-300)) + df * std::log(static_cast<double>(n));
        if (bic < best_bic) {
            best_bic = bic;
            best_b = b;
        }
    }
    Vec raw(m);
    raw[0] = ym;
    for (int j = 1; j < m; ++j) {
        raw[j] = best_b[j - 1] / sd[j];
        raw[0] -= raw[j] * mu[j];
    }
    return raw;
}

// An AICc-selected ARMA(p, q <= 3) for the regression error; one more
// difference when allowed and the KPSS test rejects.
ArimaFit fit_eta(const Vec &eta, bool may_difference, int budget) {
    // budget is clamped to [0,3] for both p and q. The error model gets no constant, because the
    // regression carries the intercept.
    OrderBounds b;
    const int mx = std::clamp(budget, 0, 3);
    b.p_max = mx;
    b.q_max = mx;
    b.d = may_difference ? kpss_ndiffs(eta, 1) : 0;
    b.allow_constant = false;
    // Only the last kMaxEstimationSample errors are used for estimation.
    const Eigen::Index est = std::min<Eigen::Index>(eta.size(), static_cast<Eigen::Index>(kMaxEstimationSample));
    return auto_arima(eta.tail(est), b);
}

std::vector<double> to_std(const Vec &v) { return std::vector<double>(v.data(), v.data() + v.size()); }

}  // namespace

// Maps the variant to its model kind, with Arimax as the fallback for a value outside the enum.
ModelKind ArimaxModel::kind() const {
    switch (config_.variant) {
    case ArimaxVariant::Arimax: return ModelKind::Arimax;
    case ArimaxVariant::Palr: return ModelKind::ArimaxPalr;
    case ArimaxVariant::Rar: return ModelKind::ArimaxRar;
    case ArimaxVariant::Rsar: return ModelKind::ArimaxRsar;
    case ArimaxVariant::Dmlr: return ModelKind::Dmlr;
    }
    return ModelKind::Arimax;
}

// Keeps only the configuration and rebuilds every other field through the constructor.
void ArimaxModel::reset() {
    const ArimaxConfig c = config_;
    *this = ArimaxModel(c);
}

// Checks row and column counts, then either steps a fitted model row by row or buffers the rows
// and tries to fit. The checks come before the empty-batch return, but cols_ is latched after it,
// so an empty batch never fixes the column count.
void ArimaxModel::update(std::span<const double> ys, const double *X, std::size_t rows, std::size_t cols) {
    if (rows != 0 && rows != ys.size())
        throw ArgumentError("update_model: " + std::to_string(ys.size()) + " values but " + std::to_string(rows) +
                            " exogenous rows");
    // With no exogenous rows, the column count is treated as zero whatever was passed.
    if (rows == 0) cols = 0;
    if (rows == 0 && cols_ > 0 && !ys.empty())
        throw ArgumentError("update_model: the model was trained with " + std::to_string(cols_) +
                            " exogenous columns but got none");
    if (ys.empty()) return;
    // A negative cols_ means not yet known. The first non-empty batch fixes it for good.
    if (cols_ < 0) cols_ = static_cast<std::int64_t>(cols);
    if (static_cast<std::int64_t>(cols) != cols_)
        throw ArgumentError("update_model: exogenous rows of length " + std::to_string(cols) + ", expected " +
                            std::to_string(cols_));
    const std::size_t k = cols;
    if (fitted_) {
        // X is row-major, so row i starts at X + i·k.
        for (std::size_t i = 0; i < ys.size(); ++i) step(ys[i], k ? X + i * k : nullptr);
        rows_seen_ += static_cast<std::int64_t>(ys.size());
        return;
    }
    pend_y_.insert(pend_y_.end(), ys.begin(), ys.end());
    if (k) pend_x_.insert(pend_x_.end(), X, X + ys.size() * k);
    rows_seen_ += static_cast<std::int64_t>(ys.size());
    // If try_fit returns early, the rows stay buffered and the next update retries with all of
    // them.
    try_fit();
}

// coef_ is laid out as [intercept, lags_ lag weights, k input weights], matching arx_design's
// columns. zl[0] is the most recent z.
double ArimaxModel::regression(const double *u, const double *zl) const {
    const int k = static_cast<int>(cols_);
    double s = coef_[0];
    for (int j = 0; j < lags_; ++j) s += coef_[1 + j] * zl[j];
    for (int j = 0; j < k; ++j) s += coef_[1 + lags_ + j] * u[j];
    return s;
}

void ArimaxModel::try_fit() {
    const int k = static_cast<int>(cols_);
    const int n = static_cast<int>(pend_y_.size());
    // A row is usable only when its target and every input are finite.
    auto row_ok = [&](int t) {
        if (!std::isfinite(pend_y_[t])) return false;
        for (int j = 0; j < k; ++j)
            if (!std::isfinite(pend_x_[static_cast<std::size_t>(t) * k + j])) return false;
        return true;
    };
    // Samples of the regression.
    std::vector<int> idx;
    // When differenced, a sample also needs a usable previous row, so row 0 never qualifies. Rows
    // are packed, which skips gaps.
    for (int t = 0; t < n; ++t)
        if (row_ok(t) && (!differenced() || (t > 0 && row_ok(t - 1)))) idx.push_back(t);
    const int S = static_cast<int>(idx.size());
    // Needs at least max(10, 2k+5) samples, for example 13 when k=4.
    if (S < std::max(10, 2 * k + 5)) return;
    Samples s;
    s.z.resize(S);
    s.u.resize(S, k);
    for (int i = 0; i < S; ++i) {
        const int t = idx[i];
        s.z[i] = differenced() ? pend_y_[t] - pend_y_[t - 1] : pend_y_[t];
        for (int j = 0; j < k; ++j) {
            const double x = pend_x_[static_cast<std::size_t>(t) * k + j];
            s.u(i, j) = differenced() ? x - pend_x_[static_cast<std::size_t>(t - 1) * k + j] : x;
        }
    }
    // ARMA order budget, for example S=20, k=2 gives 7−2=5, which fit_eta caps at 3.
    const int budget = std::max(0, (S - 5) / 2 - k);
    Vec eta;
    Mat X;
    Vec yv;
    ArimaFit efit;
    switch (config_.variant) {
    case ArimaxVariant::Arimax: {
        // Plain regression fitted by least squares, then an ARMA on the residuals.
        lags_ = 0;
        arx_design(s, 0, 0, X, yv);
        Vec b = solve_ridge(X, yv, 0.0, true);
        eta = yv - X * b;
        efit = fit_eta(eta, eta_may_difference(), budget);
        // One Cochrane-Orcutt pass with the error's AR polynomial.
        const int p = static_cast<int>(efit.phi.size());
        // One Cochrane-Orcutt pass runs only for a successful, undifferenced error fit with AR
        // terms, and only when more than k+3 rows remain after dropping p.
        if (efit.ok && p > 0 && efit.order.d == 0 && S - p > k + 3) {
            Mat Xs(S - p, X.cols());
            Vec ys(S - p);
            // Quasi-differences each row as X_t − Σ phi_i·X_{t−1−i}, and likewise y. Residuals are
            // then recomputed on the untransformed rows, and the earlier error fit is kept if the
            // refit fails.
            for (int t = p; t < S; ++t) {
                Xs.row(t - p) = X.row(t);
                ys[t - p] = yv[t];
                for (int i = 0; i < p; ++i) {
                    Xs.row(t - p) -= efit.phi[i] * X.row(t - 1 - i);
                    ys[t - p] -= efit.phi[i] * yv[t - 1 - i];
                }
            }
            b = solve_ridge(Xs, ys, 0.0, true);
            eta = yv - X * b;
            ArimaFit g = fit_arima(eta, efit.order);
            if (g.ok) efit = g;
        }
        coef_ = to_std(b);
        break;
    }
    case ArimaxVariant::Palr: {
        // A single passive-aggressive pass over the samples on standardised inputs. Errors within
        // pa_eps_ = 0.1·sd(z) cause no update.
        lags_ = 0;
        xmean_.assign(k, 0.0);
        xsd_.assign(k, 1.0);
        for (int j = 0; j < k; ++j) {
            xmean_[j] = s.u.col(j).mean();
            const double sd = sd_of(s.u.col(j));
            xsd_[j] = sd > 1e-12 ? sd : 1.0;
        }
        pa_w_.assign(k + 1, 0.0);
        pa_w_[0] = s.z.mean();
        pa_eps_ = 0.1 * sd_of(s.z);
        std::vector<double> xs(k);
        for (int i = 0; i < S; ++i) {
            for (int j = 0; j < k; ++j) xs[j] = (s.u(i, j) - xmean_[j]) / xsd_[j];
            // norm starts at 1 for the intercept's constant input.
            double pred = pa_w_[0], norm = 1.0;
            for (int j = 0; j < k; ++j) {
                pred += pa_w_[1 + j] * xs[j];
                norm += xs[j] * xs[j];
            }
            const double err = s.z[i] - pred;
            const double loss = std::fabs(err) - pa_eps_;
            if (loss > 0) {
                constexpr double kC = 1.0;
                // tau = sign(err)·loss/(‖x‖² + 1/(2C)). Example: err=2, eps=0.5, norm=1.5 gives
                // loss 1.5 and tau = 1.5/2 = 0.75.
                const double tau = (err > 0 ? 1.0 : -1.0) * loss / (norm + 1.0 / (2.0 * kC));
                pa_w_[0] += tau;
                for (int j = 0; j < k; ++j) pa_w_[1 + j] += tau * xs[j];
            }
        }
        // Converts the weights to raw-scale coef_ so that regression() serves every variant alike.
        coef_.assign(k + 1, 0.0);
        coef_[0] = pa_w_[0];
        for (int j = 0; j < k; ++j) {
            coef_[1 + j] = pa_w_[1 + j] / xsd_[j];
            coef_[0] -= coef_[1 + j] * xmean_[j];
        }
        arx_design(s, 0, 0, X, yv);
        eta = yv - X * Eigen::Map<const Vec>(coef_.data(), k + 1);
        efit = fit_eta(eta, eta_may_difference(), budget);
        break;
    }
    case ArimaxVariant::Rar: {
        // Lag counts up to S/10, capped at 8, are tried, so S=45 allows 0..4. Every candidate uses
        // rows from Lmax, so the criteria cover the same targets.
        const int Lmax = std::clamp(S / 10, 0, 8);
        double best = kInf;
        int bestL = 0;
        for (int L = 0; L <= Lmax; ++L) {
            arx_design(s, L, Lmax, X, yv);
            double df = 0, rss = 0;
            ridge_gcv(X, yv, &df, &rss);
            const double m = static_cast<double>(yv.size());
            // AICc on the ridge fit: m·log(rss/m) + 2df + 2df(df+1)/(m−df−1), which is infinite
            // when m−df−1 ≤ 0.
            const double crit = m * std::log(std::max(rss / m, 1e-300)) + 2 * df +
                                (m - df - 1 > 0 ? 2 * df * (df + 1) / (m - df - 1) : kInf);
            if (crit < best) {
                best = crit;
                bestL = L;
            }
        }
        lags_ = bestL;
        // The refit starts at row L instead of Lmax, so it uses more rows than the search did.
        arx_design(s, lags_, lags_, X, yv);
        coef_ = to_std(ridge_gcv(X, yv, nullptr, nullptr));
        eta = yv - X * Eigen::Map<const Vec>(coef_.data(), static_cast<Eigen::Index>(coef_.size()));
        efit = fit_eta(eta, eta_may_difference(), std::min(budget, 1));
        break;
    }
    case ArimaxVariant::Rsar: {
        // Example: S=60, k=2 gives min(24, 12) = 12 lags, below the bound 60−2−3 = 55. The lasso
        // then chooses which lags and inputs stay.
        lags_ = std::clamp(std::min(24, S / 5), 0, S - k - 3);
        arx_design(s, lags_, lags_, X, yv);
        coef_ = to_std(lasso_bic(X, yv));
        eta = yv - X * Eigen::Map<const Vec>(coef_.data(), static_cast<Eigen::Index>(coef_.size()));
        efit = fit_eta(eta, eta_may_difference(), std::min(budget, 1));
        break;
    }
    case ArimaxVariant::Dmlr: {
        // Time-varying coefficients by recursive least squares with forgetting factor delta. The
        // observation variance dm_v_ is the least-squares residual variance, floored at 1e-12.
        lags_ = 0;
        arx_design(s, 0, 0, X, yv);
        const Vec b0 = solve_ridge(X, yv, 0.0, true);
        const int m = k + 1;
        dm_v_ = std::max((yv - X * b0).squaredNorm() / std::max(1, S - m), 1e-12);
        // The first burn steps are left out of the likelihood while the diffuse prior settles.
        const int burn = std::min(S / 2, m + 2);
        double best = -kInf;
        for (int g = 0; g <= 5; ++g) {
            // delta runs over 0.95, 0.96, …, 1.00, and the highest predictive log-likelihood wins,
            // with the smallest delta on ties.
            const double delta = 0.95 + 0.01 * g;
            Vec b = Vec::Zero(m);
            // Diffuse prior: 1e6 times (1 + mean square of y).
            Mat P = Mat::Identity(m, m) * 1e6 * (1.0 + yv.squaredNorm() / S);
            double ll = 0.0;
            for (int t = 0; t < S; ++t) {
                // Dividing by delta inflates the covariance and discounts older rows. With delta =
                // 1 this is ordinary RLS.
                P /= delta;
                const Vec x = X.row(t).transpose();
                const Vec Px = P * x;
                const double f = x.dot(Px) + dm_v_;
                const double v = yv[t] - x.dot(b);
                // Gaussian log-density of the innovation v with variance f, constants dropped.
                if (t >= burn) ll += -0.5 * (std::log(f) + v * v / f);
                b += Px * (v / f);
                P -= Px * Px.transpose() / f;
            }
            if (ll > best) {
                best = ll;
                dm_delta_ = delta;
            }
        }
        // Replays the filter with the chosen delta. eta holds the residual after each update, not
        // the predictive error.
        Vec b = Vec::Zero(m);
        Mat P = Mat::Identity(m, m) * 1e6 * (1.0 + yv.squaredNorm() / S);
        eta.resize(S);
        for (int t = 0; t < S; ++t) {
            P /= dm_delta_;
            const Vec x = X.row(t).transpose();
            const Vec Px = P * x;
            const double f = x.dot(Px) + dm_v_;
            const double v = yv[t] - x.dot(b);
            b += Px * (v / f);
            P -= Px * Px.transpose() / f;
            eta[t] = yv[t] - x.dot(b);
        }
        coef_ = to_std(b);
        // The final covariance is kept column-major so that step() can continue the recursion.
        dm_P_.assign(P.data(), P.data() + P.size());
        // The error model skips the burn-in residuals.
        efit = fit_eta(eta.tail(S - burn), eta_may_difference(), std::min(budget, 1));
        break;
    }
    }
    // A failed error fit becomes an empty ARMA marked ok, so the filter passes errors through as
    // white noise.
    if (!efit.ok) {
        efit = ArimaFit{};
        efit.phi = Vec();
        efit.theta = Vec();
        efit.ok = true;
    }
    // The error filter runs over the in-sample errors.
    eta_ = ArimaFilter(efit);
    // Runs over every in-sample error, the Dmlr burn-in included, so the filter state ends at the
    // last sample.
    for (Eigen::Index i = 0; i < eta.size(); ++i) eta_.update(eta[i]);
    // Last row and target lags.
    const int last = idx.back();
    last_y_ = pend_y_[last];
    last_x_.assign(pend_x_.begin() + static_cast<std::ptrdiff_t>(last) * k,
                   pend_x_.begin() + static_cast<std::ptrdiff_t>(last + 1) * k);
    have_last_ = last == n - 1;
    zlags_.assign(lags_, 0.0);
    // zlags_[0] is the target of the most recent sample.
    for (int j = 0; j < lags_ && j < S; ++j) zlags_[j] = s.z[S - 1 - j];
    fitted_ = true;
    // Once fitted_ is set, update routes all later rows through step().
    pend_y_.clear();
    pend_x_.clear();
}

// A row with any non-finite value only clears have_last_. Lags, filter and coefficients stay as
// they are.
void ArimaxModel::step(double y, const double *x) {
    const int k = static_cast<int>(cols_);
    bool ok = std::isfinite(y);
    for (int j = 0; j < k && ok; ++j) ok = std::isfinite(x[j]);
    if (!ok) {
        have_last_ = false;
        return;
    }
    // The first finite row after a gap only becomes the base for the next difference.
    if (differenced() && !have_last_) {
        last_y_ = y;
        last_x_.assign(x, x + k);
        have_last_ = true;
        return;
    }
    double z = y;
    std::vector<double> &u = scratch_u_;
    u.assign(x, x + k);
    if (differenced()) {
        z = y - last_y_;
        for (int j = 0; j < k; ++j) u[j] -= last_x_[j];
    }
    const double pred = regression(u.data(), zlags_.data());
    // The one-step error, taken with the coefficients from before this row. It feeds the Dmlr
    // update and the error filter.
    const double e = z - pred;
    // Palr repeats its training update (norm + 0.5 equals the 1/(2C) term with C = 1) and then
    // refreshes coef_ from the weights.
    if (config_.variant == ArimaxVariant::Palr) {
        double p2 = pa_w_[0], norm = 1.0;
        std::vector<double> &xs = scratch_x_;
        xs.resize(k);
        for (int j = 0; j < k; ++j) {
            xs[j] = (u[j] - xmean_[j]) / xsd_[j];
            p2 += pa_w_[1 + j] * xs[j];
            norm += xs[j] * xs[j];
        }
        const double err = z - p2, loss = std::fabs(err) - pa_eps_;
        if (loss > 0) {
            const double tau = (err > 0 ? 1.0 : -1.0) * loss / (norm + 0.5);
            pa_w_[0] += tau;
            for (int j = 0; j < k; ++j) pa_w_[1 + j] += tau * xs[j];
        }
        coef_[0] = pa_w_[0];
        for (int j = 0; j < k; ++j) {
            coef_[1 + j] = pa_w_[1 + j] / xsd_[j];
            coef_[0] -= coef_[1 + j] * xmean_[j];
        }
    } else if (config_.variant == ArimaxVariant::Dmlr) {
        const int m = k + 1;
        // The maps view dm_P_ and coef_, so the RLS update below changes the stored state in
        // place.
        Eigen::Map<Mat> P(dm_P_.data(), m, m);
        Eigen::Map<Vec> b(coef_.data(), m);
        P /= dm_delta_;
        Vec xv(m);
        xv[0] = 1.0;
        for (int j = 0; j < k; ++j) xv[1 + j] = u[j];
        const Vec Px = P * xv;
        const double f = xv.dot(Px) + dm_v_;
        b += Px * (e / f);
        P -= Px * Px.transpose() / f;
    }
    eta_.update(e);
    // Shifts the lags so that zlags_[0] holds this step's z.
    if (lags_ > 0) {
        for (int j = lags_ - 1; j > 0; --j) zlags_[j] = zlags_[j - 1];
        zlags_[0] = z;
    }
    last_y_ = y;
    last_x_.assign(x, x + k);
    have_last_ = true;
}

double ArimaxModel::forecast_ahead(std::int64_t steps, std::optional<std::span<const double>> row) const {
    // The row length is checked before the fitted check, so a wrong length throws even on an
    // unfitted model.
    if (row && static_cast<std::int64_t>(row->size()) != std::max<std::int64_t>(cols_, 0))
        throw ArgumentError("forecast_ahead: exogenous row of length " + std::to_string(row->size()) +
                            ", expected " + std::to_string(std::max<std::int64_t>(cols_, 0)));
    if (!fitted_ || steps < 1) return kNaN;
    const int k = static_cast<int>(cols_);
    // The horizon is capped at 2^20 steps.
    const int h = static_cast<int>(std::min<std::int64_t>(steps, 1 << 20));
    std::vector<double> target(last_x_);
    if (row) target.assign(row->begin(), row->end());
    std::vector<double> prev(last_x_), cur(k), u(k), zl(zlags_), eta;
    eta_.forecast_path(h, eta);
    double y = last_y_;
    // Inputs ramp linearly from last_x_ to the target row, or stay flat without one. For h=4 they
    // sit at 25%, 50%, 75% and 100% of the way. When differenced, u is the change from the
    // previous ramp point.
    for (int i = 1; i <= h; ++i) {
        const double frac = static_cast<double>(i) / h;
        for (int j = 0; j < k; ++j) {
            cur[j] = last_x_[j] + frac * (target[j] - last_x_[j]);
            u[j] = differenced() ? cur[j] - prev[j] : cur[j];
        }
        // Each step adds the filter's error forecast for that step. Forecast z values feed later
        // lags.
        const double z = regression(u.data(), zl.data()) + eta[static_cast<std::size_t>(i - 1)];
        if (lags_ > 0) {
            for (int j = lags_ - 1; j > 0; --j) zl[j] = zl[j - 1];
            zl[0] = z;
        }
        // When differenced, the forecast changes accumulate onto last_y_. Only the value at step h
        // is returned.
        y = differenced() ? y + z : z;
        prev.swap(cur);
    }
    return y;
}

// ---- Blob ----

void ArimaxModel::serialize(Writer &w) const {
    // Field order in cfg must match restore's cfg[0..8].
    const std::uint16_t t = kFirstModelTag;
    const std::vector<std::int64_t> cfg{static_cast<std::int64_t>(config_.variant), config_.difference_all_data,
                                        config_.diff_eta, config_.disable_difference, cols_, rows_seen_,
                                        fitted_, lags_, have_last_};
    w.i64s(t, cfg);
    w.f64s(t + 1, pend_y_);
    w.f64s(t + 2, pend_x_);
    w.f64s(t + 3, coef_);
    w.f64s(t + 4, xmean_);
    w.f64s(t + 5, xsd_);
    w.f64s(t + 6, pa_w_);
    w.f64s(t + 7, dm_P_);
    // Order must match restore's sc[0..3].
    const std::vector<double> sc{pa_eps_, dm_delta_, dm_v_, last_y_};
    w.f64s(t + 8, sc);
    w.f64s(t + 9, last_x_);
    w.f64s(t + 10, zlags_);
    // The error filter is written only once fitted, and restore reads it only then.
    if (fitted_) write_filter(w, t + 16, eta_);
}

std::unique_ptr<ArimaxModel> ArimaxModel::restore(Reader &r, ModelKind kind) {
    const std::uint16_t t = kFirstModelTag;
    const auto cfg = r.i64s(t, "arimax configuration");
    // Needs exactly 9 entries and a variant index in 0..4.
    if (cfg.size() != 9 || cfg[0] < 0 || cfg[0] > 4) r.fail("arimax configuration is malformed");
    ArimaxConfig c;
    c.variant = static_cast<ArimaxVariant>(cfg[0]);
    c.difference_all_data = cfg[1] != 0;
    c.diff_eta = cfg[2] != 0;
    c.disable_difference = cfg[3] != 0;
    auto m = std::make_unique<ArimaxModel>(c);
    // The stored variant must agree with the kind the caller expects.
    if (m->kind() != kind) r.fail("arimax variant does not match the blob kind");
    m->cols_ = cfg[4];
    m->rows_seen_ = cfg[5];
    m->fitted_ = cfg[6] != 0;
    m->lags_ = static_cast<int>(cfg[7]);
    m->have_last_ = cfg[8] != 0;
    // cols_ may be −1 (not yet known) up to 2^20, and lags 0..64. A fitted model needs a known
    // column count.
    if (m->cols_ < -1 || m->cols_ > (1 << 20) || m->rows_seen_ < 0 || m->lags_ < 0 || m->lags_ > 64 ||
        (m->fitted_ && m->cols_ < 0))
        r.fail("arimax sizes out of range");
    m->pend_y_ = r.f64s(t + 1, "pending targets");
    m->pend_x_ = r.f64s(t + 2, "pending inputs");
    m->coef_ = r.f64s(t + 3, "coefficients");
    m->xmean_ = r.f64s(t + 4, "input means");
    m->xsd_ = r.f64s(t + 5, "input scales");
    m->pa_w_ = r.f64s(t + 6, "passive-aggressive weights");
    m->dm_P_ = r.f64s(t + 7, "coefficient covariance");
    const auto sc = r.f64s(t + 8, "arimax scalars");
    if (sc.size() != 4) r.fail("arimax scalars malformed");
    m->pa_eps_ = sc[0];
    m->dm_delta_ = sc[1];
    m->dm_v_ = sc[2];
    m->last_y_ = sc[3];
    m->last_x_ = r.f64s(t + 9, "last inputs");
    m->zlags_ = r.f64s(t + 10, "target lags");
    const std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(m->cols_, 0));
    // Each buffered target carries k inputs.
    if (m->pend_x_.size() != m->pend_y_.size() * k) r.fail("pending inputs do not match the targets");
    if (m->fitted_) {
        const std::size_t L = static_cast<std::size_t>(m->lags_);
        // Fitted sizes must agree: 1+L+k coefficients, k last inputs and L lags, plus k-sized Palr
        // arrays or a (k+1)² Dmlr covariance.
        if (m->coef_.size() != 1 + L + k || m->last_x_.size() != k || m->zlags_.size() != L ||
            (c.variant == ArimaxVariant::Palr && (m->pa_w_.size() != k + 1 || m->xmean_.size() != k || m->xsd_.size() != k)) ||
            (c.variant == ArimaxVariant::Dmlr && m->dm_P_.size() != (k + 1) * (k + 1)))
            r.fail("arimax fitted state has inconsistent sizes");
        m->eta_ = read_filter(r, t + 16);
    }
    return m;
}

}  // namespace kvx::forecasting
