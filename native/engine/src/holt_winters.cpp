#include <kvx/forecasting/holt_winters.hpp>

#include <kvx/core/optim.hpp>
#include <kvx/core/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace kvx {

namespace {

template <SeasonalType S, bool Damped>
void run(HoltWintersState &st, const double *y, std::size_t n, double *fitted) {
    const double alpha = st.alpha, gamma = st.gamma, phi = Damped ? st.phi : 1.0;
    // The trend update b' = beta (L' - L) + (1 - beta) phi b, with L' from the same step, is
    // b' = k1 (d - L) + k2 b (d the deseasonalised value): it no longer waits for L', so each
    // step's level and trend updates run side by side.
    const double k1 = alpha * st.beta, k2 = phi * (1.0 - alpha * st.beta);
    double L = st.level, b = st.trend, bt = Damped ? phi * b : b;  // bt = phi b
    double *s = st.season.data();
    const std::size_t m = static_cast<std::size_t>(st.m);
    std::size_t pos = static_cast<std::size_t>(st.pos);
    for (std::size_t t = 0; t < n; ++t) {
        const double base = L + bt;
        const double si = S == SeasonalType::None ? (S == SeasonalType::Multiplicative ? 1.0 : 0.0) : s[pos];
        const double yhat = S == SeasonalType::Multiplicative ? base * si : base + si;
        fitted[t] = yhat;
        const double yt = y[t];
        if (std::isfinite(yt)) {
            const double deseason = S == SeasonalType::Multiplicative ? yt / si : yt - si;
            const double dl = deseason - L;
            L = alpha * deseason + (1.0 - alpha) * base;
            const double bn = k1 * dl + k2 * b;
            bt = Damped ? phi * k1 * dl + phi * k2 * b : bn;
            b = bn;
            if constexpr (S != SeasonalType::None)
                s[pos] = gamma * (S == SeasonalType::Multiplicative ? yt / L : yt - L) + (1.0 - gamma) * si;
        } else {
            L = base;
            b = bt;
            bt = Damped ? phi * b : b;
        }
        if constexpr (S != SeasonalType::None)
            if (++pos == m) pos = 0;
    }
    st.level = L;
    st.trend = b;
    st.pos = static_cast<std::int64_t>(pos);
}

// Metrics that are a sum of squared or absolute errors over their count, and their value.
bool sums_squares(ErrorMetric metric) {
    return metric == ErrorMetric::MSE || metric == ErrorMetric::RMSE || metric == ErrorMetric::NRMSE;
}
bool sums_absolutes(ErrorMetric metric) { return metric == ErrorMetric::MAE || metric == ErrorMetric::MASE; }

double summed_metric(ErrorMetric metric, double sum, double cnt, const MetricScale &scale) {
    if (cnt == 0) return kNaN;
    const double v = sum / cnt;
    switch (metric) {
    case ErrorMetric::MSE: return v;
    case ErrorMetric::RMSE: return std::sqrt(v);
    case ErrorMetric::NRMSE: return scale.range > 0 ? std::sqrt(v) / scale.range : kNaN;
    case ErrorMetric::MAE: return v;
    default: return scale.naive_mae > 0 ? v / scale.naive_mae : kNaN;
    }
}

// The sum of errors beyond which a summed metric over at most `count` errors exceeds `bound`
// (the sum grows with every error, so a fit whose sum passes it cannot end below the bound);
// +inf for the other metrics or no bound.
double sum_limit(ErrorMetric metric, double bound, double count, const MetricScale &scale) {
    const double inf = std::numeric_limits<double>::infinity();
    if (!(bound < inf) || !(bound >= 0.0)) return inf;
    switch (metric) {
    case ErrorMetric::MSE: return bound * count;
    case ErrorMetric::RMSE: return bound * bound * count;
    case ErrorMetric::NRMSE: return scale.range > 0 ? bound * scale.range * bound * scale.range * count : inf;
    case ErrorMetric::MAE: return bound * count;
    case ErrorMetric::MASE: return scale.naive_mae > 0 ? bound * scale.naive_mae * count : inf;
    default: return inf;
    }
}

// Metric of y against fitted over [from, to), skipping non-finite pairs.
double metric_over(ErrorMetric metric, const double *y, const double *fitted, std::size_t from, std::size_t to,
                   const MetricScale &scale) {
    if (!sums_squares(metric) && !sums_absolutes(metric)) {
        MetricAccumulator a;
        for (std::size_t t = from; t < to; ++t) a.add(y[t], fitted[t]);
        return metric_value(metric, a, scale);
    }
    const bool squares = sums_squares(metric);
    double acc = 0.0, cnt = 0.0;
    for (std::size_t t = from; t < to; ++t) {
        const double e = y[t] - fitted[t];
        if (std::isfinite(e)) { acc += squares ? e * e : std::fabs(e); cnt += 1.0; }
    }
    return summed_metric(metric, acc, cnt, scale);
}

// The metric of the one-step forecasts of y[0, n) as hw_filter makes them (the state ends
// after the last value, fitted holds the forecasts), or +inf as soon as the errors summed
// so far pass `stop` (then the state and fitted are left part-way).
double one_step_metric(HoltWintersState &st, const double *y, std::size_t n, double *fitted, ErrorMetric metric,
                       const MetricScale &scale, double stop) {
    if (!(stop < std::numeric_limits<double>::infinity())) {
        hw_filter(st, y, n, fitted);
        return metric_over(metric, y, fitted, 0, n, scale);
    }
    const bool squares = sums_squares(metric);
    constexpr std::size_t kChunk = 512;
    double acc = 0.0, cnt = 0.0;
    for (std::size_t from = 0; from < n; from += kChunk) {
        const std::size_t to = std::min(n, from + kChunk);
        hw_filter(st, y + from, to - from, fitted + from);
        for (std::size_t t = from; t < to; ++t) {
            const double e = y[t] - fitted[t];
            if (std::isfinite(e)) { acc += squares ? e * e : std::fabs(e); cnt += 1.0; }
        }
        if (acc > stop) return std::numeric_limits<double>::infinity();
    }
    return summed_metric(metric, acc, cnt, scale);
}

// Metric of the forecasts 1..horizon steps ahead from every stride-th point of y[0, n),
// pooled, with the state filtered along y as it goes (non-finite pairs skipped). The state is
// left at the end of y, as hw_filter leaves it.
template <SeasonalType S>
double multi_step_metric(HoltWintersState &st, const double *y, std::size_t n, std::size_t horizon,
                         std::size_t stride, ErrorMetric metric, const MetricScale &scale, double stop) {
    std::vector<double> mult(horizon);  // phi + ... + phi^k
    double pw = 1.0, acc_mult = 0.0;
    for (std::size_t k = 0; k < horizon; ++k) {
        pw *= st.phi;
        acc_mult += pw;
        mult[k] = acc_mult;
    }
    const bool squares = sums_squares(metric), absolutes = sums_absolutes(metric);
    MetricAccumulator a;
    double sum = 0.0, cnt = 0.0;
    const std::size_t m = S == SeasonalType::None ? 1 : static_cast<std::size_t>(st.m);
    std::vector<double> skipped(stride);  // one-step forecasts between origins, unused
    for (std::size_t t = 0; t < n; t += stride) {
        const std::size_t kmax = std::min(horizon, n - t);
        const std::size_t pos = S == SeasonalType::None ? 0 : static_cast<std::size_t>(st.pos);
        for (std::size_t k = 0; k < kmax; ++k) {
            const double base = st.level + mult[k] * st.trend;
            double f = base;
            if constexpr (S != SeasonalType::None) {
                std::size_t i = pos + k;
                if (i >= m) i -= m;
                f = S == SeasonalType::Multiplicative ? base * st.season[i] : base + st.season[i];
            }
            const double e = y[t + k] - f;
            if (!std::isfinite(e)) continue;
            if (squares) {
                sum += e * e;
                cnt += 1.0;
            } else if (absolutes) {
                sum += std::fabs(e);
                cnt += 1.0;
            } else {
                a.add(y[t + k], f);
            }
        }
        if (sum > stop) return std::numeric_limits<double>::infinity();
        run<S, true>(st, y + t, std::min(stride, n - t), skipped.data());
    }
    if (!squares && !absolutes) return metric_value(metric, a, scale);
    return summed_metric(metric, sum, cnt, scale);
}

double hw_multi_step_metric(HoltWintersState &st, const double *y, std::size_t n, std::size_t horizon,
                            std::size_t stride, ErrorMetric metric, const MetricScale &scale,
                            double stop = std::numeric_limits<double>::infinity()) {
    switch (st.seasonal) {
    case SeasonalType::None:
        return multi_step_metric<SeasonalType::None>(st, y, n, horizon, stride, metric, scale, stop);
    case SeasonalType::Additive:
        return multi_step_metric<SeasonalType::Additive>(st, y, n, horizon, stride, metric, scale, stop);
    default:
        return multi_step_metric<SeasonalType::Multiplicative>(st, y, n, horizon, stride, metric, scale, stop);
    }
}

// Stride between the origins of the multi-step objective: 1 while n x horizon stays within
// the budget of forecasts per evaluation, else the least stride that keeps to it and shares
// no factor with the season length, so that the origins still visit every phase of the season.
std::size_t origin_stride(std::size_t n, std::size_t horizon, std::size_t budget) {
    std::size_t s = std::max<std::size_t>(1, (n * horizon + budget - 1) / budget);
    while (s > 1 && std::gcd(s, horizon) != 1) ++s;
    return s;
}

// seasons x m as a sample count, saturating instead of overflowing.
std::size_t block_of(std::int64_t seasons, std::int64_t m) {
    if (seasons <= 0 || m <= 0) return 0;
    if (seasons > std::numeric_limits<std::int64_t>::max() / m) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(seasons * m);
}

constexpr double kParamLo = 1e-4, kParamHi = 0.9999;
constexpr double kPhiLo = 0.8, kPhiHi = 0.98;
// Coordinates of the parameter search: smoothing parameters, damping, and the offsets of the
// initial level and trend.
enum class Slot { Alpha, Beta, Gamma, Phi, Level, Trend };
// Full seasons at most in the decomposition that gives the initial state (more seasons
// average out more noise in the seasonal indices than the first two alone).
constexpr std::size_t kInitSeasons = 4;
// Values at most over which the parameters are estimated when a batch brings more than the
// training block (the block itself is never cut).
constexpr std::size_t kRefineCap = 10000;
// Forecasts at most per evaluation of the multi-step objective (origins are thinned beyond).
constexpr std::size_t kMultiStepBudget = std::size_t{1} << 14;
// Steps ahead over which a model without a season fits its damped trend and compares its
// trend shapes. A trend that follows the swings of a cycle forecasts the next step well and
// shows what it is within a few steps; over many steps the errors of a level-only model on a
// real trend would outweigh everything else.
constexpr std::size_t kTrendHorizon = 4;

}  // namespace

