"""Period detection for look-back selection.

``guess_period(series)`` returns the length of the dominant cycle of a series
as a whole number of steps, or 0 when the series shows no cycle that stands
out from noise.

Method: the first differences of the series (which removes level and linear
trend and flattens the spectrum of wandering, random-walk-like series) are
detrended once more, and their periodogram is searched for a peak whose power
exceeds the median power of the neighbouring frequencies by a large factor.
Under noise that ratio exceeds c with probability about 2**-c per frequency,
so the threshold keeps false detections rare over all frequencies. The
strongest peak is mapped back to its fundamental (a significant lower
frequency of which it is a harmonic), and the whole-number period is taken at
the highest autocorrelation of the detrended series near n / frequency,
which must itself stand well above the white-noise band. At least two cycles
must fit into the series.
"""

import numpy as np

# Peak power over local median power needed for a cycle to count.
_RATIO = 20.0
# Neighbouring frequencies on each side that estimate the local noise power.
_HALF_WIDTH = 12
# Standard errors of white-noise autocorrelation the period's must exceed.
_ACF_Z = 3.0
# Fewer present values than this carry no usable cycle.
_MIN_VALUES = 8


def _remove_polynomial(x, degree):
    t = np.linspace(-1.0, 1.0, len(x))
    basis = np.vander(t, degree + 1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    return x - basis @ coef


def _autocorrelation(x):
    n = len(x)
    centred = x - x.mean()
    spectrum = np.fft.rfft(centred, 2 * n)
    acov = np.fft.irfft(spectrum * np.conj(spectrum), 2 * n)[:n]
    return acov / acov[0] if acov[0] > 0 else np.zeros(n)


def _significant_peaks(power):
    """Frequency indices (from 1) whose power stands out locally, with ratios."""
    m = len(power) - 1
    if m < 1:
        return {}
    j = np.arange(1, m + 1)
    left = power[j - 1]
    right = np.r_[power[2:], -np.inf]
    candidates = j[(power[1:] > 0) & (power[1:] >= left) & (power[1:] >= right)]
    if len(candidates) == 0:
        return {}
    # Neighbours within the half-width on both sides, leaving out the bins
    # next to the peak (an off-grid cycle leaks into them); NaN off the ends.
    offsets = np.r_[np.arange(-_HALF_WIDTH - 1, -1), np.arange(2, _HALF_WIDTH + 2)]
    idx = candidates[:, None] + offsets[None, :]
    inside = (idx >= 1) & (idx <= m)
    around = np.where(inside, power[np.clip(idx, 0, m)], np.nan)
    enough = inside.sum(axis=1) >= 3
    background = np.full(len(candidates), np.nan)
    background[enough] = np.nanmedian(around[enough], axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = power[candidates] / background
    ratio[enough & (background == 0)] = np.inf
    keep = enough & (ratio > _RATIO)
    return {int(c): float(r) for c, r in zip(candidates[keep], ratio[keep])}


def guess_period(series):
    """Whole-number period of ``series`` (one-dimensional values), 0 when none."""
    x = np.asarray(series, dtype=float).ravel()
    present = np.isfinite(x)
    if present.sum() < _MIN_VALUES:
        return 0
    if not present.all():
        # Fill gaps linearly so that the lags keep their spacing.
        idx = np.arange(len(x))
        x = np.interp(idx, idx[present], x[present])
    n = len(x)
    steps = _remove_polynomial(np.diff(x), 1)
    scale = max(1.0, float(np.max(np.abs(x))))
    if float(np.std(steps)) <= 1e-12 * scale:
        return 0
    power = np.abs(np.fft.rfft(steps)) ** 2
    peaks = _significant_peaks(power)
    if not peaks:
        return 0
    best = max(peaks, key=peaks.get)
    # A harmonic of a significant lower frequency belongs to that cycle.
    for j in sorted(peaks):
        if j >= best:
            break
        multiple = best / j
        if abs(multiple - round(multiple)) < 0.05 * round(multiple):
            best = j
            break
    m = len(steps)
    acf = _autocorrelation(_remove_polynomial(x, 2))
    max_lag = n // 2
    lo = max(2, int(np.floor(m / (best + 0.5))))
    hi = min(max_lag, int(np.ceil(m / max(best - 0.5, 0.5))))
    if lo > hi:
        return 0
    lags = np.arange(lo, hi + 1)
    # The frequency grid is coarse for long cycles: the autocorrelation moves
    # the period off the nearest whole number only when clearly higher.
    period = min(max(int(round(m / best)), lo), hi)
    strongest = int(lags[np.argmax(acf[lags])])
    if acf[strongest] - acf[period] > 1.0 / np.sqrt(n):
        period = strongest
    # The cycle must also show in the autocorrelation, well above its
    # white-noise band.
    if acf[period] <= _ACF_Z / np.sqrt(n):
        return 0
    return period if 2 <= period <= max_lag else 0
