// ARIMA estimation: stationarity test, conditional and exact likelihoods,
// order search, and the online ARIMA/ARMA forecasting models built on them.
#pragma once

#include <kvx/forecasting/model.hpp>

#include <Eigen/Dense>

#include <functional>
#include <memory>
#include <vector>

namespace kvx::forecasting {

using Vec = Eigen::VectorXd;
using CVecRef = Eigen::Ref<const Eigen::VectorXd>;

// ---- Building blocks -------------------------------------------------------

// KPSS level-stationarity statistic; non-finite values are left out.
// lags < 0 picks the Newey-West truncation floor(3 sqrt(n) / 13).
double kpss_stat(CVecRef y, int lags = -1);

// Number of differences (0..max_d) after which the KPSS test no longer
// rejects level stationarity at 5 %.
int kpss_ndiffs(CVecRef y, int max_d = 2);

// d-th difference; a difference touching a non-finite value is NaN.
Vec difference(CVecRef y, int d);

// Conditional sum of squares of an ARMA(p, q) with mean `mean` on w:
// residuals start after the first p values with zero past errors. Missing
// values contribute no residual. Returns the sum; *count gets the terms used.
double arma_css(CVecRef w, CVecRef phi, CVecRef theta, double mean, int *count = nullptr);

// Exact Gaussian log-likelihood of an ARMA(p, q) with mean `mean` on w, by a
// Kalman filter on the state-space form with the stationary initial state.
// The innovation variance is concentrated out (its estimate in *sigma2).
// Non-finite values of w are missing observations.
double kalman_loglik(CVecRef w, CVecRef phi, CVecRef theta, double mean,
                     double *sigma2 = nullptr, int *nobs = nullptr);

// Unconstrained values -> coefficients of a stationary AR polynomial
// 1 - phi_1 z - ... (partial autocorrelations tanh(u), Durbin-Levinson).
Vec pacf_to_ar(CVecRef u);
// Inverse of pacf_to_ar; partial autocorrelations are clipped to +-0.98 so
// that a non-stationary input still maps to a finite point.
Vec ar_to_pacf(CVecRef phi);

// Small-sample corrected AIC for k estimated parameters and n observations.
double aicc(double loglik, int k, int n);

// Quasi-Newton minimiser with central-difference gradients (for the smooth
// likelihoods of this module). Returns the best point; *converged tells
// whether the gradient test was met.
Vec minimize_bfgs(const std::function<double(const Vec &)> &f, Vec x0, int max_iter = 200,
                  double gtol = 1e-5, bool *converged = nullptr, double *fmin = nullptr);

struct ArimaOrder {
    int p = 0;
    int d = 0;
    int q = 0;
    bool constant = false;  // mean of the differenced series (d = 0 mean, d = 1 drift)
};

struct ArimaFit {
    ArimaOrder order;
    Vec phi;            // AR coefficients
    Vec theta;          // MA coefficients (1 + theta_1 B + ...)
    double mean = 0.0;  // of the differenced series
    double sigma2 = 0.0;
    double loglik = 0.0;
    double aicc = 0.0;
    int nobs = 0;
    bool converged = false;
    bool ok = false;    // a usable fit was produced
    // Standard errors of phi then theta (from the numerical Hessian of the
    // exact log-likelihood); empty when it could not be inverted.
    Vec std_errors;
};

// Fits one order on y (levels): conditional-sum-of-squares estimates, then
// the exact likelihood maximised from them, or only evaluated at them when
// `approximate` (the cheap mode of the order search on long series).
ArimaFit fit_arima(CVecRef y, const ArimaOrder &order, bool with_std_errors = false,
                   bool approximate = false);

struct OrderBounds {
    int p_min = 0, p_max = -1;
    int q_min = 0, q_max = -1;
    int d = -1;                 // -1: KPSS
    bool force_model = false;   // fit (p_max, d, q_max) only
    bool allow_constant = true; // try mean/drift where d <= 1
    bool keep_constant = false; // always keep it (ARMA's mean)
};

// Resolves automatic bounds: p_max/q_max -1 -> min(5, n / 10).
int auto_order_max(int n);

// Chooses d (unless given), then the order by AICc over the bounds:
// exhaustive up to 36 candidates, stepwise beyond; a mean (d = 0) or drift
// (d = 1) is kept when it lowers AICc.
ArimaFit auto_arima(CVecRef y, const OrderBounds &bounds);

// ---- Online filter -----------------------------------------------------------

// The fitted ARIMA run forward one observation at a time: Kalman state of the
// differenced series plus the last d levels. Fixed size after construction.
class ArimaFilter {
public:
    ArimaFilter() = default;
    explicit ArimaFilter(const ArimaFit &fit);

