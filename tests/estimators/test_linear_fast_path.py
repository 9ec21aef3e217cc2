"""The recursive forecast of linear regressors: the kernel path gives the
numbers of the step-by-step forecast and steps aside whenever it could not."""
import numpy as np
import pytest
from sklearn.linear_model import ElasticNet, Lasso, LinearRegression, Ridge

from estimator_helpers import flatten_estimator


class SubclassedRidge(Ridge):
    """Not an exact linear class: always forecast step by step."""


def recursive(qe, lt, regressor, steps=7, **kwargs):
    return flatten_estimator(qe, lt, regressor=regressor, multistep_prediction_strategy="recursive",
                             multistep_prediction_win=steps, **kwargs)


def counting_predict(estimator):
    """Counts the calls of the fitted regressor's predict."""
    reg = estimator.estimator
    calls = []
    original = reg.predict

    def predict(X):
        calls.append(1)
        return original(X)
    reg.predict = predict
    return calls


def both_forecasts(qe, lt, table, exact, slow, **kwargs):
    fast = recursive(qe, lt, exact, **kwargs).fit(table)
    step = recursive(qe, lt, slow, **kwargs).fit(table)
    calls = counting_predict(fast)
    a, b = fast.predict(table[-30:]), step.predict(table[-30:])
    return a, b, calls


@pytest.mark.parametrize("layout", [
    dict(features=(0,), targets=(0,), lookback=12),
    dict(features=(0, 1), targets=(0,), lookback=6),
    dict(features=(0, 1), targets=(0, 1), lookback=5),
    dict(features=(0, 2), targets=(0,), lookback=[[1, 2, 12], 3]),
])
@pytest.mark.parametrize("scheme", [None, "log", "mean_division", "mean_substraction_log",
                                    "sqrt", "anscombe"])
def test_kernel_forecast_equals_step_by_step(qe, lt, table, layout, scheme):
    a, b, calls = both_forecasts(qe, lt, table, Ridge(alpha=0.5), SubclassedRidge(alpha=0.5),
                                 data_transformation_scheme=scheme, **layout)
    assert calls == []  # the kernel ran: no prediction call
    assert a.dtype == b.dtype == object and a.shape == b.shape
    np.testing.assert_allclose(a.astype(float), b.astype(float), rtol=1e-12, atol=0)


@pytest.mark.parametrize("regressor", [LinearRegression(), Lasso(alpha=0.01, max_iter=5000),
                                       ElasticNet(alpha=0.01, max_iter=5000),
                                       LinearRegression(fit_intercept=False)])
def test_each_linear_class(qe, lt, table, regressor):
    from sklearn.base import clone
    fast = recursive(qe, lt, clone(regressor), features=(0, 1), targets=(0, 1)).fit(table)
    slow = recursive(qe, lt, SubclassedRidge(), features=(0, 1), targets=(0, 1)).fit(table)
    slow.estimator.coef_, slow.estimator.intercept_ = fast.estimator.coef_, fast.estimator.intercept_
    calls = counting_predict(fast)
    np.testing.assert_allclose(fast.predict(table[-30:]).astype(float),
                               slow.predict(table[-30:]).astype(float), rtol=1e-12, atol=0)
    assert calls == []


@pytest.mark.parametrize("step_class", ["DifferenceFlatten", "LocalizedFlatten",
                                        "NormalizedFlatten"])
def test_other_flatten_variants_predict_step_by_step(qe, lt, table, step_class):
    step = getattr(lt, step_class)(feature_col_index=[0], target_col_index=[0], lookback_win=6,
                                   pred_win=1)
    model = qe.QuillTimeSeriesEstimator(
        steps=[("w", step), ("r", Ridge())], feature_columns=[0], target_columns=[0],
        lookback_win=6, pred_win=1, multistep_prediction_strategy="recursive",
        multistep_prediction_win=5).fit(table)
    calls = counting_predict(model)
    assert model.predict(table[-10:]).shape == (5, 1)
    assert len(calls) == 5


def test_subclass_and_nonlinear_regressors_predict_step_by_step(qe, lt, table):
    from sklearn.tree import DecisionTreeRegressor
    for reg in (SubclassedRidge(), DecisionTreeRegressor(random_state=0)):
        model = recursive(qe, lt, reg, steps=4).fit(table)
        calls = counting_predict(model)
        model.predict(table[-10:])
        assert len(calls) == 4


def test_ensemble_regressor_uses_its_linear_map(qe, lt, table):
    from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor
    model = recursive(qe, lt, EnsembleRegressor(total_execution_time=2), lookback=12).fit(table)
    reg = model.estimator
    fast = model.predict(table[-30:]).astype(float)
    if reg.linear_map() is None:
        pytest.skip("the fitted blend is not linear")
    reg.linear_map = lambda: None  # now the blend counts as not linear
    calls = counting_predict(model)
    slow = model.predict(table[-30:]).astype(float)
    assert len(calls) == 7
    np.testing.assert_allclose(fast, slow, rtol=1e-9, atol=0)


