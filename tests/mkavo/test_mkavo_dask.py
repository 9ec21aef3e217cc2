"""Per-target fitting under joblib's Dask backend, on a local cluster that the
test starts and stops."""

import numpy as np
import pytest

from korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster import MKavoForecaster

distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (test extra of pyproject.toml)")


def test_per_target_fitting_on_a_dask_cluster(table):
    from joblib import parallel_config

    kw = dict(feature_columns=[0, 1, 2, 3], target_columns=[0, 1, 2], prediction_win=4,
              lookback_win=5, n_jobs=3)
    local = MKavoForecaster(**kw).fit(table)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        with parallel_config(backend="dask"), distributed.get_task_stream(client) as stream:
            remote = MKavoForecaster(**kw).fit(table)
            forecast = remote.predict()
        assert len(stream.data) >= 6  # one task per target for fit and for predict
    np.testing.assert_allclose(forecast, local.predict())
    assert len(remote.trained_models) == 3
