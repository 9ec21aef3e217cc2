import numpy as np
import pytest


def lag_windows(series, width, horizon=1):
    """Rows of `width` past values and the next `horizon` values."""
    n = len(series) - width - horizon + 1
    X = np.stack([series[i:i + width] for i in range(n)])
    Y = np.stack([series[i + width:i + width + horizon] for i in range(n)])
    return X, Y


@pytest.fixture(scope="session")
def sine_windows():
    """A noisy sine cut into 5-value windows with 3 steps ahead: 300 rows for
    fitting, 100 later rows for checking."""
    rng = np.random.default_rng(7)
    t = np.arange(420)
    series = np.sin(t / 6.0) + 0.5 * np.sin(t / 17.0) + 0.1 * rng.standard_normal(len(t))
    X, Y = lag_windows(series, 5, 3)
    return X[:300], Y[:300], X[300:400], Y[300:400]
