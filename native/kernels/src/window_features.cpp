/*
 * Computes per-window features from strided windows of a series, with pandas- and numpy-style
 * summation for the statistics. window_features copies each window into a Scratch. There it
 * becomes the raw values, a copy with NaN as zero, and the non-missing values with their
 * positions. compute is then called for each requested feature, writing the outputs side by side
 * in that window's output row. The sorted values and the pandas sum are computed at most once per
 * window, behind flags reset before each window. Two lookup tables map names to features, and
 * feature_width gives each feature's output width.
 */
#include "kvx/kernels/window_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "require.hpp"

namespace kvx::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Named {
    std::string_view name;
    WindowFeature feature;
};

// Names accepted by aggregation_from_name, matched exactly by a linear search.
constexpr Named kAggregations[] = {
    {"mean", WindowFeature::Mean},     {"max", WindowFeature::Max}, {"min", WindowFeature::Min},
    {"median", WindowFeature::Median}, {"sum", WindowFeature::Sum}, {"std", WindowFeature::Std},
    {"var", WindowFeature::Var},       {"skew", WindowFeature::Skew},
    {"kurt", WindowFeature::Kurt},
};

// Names accepted by mapped_feature_from_name, matched byte for byte as written here.
constexpr Named kMapped[] = {
    {"identity", WindowFeature::Identity},
    {"rate_of_change", WindowFeature::RateOfChange},
    {"sum_of_change", WindowFeature::SumOfChange},
    {"absoluate_sum_of_change", WindowFeature::AbsSumOfChange},
    {"trend_slop", WindowFeature::TrendSlope},
    {"abs_energy", WindowFeature::AbsEnergy},
    {"mean_abs_change", WindowFeature::MeanAbsChange},
    {"mean_change", WindowFeature::MeanChange},
    {"mean_second_derivate_central", WindowFeature::MeanSecondDerivativeCentral},
    {"count_above_mean", WindowFeature::CountAboveMean},
    {"count_below_mean", WindowFeature::CountBelowMean},
    {"last_location_of_maximum", WindowFeature::LastLocationOfMaximum},
    {"first_location_of_maximum", WindowFeature::FirstLocationOfMaximum},
    {"corr_coefficient", WindowFeature::CorrCoefficient},
    {"wavelet_feature_haar", WindowFeature::WaveletHaar},
    {"fft_coefficient_real", WindowFeature::FFTReal},
    {"quantile_25", WindowFeature::Quantile25},
    {"quantile_75", WindowFeature::Quantile75},
    {"quantile_range", WindowFeature::QuantileRange},
};

// Left-to-right sum, as numpy's cumulative sum accumulates.
template <typename F> double seq_sum(int64_t n, F &&term) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += term(i);
    return s;
}

// Mean around the first value: exact for a constant series.
double shifted_mean(const double *y, int64_t n) {
    // Subtracting y[0] makes every term 0 for a constant series, so the mean comes out exactly y0.
    const double y0 = y[0];
    return y0 + seq_sum(n, [&](int64_t i) { return y[i] - y0; }) / double(n);
}

