// Regression on exogenous inputs with an ARMA model for the regression error
// (the ARIMAX family). Variants differ in how the regression is estimated:
//
//   Arimax  OLS, then one Cochrane-Orcutt pass with the error's AR part
//   Palr    passive-aggressive (PA-II, epsilon-insensitive) over standardised inputs,
//           continued online on every new row
//   Rar     ridge ARX (lags of the target plus inputs), lambda by GCV, lag order by AICc
//   Rsar    lasso ARX over lags 1..min(24, n/5) and the inputs, lambda by BIC on the path
//   Dmlr    random-walk coefficients by a Kalman filter with a discount factor
//           chosen by likelihood on {0.95, ..., 1.0}
//
// Differencing: Levels (disable_difference) regresses y on X; otherwise
// difference_all_data regresses differences, and diff_eta lets the error take one
// more difference when the KPSS test rejects its stationarity. Rows with a
// non-finite target or input are left out of estimation.
#pragma once

#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/model.hpp>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kvx::forecasting {

enum class ArimaxVariant : std::uint8_t { Arimax = 0, Palr = 1, Rar = 2, Rsar = 3, Dmlr = 4 };

struct ArimaxConfig {
    ArimaxVariant variant = ArimaxVariant::Arimax;
    bool difference_all_data = true;
    bool diff_eta = true;
    bool disable_difference = false;
};

class ArimaxModel final : public ExogenousModel {
public:
    explicit ArimaxModel(ArimaxConfig config) : config_(config) {}

    ModelKind kind() const override;
    void update(std::span<const double> ys, const double *X, std::size_t rows, std::size_t cols) override;
    double forecast_ahead(std::int64_t steps, std::optional<std::span<const double>> row) const override;
    bool initialized() const override { return fitted_; }
    void reset() override;
    std::int64_t last_tick() const override { return rows_seen_ - 1; }
    double average_interval() const override { return rows_seen_ < 2 ? -1.0 : 1.0; }
    std::unique_ptr<ExogenousModel> clone() const override { return std::make_unique<ArimaxModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<ArimaxModel> restore(Reader &r, ModelKind kind);

    const ArimaxConfig &config() const { return config_; }
    // Regression coefficients: intercept, target lags (ARX variants), inputs.
    const std::vector<double> &coefficients() const { return coef_; }
    int lags() const { return lags_; }
    const ArimaFit &error_model() const { return eta_.fit; }

private:
    bool differenced() const { return !config_.disable_difference && config_.difference_all_data; }
    bool eta_may_difference() const { return !config_.disable_difference && config_.diff_eta; }
    void try_fit();
    void step(double y, const double *x);
    double regression(const double *u, const double *zlags) const;

    ArimaxConfig config_;
    std::int64_t cols_ = -1;
    std::int64_t rows_seen_ = 0;
    bool fitted_ = false;
    std::vector<double> pend_y_, pend_x_;  // rows held before the fit
    // Fitted state.
    std::vector<double> coef_;             // [intercept, lags..., inputs...] on raw scale
    int lags_ = 0;
    std::vector<double> xmean_, xsd_;      // input standardisation (PALR)
    std::vector<double> pa_w_;             // PALR weights on standardised inputs
    double pa_eps_ = 0.0;
    std::vector<double> dm_P_;             // DMLR coefficient covariance (row-major)
    double dm_delta_ = 1.0, dm_v_ = 1.0;
    ArimaFilter eta_;
    // Last finite row and the last target values of the regression (newest first).
    std::vector<double> last_x_;
    double last_y_ = kNaN;
    bool have_last_ = false;
    std::vector<double> zlags_;
    std::vector<double> scratch_u_, scratch_x_;  // reused by each row's update
};

struct ArimaxAlgorithm final : ExogenousAlgorithm {
    // (disable_difference) form.
    ArimaxAlgorithm(ArimaxVariant v, bool disable_difference) {
        config.variant = v;
        config.disable_difference = disable_difference;
        config.difference_all_data = !disable_difference;
        config.diff_eta = !disable_difference;
    }
    // (difference_all_data, diff_eta) form.
    ArimaxAlgorithm(ArimaxVariant v, bool difference_all_data, bool diff_eta) {
        config.variant = v;
        config.difference_all_data = difference_all_data;
        config.diff_eta = diff_eta;
    }
    std::unique_ptr<ExogenousModel> make_model() const override { return std::make_unique<ArimaxModel>(config); }
    ArimaxConfig config;
};

}  // namespace kvx::forecasting
