"""Feature-function map: feature name -> function of one window column.

``mapper(name)`` returns a function that takes one window column (a pandas
``Series`` or any one-dimensional sequence of numbers, oldest value first) and
returns one number, or a one-dimensional array for the features that give
several values (``identity``, ``wavelet_feature_haar``,
``fft_coefficient_real``).

These are the reference definitions of the window features; the native
kernels of the window feature transformers compute the same numbers.

Missing values (NaN):

- Most features work on the window's non-missing values, in order; a window
  without any gives NaN (sums and counts give 0).
- ``first_location_of_maximum`` / ``last_location_of_maximum`` skip missing
  values but count positions in the whole window; ``trend_slop`` uses the
  positions of the non-missing values as its time axis.
- ``identity`` returns the window as it is; ``wavelet_feature_haar`` keeps
  every position, so a missing value spoils the two coefficients it enters;
  ``fft_coefficient_real`` of a window with a missing value is all NaN.

Sums run from left to right (``np.cumsum``), and means are taken around the
first value, so that a constant window has exactly its value as mean.
"""
import numbers

import numpy as np
import pandas as pd

AGGREGATIONS = ["mean", "max", "min", "median", "sum", "std", "var", "skew", "kurt"]


def _window(x):
    v = np.asarray(x, dtype=np.float64)
    if v.ndim != 1:
        v = v.ravel()
    return v


def _valid(x):
    v = _window(x)
    keep = ~np.isnan(v)
    return v, v[keep], np.flatnonzero(keep).astype(np.float64)


def _sum(z):
    return float(np.cumsum(z)[-1]) if len(z) else 0.0


def _mean(z):
    z0 = z[0]
    return z0 + _sum(z - z0) / len(z)


def rate_of_change(x):
    """Change from the first to the last value, relative to the first value's size."""
    _, y, _ = _valid(x)
    if len(y) == 0 or y[0] == 0:
        return np.nan
    return float((y[-1] - y[0]) / abs(y[0]))


def sum_of_change(x):
    """Sum of the steps between consecutive values: last minus first."""
    _, y, _ = _valid(x)
    return float(y[-1] - y[0]) if len(y) else 0.0


def absoluate_sum_of_change(x):
    """Sum of the absolute steps between consecutive values."""
    _, y, _ = _valid(x)
    return _sum(np.abs(np.diff(y)))


def trend_slop(x):
    """Least-squares slope of the values against their positions in the window."""
    _, y, t = _valid(x)
    if len(y) < 2:
        return np.nan
    dt = t - _mean(t)
    dy = y - _mean(y)
    return _sum(dt * dy) / _sum(dt ** 2)


def abs_energy(x):
    """Sum of squares."""
    _, y, _ = _valid(x)
    return _sum(y * y)


def mean_abs_change(x):
    """Mean absolute step between consecutive values."""
    _, y, _ = _valid(x)
    if len(y) < 2:
        return np.nan
    return _sum(np.abs(np.diff(y))) / (len(y) - 1)


def mean_change(x):
    """Mean step between consecutive values."""
    _, y, _ = _valid(x)
    if len(y) < 2:
        return np.nan
    return _sum(np.diff(y)) / (len(y) - 1)


def mean_second_derivate_central(x):
    """Mean of the central second differences, halved."""
    _, y, _ = _valid(x)
    if len(y) < 3:
        return np.nan
    return _sum((y[2:] - 2 * y[1:-1] + y[:-2]) / 2) / (len(y) - 2)


def count_above_mean(x):
    """Number of values above the mean."""
    _, y, _ = _valid(x)
    return int(np.count_nonzero(y > _mean(y))) if len(y) else 0


def count_below_mean(x):
    """Number of values below the mean."""
    _, y, _ = _valid(x)
    return int(np.count_nonzero(y < _mean(y))) if len(y) else 0


def first_location_of_maximum(x):
    """Position of the first maximum divided by the window length."""
    v = _window(x)
    if not len(v) or np.isnan(v).all():
        return np.nan
    return int(np.nanargmax(v)) / len(v)


def last_location_of_maximum(x):
    """Position of the last maximum divided by the window length."""
    v = _window(x)
    if not len(v) or np.isnan(v).all():
        return np.nan
    return (len(v) - 1 - int(np.nanargmax(v[::-1]))) / len(v)