// numpy's linear-interpolation quantile of sorted values.
double linear_quantile(const double *sorted, int64_t n, double q) {
    if (n == 0) return kNaN;
    // The quantile sits at position q*(n-1): n=5 and q=0.25 give h=1 and t=0, so the result is
    // sorted[1].
    const double h = q * double(n - 1);
    double lo = std::floor(h);
    int64_t i = int64_t(lo);
    if (i >= n - 1) return sorted[n - 1];
    const double t = h - lo;
    const double a = sorted[i], b = sorted[i + 1];
    const double diff = b - a;
    // Interpolates from the nearer neighbour: n=4 and q=0.75 give h=2.25, i=2 and t=0.25, so the
    // result is a + 0.25*diff.
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Working buffers of one window, reused across windows.
struct Scratch {
    std::vector<double> v;        // the window, missing values kept
    std::vector<double> zeroed;   // missing values as 0 (pandas' sums)
    std::vector<double> y;        // non-missing values in order
    std::vector<double> pos;      // their positions
    std::vector<double> sorted;   // y sorted (filled on demand)
    // Squared deviations built in pandas_var, sized to the window.
    std::vector<double> tmp;
    std::vector<double> cos_table;  // (length/2 + 1) x length
    // Caches for sorted and pd_sum. They must be cleared whenever v, zeroed and y are refilled.
    bool have_sorted = false;
    bool have_moments = false;
    double pd_sum = 0.0;  // pandas sum of the window
};

void build_cos_table(Scratch &s, int64_t L) {
    const int64_t K = L / 2 + 1;
    s.cos_table.resize(size_t(K * L));
    for (int64_t k = 0; k < K; ++k)
        for (int64_t t = 0; t < L; ++t) {
            // Reducing k*t modulo L keeps the angle within one turn, avoiding the precision lost
            // on large angles.
            const int64_t r = (k * t) % L;
            s.cos_table[size_t(k * L + t)] =
                std::cos(2.0 * std::numbers::pi * double(r) / double(L));
        }
}

const std::vector<double> &sorted_values(Scratch &s) {
    if (!s.have_sorted) {
        s.sorted = s.y;
        // y holds no NaN, so the sort sees a consistent ordering.
        std::sort(s.sorted.begin(), s.sorted.end());
        s.have_sorted = true;
    }
    return s.sorted;
}

double pandas_sum(Scratch &s) {
    if (!s.have_moments) {
        // Sums zeroed, so each missing value adds 0, like a sum that skips NaN.
        s.pd_sum = pairwise_sum(s.zeroed.data(), int64_t(s.zeroed.size()));
        s.have_moments = true;
    }
    return s.pd_sum;
}

double pandas_var(Scratch &s) {
    const int64_t n = int64_t(s.y.size());
    // Needs at least two non-missing values, since the divisor is n-1.
    if (n <= 1) return kNaN;
    const double avg = pandas_sum(s) / double(n);
    s.tmp.resize(s.v.size());
    for (size_t t = 0; t < s.v.size(); ++t) {
        // Missing slots get a 0 term. The mean divides by the non-missing count n, not the window
        // length.
        const double d = avg - s.v[t];
        s.tmp[t] = std::isnan(s.v[t]) ? 0.0 : d * d;
    }
    return pairwise_sum(s.tmp.data(), int64_t(s.tmp.size())) / double(n - 1);
}

// Central moment sums around the mean of the values shifted by the first one.
void central_sums(const Scratch &s, double &m2, double &m3, double &m4) {
    const int64_t n = int64_t(s.y.size());
    const double *y = s.y.data();
    const double y0 = y[0];
    // The moments use (y[i]-y0)-mean, which equals y[i] minus the true mean but keeps constant
    // series exact.
    const double mean = seq_sum(n, [&](int64_t i) { return y[i] - y0; }) / double(n);
    m2 = m3 = m4 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double d = (y[i] - y0) - mean;
        const double d2 = d * d;
        m2 += d2;
        m3 += d2 * d;
        m4 += d2 * d2;
    }
}

double sample_skew(const Scratch &s) {
    const int64_t n = int64_t(s.y.size());
    if (n < 3) return kNaN;
    double m2, m3, m4;
    central_sums(s, m2, m3, m4);
    // A constant window has m2 zero and gives NaN instead of dividing by zero.
    if (m2 == 0.0) return kNaN;
    const double dn = double(n);
    // Adjusted sample skewness: n*sqrt(n-1)/(n-2) times m3/m2^1.5.
    return (dn * std::sqrt(dn - 1.0) / (dn - 2.0)) * (m3 / std::pow(m2, 1.5));
}

