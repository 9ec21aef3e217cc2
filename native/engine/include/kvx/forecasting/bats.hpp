// BATS: Box-Cox transform, ARMA errors, damped trend and up to two seasonal
// periods in innovations state-space form.
//
//   x_t  = BoxCox(y_t)
//   x_t  = l + phi b + sum_i s_i(t - m_i) + d_t
//   d_t  = ARMA(p, q) in the innovations e_t
//   l'   = l + phi b + alpha d_t,   b' = phi b + beta d_t,   s_i(t) = s_i(t - m_i) + gamma_i d_t
//
// Fitting on the training block: periods from the FFT season selector (up to two, each
// with two full cycles in the block), lambda by Guerrero's method on [0, 1] when enabled
// and the block is positive, then candidates {no trend, trend, damped} x {seasonal, not}
// x {ARMA errors chosen by auto-ARMA on the residuals, none}, each with parameters by
// maximum likelihood from initial states by regression, chosen by AIC. Later values are
// filtered with fixed parameters. Forecasts are back-transformed without bias adjustment.
#pragma once

#include <kvx/forecasting/model.hpp>

#include <memory>
#include <vector>

namespace kvx::forecasting {

struct BatsState {
    double lambda = 1.0;
    bool boxcox = false;
    bool trend = false;
    double phi = 1.0, alpha = 0.0, beta = 0.0;
    std::vector<std::int64_t> periods;
    std::vector<double> gamma;
    std::vector<double> ar, ma;
    double level = 0.0, slope = 0.0;
    std::vector<std::vector<double>> season;  // one buffer per period; slot pos[i] is next
    std::vector<std::int64_t> pos;
    std::vector<double> dlags, elags;          // newest first
    double aic = 0.0;

    double predict() const;   // one-step prediction on the transformed scale
    void step(double x);      // absorbs a transformed value (non-finite: missing)
};

// h-step forecast on the transformed scale: the recursion is stepped while the ARMA
// errors still move the states, the rest is the damped trend plus the seasons.
double bats_forecast(const BatsState &state, std::int64_t h);

double boxcox(double y, double lambda);
double inv_boxcox(double x, double lambda);
// Guerrero's lambda on [0, 1] over subseries of length `period` (>= 2).
double guerrero_lambda(const std::vector<double> &y, std::int64_t period);

// Fits BATS on y (non-finite values: missing); `periods` are candidate seasons
// (filtered to those with two full cycles).
BatsState fit_bats(const std::vector<double> &y, std::vector<std::int64_t> periods, bool box_cox);

class BatsModel final : public ForecastModel {
public:
    // The error history keeps statistics over all errors unless `error_history_length`
    // is given with `full_error_history` false.
    BatsModel(double training_sample_size, bool box_cox, std::size_t error_history_length = 1,
              bool full_error_history = true)
        : ForecastModel(error_history_length, full_error_history), training_sample_size_(training_sample_size),
          box_cox_(box_cox) {}

    ModelKind kind() const override { return ModelKind::Bats; }
    bool initialized() const override { return fitted_; }
    double forecast(std::int64_t h) const override;
    std::unique_ptr<ForecastModel> clone() const override { return std::make_unique<BatsModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<BatsModel> restore(Reader &r);
    const BatsState &state() const { return state_; }

protected:
    void absorb(const double *ys, std::size_t n) override;
    void reset_state() override;

private:
    double training_sample_size_;
    bool box_cox_;
    bool fitted_ = false;
    std::int64_t required_ = 0;
    std::vector<double> pending_;
    BatsState state_;
};

struct BATSAlgorithm final : ForecastAlgorithm {
    // training_sample_size: <= 0 the whole first batch, in (0, 1) a fraction of it.
    BATSAlgorithm(double training_sample_size, bool box_cox_transform)
        : training_sample_size(training_sample_size), box_cox_transform(box_cox_transform) {}
    std::unique_ptr<ForecastModel> make_model() const override {
        return std::make_unique<BatsModel>(training_sample_size, box_cox_transform);
    }
    double training_sample_size;
    bool box_cox_transform;
};

}  // namespace kvx::forecasting
