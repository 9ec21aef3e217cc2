"""Signals and helper models shared by the forecaster tests."""

import numpy as np


def seasonal(n, start=0, period=12):
    """Line plus a sine: a signal every trend/residual pairing forecasts exactly."""
    t = np.arange(start, start + n)
    return 5.0 + 0.3 * t + 2.0 * np.sin(2 * np.pi * t / period)


class Relay:
    """A residual model that is not recognised as a linear map: it hands every
    call to an inner model and records the inputs it was given."""

    def __init__(self, inner):
        self.inner = inner
        self.seen = []

    def fit(self, x, y):
        self.inner.fit(x, y)
        return self

    def predict(self, x):
        self.seen.append(np.array(x, dtype=float))
        return self.inner.predict(x)


class Recorder:
    """An inner regressor that records what it is fitted on and predicts 0."""

    def fit(self, x, y):
        self.x = np.array(x, dtype=float)
        self.y = np.array(y, dtype=float)
        return self

    def predict(self, x):
        return np.zeros(len(x))