// ---- kernels ----

HoltWintersState hw_initial_state(const double *y, std::size_t n, std::int64_t m, SeasonalType seasonal,
                                  std::size_t max_seasons) {
    HoltWintersState st;
    st.seasonal = seasonal;
    if (seasonal == SeasonalType::None || m < 2 || n < 2 * static_cast<std::size_t>(m)) {
        // A line through the first few values; the state sits one step before y[0].
        st.seasonal = SeasonalType::None;
        st.m = 0;
        const std::size_t k = std::min<std::size_t>(n, 10);
        std::vector<double> x(k);
        for (std::size_t i = 0; i < k; ++i) x[i] = static_cast<double>(i);
        const LineFit f = fit_line(x.data(), y, k);
        st.trend = f.slope;
        st.level = f.intercept - f.slope;
        return st;
    }
    const auto mm = static_cast<std::size_t>(m);
    st.m = m;
    // Classical decomposition of the first k full seasons (2 <= k <= max_seasons): a
    // least-squares line through the season means at the season centres, seasonal
    // deviations (ratios) against that line averaged over the k seasons.
    const std::size_t k = std::max<std::size_t>(2, std::min<std::size_t>(n / mm, max_seasons));
    std::vector<double> means(k);
    for (std::size_t j = 0; j < k; ++j) means[j] = mean(y + j * mm, mm);
    const double jc = (static_cast<double>(k) - 1.0) / 2.0;
    double mbar = 0.0, sxy = 0.0, sxx = 0.0;
    for (std::size_t j = 0; j < k; ++j) mbar += means[j];
    mbar /= static_cast<double>(k);
    for (std::size_t j = 0; j < k; ++j) {
        const double dj = static_cast<double>(j) - jc;
        sxy += dj * (means[j] - mbar);
        sxx += dj * dj;
    }
    const double b = sxy / sxx / static_cast<double>(m);
    const double centre = (static_cast<double>(m) - 1.0) / 2.0;
    // The line's value at the centre of season 1.
    const double m1 = mbar - jc * static_cast<double>(m) * b;
    st.trend = b;
    st.level = m1 - b * (centre + 1.0);
    st.season.assign(mm, 0.0);
    for (std::size_t i = 0; i < mm; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t t = i + j * mm;
            const double line = m1 + b * (static_cast<double>(t) - centre);
            acc += seasonal == SeasonalType::Multiplicative ? y[t] / line : y[t] - line;
        }
        st.season[i] = acc / static_cast<double>(k);
    }
    // Normalise: additive deviations sum to 0, ratios average 1.
    const double sm = mean(st.season.data(), mm);
    for (double &v : st.season) v = seasonal == SeasonalType::Multiplicative ? v / sm : v - sm;
    st.pos = 0;
    return st;
}

