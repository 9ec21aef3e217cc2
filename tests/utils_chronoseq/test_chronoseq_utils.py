"""Estimator utilities: look-back arithmetic, job counts, model type tests and
regressor construction from a search-graph name."""
import pytest
from sklearn.linear_model import Ridge

from korvex_ts_libs.quill.estimators.utils import chronoseq
from korvex_ts_libs.quill.joint_optimizers.utils import regression_dag
from korvex_ts_libs.quill.joint_optimizers.auto.lagfit_search import AutoRegression
from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor
from korvex_ts_libs.utils.messages.messages import Messages


@pytest.mark.parametrize("lookback_win, expected", [
    (4, 4),
    ([3, 7, 2], 7),
    ([1, [0, 9], 3], 10),
    ([[0]], 1),
    ([[2, 5], 6.0], 6),      # tie: the earlier entry's count stays
    ([], -1),
    ([2.5, 1], 2.5),
    (None, None),
])
def test_get_max_lookback(lookback_win, expected):
    result = chronoseq.get_max_lookback(lookback_win)
    assert result == expected
    assert type(result) is type(expected)


def test_get_max_lookback_returns_non_lists_unchanged():
    window = (2, 3)
    assert chronoseq.get_max_lookback(window) is window

    class Lags(list):
        pass
    assert chronoseq.get_max_lookback(lookback_win=Lags([1, [4]])) == 5


@pytest.mark.parametrize("bad, error", [([[]], ValueError), (["a", 1], TypeError)])
def test_get_max_lookback_errors(bad, error):
    with pytest.raises(error):
        chronoseq.get_max_lookback(bad)


@pytest.mark.parametrize("cpus, args, expected", [
    (8, (-1, 100), 7),
    (1, (-1, 100), 1),
    (8, (0, 5), 1),
    (8, (-3, 5), 1),
    (8, (4, 2), 2),
    (8, (4, 4), 4),
    (8, (4, 0), 0),
    (8, (), 1),
])
def test_get_optimized_n_jobs(monkeypatch, cpus, args, expected):
    monkeypatch.setattr(chronoseq, "cpu_count", lambda: cpus)
    assert chronoseq.get_optimized_n_jobs(*args) == expected


def test_get_optimized_n_jobs_keywords_and_none():
    assert chronoseq.get_optimized_n_jobs(no_outputs=3, n_jobs=2) == 2
    with pytest.raises(TypeError):
        chronoseq.get_optimized_n_jobs(None)


def test_model_type_checks():
    from scikeras.wrappers import KerasRegressor

    class MyKeras(KerasRegressor):
        pass

    assert chronoseq.check_object_is_estimator(Ridge())
    assert chronoseq.check_object_is_estimator(EnsembleRegressor())
    assert not chronoseq.check_object_is_estimator(object())
    assert not chronoseq.check_model_type_is_dl(Ridge())
    assert chronoseq.check_model_type_is_dl(MyKeras(model=None))
    assert chronoseq.check_object_is_estimator(model=MyKeras(model=None))


def test_type_lists_are_read_at_each_call(monkeypatch):
    class Plain:
        pass
    monkeypatch.setattr(chronoseq, "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR",
                        chronoseq.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR + [Plain])
    assert chronoseq.check_object_is_estimator(Plain())


class _Recorder:
    """Stands in for a regressor class and keeps the keywords it was given."""

    def __init__(self, *args, **kwargs):
        assert not args
        self.kwargs = kwargs


@pytest.fixture
def recorded(monkeypatch):
    monkeypatch.setattr(chronoseq, "AutoRegression", type("Auto", (_Recorder,), {}))
    monkeypatch.setattr(chronoseq, "EnsembleRegressor", type("Ens", (_Recorder,), {}))
    return chronoseq


COMMON = {"total_execution_time": 600, "execution_time_per_pipeline": 60,
          "execution_platform": "spark_node_random_search"}
ENSEMBLE = {"n_leaders_for_ensemble": 1, "n_estimators_for_pred_interval": 5,
            "max_samples_for_pred_interval": 1.0, "ensemble_type": "voting"}


def test_prepare_regressor_default_ensemble(recorded):
    kind = "AutoEnsemble"
    name, reg = recorded.prepare_regressor("default", 600, 60, kind)
    assert name is kind
    assert type(reg).__name__ == "Ens"
    assert list(reg.kwargs.items()) == list({**COMMON, **ENSEMBLE}.items())


