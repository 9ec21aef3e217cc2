#include <kvx/forecasting/season_selector.hpp>

#include <kvx/core/fft.hpp>
#include <kvx/core/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvx {

namespace {

constexpr std::size_t kMinValues = 8;
constexpr double kSignificance = 0.01;
constexpr std::size_t kMaxCandidates = 16;

// Upper bound on P(G >= g) for Fisher's g statistic over q Fourier frequencies.
double fisher_p_value(double g, double q) {
    if (g >= 1.0) return 0.0;
    if (g <= 0.0) return 1.0;
    return std::min(1.0, q * std::pow(1.0 - g, q - 1.0));
}

}  // namespace

std::int64_t FFTSeasonSelector::season_length(std::span<const double> y) const {
    return season_length(y, max_season_length_);
}

std::int64_t FFTSeasonSelector::season_length(std::span<const double> y, std::int64_t max_len) const {
    const auto found = detect(y, 1, max_len);
    return found.empty() ? -1 : found.front();
}

std::vector<std::int64_t> FFTSeasonSelector::multi_season_length(std::int64_t count, std::span<const double> y) const {
    if (count <= 0) return {};
    return detect(y, count, max_season_length_);
}

std::vector<std::int64_t> FFTSeasonSelector::detect(std::span<const double> y, std::int64_t count,
                                                     std::int64_t max_len) const {
    const std::size_t n = y.size();
    if (n < kMinValues) return {};
    std::vector<double> x(y.begin(), y.end());
    if (fill_linear_hold(x.data(), n) < kMinValues) return {};

    // Detrend by a least-squares line (closed form over 0..n-1).
    {
        const double dn = static_cast<double>(n), tm = (dn - 1.0) / 2.0;
        double my = 0.0;
        for (double v : x) my += v;
        my /= dn;
        double sxy = 0.0;
        for (std::size_t i = 0; i < n; ++i) sxy += (static_cast<double>(i) - tm) * (x[i] - my);
        const double sxx = dn * (dn * dn - 1.0) / 12.0;
        const double slope = sxx > 0 ? sxy / sxx : 0.0;
        for (std::size_t i = 0; i < n; ++i) x[i] -= my + slope * (static_cast<double>(i) - tm);
    }
    std::vector<double> detrended = x;
    const double two_pi = 2.0 * M_PI;
    for (std::size_t i = 0; i < n; ++i)
        x[i] *= 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(n - 1));

    const std::size_t nfft = next_pow2(2 * n);
    const auto power = periodogram(x.data(), n, nfft);
    const std::size_t half = nfft / 2;
    double total = 0.0;
    for (std::size_t k = 1; k <= half; ++k) total += power[k];
    if (!(total > 0.0)) return {};
    // Padded bins interpolate the Fourier frequencies: scale the total back to those.
    const double fourier_total = total * static_cast<double>(n) / static_cast<double>(nfft);
    const double q = std::floor((static_cast<double>(n) - 1.0) / 2.0);

    const double pmax_allowed = static_cast<double>(n / 2);
    const double pmax = max_len > 0 ? std::min<double>(static_cast<double>(max_len), pmax_allowed) : pmax_allowed;
    if (pmax < 2.0) return {};
    const auto kmin = static_cast<std::size_t>(std::max(1.0, std::ceil(static_cast<double>(nfft) / pmax)));

    struct Peak {
        double power;
        double period;
    };
    std::vector<Peak> peaks;
    for (std::size_t k = std::max<std::size_t>(kmin, 1); k <= half; ++k) {
        const double left = power[k - 1], right = k + 1 <= half ? power[k + 1] : -1.0;
        if (!(power[k] > left && power[k] >= right)) continue;
        const double g = power[k] / fourier_total;
        if (fisher_p_value(g, q) >= kSignificance) continue;
        // Parabolic interpolation of the log power places the peak between bins.
        double shift = 0.0;
        if (k + 1 <= half && left > 0.0 && right > 0.0) {
            const double a = std::log(left), b = std::log(power[k]), c = std::log(right);
            const double den = a - 2.0 * b + c;
            if (den < 0.0) shift = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
        }
        peaks.push_back({power[k], static_cast<double>(nfft) / (static_cast<double>(k) + shift)});
    }
    if (peaks.empty()) return {};
    std::sort(peaks.begin(), peaks.end(), [](const Peak &a, const Peak &b) { return a.power > b.power; });
    if (peaks.size() > kMaxCandidates) peaks.resize(kMaxCandidates);

    // Lag ranges to search: within the peak's frequency resolution (1/n), at most +-10 %;
    // wider, the correlation of other seasons would pull the lag off.
    struct Range {
        std::int64_t lo, hi;
    };
    std::vector<Range> ranges;
    std::size_t lag_count = 0, max_lag = 0;
    for (const auto &p : peaks) {
        const double span = std::max(0.5, std::min(0.1 * p.period, p.period * p.period / static_cast<double>(n)));
        const auto lo = static_cast<std::int64_t>(std::max(2.0, std::ceil(p.period - span)));
        const auto hi = static_cast<std::int64_t>(std::min(std::floor(pmax), std::floor(p.period + span)));
        ranges.push_back({lo, hi});
        if (hi >= lo) {
            lag_count += static_cast<std::size_t>(hi - lo + 1);
            max_lag = std::max(max_lag, static_cast<std::size_t>(hi));
        }
    }
    // Few lags: direct sums; many: one FFT for all of them.
    std::vector<double> acf(max_lag + 1, 0.0);
    if (static_cast<double>(lag_count) * static_cast<double>(n) <= 8.0 * static_cast<double>(nfft) * std::log2(static_cast<double>(nfft))) {
        for (const auto &r : ranges)
            for (std::int64_t lag = r.lo; lag <= r.hi; ++lag) {
                const auto L = static_cast<std::size_t>(lag);
                double sum = 0.0;
                for (std::size_t i = L; i < n; ++i) sum += detrended[i] * detrended[i - L];
                acf[L] = sum;  // same scale for every lag: only the order matters
            }
    } else {
        acf = autocorrelation(detrended.data(), n, max_lag);
    }

    std::vector<std::int64_t> out;
    for (const auto &p : peaks) {
        const Range range = ranges[static_cast<std::size_t>(&p - peaks.data())];
        const std::int64_t lo = range.lo, hi = range.hi;
        std::int64_t best = -1;
        double best_r = -std::numeric_limits<double>::infinity();
        for (std::int64_t lag = lo; lag <= hi; ++lag) {
            const double r = acf[static_cast<std::size_t>(lag)];
            if (r > best_r) {
                best_r = r;
                best = lag;
            }
        }
        if (best < 2) continue;
        bool folded = false;
        for (std::int64_t s : out) {
            for (std::int64_t j = 1; j <= s; ++j) {
                const double frac = static_cast<double>(s) / static_cast<double>(j);
                if (frac < 1.5) break;
                const double tol = std::max(delta_percent_ / 100.0 * frac, 1.0);
                if (std::fabs(static_cast<double>(best) - frac) < tol || best == s) {
                    folded = true;
                    break;
                }
            }
            if (folded) break;
        }
        if (folded) continue;
        out.push_back(best);
        if (static_cast<std::int64_t>(out.size()) >= count) break;
    }
    return out;
}

}  // namespace kvx