bool hw_forecastable(std::int64_t m, double alpha, double beta, double gamma, double phi, bool trend) {
    // Coefficients of Q, lowest power first (degree m + 1, or 2 without a season).
    const std::size_t mm = m >= 2 ? static_cast<std::size_t>(m) : 1;
    const double b = trend ? alpha * beta : 0.0, g = m >= 2 ? gamma * (1.0 - alpha) : 0.0, f = trend ? phi : 0.0;
    std::vector<double> c(mm + 2, 0.0), next;
    // (z - phi)(z^m - 1)
    c[mm + 1] += 1.0;
    c[mm] -= f;
    c[1] -= 1.0;
    c[0] += f;
    // (u z + v)(1 + z + ... + z^(m-1)), u = alpha + phi b, v = -alpha phi
    const double u = alpha + f * b, v = -alpha * f;
    for (std::size_t k = 0; k < mm; ++k) {
        c[k + 1] += u;
        c[k] += v;
    }
    // g (z - phi)
    c[1] += g;
    c[0] -= g * f;
    // Schur-Cohn: p of degree d has every root inside the unit circle iff |p(0)| < |lead| and
    // (p(z) - r z^d p(1/z)) / z, r = p(0) / lead, of degree d - 1 has too.
    for (std::size_t d = c.size() - 1; d > 0; --d) {
        const double r = c[0] / c[d];
        if (!(std::fabs(r) < 1.0)) return false;
        const double lead = c[d] - r * c[0];
        next.resize(d);
        for (std::size_t i = 0; i < d; ++i) next[i] = (c[i + 1] - r * c[d - 1 - i]) / lead;
        c.swap(next);
    }
    return true;
}

void hw_filter(HoltWintersState &st, const double *y, std::size_t n, double *fitted) {
    const bool damped = st.phi != 1.0;
    switch (st.seasonal) {
    case SeasonalType::None:
        damped ? run<SeasonalType::None, true>(st, y, n, fitted) : run<SeasonalType::None, false>(st, y, n, fitted);
        break;
    case SeasonalType::Additive:
        damped ? run<SeasonalType::Additive, true>(st, y, n, fitted)
               : run<SeasonalType::Additive, false>(st, y, n, fitted);
        break;
    case SeasonalType::Multiplicative:
        damped ? run<SeasonalType::Multiplicative, true>(st, y, n, fitted)
               : run<SeasonalType::Multiplicative, false>(st, y, n, fitted);
        break;
    }
}

