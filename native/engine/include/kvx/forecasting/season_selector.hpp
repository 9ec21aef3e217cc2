// FFT season selector: the period (in samples) of the repeating pattern of a regularly
// spaced series.
//
// Non-finite values are filled linearly (end values held). The filled series is detrended by
// a least-squares line, Hann-windowed and zero-padded to a power of two >= 2n. Periodogram
// peaks with periods in [2, min(max, n/2)] become candidates, strongest first, when they
// stand above their local noise floor (a symmetric band around the peak, main lobe left
// out) by a 1 % family-wise threshold; in series under 100 values a peak may pass Fisher's
// g-test instead. A peak too low in frequency for a band below it (a few cycles in the
// series) is held against the power-law line of the band above, carried down; it must then
// show three full cycles whose profile holds at least 40 % of the variance. The floors keep
// trends, random walks and red noise, whose spectra fall with frequency, from passing as
// seasons. Each peak is interpolated between bins and moved, within its frequency
// resolution (at most +-10 %), to the integer lag whose profile (phase means) holds the most
// variance, which other seasons do not sway (to the lag of highest autocorrelation when the
// lags to search are too many); the strongest candidate, and any that passed by Fisher's
// test only, must correlate more at their lag than at half of it. The strongest lag gives way
// to a multiple of it (up to a third of the series) whose profile holds at least 0.1 more of
// the variance (over the profiles of the lag and of another peak's period together when the
// multiple is one of that period too): a harmonic that outshines its season. A candidate within
// max(sub_season_percent_delta %, one sample) of an integer fraction s/j of a stronger
// period s is folded into it, unless j >= 4 and its profile holds over 1.25/j of the
// variance that the profile of s holds (a season of its own, as a day within a week).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kvx {

class FFTSeasonSelector {
public:
    FFTSeasonSelector() = default;
    // max_season_length <= 0: no maximum beyond n/2.
    FFTSeasonSelector(double sub_season_percent_delta, std::int64_t max_season_length)
        : delta_percent_(sub_season_percent_delta), max_season_length_(max_season_length) {}

    double sub_season_percent_delta() const { return delta_percent_; }
    std::int64_t max_season_length() const { return max_season_length_; }

    // The strongest season length; -1 with fewer than 8 finite values or no season.
    std::int64_t season_length(std::span<const double> y) const;
    // The same with an explicit maximum (<= 0: n/2), overriding the selector's own.
    std::int64_t season_length(std::span<const double> y, std::int64_t max_season_length) const;
    // Up to `count` season lengths, strongest first; may be empty.
    std::vector<std::int64_t> multi_season_length(std::int64_t count, std::span<const double> y) const;

private:
    std::vector<std::int64_t> detect(std::span<const double> y, std::int64_t count, std::int64_t max_len) const;

    double delta_percent_ = 0.0;
    std::int64_t max_season_length_ = 0;
};

}  // namespace kvx
