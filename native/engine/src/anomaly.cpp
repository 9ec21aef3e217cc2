/*
 * Online anomaly detectors that take one (tick, value) at a time. ResidualAnomalyDetector keeps a
 * running mean and variance and flags values more than z standard deviations away, while
 * BoundedAnomalyDetector flags values outside a forecasting model's band and then feeds that
 * model. The two windowed detectors first pass observations through a WindowGrid, which
 * interpolates them onto a regular grid and hands back each window once it is full. The KNN
 * detector scores a window by its distance to past windows; the residual detector forecasts the
 * window mean and passes the residual to an inner detector. Their is_anomaly runs the update on a
 * copy, so the detector itself is left unchanged.
 */
#include <kvx/forecasting/anomaly.hpp>

#include <kvx/core/stats.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace kvx {

namespace {
// Residuals seen before the z-test judges any.
constexpr double kMinResiduals = 10.0;
}  // namespace

// Two-sided normal quantile: a confidence of 0.95 gives normal_quantile(0.975), about 1.96. The
// negated test refuses NaN as well.
double confidence_z(double confidence, const char *who) {
    if (!(confidence > 0.0 && confidence < 1.0))
        throw ArgumentError(std::string(who) + ": confidence must lie in (0, 1), got " + std::to_string(confidence));
    return normal_quantile((1.0 + confidence) / 2.0);
}

// ---- residual z-test ----

ResidualAnomalyDetector::ResidualAnomalyDetector(double confidence)
    : confidence_(confidence), z_(confidence_z(confidence, "AnomalyDetector")) {}

// The value is judged only against the residuals seen before it, using the sample standard
// deviation (divisor count - 1); nothing is flagged before kMinResiduals values. When every
// earlier residual was equal (sd 0), any value other than their mean counts as anomalous.
bool ResidualAnomalyDetector::is_anomaly(std::int64_t, double value) const {
    if (!std::isfinite(value) || count_ < kMinResiduals) return false;
    const double sd = std::sqrt(m2_ / (count_ - 1.0));
    return sd > 0.0 ? std::fabs(value - mean_) > z_ * sd : value != mean_;
}

// Judging the value before folding it in keeps it from widening its own band. The update is
// Welford's, which keeps the mean and the sum of squared deviations m2_ in one pass. Non-finite
// values are neither flagged nor counted.
bool ResidualAnomalyDetector::update_and_detect(std::int64_t tick, double value) {
    const bool anomalous = is_anomaly(tick, value);
    if (std::isfinite(value)) {
        count_ += 1.0;
        const double d = value - mean_;
        mean_ += d / count_;
        m2_ += d * (value - mean_);
    }
    return anomalous;
}

std::pair<double, double> ResidualAnomalyDetector::bounds(std::int64_t) const {
    if (count_ < kMinResiduals) return {kNaN, kNaN};
    const double sd = std::sqrt(m2_ / (count_ - 1.0));
    return {mean_ - z_ * sd, mean_ + z_ * sd};
}

void ResidualAnomalyDetector::reset() { count_ = mean_ = m2_ = 0.0; }

// ---- bounded ----

BoundedAnomalyDetector::BoundedAnomalyDetector(std::shared_ptr<ForecastModel> model, double confidence,
                                               bool update_anomalies)
    : model_(std::move(model)), confidence_(confidence),
      z_(confidence_z(confidence, "BoundedAnomalyDetector")), update_anomalies_(update_anomalies) {
    if (!model_) throw ArgumentError("BoundedAnomalyDetector: needs a forecasting model");
}

std::pair<double, double> BoundedAnomalyDetector::bounds(std::int64_t tick) const {
    // Bounds exist only for ticks after the model's last observation. The half-width is z times
    // the model's one-step RMSE times its variance scale: with z 1.96, RMSE 2 and scale 1 the band
    // is forecast ± 3.92.
    if (!model_->initialized() || tick <= model_->last_tick()) return {kNaN, kNaN};
    const double yhat = model_->forecast_at(tick);
    const double half = z_ * model_->one_step_rmse() * model_->bound_variance_scale();
    if (!std::isfinite(yhat) || !std::isfinite(half)) return {kNaN, kNaN};
    return {yhat - half, yhat + half};
}

bool BoundedAnomalyDetector::is_anomaly(std::int64_t tick, double value) const {
    const auto [lo, hi] = bounds(tick);
    return std::isfinite(value) && std::isfinite(lo) && (value < lo || value > hi);
}

bool BoundedAnomalyDetector::update_and_detect(std::int64_t tick, double value) {
    const bool anomalous = is_anomaly(tick, value);
    // With update_anomalies off, an anomalous value is replaced by the model's own forecast, so
    // outliers do not pull the model towards them.
    model_->update(tick, anomalous && !update_anomalies_ ? model_->forecast_at(tick) : value);
    return anomalous;
}

