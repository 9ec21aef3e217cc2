#include <kvx/forecasting/season_selector.hpp>

#include <kvx/core/fft.hpp>
#include <kvx/core/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kvx {

namespace {

// Upper bound on P(G >= g) for Fisher's g statistic over q Fourier frequencies.
double fisher_p_value(double g, double q) {
    if (g >= 1.0) return 0.0;
    if (g <= 0.0) return 1.0;
    return std::min(1.0, q * std::pow(1.0 - g, q - 1.0));
}

constexpr std::size_t kMinValues = 8;
constexpr double kSignificance = 0.01;
constexpr std::size_t kMaxCandidates = 16;
// Side lobes: within this many main-lobe widths of a stronger peak and below this share of
// its power (a Hann window's highest side lobe is about 7e-4 of its main lobe).
constexpr double kSkirtLobes = 6.0;
constexpr double kSkirtPower = 1e-2;
// Local noise floor: band of +-max(k/2, 10 Fourier bins) around a peak, its main lobe
// (+-2 Fourier bins) left out, at least 2 Fourier bins' worth of power left.
constexpr double kBandFourier = 10.0, kLobe = 2.0, kMinBand = 2.0;
// Extra margin on the threshold, and the allowance for an uncertain floor.
constexpr double kMargin = 1.0, kFloorDoubt = 1.5;
// Below this many values a seasonal peak rarely has room for a local floor: Fisher's test.
constexpr std::size_t kShortSeries = 100;
// Values x lags at most over which candidate lags are refined by their profiles (beyond, by
// the autocorrelation from one FFT).
constexpr double kProfileBudget = 5e7;
// A period near the j-th fraction (j >= kOwnSeasonFraction) of a stronger season is reported
// as a season of its own when its profile holds over kOwnSeasonShare / j of the longer one's.
constexpr std::int64_t kOwnSeasonFraction = 4;
constexpr double kOwnSeasonShare = 1.25;
// Low-frequency peaks: full cycles needed, and the share of the variance their profile holds.
constexpr std::size_t kLowCycles = 3;
constexpr double kLowShare = 0.4;
// Share of the variance a multiple of a season's lag must add to replace it.
constexpr double kFundamentalGain = 0.1;

// Noise floor at bin k from the bins (k + lobe, k + lobe + width]: least-squares line of the
// log power on the log bin, slope at most 0, evaluated at k and scaled to the mean of an
// exponential variable; 0 without enough bins.
double power_law_floor(const std::vector<double> &power, std::size_t k, std::size_t lobe, double width,
                       std::size_t half) {
    const std::size_t lo = k + lobe + 1, hi = std::min(half, k + lobe + static_cast<std::size_t>(width));
    if (hi < lo + 4) return 0.0;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, cnt = 0.0;
    for (std::size_t j = lo; j <= hi; ++j) {
        if (!(power[j] > 0.0)) continue;
        const double x = std::log(static_cast<double>(j)), y = std::log(power[j]);
        sx += x; sy += y; sxx += x * x; sxy += x * y; cnt += 1.0;
    }
    if (cnt < 4.0) return 0.0;
    const double den = cnt * sxx - sx * sx;
    const double slope = den > 0.0 ? std::min(0.0, (cnt * sxy - sx * sy) / den) : 0.0;
    const double at = (sy - slope * sx) / cnt + slope * std::log(static_cast<double>(k));
    return std::exp(at + 0.5772156649015329);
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
    const double pad = static_cast<double>(nfft) / static_cast<double>(n);  // padded bins per Fourier bin

    const double pmax_allowed = static_cast<double>(n / 2);
    const double pmax = max_len > 0 ? std::min<double>(static_cast<double>(max_len), pmax_allowed) : pmax_allowed;
    if (pmax < 2.0) return {};
    const auto kmin = static_cast<std::size_t>(std::max(1.0, std::ceil(static_cast<double>(nfft) / pmax)));
    const auto kmax = half;

    // Prefix sums of the log power: the local noise floor of any band in O(1).
    double top = 0.0;
    for (std::size_t k = 1; k <= half; ++k) top = std::max(top, power[k]);
    if (!(top > 0.0)) return {};
    const double tiny = top * 1e-300;
    std::vector<double> cum(half + 2, 0.0);
    for (std::size_t k = 0; k <= half; ++k) cum[k + 1] = cum[k] + std::log(std::max(power[k], tiny));
    auto log_sum = [&](std::size_t lo, std::size_t hi) { return cum[hi + 1] - cum[lo]; };  // bins lo..hi
    constexpr double kEulerGamma = 0.5772156649015329;
    const auto lobe = static_cast<std::size_t>(std::ceil(kLobe * pad));
    // Under noise a periodogram ordinate over its floor is exponential: the threshold keeps the
    // chance of any false peak among the Fourier frequencies in range near 1 %.
    const double fourier_count = std::max(1.0, static_cast<double>(kmax - std::min(kmax, kmin)) / pad);
    const double threshold = std::log(fourier_count / kSignificance) + kMargin;
    double total = 0.0;
    for (std::size_t k = 1; k <= half; ++k) total += power[k];
    const double fourier_total = total / pad;  // the padded bins interpolate the Fourier ones
    const double q = std::floor((static_cast<double>(n) - 1.0) / 2.0);

    struct Peak {
        double power;
        double period;
        bool fallback;  // passed Fisher's test, not the local one
        double bin;
        bool low;  // passed against a floor carried down from higher frequencies
    };
    std::vector<Peak> peaks;
    for (std::size_t k = std::max<std::size_t>(kmin, 1); k <= kmax; ++k) {
        const double left = power[k - 1], right = k + 1 <= half ? power[k + 1] : -1.0;
        if (!(power[k] > left && power[k] >= right)) continue;
        // Noise floor: geometric mean of the power over k +- max(k/2, 10 Fourier bins), the
        // peak's main lobe left out, scaled to the mean of an exponential variable. The band
        // stays symmetric about k, so a falling spectrum (trend, random walk, red noise)
        // biases the floor up, never down.
        const auto w = std::min(k - 1, static_cast<std::size_t>(std::max(static_cast<double>(k) / 2.0, kBandFourier * pad)));
        const std::size_t lo = k > w ? std::max<std::size_t>(1, k - w) : 1, hi = std::min(half, k + w);
        const std::size_t llo = k > lobe ? std::max(lo, k - lobe) : lo, lhi = std::min(hi, k + lobe);
        const double count = static_cast<double>(hi - lo + 1) - static_cast<double>(lhi - llo + 1);
        bool passed = false, extrapolated = false;
        if (count >= kMinBand * pad) {
            const double floor = std::exp((log_sum(lo, hi) - log_sum(llo, lhi)) / count + kEulerGamma);
            // A floor from few independent bins is uncertain: ask more of the peak.
            passed = power[k] / floor > threshold * std::exp(kFloorDoubt / std::sqrt(count / pad));
        } else if (n >= kShortSeries) {
            // A low frequency (a few cycles in the series) leaves no room below the peak: the
            // floor is the line through the log power against log frequency of the band above
            // its main lobe, carried down to the peak. Its slope is kept at zero or below, so
            // a spectrum that falls with frequency (trend, random walk) raises the floor.
            const double upper = power_law_floor(power, k, lobe, std::max(static_cast<double>(k), kBandFourier * pad), half);
            if (upper > 0.0) passed = power[k] / upper > threshold * std::exp(kFloorDoubt / std::sqrt(kBandFourier));
            extrapolated = passed;
        }
        bool fallback = false;
        if (!passed) {
            // A short series leaves a seasonal peak little room for a local floor: there
            // Fisher's g-test against white noise decides, with the autocorrelation check
            // below to turn away trends. In a long series the local test alone decides.
            if (n >= kShortSeries) continue;
            const double g = power[k] / fourier_total;
            if (fisher_p_value(g, q) >= kSignificance) continue;
            fallback = true;
        }
        // Parabolic interpolation of the log power places the peak between bins.
        double shift = 0.0;
        if (k + 1 <= half && left > 0.0 && right > 0.0) {
            const double a = std::log(left), b = std::log(power[k]), c = std::log(right);
            const double den = a - 2.0 * b + c;
            if (den < 0.0) shift = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
        }
        peaks.push_back({power[k], static_cast<double>(nfft) / (static_cast<double>(k) + shift), fallback,
                         static_cast<double>(k), extrapolated});
    }
    if (peaks.empty()) return {};
    std::sort(peaks.begin(), peaks.end(), [](const Peak &a, const Peak &b) { return a.power > b.power; });
    // A weak peak in the leakage skirt of a much stronger one is that peak's side lobe, not a
    // season of its own (a noise-free seasonal series has nothing else to set its floor).
    {
        std::vector<Peak> kept;
        for (const auto &p : peaks) {
            bool side_lobe = false;
            for (const auto &q : kept)
                if (std::fabs(p.bin - q.bin) <= kSkirtLobes * static_cast<double>(lobe) &&
                    p.power < kSkirtPower * q.power) {
                    side_lobe = true;
                    break;
                }
            if (!side_lobe) kept.push_back(p);
        }
        peaks.swap(kept);
    }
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
            lag_count += static_cast<std::size_t>(hi - lo + 1) + 1;
            max_lag = std::max(max_lag, static_cast<std::size_t>(hi));
        }
    }
    // Autocorrelation (mean lagged product): direct sums for a few lags, one FFT for many.
    std::vector<double> fft_acf;
    if (static_cast<double>(lag_count) * static_cast<double>(n) >
        8.0 * static_cast<double>(nfft) * std::log2(static_cast<double>(nfft))) {
        fft_acf = autocorrelation(detrended.data(), n, max_lag);
        for (std::size_t L = 0; L < fft_acf.size() && L < n; ++L)
            fft_acf[L] *= static_cast<double>(n) / static_cast<double>(n - L);
    }
    auto acf = [&](std::size_t L) {
        if (!fft_acf.empty()) return fft_acf[L];
        double sum = 0.0;
        for (std::size_t i = L; i < n; ++i) sum += detrended[i] * detrended[i - L];
        return sum / static_cast<double>(n - L);
    };

    // Share of the variance that the profile of period L holds (the means of the values at
    // each phase, less what noise alone leaves in L means). Unlike the autocorrelation at L,
    // it is blind to other seasons whose periods do not divide L, so a second season cannot
    // pull the lag off its own period.
    double variance = 0.0;
    for (double v : detrended) variance += v * v;
    variance /= static_cast<double>(n);
    std::vector<double> phase_sum, phase_count;
    auto profile_share = [&](std::size_t L) {
        phase_sum.assign(L, 0.0);
        phase_count.assign(L, 0.0);
        for (std::size_t i = 0, j = 0; i < n; ++i) {
            phase_sum[j] += detrended[i];
            phase_count[j] += 1.0;
            if (++j == L) j = 0;
        }
        double between = 0.0;
        for (std::size_t j = 0; j < L; ++j) between += phase_sum[j] * phase_sum[j] / phase_count[j];
        between /= static_cast<double>(n);
        return (between - variance * static_cast<double>(L) / static_cast<double>(n)) / variance;
    };
    // Profiles cost n per lag: used while the lags to search stay within a few passes' budget.
    const bool by_profile = variance > 0.0 && static_cast<double>(lag_count) * static_cast<double>(n) <= kProfileBudget;

    std::vector<std::int64_t> out;
    for (const auto &p : peaks) {
        const Range range = ranges[static_cast<std::size_t>(&p - peaks.data())];
        const std::int64_t lo = range.lo, hi = range.hi;
        std::int64_t best = -1;
        double best_r = -std::numeric_limits<double>::infinity();
        for (std::int64_t lag = lo; lag <= hi; ++lag) {
            const double r = by_profile ? profile_share(static_cast<std::size_t>(lag)) : acf(static_cast<std::size_t>(lag));
            if (r > best_r) {
                best_r = r;
                best = lag;
            }
        }
        // A low-frequency peak is a season only with three full cycles in the series whose
        // profile holds most of the variance; the slow wander of a random walk spreads over
        // its few cycles instead.
        if (p.low && (static_cast<std::size_t>(best) * kLowCycles > n || !by_profile ||
                      profile_share(static_cast<std::size_t>(best)) < kLowShare))
            continue;
        // Fisher's test alone (a short series) does not name a season seen for under three
        // cycles either: 17 in 43 yearly values passes it, and forecasts of a season that
        // long repeat a wave that was never there.
        if (p.fallback && static_cast<std::size_t>(best) * kLowCycles > n) continue;
        if (by_profile && best >= 2) best_r = acf(static_cast<std::size_t>(best));
        // A season correlates more at its lag than at half of it (a trend or a random walk
        // does not: its correlation falls with the lag).
        if ((out.empty() || p.fallback) && best >= 4 && !(best_r > acf(static_cast<std::size_t>(best / 2)))) continue;
        if (best < 2) continue;
        bool folded = false;
        for (std::int64_t s : out) {
            for (std::int64_t j = 1; j <= s; ++j) {
                const double frac = static_cast<double>(s) / static_cast<double>(j);
                if (frac < 1.5) break;
                const double tol = std::max(delta_percent_ / 100.0 * frac, 1.0);
                // Within the tolerance of a reported season itself (j = 1) is that season seen
                // through a neighbouring bin; a fraction of it must be strictly closer.
                const double off = std::fabs(static_cast<double>(best) - frac);
                if (off < tol || (j == 1 && off <= tol)) {
                    // A fraction of the longer season that holds far more of the variance than
                    // the longer season's own profile spreads over its fractions (about 1/j of
                    // it) is a season in its own right: a day within a week.
                    folded = !(j >= kOwnSeasonFraction && by_profile &&
                               profile_share(static_cast<std::size_t>(best)) >
                                   kOwnSeasonShare / static_cast<double>(j) * profile_share(static_cast<std::size_t>(s)));
                    break;
                }
            }
            if (folded) break;
        }
        if (folded) continue;
        // A harmonic may outshine its season (a half-year peak in a yearly pattern with two
        // highs): a multiple of the strongest lag whose profile holds clearly more of the
        // variance is the season itself. Multiples are tried in rising order, each kept when
        // it adds that much over the lag kept so far, up to a third of the series (three
        // cycles). Later candidates are not searched so: near a multiple of a weaker season a
        // stronger one may line up again (two 24-sample days in 49 samples).
        // A multiple that is also one of another peak's period holds both seasons (168 holds
        // 24 and 7): it must add the gain over the two profiles together, about the sum of
        // their shares less that of their common divisor.
        if (by_profile && out.empty()) {
            double share = profile_share(static_cast<std::size_t>(best));
            const std::int64_t base = best;
            for (std::int64_t L = 2 * base; L <= static_cast<std::int64_t>(n / kLowCycles) &&
                                            static_cast<double>(L) <= pmax; L += base) {
                if (L % best != 0) continue;
                double explained = share;
                for (const auto &other : peaks) {
                    const auto q = static_cast<std::int64_t>(std::lround(other.period));
                    if (q < 2 || q >= L || q == best || best % q == 0 || L % q != 0) continue;
                    const auto g = std::gcd(best, q);
                    explained = std::max(explained, share + profile_share(static_cast<std::size_t>(q)) -
                                                        (g >= 2 ? profile_share(static_cast<std::size_t>(g)) : 0.0));
                }
                const double s_L = profile_share(static_cast<std::size_t>(L));
                if (s_L > explained + kFundamentalGain) {
                    best = L;
                    share = s_L;
                }
            }
        }
        out.push_back(best);
        if (static_cast<std::int64_t>(out.size()) >= count) break;
    }
    return out;
}

}  // namespace kvx