def test_a_forecast_that_leaves_the_finite_range_falls_back(qe, lt, table):
    # Coefficients that overflow the first step: the kernel steps aside and
    # the step-by-step forecast reports what it reports.
    outcomes = []
    for reg in (Ridge(), SubclassedRidge()):
        model = recursive(qe, lt, reg, lookback=3).fit(table)
        model.estimator.coef_ = model.estimator.coef_ * 1e308
        try:
            outcomes.append(("value", model.predict(table[-10:]).astype(float).tolist()))
        except Exception as exc:  # noqa: BLE001 - compared below
            outcomes.append((type(exc), str(exc)))
    assert outcomes[0][0] is ValueError
    assert outcomes[0] == outcomes[1]


def test_estimator_state_untouched_and_repeatable(qe, lt, table):
    model = recursive(qe, lt, Ridge(), data_transformation_scheme="mean_division").fit(table)
    before = dict(vars(model))
    first = model.predict(table[-20:])
    second = model.predict(table[-20:])
    np.testing.assert_array_equal(first.astype(float), second.astype(float))
    assert set(vars(model)) == set(before)


def test_a_non_finite_cell_outside_the_features_is_reported_as_before(qe, lt, table):
    # The window step checks the whole table, read columns or not.
    X = table[-10:].copy()
    X[-2, 2] = np.inf
    outcomes = []
    for reg in (Ridge(), SubclassedRidge()):
        model = recursive(qe, lt, reg, lookback=3).fit(table)
        with pytest.raises(ValueError) as info:
            model.predict(X)
        outcomes.append(str(info.value))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("store, rows", [(True, 30), (True, 2), (True, None), (False, 30),
                                         (False, 5)])
def test_forecast_straight_from_the_table_and_the_stored_rows(qe, lt, table, store, rows):
    # The look-back rows come from the stored training tail, the given rows or
    # both: the kernel forecast equals the step-by-step one.
    X = None if rows is None else table[-rows:] + 1.0
    models = [recursive(qe, lt, reg, lookback=5, store_lookback_history=store).fit(table[:-10])
              for reg in (Ridge(alpha=0.5), SubclassedRidge(alpha=0.5))]
    calls = counting_predict(models[0])
    fast, slow = (m.predict(X) for m in models)
    assert calls == []
    assert fast.dtype == slow.dtype == object and fast.shape == slow.shape == (7, 1)
    np.testing.assert_allclose(fast.astype(float), slow.astype(float), rtol=1e-12, atol=0)


@pytest.mark.parametrize("X", [np.ones((2, 3)), np.ones((30, 2)), None])
def test_what_the_general_road_refuses_it_still_refuses(qe, lt, table, X):
    # Too few rows without stored ones, a table of another width than the
    # stored rows, no table and no stored rows: the same outcome either way.
    outcomes = []
    for reg in (Ridge(), SubclassedRidge()):
        model = recursive(qe, lt, reg, lookback=5,
                          store_lookback_history=X is not None and X.shape[1] == 2).fit(table)
        try:
            outcomes.append(("value", model.predict(X).astype(float).tolist()))
        except Exception as exc:  # noqa: BLE001 - compared below
            outcomes.append((type(exc), str(exc)))
    assert outcomes[0][0] != "value"
    assert outcomes[0] == outcomes[1]


def test_replaced_helpers_on_the_road_are_called(qe, lt, table):
    model = recursive(qe, lt, Ridge(), lookback=5, store_lookback_history=True).fit(table)
    expected = model.predict(table[-10:]).astype(float)
    seen = []
    for name in ("_add_lookback_history_to_X", "_recursive_predict_helper"):
        original = getattr(model, name)
        setattr(model, name, lambda X, original=original, name=name: seen.append(name) or original(X))
        np.testing.assert_allclose(model.predict(table[-10:]).astype(float), expected, rtol=1e-12)
        delattr(model, name)
    assert seen == ["_add_lookback_history_to_X", "_recursive_predict_helper"]


def test_window_step_fitted_through_a_replaced_fit_transform(qe, lt, table, monkeypatch):
    # The windowing step is fitted through its fit_transform; a replacement on
    # the shared base class is what runs.
    from korvex_ts_libs.quill.transformers.feature_engineering.base import DataTransformer
    calls = []
    original = DataTransformer.fit_transform

    def spy(self, X, y=None, **kw):
        calls.append(type(self).__name__)
        return original(self, X, y, **kw)
    monkeypatch.setattr(DataTransformer, "fit_transform", spy)
    recursive(qe, lt, Ridge()).fit(table)
    assert calls == ["Flatten"]


@pytest.mark.parametrize("name", ["_store_lookback_history_X", "_init_transformer_and_estimator",
                                  "_data_fit_transform", "_validate_steps",
                                  "_add_lookback_history_to_X", "_recursive_predict_helper"])
def test_helpers_replaced_on_the_class_are_called(qe, lt, table, monkeypatch, name):
    calls = []
    original = getattr(qe.QuillTimeSeriesEstimator, name)

    def spy(self, *args):
        calls.append(name)
        return original(self, *args)
    monkeypatch.setattr(qe.QuillTimeSeriesEstimator, name, spy)
    model = recursive(qe, lt, Ridge(), lookback=5, store_lookback_history=True).fit(table)
    model.predict(table[-10:])
    assert calls == [name]
