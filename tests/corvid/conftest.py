import math

import numpy as np
import pytest


@pytest.fixture(scope="session")
def ctx():
    from korvex_ts_libs.deps.corvid import _get_context
    return _get_context()


@pytest.fixture(scope="session")
def tree(ctx):
    return ctx.packages.chronoseq


def _seasonal(n, period=12, trend=0.05, noise=0.2, seed=0, level=20.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + trend * t + 3 * np.sin(2 * math.pi * t / period) + noise * rng.standard_normal(n)


@pytest.fixture(scope="session")
def seasonal():
    """seasonal(n, period=12, trend=0.05, noise=0.2, seed=0, level=20.0): a noisy seasonal line."""
    return _seasonal
