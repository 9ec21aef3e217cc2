import numpy as np
import pytest


@pytest.fixture(scope="session")
def qe():
    from korvex_ts_libs.quill.estimators.chronoseq.models import quill_estimators
    return quill_estimators


@pytest.fixture(scope="session")
def lt():
    from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors
    return lag_tensors


@pytest.fixture
def table():
    """Two positive, trending, seasonal series and one exogenous column."""
    t = np.arange(80, dtype=float)
    a = 50 + 0.3 * t + 3 * np.sin(2 * np.pi * t / 12)
    b = 20 + 0.1 * t + 2 * np.cos(2 * np.pi * t / 6)
    c = 5 + np.sin(t / 3)
    return np.column_stack([a, b, c])