void BoundedAnomalyDetector::reset() { model_->reset(); }

std::unique_ptr<AnomalyDetector> BoundedAnomalyDetector::clone() const {
    return std::make_unique<BoundedAnomalyDetector>(std::shared_ptr<ForecastModel>(model_->clone()), confidence_,
                                                    update_anomalies_);
}

// ---- grid ----

WindowGrid::WindowGrid(double interval, std::int64_t window_size, std::shared_ptr<const OnlineInterpolator> interpolator)
    : interval_(interval), window_(0), interp_(interpolator ? std::move(interpolator) : default_online_interpolator()) {
    if (!(interval > 0.0) || !std::isfinite(interval))
        throw ArgumentError("windowed detector: regular interval must be positive, got " + std::to_string(interval));
    if (window_size < 1)
        throw ArgumentError("windowed detector: window size must be 1 or more, got " + std::to_string(window_size));
    window_ = static_cast<std::size_t>(window_size);
}

void WindowGrid::reset() {
    ticks_.clear();
    values_.clear();
    current_.clear();
    next_ = 0.0;
    started_ = false;
}

// Observation ticks must strictly increase. The grid starts at the first tick, and next_ is the
// next grid point still to be made. Each point that is made has its interpolated value appended to
// current_, and a window, tagged with its last grid point, is emitted whenever window_ values have
// gathered. Example with interval 1, window 3 and post 1: pushing ticks 0 and 1.5 makes points 0
// and 1, and point 2 waits for an observation at or after it.
std::vector<WindowGrid::Window> WindowGrid::push(std::int64_t tick, double value) {
    std::vector<Window> done;
    const double t = static_cast<double>(tick);
    if (!ticks_.empty() && t <= ticks_.back()) return done;  // out of order: ignored
    ticks_.push_back(t);
    values_.push_back(value);
    if (!started_) {
        started_ = true;
        next_ = t;
    }
    const std::size_t post = interp_->post_cursors(), pre = interp_->pre_cursors();
    while (true) {
        // A grid point is made once `post` observations lie after it (or one sits on it).
        const std::size_t split =
            static_cast<std::size_t>(std::upper_bound(ticks_.begin(), ticks_.end(), next_) - ticks_.begin());
        const bool on_point = split > 0 && ticks_[split - 1] == next_;
        const std::size_t after = ticks_.size() - split;
        if (!(on_point || (after >= std::max<std::size_t>(post, 1) && next_ <= t))) break;
        const double v = interp_->interpolate(ticks_, values_, next_);
        current_.push_back(v);
        if (current_.size() == window_) {
            done.push_back({next_, current_});
            current_.clear();
        }
        next_ += interval_;
    }
    // Keep the observations the coming grid points can still use.
    const std::size_t before =
        static_cast<std::size_t>(std::lower_bound(ticks_.begin(), ticks_.end(), next_) - ticks_.begin());
    // Keeps pre + 1 observations before the next grid point, plus every one after it, and drops
    // the rest so memory stays bounded.
    if (before > pre + 1) {
        const auto drop = static_cast<long>(before - pre - 1);
        ticks_.erase(ticks_.begin(), ticks_.begin() + drop);
        values_.erase(values_.begin(), values_.begin() + drop);
    }
    return done;
}

// ---- windowed KNN ----

WindowedKnnAnomalyDetector::WindowedKnnAnomalyDetector(double confidence, std::int64_t k, std::int64_t min_windows,
                                                       double regular_interval, std::int64_t window_size,
                                                       std::int64_t history_length,
                                                       std::shared_ptr<const OnlineInterpolator> interpolator)
    : confidence_(confidence), k_(0), min_windows_(0), history_length_(0),
      grid_(regular_interval, window_size, std::move(interpolator)) {
    confidence_z(confidence, "WindowedKNNAnomalyDetector");
    if (k < 1) throw ArgumentError("WindowedKNNAnomalyDetector: k must be 1 or more, got " + std::to_string(k));
    if (history_length < 2)
        throw ArgumentError("WindowedKNNAnomalyDetector: history length must be 2 or more, got " +
                            std::to_string(history_length));
    k_ = static_cast<std::size_t>(k);
    min_windows_ = static_cast<std::size_t>(std::max<std::int64_t>(min_windows, 2));
    history_length_ = static_cast<std::size_t>(history_length);
}