// ---- model ----

HoltWintersModel::HoltWintersModel(HoltWintersConfig config)
    : ForecastModel(static_cast<std::size_t>(std::max<std::int64_t>(1, config.error_horizon_length)),
                    config.use_full_error_history),
      config_(std::move(config)) {}

void HoltWintersModel::reset_state() {
    state_ = HoltWintersState{};
    initialized_ = false;
    failed_ = false;
    pending_.clear();
    variance_scale_ = 1.0;
    held_out_error_ = kNaN;
    training_rmse_ = kNaN;
    next_detection_ = 0;
}

double HoltWintersModel::forecast(std::int64_t h) const {
    if (!initialized_ || h < 1) return kNaN;
    const auto &s = state_;
    double mult;
    if (s.phi != 1.0) {
        // phi + phi^2 + ... + phi^h
        mult = s.phi * (1.0 - std::pow(s.phi, static_cast<double>(h))) / (1.0 - s.phi);
    } else {
        mult = static_cast<double>(h);
    }
    const double base = s.level + mult * s.trend;
    if (s.seasonal == SeasonalType::None) return base;
    const auto m = s.m;
    const double si = s.season[static_cast<std::size_t>((s.pos + (h - 1) % m) % m)];
    return s.seasonal == SeasonalType::Multiplicative ? base * si : base + si;
}

void HoltWintersModel::step(double y) {
    const double yhat = forecast(1);
    record(y, yhat);
    double fitted;
    hw_filter(state_, &y, 1, &fitted);
}

void HoltWintersModel::absorb(const double *ys, std::size_t n) {
    if (initialized_) {
        for (std::size_t i = 0; i < n; ++i) step(ys[i]);
        return;
    }
    if (failed_) return;
    // The first batch: the first update that brought values since the last reset.
    const bool first_batch = pending_.empty() && clock_.count == static_cast<std::int64_t>(n);
    pending_.insert(pending_.end(), ys, ys + n);
    try_train(first_batch);
}

void HoltWintersModel::try_train(bool first_batch) {
    const std::size_t held = pending_.size();
    std::int64_t m = 0;
    std::size_t block = 0;  // 0: not yet known
    const auto &c = config_;
    if (c.period_picker) {
        // Detect on everything held (with a block size given: up to the refinement cap when
        // more than the block arrived, since a short block may hold too few seasons to see one).
        const std::size_t on =
            c.training_sample_count > 0
                ? std::min<std::size_t>(held, std::max(static_cast<std::size_t>(c.training_sample_count), kRefineCap))
                : held;
        // Without a block size, detection reruns only once the values held grew by a quarter,
        // so that feeding one value at a time does not run the selector on every value.
        const bool due = c.training_sample_count > 0 ? held >= static_cast<std::size_t>(c.training_sample_count)
                                                     : held >= next_detection_;
        if (due) {
            const std::int64_t detected =
                c.period_picker->season_length(std::span<const double>(pending_.data(), on), c.max_samples_per_season);
            m = detected >= 2 ? detected : 0;
            if (m == 0 && c.training_sample_count <= 0) next_detection_ = held + std::max<std::size_t>(8, held / 4);
        }
        if (c.training_sample_count > 0)
            block = static_cast<std::size_t>(c.training_sample_count);
        else if (m > 0)
            block = c.training_season_count > 0 ? block_of(c.training_season_count, m) : held;
    } else {
        m = c.samples_per_season >= 2 ? c.samples_per_season : 0;
        if (c.training_sample_count > 0)
            block = static_cast<std::size_t>(c.training_sample_count);
        else if (m > 0 && c.training_season_count > 0)
            block = block_of(c.training_season_count, m);
        else if (m > 0)
            block = std::max(held, block_of(2, m));  // the first batch, and two seasons at least
        else
            block = held;  // the first batch
    }
    if (block > 0) {
        block = std::max<std::size_t>(block, 3);  // fewer values can never train
        std::size_t from = 0;
        while (pending_.size() - from >= block) {
            // Values of this batch beyond the block refine the parameters (not the initial
            // state), unless a tail of the block is held out for scoring.
            const std::size_t est = c.num_held_out > 0 ? block
                                                       : std::min(pending_.size() - from, std::max(block, kRefineCap));
            if (train(pending_.data() + from, block, m, est)) {
                std::vector<double> rest(pending_.begin() + static_cast<long>(from + block), pending_.end());
                pending_.clear();
                pending_.shrink_to_fit();
                for (double v : rest) step(v);
                return;
            }
            if (failed_) return;
            // A full block with under 3 finite values: pass over it and wait for the next
            // one, so that held values never pile up behind a block that cannot train.
            from += block;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(from));
    }
    const std::size_t now_held = pending_.size();
    // Forced initialisation applies when the first batch (the first update that brought
    // values) ends before the block is full; later batches wait for the block.
    if (c.forced_initialization && first_batch) {
        // Initialise on what is held: seasonal with two full seasons, else non-seasonal.
        if (now_held < 3) return;
        // A selector that waited for a longer block looks at what is held now.
        if (c.period_picker && m == 0) {
            const std::int64_t detected = c.period_picker->season_length(pending_, c.max_samples_per_season);
            m = detected >= 2 ? detected : 0;
        }
        if (m > 0 && now_held < static_cast<std::size_t>(2 * m)) m = 0;
        if (train(pending_.data(), now_held, m, now_held)) {
            pending_.clear();
            pending_.shrink_to_fit();
        }
    }
}

