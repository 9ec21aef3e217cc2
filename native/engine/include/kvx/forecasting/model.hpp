// The model interfaces every forecasting family implements, the bookkeeping they share
// (ticks, error history, last one-step prediction) and the blob registry.
//
// Univariate models assume regular sampling: each accepted observation is the next step. A
// tick not above the last accepted one is skipped and counted, never an error. A non-finite
// value is a missing step that the model propagates by its own prediction.
#pragma once

#include <kvx/core/errors.hpp>
#include <kvx/core/serialize.hpp>
#include <kvx/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kvx {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Blob tags 1..31 belong to the shared bookkeeping below; model fields start at 32.
inline constexpr std::uint16_t kFirstModelTag = 32;

// Ticks seen by a model: first, last, count, skipped.
struct TickClock {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t count = 0;
    std::int64_t skipped = 0;

    // Counts the tick; true when it is above the last accepted one (or the first).
    bool accept(std::int64_t tick) {
        if (count > 0 && tick <= last) {
            ++skipped;
            return false;
        }
        if (count == 0) first = tick;
        last = tick;
        ++count;
        return true;
    }
    // (last - first) / (count - 1); -1 with fewer than two ticks.
    double average_interval() const {
        return count < 2 ? -1.0
                         : (static_cast<double>(last) - static_cast<double>(first)) / static_cast<double>(count - 1);
    }
    // Steps from the last tick to t: 0 at last, max(1, round(dt / interval)) beyond, -1 before.
    std::int64_t horizon(double dt) const;
};

// One-step errors after initialisation. The last `length` errors are held as values; the
// statistics (size, RMSE, MAE) cover all errors when `full` is set, else those held. A
// full history thus costs constant memory, so a model copy stays cheap however long it ran.
class ErrorHistory {
public:
    ErrorHistory() = default;
    ErrorHistory(std::size_t length, bool full) : length_(length == 0 ? 1 : length), full_(full) {}

    void push(double e);
    void clear();
    // Errors the statistics cover.
    std::size_t size() const { return full_ ? static_cast<std::size_t>(count_) : values_.size(); }
    bool keeps_all() const { return full_; }
    std::size_t length() const { return length_; }
    // The last (up to `length`) errors, oldest first.
    std::vector<double> values() const;
    double rmse() const;
    double mae() const;

    void write(Writer &w, std::uint16_t tag) const;  // tags tag .. tag + 5
    void read(Reader &r, std::uint16_t tag);

private:
    std::size_t length_ = 1;
    bool full_ = true;
    std::vector<double> values_;  // ring of up to length_ values
    std::size_t head_ = 0;        // next slot to overwrite once the ring is full
    double count_ = 0.0, sum_sq_ = 0.0, sum_abs_ = 0.0;  // over every error pushed
};

// Anything with a blob.
class Model {
public:
    virtual ~Model() = default;
    virtual ModelKind kind() const = 0;
    // Writes the payload fields (tags ascending).
    virtual void serialize(Writer &w) const = 0;
};

std::vector<std::uint8_t> to_blob(const Model &m);

class ForecastModel : public Model {
public:
    // One observation. Skipped (and counted) when the tick is not above the last one.
    void update(std::int64_t tick, double y);
    // A batch in time order; ArgumentError when the lengths differ.
    void update_batch(std::span<const std::int64_t> ticks, std::span<const double> ys);

    virtual bool initialized() const = 0;

    // The forecast at a tick: the last one-step prediction at the last tick, the h-step
    // forecast beyond it, NaN before it or when not initialised.
    double forecast_at(std::int64_t tick) const;
    double forecast_at(double tick) const;
    // h >= 1 steps after the last accepted observation; NaN when not initialised.
    virtual double forecast(std::int64_t h) const = 0;

    std::int64_t last_tick() const { return clock_.last; }
    double average_interval() const { return clock_.average_interval(); }
    std::int64_t skipped_updates() const { return clock_.skipped; }
    std::int64_t observation_count() const { return clock_.count; }
    const ErrorHistory &error_history() const { return errors_; }
    // The one-step prediction made for the last observation (in-sample fitted value when it
    // was part of the training block); NaN when none was made.
    double last_prediction() const { return last_prediction_; }

    // Typical one-step error size for prediction bounds: the error history's RMSE by
    // default; NaN when there is nothing to go on.
    virtual double one_step_rmse() const { return errors_.rmse(); }
    // Scale of the prediction-bound variance (anomaly bounds); 1 unless the model refits it.
    virtual double bound_variance_scale() const { return 1.0; }

    // Forgets everything learnt; the configuration stays.
    void reset();

    virtual std::unique_ptr<ForecastModel> clone() const = 0;

protected:
    ForecastModel() = default;
    ForecastModel(std::size_t error_history_length, bool full_error_history)
        : errors_(error_history_length, full_error_history) {}
    ForecastModel(const ForecastModel &) = default;
    ForecastModel &operator=(const ForecastModel &) = default;

    // Accepted values of one update call, in time order.
    virtual void absorb(const double *ys, std::size_t n) = 0;
    virtual void reset_state() = 0;

    // Records the one-step prediction made for y (error history when both are finite).
    void record(double y, double yhat);

    // Shared bookkeeping in tags 1..31.
    void write_common(Writer &w) const;
    void read_common(Reader &r);

    TickClock clock_;
    ErrorHistory errors_;
    double last_prediction_ = kNaN;
};

// Models with exogenous inputs; ticks are implicit (0, 1, ... per training row).
class ExogenousModel : public Model {
public:
    // ys: n values; X: row-major n x k (k may be 0, then X may be null).
    virtual void update(std::span<const double> ys, const double *X, std::size_t rows, std::size_t cols) = 0;
    // `steps` after the last training row; a missing row means the last training row.
    // NaN when not initialised; ArgumentError for a row of the wrong length.
    virtual double forecast_ahead(std::int64_t steps, std::optional<std::span<const double>> row) const = 0;
    virtual bool initialized() const = 0;
    virtual void reset() = 0;
    virtual std::int64_t last_tick() const = 0;
    virtual double average_interval() const = 0;
    virtual std::unique_ptr<ExogenousModel> clone() const = 0;
};

// Algorithm handles: immutable configuration that makes fresh models.
struct ForecastAlgorithm {
    virtual ~ForecastAlgorithm() = default;
    virtual std::unique_ptr<ForecastModel> make_model() const = 0;
};

struct ExogenousAlgorithm {
    virtual ~ExogenousAlgorithm() = default;
    virtual std::unique_ptr<ExogenousModel> make_model() const = 0;
};

// Restores a model from its blob, dispatching on the kind in the header (registry.cpp).
std::unique_ptr<Model> deserialize_model(std::span<const std::uint8_t> blob);
// The same, requiring the family; FormatError for a blob of another family.
std::unique_ptr<ForecastModel> deserialize_forecast_model(std::span<const std::uint8_t> blob);
std::unique_ptr<ExogenousModel> deserialize_exogenous_model(std::span<const std::uint8_t> blob);

}  // namespace kvx
