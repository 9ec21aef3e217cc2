import numpy as np
import pytest



@pytest.fixture(scope="session")
def lt():
    from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors
    return lag_tensors


@pytest.fixture(scope="session")
def fm():
    from korvex_ts_libs.quill.transformers.feature_engineering.timeseries import function_map
    return function_map


@pytest.fixture
def series_table():
    """60 rows x 3 columns of a noisy trend with a season."""
    rng = np.random.default_rng(11)
    t = np.arange(60.0)
    return np.column_stack([
        0.5 * t + np.sin(t / 3) + rng.normal(scale=0.3, size=60),
        np.cos(t / 5) * 10 + rng.normal(size=60),
        rng.normal(size=60).cumsum(),
    ])


@pytest.fixture
def job_path(lt, monkeypatch):
    """Route the transformers through the per-window job path: a mapper that is
    not the package's own map makes them look every name up per window."""
    original = lt.mapper
    monkeypatch.setattr(lt, "mapper", lambda name: original(name))
