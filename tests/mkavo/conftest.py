import numpy as np
import pytest


@pytest.fixture
def table():
    """Four series of 120 rows: two seasonal targets with trends, noise, a ramp."""
    rng = np.random.default_rng(0)
    t = np.arange(120)
    return np.column_stack([
        np.sin(t / 5) + 0.01 * t,
        np.cos(t / 7) + rng.normal(0, 0.1, 120),
        rng.normal(size=120),
        0.1 * t,
    ])
