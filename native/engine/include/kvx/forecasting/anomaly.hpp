// Anomaly detectors over a stream of (tick, value) observations.
//
//   residual z-test   a value is anomalous when it lies more than z sd from the running mean
//                     of the values seen so far (at least 10), z = Phi^-1((1 + confidence) / 2)
//   bounded           yhat(t) +- z sigma s around a forecasting model, sigma its one-step
//                     RMSE (error history), s its bound-variance scale; with update_anomalies false
//                     an anomalous value is replaced by yhat before the model learns it
//   windowed KNN      observations go onto a grid of spacing regular_interval (gaps filled
//                     by the online interpolator), windows of window_size points, the last
//                     history_length windows kept; a window scores the mean distance to its
//                     k nearest history windows and is anomalous above the confidence
//                     quantile of the history's leave-one-out scores; silent before
//                     min_windows windows
//   windowed residual window means feed the model at the window-end tick; the inner
//                     detector judges the residual (mean - forecast)
#pragma once

#include <kvx/forecasting/model.hpp>
#include <kvx/forecasting/online_interpolate.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace kvx {

class AnomalyDetector {
public:
    virtual ~AnomalyDetector() = default;
    // Judges the observation, then learns it; true when it (or a window it completed) is
    // anomalous.
    virtual bool update_and_detect(std::int64_t tick, double value) = 0;
    // Judges without learning.
    virtual bool is_anomaly(std::int64_t tick, double value) const = 0;
    // The interval of normal values at the tick; NaNs when the detector has none.
    virtual std::pair<double, double> bounds(std::int64_t tick) const = 0;
    virtual void reset() = 0;
    virtual std::unique_ptr<AnomalyDetector> clone() const = 0;
};

// z for a two-sided confidence in (0, 1); ArgumentError otherwise.
double confidence_z(double confidence, const char *who);

class ResidualAnomalyDetector final : public AnomalyDetector {
public:
    explicit ResidualAnomalyDetector(double confidence);
    bool update_and_detect(std::int64_t tick, double value) override;
    bool is_anomaly(std::int64_t tick, double value) const override;
    std::pair<double, double> bounds(std::int64_t tick) const override;
    void reset() override;
    std::unique_ptr<AnomalyDetector> clone() const override { return std::make_unique<ResidualAnomalyDetector>(*this); }
    double confidence() const { return confidence_; }

private:
    double confidence_, z_;
    double count_ = 0.0, mean_ = 0.0, m2_ = 0.0;
};

class BoundedAnomalyDetector final : public AnomalyDetector {
public:
    BoundedAnomalyDetector(std::shared_ptr<ForecastModel> model, double confidence, bool update_anomalies);
    bool update_and_detect(std::int64_t tick, double value) override;
    bool is_anomaly(std::int64_t tick, double value) const override;
    std::pair<double, double> bounds(std::int64_t tick) const override;
    // Forgets what the model learnt.
    void reset() override;
    // The clone owns a copy of the model.
    std::unique_ptr<AnomalyDetector> clone() const override;
    const std::shared_ptr<ForecastModel> &model() const { return model_; }

private:
    std::shared_ptr<ForecastModel> model_;
    double confidence_, z_;
    bool update_anomalies_;
};

// Regular grid of interpolated points, cut into windows of fixed size.
class WindowGrid {
public:
    WindowGrid(double interval, std::int64_t window_size, std::shared_ptr<const OnlineInterpolator> interpolator);
    struct Window {
        double end_tick;
        std::vector<double> values;
    };
    // Adds one observation; returns the windows it completed.
    std::vector<Window> push(std::int64_t tick, double value);
    void reset();
    double interval() const { return interval_; }
    std::size_t window_size() const { return window_; }

private:
    double interval_;
    std::size_t window_;
    std::shared_ptr<const OnlineInterpolator> interp_;
    std::vector<double> ticks_, values_;  // recent observations
    std::vector<double> current_;         // points of the window being filled
    double next_ = 0.0;                   // next grid tick
    bool started_ = false;
};

class WindowedKnnAnomalyDetector final : public AnomalyDetector {
public:
    WindowedKnnAnomalyDetector(double confidence, std::int64_t k, std::int64_t min_windows, double regular_interval,
                               std::int64_t window_size, std::int64_t history_length,
                               std::shared_ptr<const OnlineInterpolator> interpolator);
    bool update_and_detect(std::int64_t tick, double value) override;
    bool is_anomaly(std::int64_t tick, double value) const override;
    std::pair<double, double> bounds(std::int64_t tick) const override;
    void reset() override;
    std::unique_ptr<AnomalyDetector> clone() const override { return std::make_unique<WindowedKnnAnomalyDetector>(*this); }
    // Score of the last completed window (NaN before one was scored).
    double last_score() const { return last_score_; }
    std::size_t history_size() const { return history_.size(); }

private:
    double knn_score(const std::vector<double> &w, std::size_t skip) const;

    double confidence_;
    std::size_t k_, min_windows_, history_length_;
    WindowGrid grid_;
    std::deque<std::vector<double>> history_;
    double last_score_ = kNaN;
};

class WindowedResidualAnomalyDetector final : public AnomalyDetector {
public:
    WindowedResidualAnomalyDetector(double regular_interval, std::int64_t window_size,
                                    std::shared_ptr<const OnlineInterpolator> interpolator,
                                    std::shared_ptr<ForecastModel> model, std::shared_ptr<AnomalyDetector> inner);
    bool update_and_detect(std::int64_t tick, double value) override;
    bool is_anomaly(std::int64_t tick, double value) const override;
    std::pair<double, double> bounds(std::int64_t tick) const override;
    void reset() override;
    std::unique_ptr<AnomalyDetector> clone() const override;
    const std::shared_ptr<ForecastModel> &model() const { return model_; }

private:
    WindowGrid grid_;
    std::shared_ptr<ForecastModel> model_;
    std::shared_ptr<AnomalyDetector> inner_;
};

}  // namespace kvx