double sample_kurt(const Scratch &s) {
    const int64_t n = int64_t(s.y.size());
    if (n < 4) return kNaN;
    double m2, m3, m4;
    central_sums(s, m2, m3, m4);
    if (m2 == 0.0) return kNaN;
    const double dn = double(n);
    const double adj = 3.0 * (dn - 1.0) * (dn - 1.0) / ((dn - 2.0) * (dn - 3.0));
    const double num = dn * (dn + 1.0) * (dn - 1.0) * m4;
    const double den = (dn - 2.0) * (dn - 3.0) * m2 * m2;
    // Bias-corrected excess kurtosis from the same central sums.
    return num / den - adj;
}

// Position of the first (or last) maximum among the non-missing values.
int64_t argmax(const std::vector<double> &v, bool last) {
    int64_t best = -1;
    for (int64_t t = 0; t < int64_t(v.size()); ++t) {
        const double x = v[size_t(t)];
        if (std::isnan(x)) continue;
        // With last set, an equal value moves best to the later index. Otherwise the first maximum
        // is kept, and -1 is returned when every value is NaN.
        if (best < 0 || x > v[size_t(best)] || (last && x == v[size_t(best)])) best = t;
    }
    return best;
}

// Writes one feature of the window held in `s`; returns the values written.
int64_t compute(WindowFeature f, Scratch &s, double *out) {
    // L counts window slots and n counts non-missing values, so an index into y can differ from
    // the window position.
    const int64_t L = int64_t(s.v.size());
    const int64_t n = int64_t(s.y.size());
    const double *y = s.y.data();
    switch (f) {
    case WindowFeature::Mean:
        // The NaN-as-zero sum divided by the non-missing count.
        out[0] = n == 0 ? kNaN : pandas_sum(s) / double(n);
        return 1;
    case WindowFeature::Sum:
        // A window with no values sums to 0, not NaN.
        out[0] = n == 0 ? 0.0 : pandas_sum(s);
        return 1;
    case WindowFeature::Max:
    case WindowFeature::Min: {
        if (n == 0) {
            out[0] = kNaN;
            return 1;
        }
        double m = y[0];
        for (int64_t i = 1; i < n; ++i)
            m = f == WindowFeature::Max ? std::max(m, y[i]) : std::min(m, y[i]);
        out[0] = m;
        return 1;
    }
    case WindowFeature::Median: {
        if (n == 0) {
            out[0] = kNaN;
            return 1;
        }
        const auto &ys = sorted_values(s);
        // An even n averages the middle two: n=4 uses ys[1] and ys[2].
        out[0] = n % 2 ? ys[size_t(n / 2)] : (ys[size_t(n / 2 - 1)] + ys[size_t(n / 2)]) / 2.0;
        return 1;
    }
    case WindowFeature::Var:
        out[0] = pandas_var(s);
        return 1;
    case WindowFeature::Std:
        out[0] = std::sqrt(pandas_var(s));
        return 1;
    case WindowFeature::Skew:
        out[0] = sample_skew(s);
        return 1;
    case WindowFeature::Kurt:
        out[0] = sample_kurt(s);
        return 1;
    case WindowFeature::Identity:
        std::copy(s.v.begin(), s.v.end(), out);
        return L;
    case WindowFeature::RateOfChange:
        // The change is relative to |first|, so its sign is kept, and a first value of 0 gives
        // NaN.
        out[0] = (n == 0 || y[0] == 0.0) ? kNaN : (y[n - 1] - y[0]) / std::fabs(y[0]);
        return 1;
    case WindowFeature::SumOfChange:
        out[0] = n == 0 ? 0.0 : y[n - 1] - y[0];
        return 1;
    case WindowFeature::AbsSumOfChange:
        // With n=0 the count is -1, so seq_sum runs no terms and returns 0.
        out[0] = seq_sum(n - 1, [&](int64_t i) { return std::fabs(y[i + 1] - y[i]); });
        return 1;
    case WindowFeature::MeanAbsChange:
        out[0] = n < 2 ? kNaN
                       : seq_sum(n - 1, [&](int64_t i) { return std::fabs(y[i + 1] - y[i]); }) /
                             double(n - 1);
        return 1;
    case WindowFeature::MeanChange:
        out[0] = n < 2 ? kNaN
                       : seq_sum(n - 1, [&](int64_t i) { return y[i + 1] - y[i]; }) /
                             double(n - 1);
        return 1;
    case WindowFeature::MeanSecondDerivativeCentral:
        out[0] = n < 3 ? kNaN
                       : seq_sum(n - 2,
                                 [&](int64_t i) {
                                     // Each term is half of a second difference.
                                     return ((y[i + 2] - 2.0 * y[i + 1]) + y[i]) / 2.0;
                                 }) /
                             double(n - 2);
        return 1;
    case WindowFeature::AbsEnergy:
        out[0] = seq_sum(n, [&](int64_t i) { return y[i] * y[i]; });
        return 1;
    case WindowFeature::TrendSlope: {
        if (n < 2) {
            out[0] = kNaN;
            return 1;
        }
        // Positions are window slot indices, so a missing value widens the gap between neighbours.
        const double *t = s.pos.data();
        const double tm = shifted_mean(t, n), ym = shifted_mean(y, n);
        const double num = seq_sum(n, [&](int64_t i) { return (t[i] - tm) * (y[i] - ym); });
        const double den = seq_sum(n, [&](int64_t i) {
            const double d = t[i] - tm;
            return d * d;
        });
        out[0] = num / den;
        return 1;
    }
    case WindowFeature::CountAboveMean:
    case WindowFeature::CountBelowMean: {
        if (n == 0) {
            out[0] = 0.0;
            return 1;
        }
        const double m = shifted_mean(y, n);
        int64_t c = 0;
        for (int64_t i = 0; i < n; ++i)
            c += f == WindowFeature::CountAboveMean ? (y[i] > m) : (y[i] < m);
        out[0] = double(c);
        return 1;
    }
    case WindowFeature::FirstLocationOfMaximum:
    case WindowFeature::LastLocationOfMaximum: {
        const int64_t i = argmax(s.v, f == WindowFeature::LastLocationOfMaximum);
        // Position as a fraction of the window length: index 3 with L=4 gives 0.75.
        out[0] = i < 0 ? kNaN : double(i) / double(L);
        return 1;
    }
    case WindowFeature::CorrCoefficient: {
        if (n < 3) {
            out[0] = kNaN;
            return 1;
        }
        // Correlates y[0..n-2] with y[1..n-1], a lag-1 correlation over the non-missing values.
        const int64_t m = n - 1;
        const double am = shifted_mean(y, m), bm = shifted_mean(y + 1, m);
        double sab = 0.0, saa = 0.0, sbb = 0.0;
        for (int64_t i = 0; i < m; ++i) {
            const double da = y[i] - am, db = y[i + 1] - bm;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
        const double den = std::sqrt(saa * sbb);
        out[0] = den == 0.0 ? kNaN : sab / den;
        return 1;
    }
    case WindowFeature::WaveletHaar: {
        // An odd L pairs the last value with itself: L=5 gives half=3, a last detail of 0 and a
        // last approximation of a*sqrt(2).
        const int64_t half = (L + 1) / 2;
        const double r2 = std::sqrt(2.0);
        for (int64_t k = 0; k < half; ++k) {
            const double a = s.v[size_t(2 * k)];
            const double b = 2 * k + 1 < L ? s.v[size_t(2 * k + 1)] : a;
            out[k] = (a + b) / r2;
            out[half + k] = (a - b) / r2;
        }
        return 2 * half;
    }
    case WindowFeature::FFTReal: {
        const int64_t K = L / 2 + 1;
        // Any missing value makes all K coefficients NaN.
        if (n < L) {
            std::fill(out, out + K, kNaN);
            return K;
        }
        for (int64_t k = 0; k < K; ++k) {
            const double *c = s.cos_table.data() + k * L;
            double acc = 0.0;
            // Real part of the DFT at frequency k, using the cosines from build_cos_table.
            for (int64_t t = 0; t < L; ++t) acc += s.v[size_t(t)] * c[t];
            out[k] = acc;
        }
        return K;
    }
    case WindowFeature::Quantile25:
    case WindowFeature::Quantile75:
    case WindowFeature::QuantileRange: {
        const auto &ys = sorted_values(s);
        // Both quantiles are computed from the shared sorted values, and n=0 gives NaN for each.
        const double q25 = linear_quantile(ys.data(), n, 0.25);
        const double q75 = linear_quantile(ys.data(), n, 0.75);
        out[0] = f == WindowFeature::Quantile25 ? q25
                 : f == WindowFeature::Quantile75 ? q75
                                                  : q75 - q25;
        return 1;
    }
    }
    return 0;
}

}  // namespace