bool HoltWintersModel::train(const double *y, std::size_t n, std::int64_t m, std::size_t n_est) {
    const auto &c = config_;
    if (count_finite(y, n) < 3) return false;
    SeasonalType seasonal = SeasonalType::None;
    if (m >= 2 && n >= 2 * static_cast<std::size_t>(m))
        seasonal = c.multiplicative ? SeasonalType::Multiplicative : SeasonalType::Additive;
    else
        m = 0;
    if (seasonal == SeasonalType::Multiplicative) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(y[i]) && !(y[i] > 0.0)) {
                failed_ = true;  // waits for reset_model
                pending_.clear();
                return false;
            }
    }

    // The objective runs over the first n_fit values: the block less a held-out tail, or the
    // block and the values after it that refine the parameters.
    std::size_t n_fit = std::max(n, n_est);
    if (n_est <= n && c.num_held_out > 0 && static_cast<std::size_t>(c.num_held_out) + 3 <= n)
        n_fit = n - static_cast<std::size_t>(c.num_held_out);
    const std::size_t n_init = std::max(n, n_fit);
    std::vector<double> filled(y, y + n_init);
    fill_linear_hold(filled.data(), n_init);
    // Initial state: the decomposition of the first two seasons and of each following full
    // season of the values fitted (block and refining values), up to kInitSeasons, as long as
    // it holds no missing value.
    std::size_t init_seasons = 2;
    if (m > 0)
        while (init_seasons < kInitSeasons && (init_seasons + 1) * static_cast<std::size_t>(m) <= n_init &&
               count_finite(y + init_seasons * static_cast<std::size_t>(m), static_cast<std::size_t>(m)) ==
                   static_cast<std::size_t>(m))
            ++init_seasons;
    const HoltWintersState init = hw_initial_state(filled.data(), n_init, m, seasonal, init_seasons);
    const MetricScale scale = metric_scale(y, n_fit, m > 0 ? static_cast<std::size_t>(m) : 1);

    const bool has_season = init.seasonal != SeasonalType::None;
    double sd = 0.0;
    {
        double mu = 0.0, k = 0.0;
        for (std::size_t t = 0; t < n_fit; ++t)
            if (std::isfinite(y[t])) { mu += y[t]; k += 1.0; }
        mu /= k;
        for (std::size_t t = 0; t < n_fit; ++t)
            if (std::isfinite(y[t])) sd += (y[t] - mu) * (y[t] - mu);
        sd = std::sqrt(sd / k);
    }
    // The search refines the initial level and trend too: offsets in units of the values'
    // deviation (level) and that over a season (trend), in [-1, 1].
    const double level_unit = sd, trend_unit = sd / (has_season ? static_cast<double>(m) : 10.0);
    std::vector<double> fitted(std::max(n, n_fit));
    // Steps ahead of the damped fit: a season, or without one a few steps. The trend shapes are
    // compared over the same steps, so that a trend is kept only where it still holds that far
    // out. With a season this needs a full season of values beyond those the initial state was
    // decomposed from: forecasts a season ahead from inside them land on values the seasonal
    // indices were averaged from, where a model that never updates looks best. Shorter blocks
    // compare one-step errors.
    const std::size_t fit_horizon =
        has_season ? static_cast<std::size_t>(m) : std::clamp<std::size_t>(n_fit / 4, 1, kTrendHorizon);
    const bool season_beyond_init = has_season && n_fit >= (init_seasons + 1) * static_cast<std::size_t>(m);
    const std::size_t shape_horizon = has_season ? (season_beyond_init ? fit_horizon : 1) : fit_horizon;

    // One shape of the model: with a trend (the configured one) or with none (beta = 0 and a
    // zero initial trend: a boundary point of the same recursion, whose forecasts are flat
    // apart from the season).
    struct Fit {
        std::vector<Slot> slots;
        std::vector<double> x;
        double aicc = std::numeric_limits<double>::infinity();
        bool comparable = false;  // the block is long enough for the criterion
    };
    auto apply = [&](const std::vector<Slot> &slots, const double *p, HoltWintersState &st) {
        st.level = init.level;
        st.trend = 0.0;
        st.alpha = st.beta = st.gamma = 0.0;
        st.phi = 1.0;
        st.pos = init.pos;
        std::copy(init.season.begin(), init.season.end(), st.season.begin());
        bool with_trend = false;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            switch (slots[i]) {
            case Slot::Alpha: st.alpha = p[i]; break;
            case Slot::Beta: st.beta = p[i]; with_trend = true; break;
            case Slot::Gamma: st.gamma = p[i]; break;
            case Slot::Phi: st.phi = p[i]; break;
            case Slot::Level: st.level = init.level + p[i] * level_unit; break;
            case Slot::Trend: st.trend = p[i] * trend_unit; break;
            }
        }
        if (with_trend) st.trend += init.trend;
    };
    auto search = [&](bool trend, bool damped) {
        Fit fit;
        fit.slots.push_back(Slot::Alpha);
        if (trend) fit.slots.push_back(Slot::Beta);
        if (has_season) fit.slots.push_back(Slot::Gamma);
        if (trend && damped) fit.slots.push_back(Slot::Phi);
        fit.slots.push_back(Slot::Level);
        if (trend) fit.slots.push_back(Slot::Trend);
        const auto &slots = fit.slots;
        const std::size_t dims = slots.size();
        // A damped model is fitted on its forecasts up to fit_horizon steps ahead (a season, or
        // a few steps without one), all others on one-step forecasts. Damping shapes the
        // forecast beyond the next step only, so a one-step fit cannot see what phi does and
        // drifts to trends that follow every swing (a high beta with the lowest phi); over
        // several steps the trend and its damping must hold.
        const std::size_t horizon = trend && damped ? fit_horizon : 1;
        const std::size_t stride = origin_stride(n_fit, horizon, kMultiStepBudget);
        HoltWintersState work = init;
        // Upper bound on the count of errors the objective sums (for stopping early).
        double max_errors = 0.0;
        for (std::size_t t = 0; t < n_fit; t += stride) max_errors += static_cast<double>(std::min(horizon, n_fit - t));
        // The objective at p; with a bound, +inf as soon as it shows it cannot end below it.
        auto bounded = [&](const double *p, double bound) {
            apply(slots, p, work);
            // Only forecastable parameters: elsewhere the filter drifts whatever the data, and a
            // one-step fit may still look best (on a half-hourly series with a daily season,
            // alpha, beta and gamma near 1 followed every step and forecast 59 700 a day ahead
            // of values between 18 600 and 37 800).
            if (!hw_forecastable(has_season ? m : 0, work.alpha, work.beta, work.gamma, work.phi, trend))
                return std::numeric_limits<double>::infinity();
            const double stop = sum_limit(c.training_error_metric, bound, max_errors, scale);
            const double v =
                horizon > 1
                    ? hw_multi_step_metric(work, y, n_fit, horizon, stride, c.training_error_metric, scale, stop)
                    : one_step_metric(work, y, n_fit, fitted.data(), c.training_error_metric, scale, stop);
            return std::isfinite(v) ? v : std::numeric_limits<double>::infinity();
        };
        auto objective = [&](const double *p) { return bounded(p, std::numeric_limits<double>::infinity()); };
        std::vector<double> lo(dims), hi(dims);
        for (std::size_t i = 0; i < dims; ++i) {
            const bool offset = slots[i] == Slot::Level || slots[i] == Slot::Trend;
            lo[i] = slots[i] == Slot::Phi ? kPhiLo : offset ? -1.0 : kParamLo;
            hi[i] = slots[i] == Slot::Phi ? kPhiHi : offset ? 1.0 : kParamHi;
        }
        // Grid over the smoothing parameters (offsets at 0), then bounded Nelder-Mead from
        // its best point.
        const double step = c.limit_parameter_search ? 0.1 : 0.05;
        std::vector<double> axis;
        for (double v = step; v < 1.0 - 1e-9; v += step) axis.push_back(v);
        const std::vector<double> phi_axis =
            c.limit_parameter_search ? std::vector<double>{0.9} : std::vector<double>{0.8, 0.85, 0.9, 0.95, 0.98};
        std::vector<double> p(dims, 0.0), best(dims, 0.0);
        double best_f = std::numeric_limits<double>::infinity();
        std::vector<std::size_t> idx(dims, 0), len(dims, 1);
        for (std::size_t i = 0; i < dims; ++i) {
            if (slots[i] == Slot::Phi) len[i] = phi_axis.size();
            else if (slots[i] == Slot::Alpha || slots[i] == Slot::Beta || slots[i] == Slot::Gamma) len[i] = axis.size();
        }
        for (;;) {
            for (std::size_t i = 0; i < dims; ++i)
                p[i] = slots[i] == Slot::Phi ? phi_axis[idx[i]] : len[i] > 1 ? axis[idx[i]] : 0.0;
            const double f = bounded(p.data(), best_f);  // a point that cannot beat the best stops early
            if (f < best_f) {
                best_f = f;
                best = p;
            }
            // Next grid point, the last coordinate fastest.
            std::size_t i = dims;
            while (i > 0 && ++idx[i - 1] == len[i - 1]) idx[--i] = 0;
            if (i == 0) break;
        }
        if (!std::isfinite(best_f)) {
            // No grid point is forecastable (with a long season an undamped trend is forecastable
            // only with small gains): start from the smallest ones.
            for (std::size_t i = 0; i < dims; ++i)
                p[i] = slots[i] == Slot::Phi ? phi_axis[0] : len[i] > 1 ? kParamLo : 0.0;
            best_f = objective(p.data());
            best = p;
        }
        if (!std::isfinite(best_f)) {
            // Every setting diverged: keep the middle of the box.
            for (std::size_t i = 0; i < dims; ++i) best[i] = 0.5 * (lo[i] + hi[i]);
        } else if (best_f > 0.0 && level_unit > 0.0) {
            NelderMeadOptions opt;
            opt.initial_step = step / 2.0;
            opt.max_evals = c.limit_parameter_search ? 300 : 700;
            const OptimResult r = nelder_mead(bounded, best, lo, hi, opt);
            if (r.f < best_f) best = r.x;
        }
        fit.x = best;
        // Akaike's criterion (small-sample corrected) of the mean squared error of the
        // forecasts up to shape_horizon steps ahead from every point, over the count of fitted
        // values, counting the smoothing parameters, the initial states and the variance. A
        // trend fitted to one-step errors follows the swings of a cycle, or every step of a
        // long season; carried on over a few steps, or a season, it misses them.
        apply(slots, best.data(), work);
        hw_filter(work, y, n_fit, fitted.data());
        double ss = 0.0, cnt = 0.0;
        for (std::size_t t = 0; t < n_fit; ++t) {
            const double e = y[t] - fitted[t];
            if (std::isfinite(e)) { ss += e * e; cnt += 1.0; }
        }
        double mse = cnt > 0.0 ? ss / cnt : kNaN;
        if (shape_horizon > 1) {
            apply(slots, best.data(), work);
            mse = hw_multi_step_metric(work, y, n_fit, shape_horizon,
                                       origin_stride(n_fit, shape_horizon, kMultiStepBudget), ErrorMetric::MSE,
                                       scale);
        }
        const double k = static_cast<double>(dims + (has_season ? static_cast<std::size_t>(m) - 1 : 0) + 1);
        fit.comparable = cnt > k + 1.0 && mse > 0.0;
        if (fit.comparable && std::isfinite(best_f))
            fit.aicc = cnt * std::log(mse) + 2.0 * k + 2.0 * k * (k + 1.0) / (cnt - k - 1.0);
        return fit;
    };
    // The shape of the trend is chosen by AICc among the configured one, a damped trend and
    // no trend, so that a trend is extrapolated only when the block shows it. A damped
    // configuration never falls back to an undamped trend. A shape without a forecastable fit
    // never wins.
    Fit chosen = search(true, c.damped);
    if (chosen.comparable) {
        if (!c.damped) {
            Fit damped = search(true, true);
            if (damped.aicc < chosen.aicc) chosen = std::move(damped);
        }
        Fit flat = search(false, false);
        if (flat.aicc < chosen.aicc) chosen = std::move(flat);
    }

    // Final pass over the whole block at the chosen parameters and initial state.
    state_ = init;
    apply(chosen.slots, chosen.x.data(), state_);
    hw_filter(state_, y, n, fitted.data());
    held_out_error_ = n_fit < n ? metric_over(c.training_error_metric, y, fitted.data(), n_fit, n, scale) : kNaN;
    std::vector<double> errors;
    errors.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double e = y[t] - fitted[t];
        if (std::isfinite(e)) errors.push_back(e);
    }
    // The training errors stay out of the error history (it holds errors after
    // initialisation); their RMSE stands in for it until the first one arrives.
    double ss = 0.0;
    for (double e : errors) ss += e * e;
    training_rmse_ = errors.empty() ? kNaN : std::sqrt(ss / static_cast<double>(errors.size()));
    last_prediction_ = fitted[n - 1];
    fit_variance_scale(errors);
    initialized_ = true;
    return true;
}

