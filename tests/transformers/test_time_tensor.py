"""Window specification, checks and the base extraction."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from windowing_assertions import raises_message


def test_worked_example_base_triple(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=2, pred_win=1).fit(table)
    lb, tg, la = t.transform(table)
    assert lb.shape == (4, 2, 2) and tg.shape == (4, 1) and la.shape == (0,)
    np.testing.assert_array_equal(lb[0], [[0, 1], [10, 11]])
    np.testing.assert_array_equal(lb[3], [[30, 31], [40, 41]])
    np.testing.assert_array_equal(tg.ravel(), [21, 31, 41, 51])


def test_worked_example_look_ahead_and_skip(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], look_ahead_fcol_index=[0], lookback_win=2,
                                 pred_win=2, skip_observation=1).fit(table)
    lb, tg, la = t.transform(table)
    assert lb.shape == (2, 2, 2) and tg.shape == (2, 2, 1) and la.shape == (2, 2, 1)
    np.testing.assert_array_equal(lb[0], [[10, 11], [20, 21]])
    np.testing.assert_array_equal(tg[:, :, 0], [[31, 41], [41, 51]])
    np.testing.assert_array_equal(la[:, :, 0], [[30, 40], [40, 50]])


def test_one_look_ahead_column_keeps_middle_axis(lt, table):
    t = lt.TimeTensorTransformer([0], [1], look_ahead_fcol_index=[1], lookback_win=2).fit(table)
    assert t.transform(table)[2].shape == (4, 1, 1)


@pytest.mark.parametrize("lookback", [-1, -2])
def test_no_windowing_mode(lt, table, lookback):
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=lookback, skip_observation=1).fit(table)
    lb, tg, la = t.transform(table)
    np.testing.assert_array_equal(lb, [10, 11, 20, 21, 30, 31, 40, 41, 50, 51])
    np.testing.assert_array_equal(tg, lb)
    assert tg is not lb and la.shape == (0,)


def test_no_windowing_mode_does_not_read_target_or_look_ahead_columns(lt, table):
    """Only the feature columns are cut; other indices, even outside the table, are not used."""
    t = lt.TimeTensorTransformer([1], [5], look_ahead_fcol_index=[7], lookback_win=-1).fit(table)
    lb, tg, la = t.transform(table)
    np.testing.assert_array_equal(lb, table[:, 1])
    np.testing.assert_array_equal(tg, lb)
    assert la.shape == (0,)
    f = lt.Flatten([1], [5], look_ahead_fcol_index=[7], lookback_win=-1, pred_win=3).fit(table)
    xt, yt = f.transform(table)
    assert xt.shape == (6, 1) and yt.shape == (2, 3)  # the 6 values in rows of pred_win
    with pytest.raises(IndexError):  # with windows, every listed column is read
        lt.TimeTensorTransformer([1], [5], lookback_win=2).fit(table).transform(table)


def test_per_feature_list_spans_largest_lookback(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=[2, [1, 3]]).fit(table)
    lb, tg, _ = t.transform(table)
    assert lb.shape == (2, 4, 2)
    np.testing.assert_array_equal(tg.ravel(), [41, 51])


def test_element_types(lt, table):
    ints = table.astype(np.int64)
    t = lt.TimeTensorTransformer([0, 1], [1], look_ahead_fcol_index=[0], lookback_win=2).fit(ints)
    assert all(a.dtype == np.int64 for a in t.transform(ints))
    objs = table.astype(object)
    t.fit(objs)
    lb, tg, la = t.transform(objs)
    assert lb.dtype == tg.dtype == la.dtype == np.float64
    np.testing.assert_array_equal(lb, t.transform(table)[0])


def test_data_frame_same_as_values_and_y_ignored(lt, table):
    df = pd.DataFrame(table, columns=["a", "b"])
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=2, pred_win=2).fit(df, y=np.arange(3))
    for got, want in zip(t.transform(df, y="ignored"), t.transform(table)):
        np.testing.assert_array_equal(got, want)


def test_rows_needed_boundary(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=3, pred_win=2, skip_observation=1)
    t.fit(table)
    assert t.transform(table)[0].shape[0] == 1
    with raises_message(Exception, "KORVEXTSLIBS0029E", 3, 2, 5):
        t.fit(table[:5])
    with raises_message(Exception, "KORVEXTSLIBS0029E", [2, [1, 3]], 1, 4):
        lt.TimeTensorTransformer([0, 1], [1], lookback_win=[2, [1, 3]]).fit(table[:4])


def test_constructor_stores_arguments_and_shares_default_list(lt):
    a = lt.TimeTensorTransformer([0], [0])
    b = lt.TimeTensorTransformer([1], [1])
    assert a.look_ahead_fcol_index is b.look_ahead_fcol_index == []
    c = lt.TimeTensorTransformer([0], [0], look_ahead_fcol_index=None)
    assert c.look_ahead_fcol_index == [] and c.look_ahead_fcol_index is not a.look_ahead_fcol_index
    feats = [0, 1]
    d = lt.TimeTensorTransformer(feats, [1], lookback_win=[3, [1, 5]])
    assert d.feature_col_index is feats
    assert d._input_data_dim == (None, 2)
    assert d._output_data_dim == (None, ([3, [1, 5]], 2))
    with pytest.raises(TypeError):
        lt.TimeTensorTransformer(None, [0])


def test_missing_column_lists(lt, table):
    t = lt.TimeTensorTransformer([0], [0])
    t._adjust_indices(target_columns=[0], feature_columns=None)
    with raises_message(Exception, "KORVEXTSLIBS0027E"):
        t.fit(table)
    t._adjust_indices(target_columns=None, feature_columns=[0])
    with raises_message(Exception, "KORVEXTSLIBS0028E"):
        t.transform(table)  # reported even before the fitted check


@pytest.mark.parametrize("kwargs, kind, text", [
    (dict(feature_col_index=[0, 1, 0], lookback_win=[3, [1, 2]]), Exception,
     "1 or more feature columns should have mapping lookback window"),
    (dict(feature_col_index=[0, 1], lookback_win=[]), Exception,
     "1 or more feature columns should have mapping lookback window"),
    (dict(feature_col_index=[0], skip_observation=-1), Exception,
     "skip observation should be greater than 0"),
])
def test_window_parameter_checks(lt, table, kwargs, kind, text):
    t = lt.TimeTensorTransformer(target_col_index=[0], **kwargs)
    with pytest.raises(kind) as info:
        t.fit(table)
    assert type(info.value) is kind and str(info.value) == text
    assert not hasattr(t, "n_features_")


def test_minimum_windows(lt, table):
    t = lt.TimeTensorTransformer([0], [0], lookback_win=3)
    t.lookback_win_min = 3
    with raises_message(Exception, "KORVEXTSLIBS0030E", 3):
        t.fit(table)
    t.lookback_win = 4
    t.fit(table)
    t.pred_win_min = 0
    t.pred_win = 0
    with raises_message(Exception, "KORVEXTSLIBS0031E", 0):
        t.fit(table)


def test_lookback_zero_passes_fit_fails_transform(lt, table):
    t = lt.TimeTensorTransformer([0], [0], lookback_win=0).fit(table)
    with raises_message(Exception, "KORVEXTSLIBS0033E", 0):
        t.transform(table)


def test_transform_checks(lt, table):
    t = lt.TimeTensorTransformer([0], [0], lookback_win=2)
    with pytest.raises(NotFittedError):
        t.transform(table)
    t.fit(table)
    with raises_message(ValueError, "KORVEXTSLIBS0032E"):
        t.transform(np.hstack([table, table]))
    with pytest.raises(ValueError):  # check_array refuses missing values
        t.transform(np.where(table > 30, np.nan, table))
    with pytest.raises(IndexError):
        lt.TimeTensorTransformer([5], [0], lookback_win=2).fit(table).transform(table)


def test_adjust_indices(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], lookback_win=2).fit(table)
    t._adjust_indices()
    assert t.feature_col_index == [] and t.target_col_index == []
    assert t.n_features_ == 2 and t.lookback_win == 2
    new_f, new_t = [1], [0]
    t._adjust_indices(target_columns=new_t, feature_columns=new_f)
    assert t.feature_col_index is new_f and t.target_col_index is new_t
    lb, tg, _ = t.transform(table)
    np.testing.assert_array_equal(lb[0, :, 0], [1, 11])
    np.testing.assert_array_equal(tg.ravel(), [20, 30, 40, 50])


def test_legacy_object_takes_old_path(lt, table):
    t = lt.TimeTensorTransformer([0, 1], [1], look_ahead_fcol_index=[0], lookback_win=2)
    state = dict(t.__dict__)
    del state["skip_observation"]
    old = lt.TimeTensorTransformer.__new__(lt.TimeTensorTransformer)
    old.__dict__.update(state)
    old.fit(table.astype(object))  # numeric conversion, no window-parameter check
    result = old.transform(table)
    assert len(result) == 2
    lb, tg = result
    np.testing.assert_array_equal(lb[0], [[0, 1], [10, 11]])  # first end point is row 2
    np.testing.assert_array_equal(tg.ravel(), [21, 31, 41, 51])
    restored = pickle.loads(pickle.dumps(old))
    assert len(restored.transform(table)) == 2


def test_fit_returns_self_and_refit(lt, table):
    t = lt.TimeTensorTransformer([0], [0])
    assert t.fit(table) is t and t.n_features_ == 2
    t.fit(np.hstack([table, table]))
    assert t.n_features_ == 4


def test_validation_helpers_are_read_from_module_globals(lt, table, monkeypatch):
    calls = []
    real_check_array, real_check_is_fitted = lt.check_array, lt.check_is_fitted

    def spy_array(X, **kwargs):
        calls.append(("check_array", kwargs))
        return real_check_array(X, **kwargs)

    def spy_fitted(est, attributes=None):
        calls.append(("check_is_fitted", attributes))
        return real_check_is_fitted(est, attributes)

    monkeypatch.setattr(lt, "check_array", spy_array)
    monkeypatch.setattr(lt, "check_is_fitted", spy_fitted)
    f = lt.Flatten([0, 1], [1], lookback_win=2).fit(table)
    f.transform(table)
    assert calls == [("check_array", {"accept_sparse": True, "dtype": None}),
                     ("check_array", {"accept_sparse": True, "dtype": None}),
                     ("check_is_fitted", "n_features_")]


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_non_finite_values_are_refused(lt, table, bad):
    t = lt.Flatten([0, 1], [1], lookback_win=2).fit(table)
    X = table.copy()
    X[3, 0] = bad
    with pytest.raises(ValueError):
        t.transform(X)
    with pytest.raises(ValueError):
        t.transform(X.astype(np.float32))