def test_prepare_regressor_tiny_auto_regression_ignores_ensemble_options(recorded):
    name, reg = recorded.prepare_regressor("tiny", 600, 60, "AutoRegressor",
                                           n_leaders_for_ensemble=9, ensemble_type="stacked")
    assert type(reg).__name__ == "Auto"
    assert list(reg.kwargs) == ["stages", *COMMON]
    assert reg.kwargs["stages"] is regression_dag.tiny_reg_dag


@pytest.mark.parametrize("dag, graph", [
    ("tiny", "tiny_reg_dag"),
    ("regression_chain_flat", "regression_chain_flat_dag"),
    ("regression_chain_tiny", "regression_chain_tiny_dag"),
    ("MIMO_flat", "mimo_flat_dag"),
    ("MINO_complete_flat", "complete_mino_flat_dag"),
    ("xgboost", "xgb_dag"),
    ("lgbm", "lgbm_dag"),
])
def test_prepare_regressor_named_graphs(recorded, dag, graph):
    _, reg = recorded.prepare_regressor(dag, 1, 1, "AutoEnsemble")
    assert reg.kwargs["stages"] is getattr(regression_dag, graph)


@pytest.mark.parametrize("dag, getter, n_jobs, expected_args", [
    ("flat", "get_flat_dag", 5, ()),
    ("multioutput_tiny", "get_multi_output_tiny_dag", 3, (3,)),
    ("multioutput_flat", "get_multi_output_flat_dag", 0, (1,)),
    ("multioutput_flat", "get_multi_output_flat_dag", -1, (-1,)),
    ("multi_xgboost", "get_xgboost_multi_dag", 2, (2,)),
    ("multi_lgbm", "get_lgbm_multi_dag", 4, (4,)),
])
def test_prepare_regressor_getters(recorded, monkeypatch, dag, getter, n_jobs, expected_args):
    calls = []
    marker = object()

    def spy(*args):
        calls.append(args)
        return marker
    monkeypatch.setattr(regression_dag, getter, spy)
    _, reg = recorded.prepare_regressor(dag, 1, 1, "AutoEnsemble", n_jobs=n_jobs)
    assert calls == [expected_args]
    assert reg.kwargs["stages"] is marker


def test_prepare_regressor_missing_getter_fails_only_on_its_row(recorded, monkeypatch):
    monkeypatch.delattr(regression_dag, "get_multi_output_flat_dag")
    with pytest.raises(ImportError, match="get_multi_output_flat_dag") as info:
        recorded.prepare_regressor("multioutput_flat", 1, 1, "AutoEnsemble")
    assert info.value.name == regression_dag.__name__
    _, reg = recorded.prepare_regressor("multioutput_tiny", 1, 1, "AutoEnsemble", n_jobs=2)
    assert "stages" in reg.kwargs


@pytest.mark.parametrize("dag, r_type, message_id, fill_ins", [
    ("Default", "AutoEnsemble", "KORVEXTSLIBS0037E", ()),
    (None, "AutoRegressor", "KORVEXTSLIBS0037E", ()),
    ("tiny", "AutoRegression", "KORVEXTSLIBS0036E", ("AutoRegression",)),
    ("nonsense", "nonsense", "KORVEXTSLIBS0036E", ("nonsense",)),
])
def test_prepare_regressor_errors(recorded, dag, r_type, message_id, fill_ins):
    with pytest.raises(Exception) as info:
        recorded.prepare_regressor(dag, 1, 1, r_type)
    assert str(info.value) == Messages.get_message(*fill_ins, message_id=message_id)


def test_prepare_regressor_builds_working_regressors():
    import numpy as np
    x = np.sin(np.arange(120) / 5.0)
    X = np.stack([x[i:i + 4] for i in range(110)])
    y = x[4:114]
    _, auto = chronoseq.prepare_regressor("tiny", 0, 1, "AutoRegressor")
    _, ens = chronoseq.prepare_regressor(dag_granularity="multioutput_tiny",
                                         total_execution_time=0, execution_time_per_pipeline=1,
                                         r_type="AutoEnsemble", n_jobs=2)
    assert isinstance(auto, AutoRegression) and auto.stages is regression_dag.tiny_reg_dag
    assert isinstance(ens, EnsembleRegressor)
    for reg in (auto, ens):
        pred = reg.fit(X, y).predict(X)
        assert np.mean((pred - y) ** 2) < 0.1 * np.var(y)