void HoltWintersModel::fit_variance_scale(const std::vector<double> &errors) {
    // Nominal 95 % bounds +-z sigma; refit the scale only when the empirical coverage of the
    // training errors misses 95 % by more than the threshold (percentage points).
    variance_scale_ = 1.0;
    if (errors.size() < 10) return;
    double ss = 0.0;
    for (double e : errors) ss += e * e;
    const double sigma = std::sqrt(ss / static_cast<double>(errors.size()));
    if (!(sigma > 0.0)) return;
    const double z = normal_quantile(0.975);
    std::size_t inside = 0;
    for (double e : errors) inside += std::fabs(e) <= z * sigma ? 1 : 0;
    const double coverage = 100.0 * static_cast<double>(inside) / static_cast<double>(errors.size());
    if (std::fabs(coverage - 95.0) <= config_.variance_scale_threshold_percent) return;
    std::vector<double> abs_e(errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) abs_e[i] = std::fabs(errors[i]);
    const double q = quantile_inplace(abs_e, 0.95);
    if (q > 0.0) variance_scale_ = q / (z * sigma);
}

// ---- blob ----

namespace {
enum Tag : std::uint16_t {
    kErrorHorizon = kFirstModelTag, kFullHistory, kHeldOut, kHasPicker, kPickerDelta, kPickerMax, kMaxPerSeason,
    kPerSeason, kMultiplicative, kSeasonCount, kSampleCount, kForced, kDamped, kVarianceThreshold, kMetric,
    kLimitSearch,
    kInitialized = 64, kFailed, kPending, kM, kSeasonal, kAlpha, kBeta, kGamma, kPhi, kLevel, kTrend, kSeason, kPos,
    kVarianceScale, kHeldOutError, kTrainingRmse, kNextDetection,
};
}  // namespace

