import numpy as np
import pytest


@pytest.fixture(scope="session")
def lt():
    from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors
    return lag_tensors


@pytest.fixture
def table():
    """6 rows x 2 columns, row t holding (10t, 10t + 1)."""
    return np.array([[10.0 * t, 10.0 * t + 1] for t in range(6)])
