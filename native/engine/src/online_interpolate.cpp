/*
 * Estimates a value at a tick from parallel spans of ticks and values. NeighbourInterpolator fits
 * an average, a least-squares line or a natural spline through the nearest finite observations on
 * each side. ForecastingInterpolator ignores the series and asks a shared forecasting model for
 * its forecast at the tick. Both first check that the two spans have equal lengths, and the
 * default is a linear fit through one neighbour on each side.
 */
#include <kvx/forecasting/online_interpolate.hpp>

#include <kvx/core/stats.hpp>
#include <kvx/series/fill.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kvx {

namespace {
void check_lengths(std::span<const double> ticks, std::span<const double> values) {
    if (ticks.size() != values.size())
        throw ArgumentError("interpolate: " + std::to_string(ticks.size()) + " ticks but " +
                            std::to_string(values.size()) + " values");
}
}  // namespace

NeighbourInterpolator::NeighbourInterpolator(NeighbourFit fit, std::int64_t pre_cursors, std::int64_t post_cursors)
    : fit_(fit), pre_(0), post_(0) {
    // Counts are checked while still signed, so a negative one cannot wrap into a huge size_t.
    // Zero on both sides is rejected because no neighbour could ever be taken.
    if (pre_cursors < 0 || post_cursors < 0)
        throw ArgumentError("online interpolator: cursor counts must be 0 or more, got " + std::to_string(pre_cursors) +
                            " and " + std::to_string(post_cursors));
    if (pre_cursors + post_cursors == 0)
        throw ArgumentError("online interpolator: needs at least one observation before or after the tick");
    pre_ = static_cast<std::size_t>(pre_cursors);
    post_ = static_cast<std::size_t>(post_cursors);
}

double NeighbourInterpolator::interpolate(std::span<const double> ticks, std::span<const double> values,
                                          double tick) const {
    check_lengths(ticks, values);
    const std::size_t n = ticks.size();
    // The binary search assumes ascending ticks; split is the first index whose tick is not below
    // the query. An exact hit with a finite value is returned as it stands.
    const std::size_t split = static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), tick) - ticks.begin());
    if (split < n && ticks[split] == tick && std::isfinite(values[split])) return values[split];
    // Nearest finite observations: up to pre_ before, up to post_ after.
    std::vector<double> xs, ys;
    xs.reserve(pre_ + post_);
    ys.reserve(pre_ + post_);
    // Walks left taking up to pre_ finite values strictly before the tick, nearest first, then
    // reverses them so xs ascends. With ticks 1, 2, 3, 5, tick 4, pre 2 and post 1: split is 3,
    // the walk takes 3 then 2, which reverse to 2, 3, and 5 is added after.
    for (std::size_t i = split, taken = 0; i > 0 && taken < pre_; --i)
        if (std::isfinite(values[i - 1]) && ticks[i - 1] < tick) {
            xs.push_back(ticks[i - 1]);
            ys.push_back(values[i - 1]);
            ++taken;
        }
    std::reverse(xs.begin(), xs.end());
    std::reverse(ys.begin(), ys.end());
    // Requiring ticks[i] > tick skips an exact match whose value was not finite.
    for (std::size_t i = split, taken = 0; i < n && taken < post_; ++i)
        if (std::isfinite(values[i]) && ticks[i] > tick) {
            xs.push_back(ticks[i]);
            ys.push_back(values[i]);
            ++taken;
        }
    const std::size_t k = xs.size();
    if (k == 0) return kNaN;
    // A single neighbour gives no slope, so every fit falls back to its value.
    if (fit_ == NeighbourFit::Averaging || k == 1) return mean(ys.data(), k);
    if (fit_ == NeighbourFit::Linear) {
        const LineFit f = fit_line(xs.data(), ys.data(), k);
        return f.intercept + f.slope * tick;
    }
    // Spline: knots must be strictly increasing (ticks ascending; drop repeats).
    std::vector<double> kx, ky;
    for (std::size_t i = 0; i < k; ++i)
        if (kx.empty() || xs[i] > kx.back()) {
            kx.push_back(xs[i]);
            ky.push_back(ys[i]);
        }
    // When repeated ticks leave only one knot, that knot's value is returned.
    if (kx.size() < 2) return ky.front();
    return NaturalSpline(std::move(kx), std::move(ky))(tick);
}

ForecastingInterpolator::ForecastingInterpolator(std::shared_ptr<ForecastModel> model) : model_(std::move(model)) {
    if (!model_) throw ArgumentError("forecasting interpolator: needs a model");
}

double ForecastingInterpolator::interpolate(std::span<const double> ticks, std::span<const double> values,
                                            double tick) const {
    check_lengths(ticks, values);
    // The series only goes through the length check. The result comes from the model alone, so it
    // is NaN when the model has no data or the tick precedes its last one.
    return model_->forecast_at(tick);
}

std::shared_ptr<const OnlineInterpolator> default_online_interpolator() {
    return std::make_shared<const NeighbourInterpolator>(NeighbourFit::Linear, 1, 1);
}

}  // namespace kvx
