import numpy as np
import pytest


@pytest.fixture
def var1():
    """A VAR(1) of four series with the edges 0 -> 1, 1 -> 2 and 0 -> 3 (strong signal)."""
    rng = np.random.default_rng(7)
    T = 600
    x = rng.normal(size=(T, 4))
    for t in range(1, T):
        x[t, 0] += 0.3 * x[t - 1, 0]
        x[t, 1] += 0.7 * x[t - 1, 0]
        x[t, 2] += 0.7 * x[t - 1, 1]
        x[t, 3] += -0.6 * x[t - 1, 0]
    return x


class ScriptedTest:
    """A test object answering p-values from a function of (x, y, cond), recording each call."""

    measure = "scripted"

    def __init__(self, answer=lambda x, y, cond: 0.0):
        self.answer = answer
        self.calls = []

    def set_data(self, data):
        self.data = data

    def run_test(self, x, y, z, tau_max=1):
        self.calls.append((x, y, list(z), tau_max))
        return self.answer(x, y, list(z))


@pytest.fixture
def scripted():
    return ScriptedTest
