"""The statistical forecaster operator. Its adapter is checked against a
stand-in forecaster (in a child process, so the stand-in never meets the
real module); the real forecaster is fitted when it is installed."""
import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

STAND_IN = textwrap.dedent("""
    import sys, types
    fake = types.ModuleType("korvex_ts_libs.meridex.meridex_forecasters")
    class MeridexForecaster:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
            self.calls = []
        def fit(self, X, y=None):
            self.calls.append(("fit", X, y))
            return "forecaster"
        def predict(self, X=None, **kw):
            self.calls.append(("predict", X, kw))
            return [[1.0]]
    fake.MeridexForecaster = MeridexForecaster
    sys.modules[fake.__name__] = fake
    import jsonschema, tarn.schemas
    from korvex_ts_libs.tarn import meridex_forecaster as mod
    """)

CHECKS = {
    "defaults": """
        a = mod._MeridexForecasterImpl()
        assert len(a._hyperparams) == 21 and list(a._hyperparams)[:2] == ["algorithm", "use_full_error_history"]
        assert a._hyperparams["q_max"] == 0 and a._hyperparams["p_max"] == -1
        assert a._wrapped_model.kwargs == a._hyperparams
        assert a.viz_label() == "MeridexForecaster_hw"
        """,
    "compound names": """
        a = mod._MeridexForecasterImpl(algorithm="hw_multiplicative", algorithm_type="additive")
        assert (a._hyperparams["algorithm"], a._hyperparams["algorithm_type"]) == ("hw", "multiplicative")
        a = mod._MeridexForecasterImpl(algorithm="arimax_palr")
        assert (a._hyperparams["algorithm"], a._hyperparams["algorithm_type"]) == ("arimax_palr", "additive")
        assert a._wrapped_model.kwargs["algorithm"] == "arimax_palr"
        assert a.viz_label() == "MeridexForecaster_arimax_palr"
        """,
    "algorithm unchecked": """
        # any text reaches the forecaster whole: its checks are the forecaster's
        for name in ("arma", "HW", "hw_damped"):
            a = mod._MeridexForecasterImpl(algorithm=name)
            assert a._hyperparams["algorithm"] == name and a._wrapped_model.kwargs["algorithm"] == name
            assert a._hyperparams["algorithm_type"] == "additive"
        for bad in (None, 3):
            try:
                mod._MeridexForecasterImpl(algorithm=bad)
            except TypeError as e:
                assert "KORVEXTSLIBS0902E" in str(e) and "must be given as text" in str(e), e
            else:
                raise AssertionError(bad)
        """,
    "extra keywords and forwarding": """
        a = mod._MeridexForecasterImpl(feature_column_indices=[1, 2])
        assert list(a._hyperparams)[21] == "feature_column_indices"
        assert a._wrapped_model.kwargs["feature_column_indices"] == [1, 2]
        assert a.fit("X", "y") is a
        assert a.predict() == [[1.0]]
        a.predict("X", prediction_type="sliding_window")
        assert a._wrapped_model.calls[1:] == [("predict", None, {}), ("predict", "X", {"prediction_type": "sliding_window"})]
        assert not hasattr(a, "predict_proba")
        """,
    "schemas": """
        s = mod._combined_schemas
        jsonschema.Draft4Validator.check_schema(tarn.schemas.json_ready(s))
        assert list(s["properties"]) == ["hyperparams", "input_fit", "input_predict", "output_predict"]
        inner = mod._hyperparams_schema["allOf"][0]
        assert inner["additionalProperties"] is True and len(inner["required"]) == 21
        assert list(inner["properties"]["p_min"]) == ["description", "type", "default", "minimum"]
        op = mod.MeridexForecaster
        assert list(tarn.schemas.validator_for(mod._hyperparams_schema).iter_errors(op.hyperparam_defaults())) == []
        try:
            op(initial_training_seasons=1)
        except ValueError as e:
            assert "'initial_training_seasons'" in str(e) and "'minimum'" in str(e)
        else:
            raise AssertionError("minimum not enforced")
        trained = op(algorithm="hw_additive", season_extra=3).fit([[1.0]], [[1.0]])
        assert trained.impl._hyperparams["season_extra"] == 3
        try:
            trained.predict_proba([[1.0]])
        except AttributeError:
            pass
        else:
            raise AssertionError("predict_proba offered")
        """,
}


@pytest.mark.parametrize("check", list(CHECKS))
def test_adapter_and_schemas_with_a_stand_in_forecaster(check):
    code = STAND_IN + textwrap.dedent(CHECKS[check])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(importlib.util.find_spec("korvex_ts_libs.meridex.meridex_forecasters") is None,
                    reason="the statistical forecaster is not built here")
def test_forecasts_on_a_real_series():
    from tarn.operators import make_operator
    from korvex_ts_libs.tarn.meridex_forecaster import MeridexForecaster
    data = Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv"
    co2 = pd.read_csv(data, comment="#")["co2"].to_numpy().reshape(-1, 1)
    op = MeridexForecaster(algorithm="hw_additive", samples_per_season=12, prediction_horizon=3)
    forecast = np.asarray(op.fit(co2, co2).predict(co2))
    assert np.all(np.isfinite(forecast)) and 300 < forecast.mean() < 420

    class Identity:
        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return X

    ident = make_operator(Identity, {"type": "object", "properties": {}})
    trained = (ident >> op).fit(co2, co2)
    np.testing.assert_allclose(trained.predict(co2), forecast)
    np.testing.assert_allclose(trained.export_to_sklearn_pipeline().predict(co2), forecast)
