"""Construction of the three flatten auto-ensemblers."""
import numpy as np
import pytest
from sklearn.base import clone

from estimator_helpers import message_id

ENSEMBLERS = ["FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
              "LocalizedFlattenAutoEnsembler"]


@pytest.fixture
def spy(qe, monkeypatch):
    """Records the keyword arguments handed to prepare_regressor."""
    import korvex_ts_libs.quill.estimators.utils.chronoseq as cs
    calls = []
    real = qe.prepare_regressor

    def prepare(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(qe, "prepare_regressor", prepare)
    monkeypatch.setattr(cs, "cpu_count", lambda: 8)
    return calls


def test_flatten_defaults(qe, lt, spy):
    est = qe.FlattenAutoEnsembler([0], [0], 10, 1)
    (name, step), (rname, reg) = est.steps
    assert (name, rname) == ("Flatten", "AutoEnsemble") and type(step) is lt.Flatten
    assert step.lookback_win == 10 and step.pred_win == 1 and step.look_ahead_fcol_index == []
    assert step.look_ahead_fcol_index is est.look_ahead_fcolumns
    params = reg.get_params()
    for key, value in dict(total_execution_time=2, execution_time_per_pipeline=1,
                           execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                           n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                           ensemble_type="voting").items():
        assert params[key] == value, key
    assert spy[0]["n_jobs"] == 1 and spy[0]["dag_granularity"] == "default"
    assert est.n_jobs == 1                       # the job count worked out for one output
    assert est.named_steps == {"Flatten": step, "AutoEnsemble": reg}
    assert est.name() == "FlattenAutoEnsembler"


@pytest.mark.parametrize("cls,n_jobs,targets,pred_win,expected", [
    ("FlattenAutoEnsembler", -1, 3, 4, 7),
    ("DifferenceFlattenAutoEnsembler", -1, 3, 4, 4),
    ("FlattenAutoEnsembler", 0, 3, 4, 1),
    ("LocalizedFlattenAutoEnsembler", -2, 3, 4, 1),
    ("FlattenAutoEnsembler", 16, 3, 2, 6),
])
def test_job_count(qe, spy, cls, n_jobs, targets, pred_win, expected):
    cols = list(range(targets))
    est = getattr(qe, cls)(cols, cols, 3, pred_win, n_jobs=n_jobs)
    # the worked-out count is what the search gets and what the estimator lists
    assert spy[-1]["n_jobs"] == expected and est.n_jobs == expected


@pytest.mark.parametrize("cls,targets,pred_win,budgets", [
    ("FlattenAutoEnsembler", 20, 100, (4, 2)),
    ("FlattenAutoEnsembler", 19, 1000, (2, 1)),
    ("FlattenAutoEnsembler", 50, 99, (2, 1)),
    ("DifferenceFlattenAutoEnsembler", 20, 100, (2, 1)),
    ("LocalizedFlattenAutoEnsembler", 20, 100, (2, 1)),
])
def test_time_budget_rule(qe, spy, cls, targets, pred_win, budgets):
    cols = list(range(targets))
    est = getattr(qe, cls)(cols, cols, 2, pred_win)
    reg = est.steps[1][1]
    assert (reg.total_execution_time, reg.execution_time_per_pipeline) == budgets
    # the constructor arguments stay as given, so a rebuild does not double again
    assert (est.total_execution_time, est.execution_time_per_pipeline) == (2, 1)
    again = clone(est)
    reg = again.steps[1][1]
    assert (reg.total_execution_time, reg.execution_time_per_pipeline) == budgets
    rebuilt = type(est)(**{k: v for k, v in est.get_params(deep=False).items()})
    assert rebuilt.steps[1][1].total_execution_time == budgets[0]


@pytest.mark.parametrize("features,targets,look_ahead,exogenous", [
    ([0, 1], [0, 1], [], False),
    ([0, 1], [0, 1], None, False),
    ([0, 1], [0, 1], [2], True),
    ([0, 1, 2], [0], [], True),
    ([0, 1, 2], [0], None, True),
    ([0, 1], [0, 2], [], True),
])
@pytest.mark.parametrize("cls,plain,exo", [
    ("DifferenceFlattenAutoEnsembler", "DifferenceFlatten", "DifferenceFlattenX"),
    ("LocalizedFlattenAutoEnsembler", "LocalizedFlatten", "LocalizedFlattenX"),
])
def test_exogenous_rule(qe, lt, features, targets, look_ahead, exogenous, cls, plain, exo):
    est = getattr(qe, cls)(features, targets, 3, 1, look_ahead_fcolumns=look_ahead)
    name, step = est.steps[0]
    assert name == plain and type(step) is getattr(lt, exo if exogenous else plain)
    if exogenous and look_ahead is not None:
        assert step.look_ahead_fcol_index is look_ahead
    assert est.name() == cls


def test_plain_variant_refuses_reordered_columns(qe):
    with pytest.raises(Exception) as exc:
        qe.DifferenceFlattenAutoEnsembler([1, 0], [0, 1], 3, 1)
    assert message_id(exc) == "KORVEXTSLIBS0035E"


def test_unknown_search_graph(qe):
    with pytest.raises(Exception) as exc:
        qe.FlattenAutoEnsembler([0], [0], 3, 1, dag_granularity="bogus")
    assert message_id(exc) == "KORVEXTSLIBS0037E"


def test_shared_default_lists_and_extra_keywords(qe):
    a, b = qe.FlattenAutoEnsembler([0], [0], 3, 1), qe.FlattenAutoEnsembler([0], [0], 3, 1)
    c = qe.LocalizedFlattenAutoEnsembler([0], [0], 3, 1)
    assert a.look_ahead_fcolumns is b.look_ahead_fcolumns
    assert a.look_ahead_fcolumns is not c.look_ahead_fcolumns
    marker = object()
    d = qe.FlattenAutoEnsembler([0, 1], [0, 1], 3, 1, estimator=marker, unknown=1,
                                multivariate_column_encoding=True)
    assert d.estimator is marker and d.steps[1][1] is not marker
    assert d.multivariate_column_encoding is True and not hasattr(d, "unknown")
    with pytest.raises(TypeError):
        qe.FlattenAutoEnsembler([0], [0], 3, 1, steps=[])
    with pytest.raises(TypeError):
        qe.FlattenAutoEnsembler([0], [0], 3)


def test_positions_of_parameters(qe):
    flat = qe.FlattenAutoEnsembler([0], [0], 3, 8, -1, False, None, 2, 1, "default",
                                   "spark_node_random_search", 5, 30, 1.0, None, 1, "voting",
                                   True, 4)
    assert flat.store_lookback_history is True and flat.n_jobs == 4
    diff = qe.DifferenceFlattenAutoEnsembler([0], [0], 3, 8, -1, False, None, 2, 1, "default",
                                             "spark_node_random_search", 5, 30, 1.0, None, 1,
                                             "voting", True, False, 4)
    assert diff.multivariate_column_encoding is True and diff.n_jobs == 4


def test_set_params_and_adjust_indices(qe, lt):
    est = qe.DifferenceFlattenAutoEnsembler([0, 1], [0, 1], 3, 1)
    assert est.set_params(attr="ignored", DifferenceFlatten__lookback_win=4) is est
    assert est.steps[0][1].lookback_win == 4 and est.lookback_win == 3
    est.set_params(AutoEnsemble__n_leaders_for_ensemble=2)
    assert est.steps[1][1].n_leaders_for_ensemble == 2
    est.transformer_steps = [est.steps[0][1]]
    est._adjust_indices(target_columns=[2, 3], feature_columns=[3, 2])
    step = est.steps[0][1]
    assert est.feature_columns == [3, 2]
    assert step.target_col_index == [2, 3] and step.feature_col_index == [2, 3]
    flat = qe.FlattenAutoEnsembler([0, 1], [0, 1], 3, 1)
    flat.transformer_steps = [flat.steps[0][1]]
    flat._adjust_indices(target_columns=[2, 3], feature_columns=[3, 2])
    assert flat.steps[0][1].feature_col_index == [3, 2]
    flat._adjust_indices()
    assert flat.target_columns == [] and flat.feature_columns == []