// Mean Euclidean distance from w to its k nearest windows in history_, leaving out entry skip; a
// skip equal to history_.size() leaves none out. With fewer than k other windows the mean is taken
// over those there are, and with none it is NaN.
double WindowedKnnAnomalyDetector::knn_score(const std::vector<double> &w, std::size_t skip) const {
    std::vector<double> d;
    d.reserve(history_.size());
    for (std::size_t i = 0; i < history_.size(); ++i) {
        if (i == skip) continue;
        const auto &h = history_[i];
        double s = 0.0;
        for (std::size_t j = 0; j < w.size(); ++j) s += (w[j] - h[j]) * (w[j] - h[j]);
        d.push_back(std::sqrt(s));
    }
    if (d.empty()) return kNaN;
    const std::size_t k = std::min(k_, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<long>(k), d.end());
    return mean(d.data(), k);
}

bool WindowedKnnAnomalyDetector::update_and_detect(std::int64_t tick, double value) {
    bool anomalous = false;
    for (auto &w : grid_.push(tick, value)) {
        // A window with any non-finite cell is dropped: it is neither scored nor stored.
        if (std::any_of(w.values.begin(), w.values.end(), [](double v) { return !std::isfinite(v); })) continue;
        // The threshold is the confidence quantile of the leave-one-out scores of every stored
        // window, recomputed for each new window. Its cost therefore grows with the square of the
        // history length times the window size. min_windows_ is at least 2, so each stored window
        // has another one to be compared with.
        if (history_.size() >= min_windows_) {
            const double score = knn_score(w.values, history_.size());
            std::vector<double> loo(history_.size());
            for (std::size_t i = 0; i < history_.size(); ++i) loo[i] = knn_score(history_[i], i);
            const double threshold = quantile_inplace(loo, confidence_);
            last_score_ = score;
            anomalous = anomalous || score > threshold;
        }
        history_.push_back(std::move(w.values));
        if (history_.size() > history_length_) history_.pop_front();
    }
    return anomalous;
}

bool WindowedKnnAnomalyDetector::is_anomaly(std::int64_t tick, double value) const {
    // The whole detector, grid and history included, is copied and updated. The answer matches
    // what update_and_detect would return, while this object stays as it was.
    WindowedKnnAnomalyDetector copy(*this);
    return copy.update_and_detect(tick, value);
}

std::pair<double, double> WindowedKnnAnomalyDetector::bounds(std::int64_t) const { return {kNaN, kNaN}; }

void WindowedKnnAnomalyDetector::reset() {
    grid_.reset();
    history_.clear();
    last_score_ = kNaN;
}

// ---- windowed residual ----

WindowedResidualAnomalyDetector::WindowedResidualAnomalyDetector(double regular_interval, std::int64_t window_size,
                                                                 std::shared_ptr<const OnlineInterpolator> interpolator,
                                                                 std::shared_ptr<ForecastModel> model,
                                                                 std::shared_ptr<AnomalyDetector> inner)
    : grid_(regular_interval, window_size, std::move(interpolator)), model_(std::move(model)), inner_(std::move(inner)) {
    if (!model_) throw ArgumentError("WindowedResidualAnomalyDetector: needs a forecasting model");
    if (!inner_) throw ArgumentError("WindowedResidualAnomalyDetector: needs an anomaly detector");
}

// Each window is reduced to its mean and stamped at its last grid point, rounded to an integer
// tick. The residual is scored only once the model is initialised and the tick lies after the
// model's last one; the model is then updated with the mean in every case.
bool WindowedResidualAnomalyDetector::update_and_detect(std::int64_t tick, double value) {
    bool anomalous = false;
    for (const auto &w : grid_.push(tick, value)) {
        const double mu = mean(w.values.data(), w.values.size());
        const auto end = static_cast<std::int64_t>(std::llround(w.end_tick));
        if (model_->initialized() && end > model_->last_tick()) {
            const double residual = mu - model_->forecast_at(end);
            // The inner detector is called before the ||, so it sees every residual even after an
            // earlier window in the same push was flagged.
            if (std::isfinite(residual)) anomalous = inner_->update_and_detect(end, residual) || anomalous;
        }
        model_->update(end, mu);
    }
    return anomalous;
}

bool WindowedResidualAnomalyDetector::is_anomaly(std::int64_t tick, double value) const {
    auto copy = clone();
    return copy->update_and_detect(tick, value);
}

std::pair<double, double> WindowedResidualAnomalyDetector::bounds(std::int64_t) const { return {kNaN, kNaN}; }

void WindowedResidualAnomalyDetector::reset() {
    grid_.reset();
    model_->reset();
    inner_->reset();
}

std::unique_ptr<AnomalyDetector> WindowedResidualAnomalyDetector::clone() const {
    // The copy constructor copies the shared pointers; replacing them with clones keeps the copy
    // from updating the original's model and inner detector.
    auto copy = std::make_unique<WindowedResidualAnomalyDetector>(*this);
    copy->model_ = std::shared_ptr<ForecastModel>(model_->clone());
    copy->inner_ = std::shared_ptr<AnomalyDetector>(inner_->clone());
    return copy;
}

}  // namespace kvx