double pairwise_sum(const double *a, int64_t n) {
    // Sums fewer than 8 values with a plain loop.
    if (n < 8) {
        double res = 0.0;
        for (int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        // Eight accumulators each take every eighth value and are combined as a tree. The last n%8
        // values are added one by one.
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    int64_t n2 = n / 2;
    // The split point is rounded down to a multiple of 8: n=300 gives n2=150, then 144, so the
    // halves are 144 and 156.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

bool aggregation_from_name(std::string_view name, WindowFeature &out) {
    for (const auto &e : kAggregations)
        if (e.name == name) {
            out = e.feature;
            return true;
        }
    return false;
}

bool mapped_feature_from_name(std::string_view name, WindowFeature &out) {
    for (const auto &e : kMapped)
        if (e.name == name) {
            out = e.feature;
            return true;
        }
    return false;
}

int64_t feature_width(WindowFeature f, int64_t length) {
    switch (f) {
    case WindowFeature::Identity: return length;
    // Matches the 2*half values written by WaveletHaar.
    case WindowFeature::WaveletHaar: return 2 * ((length + 1) / 2);
    case WindowFeature::FFTReal: return length / 2 + 1;
    default: return 1;
    }
}

void window_features(const WindowSet &w, std::span<const WindowFeature> features, double *out,
                     int64_t out_stride) {
    const int64_t L = w.length;
    require(w.n_windows >= 0 && L >= 0, "window_features: a size is negative");
    int64_t width = 0;
    for (WindowFeature f : features) width += feature_width(f, L);
    // Each output row needs width values, so rows must be at least width apart. A single window
    // has no neighbour to overlap.
    require(w.n_windows <= 1 || out_stride >= width,
            "window_features: the output rows of two windows overlap");
    Scratch s;
    s.v.resize(size_t(L));
    s.zeroed.resize(size_t(L));
    s.y.reserve(size_t(L));
    s.pos.reserve(size_t(L));
    // The cosine table is built only when FFTReal is requested, and only FFTReal reads it.
    if (std::find(features.begin(), features.end(), WindowFeature::FFTReal) != features.end())
        build_cos_table(s, L);
    for (int64_t k = 0; k < w.n_windows; ++k) {
        const double *src = w.data + k * w.window_stride;
        s.y.clear();
        s.pos.clear();
        for (int64_t t = 0; t < L; ++t) {
            // Element t of window k sits at data + k*window_stride + t*step.
            const double x = src[t * w.step];
            s.v[size_t(t)] = x;
            const bool missing = std::isnan(x);
            s.zeroed[size_t(t)] = missing ? 0.0 : x;
            if (!missing) {
                s.y.push_back(x);
                s.pos.push_back(double(t));
            }
        }
        // The caches are reset because y and zeroed now hold the new window.
        s.have_sorted = false;
        s.have_moments = false;
        double *row = out + k * out_stride;
        // compute returns the count it wrote, so the features pack side by side in the order
        // given, filling the width summed above.
        for (WindowFeature f : features) row += compute(f, s, row);
    }
}

}  // namespace kvx::kernels