def corr_coefficient(x):
    """Correlation of each value with the next one (lag-1 autocorrelation)."""
    _, y, _ = _valid(x)
    if len(y) < 3:
        return np.nan
    a, b = y[:-1], y[1:]
    da, db = a - _mean(a), b - _mean(b)
    den = np.sqrt(_sum(da * da) * _sum(db * db))
    if den == 0:
        return np.nan
    return _sum(da * db) / float(den)


def wavelet_feature_haar(x):
    """One level of the Haar wavelet transform: approximations, then details.

    A window of odd length repeats its last value.
    """
    v = _window(x)
    if len(v) % 2:
        v = np.append(v, v[-1])
    a, b = v[0::2], v[1::2]
    return np.concatenate([(a + b) / np.sqrt(2.0), (a - b) / np.sqrt(2.0)])


def fft_coefficient_real(x):
    """Real parts of the discrete Fourier transform, frequencies 0 to length // 2."""
    v = _window(x)
    if np.isnan(v).any():
        return np.full(len(v) // 2 + 1, np.nan)
    return np.fft.rfft(v).real


def _quantile(x, q):
    return float(pd.Series(_window(x)).quantile(q))


def quantile_25(x):
    """Lower quartile (linear interpolation)."""
    return _quantile(x, 0.25)


def quantile_75(x):
    """Upper quartile (linear interpolation)."""
    return _quantile(x, 0.75)


def quantile_range(x):
    """Upper minus lower quartile."""
    return quantile_75(x) - quantile_25(x)


def identity(x):
    """The window itself: one value per look-back row."""
    return _window(x).copy()


_FUNCTIONS = {
    "rate_of_change": rate_of_change,
    "sum_of_change": sum_of_change,
    "absoluate_sum_of_change": absoluate_sum_of_change,
    "trend_slop": trend_slop,
    "abs_energy": abs_energy,
    "mean_abs_change": mean_abs_change,
    "mean_change": mean_change,
    "mean_second_derivate_central": mean_second_derivate_central,
    "count_above_mean": count_above_mean,
    "count_below_mean": count_below_mean,
    "last_location_of_maximum": last_location_of_maximum,
    "first_location_of_maximum": first_location_of_maximum,
    "corr_coefficient": corr_coefficient,
    "wavelet_feature_haar": wavelet_feature_haar,
    "fft_coefficient_real": fft_coefficient_real,
    "quantile_25": quantile_25,
    "quantile_75": quantile_75,
    "quantile_range": quantile_range,
    "identity": identity,
}

FEATURE_NAMES = list(_FUNCTIONS)


def mapper(name):
    """Return the function of one window column that computes the feature ``name``."""
    try:
        return _FUNCTIONS[name]
    except (KeyError, TypeError):
        raise ValueError(
            "unknown window feature %r; known features: %s" % (name, ", ".join(FEATURE_NAMES))
        ) from None


def get_random_featureset(n_random_features=3, random_state=None):
    """Draw a random feature bundle of ``n_random_features`` distinct names.

    Returns two new lists: pandas aggregation names first, mapped feature
    names (keys of ``mapper``, ``identity`` excepted) second. ``random_state``
    is a seed or a ``numpy.random.RandomState``; None draws from numpy's
    global generator.
    """
    if isinstance(n_random_features, bool) or not isinstance(n_random_features, numbers.Integral):
        raise TypeError("n_random_features must be a whole number, got %r" % (n_random_features,))
    pool = AGGREGATIONS + [n for n in FEATURE_NAMES if n != "identity"]
    if not 0 <= n_random_features <= len(pool):
        raise ValueError(
            "n_random_features must be between 0 and %d, got %d" % (len(pool), n_random_features)
        )
    if random_state is None:
        rng = np.random.mtrand._rand
    elif isinstance(random_state, np.random.RandomState):
        rng = random_state
    else:
        rng = np.random.RandomState(random_state)
    picked = [pool[i] for i in rng.choice(len(pool), size=int(n_random_features), replace=False)]
    return [n for n in picked if n in AGGREGATIONS], [n for n in picked if n not in AGGREGATIONS]