    // One-step prediction of the next level.
    double predict_next() const;
    // h-step forecast of the level (h >= 1); once the ARMA part has died out the
    // rest follows in closed form, so a far horizon costs no more than a near one.
    double forecast(std::int64_t h) const;
    // Forecasts 1..h into out.
    void forecast_path(std::int64_t h, std::vector<double> &out) const;
    // Absorbs the next level (non-finite: missing step, state moves on by
    // its own prediction).
    void update(double y);
    bool ready() const { return ready_; }
    int state_size() const { return r_; }

    // Serialisable state.
    ArimaFit fit;
    Vec a;               // predicted state of the next step
    Eigen::MatrixXd P;   // its covariance (unit innovation variance)
    Vec ylast;           // last d levels, most recent first
    int nlevels = 0;     // how many of ylast are known

    // Rebuilds the derived matrices after fit/a/P/ylast were restored.
    void rebuild();

private:
    int r_ = 1;
    Vec tcol_;           // first column of T (phi padded)
    Vec rvec_;           // R (1, theta padded)
    bool ready_ = false;
    // Scratch of one update (sized once, so a step allocates nothing).
    Vec au_, an_;
    Eigen::MatrixXd pu_, m_, pn_;
    double w_to_level(double w) const;
};

// Writes / reads a fit and filter under consecutive tags from `tag` (uses 16).
void write_filter(Writer &w, std::uint16_t tag, const ArimaFilter &f);
ArimaFilter read_filter(Reader &r, std::uint16_t tag);

// ---- Models ------------------------------------------------------------------

// Longest stretch (the end of the training block) that model parameters are estimated on.
inline constexpr std::size_t kMaxEstimationSample = 10000;

// Fewest values an automatic training size (min_training_data <= 0) trains on.
inline constexpr std::int64_t kAutoMinTraining = 10;

// Configuration of RegularARIMA (and of RegularARMA: d = 0, constant kept).
// min_training_data: >= 1 a count, in (0, 1) a fraction of the first batch,
// otherwise automatic (the first batch once it holds enough values).
struct ArimaConfig {
    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    bool force_model = false;
    double min_training_data = -1;
    std::int64_t p_min = 0, p_max = -1;
    std::int64_t d = -1;
    std::int64_t q_min = 0, q_max = -1;
    bool arma = false;
};

class ArimaModel final : public ForecastModel {
public:
    explicit ArimaModel(ArimaConfig config);

    ModelKind kind() const override { return config_.arma ? ModelKind::Arma : ModelKind::Arima; }
    bool initialized() const override { return fitted_; }
    double forecast(std::int64_t h) const override;
    std::unique_ptr<ForecastModel> clone() const override { return std::make_unique<ArimaModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<ArimaModel> restore(Reader &r);

    const ArimaConfig &config() const { return config_; }
    const ArimaFit &fit() const { return filter_.fit; }
    // Values needed before the first fit (resolved once the first batch is seen).
    std::int64_t training_size() const { return required_; }

protected:
    void absorb(const double *ys, std::size_t n) override;
    void reset_state() override;

private:
    void try_train();
    OrderBounds bounds(int n) const;

    ArimaConfig config_;
    bool fitted_ = false;
    std::vector<double> pending_;
    std::int64_t first_batch_ = 0;
    std::int64_t required_ = 0;
    ArimaFilter filter_;
};

// Algorithm handles with the constructor orders of the Python-facing layer.
struct RegularARIMAAlgorithm final : ForecastAlgorithm {
    RegularARIMAAlgorithm(std::int64_t error_horizon_length, bool use_full_error_history, bool force_model,
                          double min_training_data, std::int64_t p_min, std::int64_t p_max, std::int64_t d,
                          std::int64_t q_min, std::int64_t q_max);
    std::unique_ptr<ForecastModel> make_model() const override { return std::make_unique<ArimaModel>(config); }
    ArimaConfig config;
};

struct RegularARMAAlgorithm final : ForecastAlgorithm {
    RegularARMAAlgorithm(double min_training_data, std::int64_t p_min, std::int64_t p_max, std::int64_t q_min,
                         std::int64_t q_max);
    std::unique_ptr<ForecastModel> make_model() const override { return std::make_unique<ArimaModel>(config); }
    ArimaConfig config;
};

}  // namespace kvx::forecasting
