// Holt-Winters exponential smoothing: additive or multiplicative season, optional damped
// trend, parameters searched on a training block.
//
//   additive:        yhat(t+h) = l + phi_h b + s(t+h-m)
//   multiplicative:  yhat(t+h) = (l + phi_h b) s(t+h-m)
//   phi_h = h undamped, phi + ... + phi^h damped
#pragma once

#include <kvx/core/error_metrics.hpp>
#include <kvx/core/types.hpp>
#include <kvx/forecasting/model.hpp>
#include <kvx/forecasting/season_selector.hpp>

#include <memory>
#include <optional>

namespace kvx {

struct HoltWintersConfig {
    static constexpr bool kDefaultDamped = false;
    static constexpr double kDefaultVarianceScaleThresholdPercent = 5.0;
    static constexpr ErrorMetric kDefaultTrainingErrorMetric = ErrorMetric::MSE;
    static constexpr bool kDefaultLimitParameterSearch = true;

    std::int64_t error_horizon_length = 1;
    bool use_full_error_history = true;
    std::int64_t num_held_out = 0;
    std::optional<FFTSeasonSelector> period_picker;  // detect the season on the training block
    std::int64_t max_samples_per_season = 0;         // with a picker; <= 0: half the block
    std::int64_t samples_per_season = 0;             // without a picker; 0: non-seasonal
    bool multiplicative = false;
    std::int64_t training_season_count = 2;
    std::int64_t training_sample_count = 0;
    bool forced_initialization = false;
    bool damped = kDefaultDamped;
    double variance_scale_threshold_percent = kDefaultVarianceScaleThresholdPercent;
    ErrorMetric training_error_metric = kDefaultTrainingErrorMetric;
    bool limit_parameter_search = kDefaultLimitParameterSearch;
};

// The fitted smoothing parameters and state.
struct HoltWintersState {
    std::int64_t m = 0;  // season length; 0: no season
    SeasonalType seasonal = SeasonalType::None;
    double alpha = 0.0, beta = 0.0, gamma = 0.0, phi = 1.0;
    double level = 0.0, trend = 0.0;
    std::vector<double> season;  // m values; season[pos] belongs to the next step
    std::int64_t pos = 0;
};

class HoltWintersModel final : public ForecastModel {
public:
    explicit HoltWintersModel(HoltWintersConfig config);

    ModelKind kind() const override { return ModelKind::HoltWinters; }
    bool initialized() const override { return initialized_; }
    double forecast(std::int64_t h) const override;
    std::unique_ptr<ForecastModel> clone() const override { return std::make_unique<HoltWintersModel>(*this); }
    void serialize(Writer &w) const override;
    static std::unique_ptr<HoltWintersModel> restore(Reader &r);

    const HoltWintersConfig &config() const { return config_; }
    const HoltWintersState &state() const { return state_; }
    // Scale of the prediction-bound variance (1 unless refitted on the training errors).
    double bound_variance_scale() const override { return variance_scale_; }
    // RMSE of the error history, or of the training block's in-sample errors while the
    // history is empty.
    double one_step_rmse() const override {
        return errors_.size() > 0 ? errors_.rmse() : training_rmse_;
    }
    // Metric on the held-out tail of the training block; NaN without one.
    double held_out_error() const { return held_out_error_; }

protected:
    void absorb(const double *ys, std::size_t n) override;
    void reset_state() override;

private:
    void try_train(bool first_batch);
    // Initial state from y[0, n), parameters estimated over y[0, n_est) (n_est >= n), state
    // left at the end of the block.
    bool train(const double *y, std::size_t n, std::int64_t m, std::size_t n_est);
    void step(double y);
    void fit_variance_scale(const std::vector<double> &errors);

