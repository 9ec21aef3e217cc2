/*
 * Implements the bookkeeping shared by forecasting models: a tick clock that turns a time offset
 * into a step horizon, a rolling error history, and the common update, forecast, reset and
 * serialization paths that call each model's own absorb, forecast and reset_state. Updates pass
 * through clock_.accept, and only accepted values reach absorb. record stores a prediction as
 * last_prediction_ and pushes its finite error into errors_. The common fields use tags 1 to 11,
 * and blobs restore through deserialize_model before being cast to the wanted model family.
 */
#include <kvx/forecasting/model.hpp>

#include <cmath>
#include <string>

namespace kvx {

// Divides the offset by the average interval and rounds to whole steps: with an interval of 10, dt
// 24 gives 2, and dt 3 rounds to 0 and is raised to 1. A negative or NaN dt gives -1, zero gives
// 0, and a non-positive or NaN interval gives 1. Results cap at 1e15 so the cast to int64 cannot
// overflow.
std::int64_t TickClock::horizon(double dt) const {
    if (!(dt >= 0.0)) return -1;
    if (dt == 0.0) return 0;
    const double step = average_interval();
    if (!(step > 0.0)) return 1;
    const double h = std::round(dt / step);
    if (!(h >= 1.0)) return 1;
    return h > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(h);
}

// ---- ErrorHistory ----

void ErrorHistory::push(double e) {
    // The running count and sums cover every error pushed since clear, not only those still in the
    // window; rmse and mae use them when full_ is set.
    count_ += 1.0;
    sum_sq_ += e * e;
    sum_abs_ += std::fabs(e);
    // Until it reaches length_ the buffer grows by appending. After that, head_ marks the oldest
    // slot, which the new error overwrites before head_ advances.
    if (values_.size() < length_) {
        values_.push_back(e);
        return;
    }
    values_[head_] = e;
    head_ = (head_ + 1) % length_;
}

void ErrorHistory::clear() {
    values_.clear();
    head_ = 0;
    count_ = sum_sq_ = sum_abs_ = 0.0;
}

std::vector<double> ErrorHistory::values() const {
    std::vector<double> out;
    out.reserve(values_.size());
    // Starts at head_ so the output runs oldest first. With length 3 after pushes a, b, c, d,
    // storage is d, b, c with head_ 1, and the output is b, c, d.
    for (std::size_t i = 0; i < values_.size(); ++i) out.push_back(values_[(head_ + i) % values_.size()]);
    return out;
}

double ErrorHistory::rmse() const {
    // With full_ set the statistic covers all errors since clear; otherwise it is recomputed over
    // the held window alone.
    if (full_) return count_ > 0 ? std::sqrt(sum_sq_ / count_) : kNaN;
    if (values_.empty()) return kNaN;
    double s = 0.0;
    for (double e : values_) s += e * e;
    return std::sqrt(s / static_cast<double>(values_.size()));
}

double ErrorHistory::mae() const {
    if (full_) return count_ > 0 ? sum_abs_ / count_ : kNaN;
    if (values_.empty()) return kNaN;
    double s = 0.0;
    for (double e : values_) s += std::fabs(e);
    return s / static_cast<double>(values_.size());
}

// Takes six consecutive tags from tag. Values go out oldest first, which is why read sets head_
// back to 0.
void ErrorHistory::write(Writer &w, std::uint16_t tag) const {
    w.i64(tag, static_cast<std::int64_t>(length_));
    w.boolean(tag + 1, full_);
    const auto v = values();
    w.f64s(tag + 2, v);
    w.f64(tag + 3, count_);
    w.f64(tag + 4, sum_sq_);
    w.f64(tag + 5, sum_abs_);
}

void ErrorHistory::read(Reader &r, std::uint16_t tag) {
    const std::int64_t len = r.i64(tag, "error history length");
    if (len < 1) r.fail("error history length " + std::to_string(len) + " is below 1");
    length_ = static_cast<std::size_t>(len);
    full_ = r.boolean(tag + 1, "error history mode");
    values_ = r.f64s(tag + 2, "error history");
    if (values_.size() > length_)
        r.fail("error history holds " + std::to_string(values_.size()) + " errors, more than its length " +
               std::to_string(length_));
    head_ = 0;
    count_ = r.f64(tag + 3, "error count");
    sum_sq_ = r.f64(tag + 4, "error sum of squares");
    sum_abs_ = r.f64(tag + 5, "error absolute sum");
    // The count must be a whole number, at least the number of errors held and below 9e15, where
    // doubles still hold integers exactly; a NaN count fails the comparisons too.
    if (!(count_ >= static_cast<double>(values_.size())) || !(count_ < 9.0e15) || count_ != std::floor(count_))
        r.fail("error count does not match the errors held");
}

// ---- ForecastModel ----

void ForecastModel::update(std::int64_t tick, double y) {
    // Ticks the clock does not accept are dropped without reaching the model.
    if (clock_.accept(tick)) absorb(&y, 1);
}

void ForecastModel::update_batch(std::span<const std::int64_t> ticks, std::span<const double> ys) {
    if (ticks.size() != ys.size())
        throw ArgumentError("update_model: " + std::to_string(ticks.size()) + " ticks but " +
                            std::to_string(ys.size()) + " values");
    // accept runs once per tick in batch order; the kept values are then absorbed together in a
    // single call.
    std::vector<double> kept;
    kept.reserve(ys.size());
    for (std::size_t i = 0; i < ys.size(); ++i)
        if (clock_.accept(ticks[i])) kept.push_back(ys[i]);
    if (!kept.empty()) absorb(kept.data(), kept.size());
}

double ForecastModel::forecast_at(std::int64_t tick) const {
    // Returns NaN before any tick, before the model is initialized, or for a tick earlier than the
    // last one. The last tick itself gives the stored prediction rather than a fresh forecast.
    if (clock_.count == 0 || !initialized()) return kNaN;
    if (tick < clock_.last) return kNaN;
    if (tick == clock_.last) return last_prediction_;
    // In doubles: the difference of two far-apart ticks may not fit an int64.
    return forecast(clock_.horizon(static_cast<double>(tick) - static_cast<double>(clock_.last)));
}

double ForecastModel::forecast_at(double tick) const {
    if (clock_.count == 0 || !initialized() || std::isnan(tick)) return kNaN;
    // A dt between zero and half an interval rounds to 0 steps, but horizon raises it to 1, so it
    // still gets a one-step forecast.
    const double dt = tick - static_cast<double>(clock_.last);
    if (dt < 0.0) return kNaN;
    if (dt == 0.0) return last_prediction_;
    return forecast(clock_.horizon(dt));
}

void ForecastModel::reset() {
    // Clears the clock, errors and last prediction here, then the model's own state through
    // reset_state.
    clock_ = TickClock{};
    errors_.clear();
    last_prediction_ = kNaN;
    reset_state();
}

void ForecastModel::record(double y, double yhat) {
    last_prediction_ = yhat;
    // The error is actual minus predicted. A non-finite value or prediction still sets
    // last_prediction_ but adds no error.
    if (std::isfinite(y) && std::isfinite(yhat)) errors_.push(y - yhat);
}

void ForecastModel::write_common(Writer &w) const {
    w.i64(1, clock_.first);
    w.i64(2, clock_.last);
    w.i64(3, clock_.count);
    w.i64(4, clock_.skipped);
    w.f64(5, last_prediction_);
    errors_.write(w, 6);  // tags 6 .. 11
}

void ForecastModel::read_common(Reader &r) {
    clock_.first = r.i64(1, "first tick");
    clock_.last = r.i64(2, "last tick");
    clock_.count = r.i64(3, "tick count");
    clock_.skipped = r.i64(4, "skipped updates");
    if (clock_.count < 0 || clock_.skipped < 0) r.fail("negative tick count");
    // Once ticks exist, the last tick may not precede the first.
    if (clock_.count > 0 && clock_.last < clock_.first) r.fail("last tick before first tick");
    last_prediction_ = r.f64(5, "last prediction");
    errors_.read(r, 6);
}

std::vector<std::uint8_t> to_blob(const Model &m) {
    Writer w;
    m.serialize(w);
    // finish stamps the blob with the model's kind, which deserialize_model switches on.
    return w.finish(m.kind());
}

std::unique_ptr<ForecastModel> deserialize_forecast_model(std::span<const std::uint8_t> blob) {
    auto m = deserialize_model(blob);
    if (auto *f = dynamic_cast<ForecastModel *>(m.get())) {
        // release gives up ownership before the cast pointer is rewrapped, so the object is not
        // deleted twice. On a kind mismatch m still owns the object and frees it as the exception
        // leaves.
        m.release();
        return std::unique_ptr<ForecastModel>(f);
    }
    throw FormatError("model blob of kind " + std::to_string(static_cast<int>(m->kind())) +
                      " is not a univariate forecasting model");
}

std::unique_ptr<ExogenousModel> deserialize_exogenous_model(std::span<const std::uint8_t> blob) {
    auto m = deserialize_model(blob);
    if (auto *f = dynamic_cast<ExogenousModel *>(m.get())) {
        m.release();
        return std::unique_ptr<ExogenousModel>(f);
    }
    throw FormatError("model blob of kind " + std::to_string(static_cast<int>(m->kind())) +
                      " is not an exogenous-input model");
}

}  // namespace kvx