void HoltWintersModel::serialize(Writer &w) const {
    write_common(w);
    const auto &c = config_;
    w.i64(kErrorHorizon, c.error_horizon_length);
    w.boolean(kFullHistory, c.use_full_error_history);
    w.i64(kHeldOut, c.num_held_out);
    w.boolean(kHasPicker, c.period_picker.has_value());
    if (c.period_picker) {
        w.f64(kPickerDelta, c.period_picker->sub_season_percent_delta());
        w.i64(kPickerMax, c.period_picker->max_season_length());
    }
    w.i64(kMaxPerSeason, c.max_samples_per_season);
    w.i64(kPerSeason, c.samples_per_season);
    w.boolean(kMultiplicative, c.multiplicative);
    w.i64(kSeasonCount, c.training_season_count);
    w.i64(kSampleCount, c.training_sample_count);
    w.boolean(kForced, c.forced_initialization);
    w.boolean(kDamped, c.damped);
    w.f64(kVarianceThreshold, c.variance_scale_threshold_percent);
    w.i64(kMetric, static_cast<std::int64_t>(c.training_error_metric));
    w.boolean(kLimitSearch, c.limit_parameter_search);

    w.boolean(kInitialized, initialized_);
    w.boolean(kFailed, failed_);
    w.f64s(kPending, pending_);
    const auto &s = state_;
    w.i64(kM, s.m);
    w.i64(kSeasonal, static_cast<std::int64_t>(s.seasonal));
    w.f64(kAlpha, s.alpha);
    w.f64(kBeta, s.beta);
    w.f64(kGamma, s.gamma);
    w.f64(kPhi, s.phi);
    w.f64(kLevel, s.level);
    w.f64(kTrend, s.trend);
    w.f64s(kSeason, s.season);
    w.i64(kPos, s.pos);
    w.f64(kVarianceScale, variance_scale_);
    w.f64(kHeldOutError, held_out_error_);
    w.f64(kTrainingRmse, training_rmse_);
    w.u64(kNextDetection, next_detection_);
}

