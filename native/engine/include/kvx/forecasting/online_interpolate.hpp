// Online interpolators: the value at a tick from the observations around it. Each uses up
// to `pre` observations before the tick and `post` after it (the nearest ones; non-finite
// values are left out):
//   linear     least-squares line through them
//   spline     natural cubic spline through them
//   averaging  their mean
//   forecasting  the model's forecast_at(tick)
// An observation exactly at the tick is returned as it is. With no usable observation the
// result is NaN.
#pragma once

#include <kvx/forecasting/model.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace kvx {

class OnlineInterpolator {
public:
    virtual ~OnlineInterpolator() = default;
    // ticks ascending, values of equal length (else ArgumentError).
    virtual double interpolate(std::span<const double> ticks, std::span<const double> values, double tick) const = 0;
    // Observations wanted before and after the tick.
    virtual std::size_t pre_cursors() const = 0;
    virtual std::size_t post_cursors() const = 0;
};

enum class NeighbourFit : unsigned char { Linear, Spline, Averaging };

class NeighbourInterpolator final : public OnlineInterpolator {
public:
    NeighbourInterpolator(NeighbourFit fit, std::int64_t pre_cursors, std::int64_t post_cursors);
    double interpolate(std::span<const double> ticks, std::span<const double> values, double tick) const override;
    std::size_t pre_cursors() const override { return pre_; }
    std::size_t post_cursors() const override { return post_; }
    NeighbourFit fit() const { return fit_; }

private:
    NeighbourFit fit_;
    std::size_t pre_, post_;
};

class ForecastingInterpolator final : public OnlineInterpolator {
public:
    explicit ForecastingInterpolator(std::shared_ptr<ForecastModel> model);
    double interpolate(std::span<const double> ticks, std::span<const double> values, double tick) const override;
    std::size_t pre_cursors() const override { return 0; }
    std::size_t post_cursors() const override { return 0; }
    const std::shared_ptr<ForecastModel> &model() const { return model_; }

private:
    std::shared_ptr<ForecastModel> model_;
};

// linear(1, 1): what a missing interpolator means.
std::shared_ptr<const OnlineInterpolator> default_online_interpolator();

}  // namespace kvx
