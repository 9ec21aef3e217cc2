"""The Keras regressor wrapper is bound on first use: importing and fitting a
forecaster does not import TensorFlow."""
import json
import subprocess
import sys
import textwrap

import pytest

from korvex_ts_libs.quill.estimators.utils import chronoseq

PROBE = textwrap.dedent(r"""
    import json, sys
    import numpy as np
    import korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators  # noqa: F401
    from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
    from korvex_ts_libs.quill.estimators.utils import chronoseq

    heavy = lambda: sorted(m for m in ("tensorflow", "scikeras") if m in sys.modules)
    report = {}
    KavoForecaster(lookback_win=3).fit(np.arange(40.0).reshape(-1, 1)).predict()
    report["dl"] = chronoseq.check_model_type_is_dl(KavoForecaster())
    report["estimator"] = chronoseq.check_object_is_estimator(KavoForecaster())
    report["plain"] = chronoseq.check_object_is_estimator(object())
    report["after_fit"] = heavy()
    print(json.dumps(report))
""")


def test_forecasters_import_and_fit_without_tensorflow():
    out = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["after_fit"] == []
    assert (report["dl"], report["estimator"], report["plain"]) == (False, True, False)


def test_wrapper_and_type_lists_resolve_on_access():
    from scikeras.wrappers import KerasRegressor
    from sklearn.base import BaseEstimator

    assert chronoseq.KerasRegressor is KerasRegressor
    assert chronoseq.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING == [KerasRegressor]
    assert chronoseq.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR == [KerasRegressor, BaseEstimator]
    from korvex_ts_libs.quill.estimators.utils.chronoseq import KerasRegressor as imported
    assert imported is KerasRegressor


def test_unknown_module_attribute_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no_such_name"):
        chronoseq.no_such_name
    assert not hasattr(chronoseq, "no_such_name")
