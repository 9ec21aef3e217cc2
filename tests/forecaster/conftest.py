import importlib
import importlib.util
import sys
import types

import numpy as np
import pytest

_GAPFILL = "korvex_ts_libs.utils.gapfill_assist"


@pytest.fixture(scope="session")
def mf():
    """The forecaster module. Its load imports the gap-filling helpers; an empty
    stand-in takes their place only while that module is not built."""
    if importlib.util.find_spec(_GAPFILL) is None:
        sys.modules[_GAPFILL] = types.ModuleType(_GAPFILL)
    return importlib.import_module("korvex_ts_libs.meridex.meridex_forecasters")


@pytest.fixture(scope="session")
def co2():
    """Monthly CO2 record (ppm), oldest first."""
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv"
    rows = path.read_text().splitlines()
    values = []
    for line in rows:
        cells = line.split(",")
        try:
            values.append(float(cells[-1]))
        except ValueError:
            continue
    return np.asarray(values)


@pytest.fixture(scope="session")
def seasonal():
    """Three positive seasonal columns of 120 rows."""
    t = np.arange(120.0)
    return np.column_stack([10 + 0.05 * t + 2 * np.sin(2 * np.pi * t / 12),
                            20 + 3 * np.cos(2 * np.pi * t / 12),
                            5 + 0.02 * t + np.sin(2 * np.pi * t / 6)])