std::unique_ptr<HoltWintersModel> HoltWintersModel::restore(Reader &r) {
    auto model = std::make_unique<HoltWintersModel>(HoltWintersConfig{});
    model->read_common(r);
    HoltWintersConfig &c = model->config_;
    c.error_horizon_length = r.i64(kErrorHorizon, "error horizon length");
    c.use_full_error_history = r.boolean(kFullHistory, "full error history");
    c.num_held_out = r.i64(kHeldOut, "held-out count");
    if (r.boolean(kHasPicker, "season selector")) {
        const double delta = r.f64(kPickerDelta, "season selector delta");
        const std::int64_t mx = r.i64(kPickerMax, "season selector maximum");
        c.period_picker = FFTSeasonSelector(delta, mx);
    }
    c.max_samples_per_season = r.i64(kMaxPerSeason, "maximum samples per season");
    c.samples_per_season = r.i64(kPerSeason, "samples per season");
    c.multiplicative = r.boolean(kMultiplicative, "multiplicative");
    c.training_season_count = r.i64(kSeasonCount, "training season count");
    c.training_sample_count = r.i64(kSampleCount, "training sample count");
    c.forced_initialization = r.boolean(kForced, "forced initialisation");
    c.damped = r.boolean(kDamped, "damped");
    c.variance_scale_threshold_percent = r.f64(kVarianceThreshold, "variance scale threshold");
    const std::int64_t metric = r.i64(kMetric, "training error metric");
    if (metric < 0 || metric > static_cast<std::int64_t>(ErrorMetric::SMAPE))
        r.fail("training error metric " + std::to_string(metric) + " is unknown");
    c.training_error_metric = static_cast<ErrorMetric>(metric);
    c.limit_parameter_search = r.boolean(kLimitSearch, "limit parameter search");

    model->initialized_ = r.boolean(kInitialized, "initialised");
    model->failed_ = r.boolean(kFailed, "failed");
    model->pending_ = r.f64s(kPending, "pending values");
    auto &s = model->state_;
    s.m = r.i64(kM, "season length");
    const std::int64_t seasonal = r.i64(kSeasonal, "seasonal type");
    if (seasonal < 0 || seasonal > 2) r.fail("seasonal type " + std::to_string(seasonal) + " is unknown");
    s.seasonal = static_cast<SeasonalType>(seasonal);
    s.alpha = r.f64(kAlpha, "alpha");
    s.beta = r.f64(kBeta, "beta");
    s.gamma = r.f64(kGamma, "gamma");
    s.phi = r.f64(kPhi, "phi");
    s.level = r.f64(kLevel, "level");
    s.trend = r.f64(kTrend, "trend");
    s.season = r.f64s(kSeason, "seasonal");
    s.pos = r.i64(kPos, "season position");
    const bool seasonal_state = s.seasonal != SeasonalType::None;
    if (seasonal_state ? (s.m < 2 || s.season.size() != static_cast<std::size_t>(s.m) || s.pos < 0 || s.pos >= s.m)
                       : (s.m != 0 || !s.season.empty()))
        r.fail("seasonal state does not match season length " + std::to_string(s.m));
    model->variance_scale_ = r.f64(kVarianceScale, "variance scale");
    model->held_out_error_ = r.f64(kHeldOutError, "held-out error");
    model->training_rmse_ = r.f64(kTrainingRmse, "training RMSE");
    model->next_detection_ = static_cast<std::size_t>(r.u64(kNextDetection, "next season detection"));
    return model;
}

std::shared_ptr<const HWSAlgorithm> HWSAlgorithmBuilder::build() const {
    if (c_.num_held_out < 0)
        throw ArgumentError("HWSAlgorithmBuilder: number held out must be 0 or more, got " +
                            std::to_string(c_.num_held_out));
    if (!std::isfinite(c_.variance_scale_threshold_percent))
        throw ArgumentError("HWSAlgorithmBuilder: variance scale threshold must be finite");
    return std::make_shared<const HWSAlgorithm>(c_);
}

}  // namespace kvx