    HoltWintersConfig config_;
    HoltWintersState state_;
    bool initialized_ = false;
    bool failed_ = false;          // the training block could not be fitted (multiplicative, non-positive)
    std::vector<double> pending_;  // values held before training
    double variance_scale_ = 1.0;
    double held_out_error_ = kNaN;
    double training_rmse_ = kNaN;
    std::size_t next_detection_ = 0;  // values held before the selector runs again
};

// The algorithm handle: immutable configuration.
struct HWSAlgorithm final : ForecastAlgorithm {
    explicit HWSAlgorithm(HoltWintersConfig c) : config(std::move(c)) {}
    std::unique_ptr<ForecastModel> make_model() const override { return std::make_unique<HoltWintersModel>(config); }
    const HoltWintersConfig config;
};

// Builder with the setters of the Python-facing layer; each returns the builder.
class HWSAlgorithmBuilder {
public:
    HWSAlgorithmBuilder &setErrorHorizonLength(std::int64_t v) { c_.error_horizon_length = v; return *this; }
    HWSAlgorithmBuilder &setUseFullErrorHistory(bool v) { c_.use_full_error_history = v; return *this; }
    HWSAlgorithmBuilder &setNumHeldOut(std::int64_t v) { c_.num_held_out = v; return *this; }
    HWSAlgorithmBuilder &setPeriodPicker(const FFTSeasonSelector &v) { c_.period_picker = v; return *this; }
    HWSAlgorithmBuilder &setMaxSamplesPerSeason(std::int64_t v) { c_.max_samples_per_season = v; return *this; }
    HWSAlgorithmBuilder &setSamplesPerSeason(std::int64_t v) { c_.samples_per_season = v; return *this; }
    HWSAlgorithmBuilder &setMultiplicative(bool v) { c_.multiplicative = v; return *this; }
    HWSAlgorithmBuilder &setTrainingSeasonCount(std::int64_t v) { c_.training_season_count = v; return *this; }
    HWSAlgorithmBuilder &setTrainingSampleCount(std::int64_t v) { c_.training_sample_count = v; return *this; }
    HWSAlgorithmBuilder &setForcedInitialization(bool v) { c_.forced_initialization = v; return *this; }
    HWSAlgorithmBuilder &setDamped(bool v) { c_.damped = v; return *this; }
    HWSAlgorithmBuilder &setVarianceScaleOptimizationThresholdPercent(double v) {
        c_.variance_scale_threshold_percent = v;
        return *this;
    }
    HWSAlgorithmBuilder &setTrainingErrorMetric(ErrorMetric v) { c_.training_error_metric = v; return *this; }
    HWSAlgorithmBuilder &setLimitParameterSearch(bool v) { c_.limit_parameter_search = v; return *this; }
    // ArgumentError for settings that cannot work (negative held-out count, ...).
    std::shared_ptr<const HWSAlgorithm> build() const;
    const HoltWintersConfig &config() const { return c_; }

private:
    HoltWintersConfig c_;
};

// ---- kernels over raw arrays ----

// Initial state by classical decomposition of the first k full seasons, 2 <= k <= max_seasons
// (m >= 2, n >= 2m), or a line through the first values (m = 0, n >= 2). Non-finite values
// must be filled already.
HoltWintersState hw_initial_state(const double *y, std::size_t n, std::int64_t m, SeasonalType seasonal,
                                  std::size_t max_seasons = 2);

// Whether the smoothing parameters give a forecastable model: every eigenvalue of the
// discount matrix D = F - g w' of the state-space form (state: level, trend, m seasonal
// values), except the one at 1 that every seasonal model has (a constant moved between the
// level and all seasonal values changes no forecast), lies strictly inside the unit circle.
// Otherwise the influence of old values on the state does not die out and the filter drifts
// (and its forecasts with it) whatever the data. With the gains of the error-correction form,
// a = alpha, b = alpha beta, g = gamma (1 - alpha), those eigenvalues are the roots of
//   Q(z) = (z - phi)(z^m - 1) + (a z + phi b z - a phi)(1 + z + ... + z^(m-1)) + g (z - phi),
// tested by the Schur-Cohn recursion in O(m^2). Without a trend phi = b = 0; without a season
// m = 1 and g = 0. The multiplicative model is held to the conditions of its additive twin.
bool hw_forecastable(std::int64_t m, double alpha, double beta, double gamma, double phi, bool trend);

// Runs the recursion with fixed parameters over y (non-finite values: missing steps) from
// `state`, which ends as the state after the last value, and writes the one-step
// predictions to fitted[0..n).
void hw_filter(HoltWintersState &state, const double *y, std::size_t n, double *fitted);

}  // namespace kvx
