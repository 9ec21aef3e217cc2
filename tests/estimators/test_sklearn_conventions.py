"""scikit-learn conventions: fitted checks, input shapes, parameter setting, tags, common checks."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

from estimator_helpers import LinearEnsemble, flatten_estimator

from korvex_ts_libs.quill.estimators.chronoseq.models import quill_estimators as qe_module
from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors as lt_module

TINY = dict(dag_granularity="tiny", total_execution_time=1, execution_time_per_pipeline=0.5,
            n_leaders_for_ensemble=1, n_estimators_for_pred_interval=2)
ENSEMBLERS = ["FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
              "LocalizedFlattenAutoEnsembler"]


def series_table(rows=40):
    t = np.arange(rows, dtype=float)
    return np.column_stack([20 + 0.3 * t + 2 * np.sin(t / 2), 10 + 0.1 * t + np.cos(t / 3),
                            3 + np.sin(t / 4)])


def base_estimator():
    return flatten_estimator(qe_module, lt_module, lookback=2, regressor=LinearEnsemble())


@pytest.mark.parametrize("make", [
    base_estimator,
    *[lambda cls=cls: getattr(qe_module, cls)([0], [0], 2, 1, **TINY) for cls in ENSEMBLERS],
])
def test_unfitted_and_badly_shaped_input(make):
    table = series_table()
    est = make()
    for method in (est.predict, est.predict_proba, est.score):
        with pytest.raises(NotFittedError):
            method(table)
    est.fit(table)
    assert est.n_features_in_ == 3
    for method in (est.predict, est.predict_proba):
        with pytest.raises(ValueError, match="Reshape your data"):
            method(table[:, 0])
        # a list of lists is a table
        np.testing.assert_array_equal(np.asarray(method(table.tolist()), float),
                                      np.asarray(method(table), float))


def test_sparse_tables_are_refused_at_fit():
    from scipy import sparse
    with pytest.raises(TypeError, match="dense data is required"):
        base_estimator().fit(sparse.csr_matrix(series_table()))


def test_tags():
    tags = base_estimator().__sklearn_tags__()
    assert tags.target_tags.required is False and tags.non_deterministic is False
    tags = qe_module.FlattenAutoEnsembler([0], [0], 2, 1).__sklearn_tags__()
    assert tags.target_tags.required is False and tags.non_deterministic is True


@pytest.mark.parametrize("cls", ENSEMBLERS)
def test_changed_search_settings_reach_the_regressor_at_fit(cls):
    table = series_table()
    est = getattr(qe_module, cls)([0, 1], [0, 1], 2, 1, **TINY)
    est.fit(table)
    tuned = clone(est).set_params(total_execution_time=3, dag_granularity="flat",
                                  n_leaders_for_ensemble=3, execution_time_per_pipeline=1)
    assert tuned.total_execution_time == 3                     # reported at once
    tuned.fit(table)
    reg = tuned.estimator
    assert reg is tuned.steps[-1][1] and tuned.named_steps["AutoEnsemble"] is reg
    assert (reg.total_execution_time, reg.execution_time_per_pipeline,
            reg.n_leaders_for_ensemble) == (3, 1, 3)
    # a new horizon rebuilds the windowing step too
    longer = clone(est).set_params(pred_win=2).fit(table)
    assert longer.steps[0][1].pred_win == 2 and np.asarray(longer.predict(table)).shape == (2, 2)


def test_step_settings_survive_the_steps_built_again_at_fit():
    table = series_table()
    est = clone(qe_module.FlattenAutoEnsembler([0], [0], 2, 1, **TINY)).set_params(
        AutoEnsemble__interval_coverage=0.5, n_leaders_for_ensemble=2, Flatten__lookback_win=3)
    old_regressor = est.steps[1][1]
    est.fit(table)
    reg = est.estimator
    assert reg is not old_regressor            # built again for the new leader count
    assert (reg.interval_coverage, reg.n_leaders_for_ensemble) == (0.5, 2)
    # and the constructor's arguments still reach it
    assert (reg.n_estimators_for_pred_interval, reg.total_execution_time) == (2, 1)
    # a later rebuild of both steps keeps them too
    est.set_params(pred_win=2).fit(table)
    assert est.estimator.interval_coverage == 0.5 and est.steps[0][1].lookback_win == 3
    assert est.steps[0][1].pred_win == 2
    # a later own setting of the same name takes over from the step setting
    est.set_params(AutoEnsemble__n_leaders_for_ensemble=3)
    est.set_params(n_leaders_for_ensemble=1, pred_win=1).fit(table)
    assert est.estimator.n_leaders_for_ensemble == 1 and est.estimator.interval_coverage == 0.5


@pytest.mark.parametrize("make", [
    lambda: flatten_estimator(qe_module, lt_module, lookback=2, regressor=Ridge()),
    lambda: qe_module.FlattenAutoEnsembler([0], [0], 2, 1, **TINY),
])
def test_values_too_large_for_the_regressor_are_named(make):
    # Finite values whose squares overflow: the regressor's own error would speak
    # of infinities or NaN.
    table = series_table() * 1e300
    with pytest.raises(ValueError, match="KORVEXTSLIBS0243E: The window values are too large "
                                         "for the regressor") as info:
        make().fit(table)
    assert info.value.__cause__ is not None
    # a value transform brings them into range
    est = make().set_params(data_transformation_scheme="log").fit(table)
    assert np.isfinite(np.asarray(est.predict(table), float)).all()


def test_step_settings_survive_a_fit_without_changed_settings():
    est = qe_module.FlattenAutoEnsembler([0], [0], 2, 1, **TINY)
    reg = est.steps[1][1]
    est.set_params(AutoEnsemble__n_leaders_for_ensemble=2).fit(series_table())
    assert est.estimator is reg and reg.n_leaders_for_ensemble == 2


# -- scikit-learn's common estimator checks ----------------------------------------------

# Waived checks, with the reason each does not apply to these forecasters. The
# auto-ensemblers are tagged non-deterministic (their search runs under a wall-clock
# budget), which skips the invariance checks for them.
WAIVED = {
    "check_no_attributes_set_in_init":
        "the constructor sets the protocol attributes that wrappers read before fit "
        "(algorithm, scoring, cv, named_steps, transformer_steps, is_automate_run); the "
        "auto-ensemblers also build their steps there",
    "check_do_not_raise_errors_in_init_or_set_params":
        "the constructor names the steps and the auto-ensemblers build them from their "
        "arguments, so unsuitable column lists fail at construction",
    "check_dont_overwrite_parameters":
        "fit sets public protocol attributes (transformer_steps, estimator, cv, the look-back "
        "history and value-transform state)",
    "check_parameters_default_constructible":
        "the default of look_ahead_fcolumns is one shared list object made with the class",
    "check_n_features_in_after_fitting":
        "re-targeting (_adjust_indices) points a fitted forecaster at other columns of wider "
        "tables, so predict does not hold the table to the fitted width",
    "check_estimators_empty_data_messages":
        "a table too short for one window is refused by the windowing step with its "
        "catalogue error KORVEXTSLIBS0029E, not a ValueError",
    "check_fit2d_1sample":
        "windowed forecasters need at least look-back + horizon rows to fit",
    "check_estimators_nan_inf":
        "predict refuses NaN with the catalogue error KORVEXTSLIBS0067E and lets infinities pass",
    "check_estimators_pickle":
        "one-step forecasts keep the element kind of the null-padded prediction (object "
        "arrays), which the check's float comparison refuses",
    "check_fit_idempotent":
        "one-step forecasts are object arrays (see check_estimators_pickle)",
    "check_set_params":
        "set_params stores deep copies of the values it is given (later changes to the "
        "caller's objects stay out), so get_params reports equal values, not the same objects",
}
WAIVED_BASE = {
    "check_estimators_overwrite_params":
        "fit fits the step objects held in `steps` in place, as a pipeline does (the "
        "stand-in regressor keeps its fitted model on itself)",
    "check_methods_subset_invariance":
        "predict returns forecasts after the last row and needs at least look-back rows",
    "check_methods_sample_order_invariance":
        "forecasts depend on the order of the rows (time order)",
}


def waived(estimator):
    if type(estimator) is qe_module.QuillTimeSeriesEstimator:
        return {**WAIVED, **WAIVED_BASE}
    return WAIVED


def all_forecasters():
    return [base_estimator()] + [getattr(qe_module, cls)([0], [0], 2, 1, **TINY)
                                 for cls in ENSEMBLERS]


@parametrize_with_checks(all_forecasters(), expected_failed_checks=waived, xfail_strict=True)
def test_scikit_learn_checks(estimator, check):
    check(estimator)
