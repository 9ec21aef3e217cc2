"""Fixtures of the front-end tests: a recording fake context and stand-ins for the
package modules imported at call time."""
import sys
import types

import pytest

from frontend_fakes import HW_DEFAULTS, FakeContext, FakeWrapper


@pytest.fixture
def fake_context():
    ctx = FakeContext()
    ctx.values.update(HW_DEFAULTS)
    return ctx


@pytest.fixture
def fake_modules(monkeypatch):
    """Stand-ins for the package modules imported at call time."""
    enum = types.SimpleNamespace(**{m: "member-" + m for m in
                                    ("MAE", "MAPE", "MAPES", "MASE", "MSE", "NRMSE", "RMSE",
                                     "SMAPE")})
    names = []

    def JClass(name):
        names.append(name)
        return enum

    monkeypatch.setitem(sys.modules, "jpype", types.SimpleNamespace(JClass=JClass))
    algorithm = types.ModuleType("ForecastingAlgorithm")

    class ForecastingAlgorithm(FakeWrapper):
        pass

    algorithm.ForecastingAlgorithm = ForecastingAlgorithm
    monkeypatch.setitem(
        sys.modules, "korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingAlgorithm",
        algorithm)

    class TSErrorWithMessage(Exception):
        def __init__(self, message):
            super().__init__(message)
            self.message = message

    try:
        from korvex_ts_libs.deps.corvid.exceptions import TSErrorWithMessage  # noqa: F811
    except ImportError:
        exceptions = types.ModuleType("exceptions")
        exceptions.TSErrorWithMessage = TSErrorWithMessage
        monkeypatch.setitem(sys.modules, "korvex_ts_libs.deps.corvid.exceptions", exceptions)
    return types.SimpleNamespace(jclass_names=names, ForecastingAlgorithm=ForecastingAlgorithm,
                                 TSErrorWithMessage=TSErrorWithMessage)
