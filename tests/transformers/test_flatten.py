"""Flatten: one flat row per window."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from windowing_assertions import raises_message

FIRST_ROW = [0, 1, 10, 11]


@pytest.mark.parametrize("spec, xt, yt", [
    (dict(target_col_index=[1], lookback_win=2),
     [[0, 1, 10, 11], [10, 11, 20, 21], [20, 21, 30, 31], [30, 31, 40, 41]],
     [[21], [31], [41], [51]]),
    (dict(target_col_index=[1], lookback_win=[2, 2]),
     [[0, 10, 1, 11], [10, 20, 11, 21], [20, 30, 21, 31], [30, 40, 31, 41]],
     [[21], [31], [41], [51]]),
    (dict(target_col_index=[1], lookback_win=[2, [1, 3]]),
     [[20, 30, 31, 11], [30, 40, 41, 21]], [[41], [51]]),
    (dict(target_col_index=[1], lookback_win=2, pred_win=2, skip_observation=1,
          look_ahead_fcol_index=[0]),
     [[10, 11, 20, 21, 30, 40], [20, 21, 30, 31, 40, 50]], [[31, 41], [41, 51]]),
    (dict(target_col_index=[0, 1], lookback_win=2, pred_win=2),
     [[0, 1, 10, 11], [10, 11, 20, 21], [20, 21, 30, 31]],
     [[20, 21, 30, 31], [30, 31, 40, 41], [40, 41, 50, 51]]),
])
def test_worked_examples(lt, table, spec, xt, yt):
    f = lt.Flatten(feature_col_index=[0, 1], **spec)
    got_x, got_y = f.fit_transform(table, None)
    np.testing.assert_array_equal(got_x, xt)
    np.testing.assert_array_equal(got_y, yt)
    assert got_x.dtype == got_y.dtype == np.float64


def test_look_ahead_two_columns(lt, table):
    f = lt.Flatten([0, 1], [1], look_ahead_fcol_index=[0, 1], lookback_win=1, pred_win=2).fit(table)
    xt, yt = f.transform(table)
    assert xt.shape == (4, 6) and yt.shape == (4, 2)
    np.testing.assert_array_equal(xt[0], [0, 1, 10, 11, 20, 21])
    np.testing.assert_array_equal(yt[0], [11, 21])


@pytest.mark.parametrize("lookback, n, first_x, first_y", [
    ([[3, 1]], 2, [10, 30], 40),   # listed order kept; largest look-back 4
    ([[1, 1]], 4, [10, 10], 20),   # repeats kept
    ([[1, 2]], 3, [20, 10], 30),   # largest look-back 3: first end point is row 3
])
def test_lag_lists(lt, table, lookback, n, first_x, first_y):
    f = lt.Flatten([0], [0], lookback_win=lookback).fit(table)
    xt, yt = f.transform(table)
    assert xt.shape == (n, 2)
    np.testing.assert_array_equal(xt[0], first_x)
    assert yt[0, 0] == first_y


@pytest.mark.parametrize("targets, pred_win, shape", [
    ([1], 1, (4, 1)), ([0, 1], 1, (4, 2)), ([1], 3, (2, 3)), ([0, 1], 2, (3, 4)),
])
def test_target_shapes(lt, table, targets, pred_win, shape):
    f = lt.Flatten([0, 1], targets, lookback_win=2, pred_win=pred_win).fit(table)
    assert f.transform(table)[1].shape == shape


def test_empty_feature_list_gives_look_ahead_only(lt, table):
    ints = table.astype(np.int64)
    f = lt.Flatten([], [1], look_ahead_fcol_index=[0], lookback_win=2, pred_win=2).fit(ints)
    xt, yt = f.transform(ints)
    assert xt.dtype == np.float64 and xt.shape == (3, 2)
    np.testing.assert_array_equal(xt[0], [20, 30])  # end points still start at row 2


def test_element_types(lt, table):
    ints = table.astype(np.int32)
    whole = lt.Flatten([0, 1], [1], lookback_win=2).fit(ints)
    xt, yt = whole.transform(ints)
    assert xt.dtype == yt.dtype == np.int32
    per = lt.Flatten([0, 1], [1], lookback_win=[2, 1], look_ahead_fcol_index=[0]).fit(ints)
    xt, yt = per.transform(ints)
    assert xt.dtype == np.float64 and yt.dtype == np.int32
    objs = table.astype(object)
    xt, yt = whole.fit(objs).transform(objs)
    assert xt.dtype == yt.dtype == np.float64


def test_fortran_ordered_and_frame_input(lt, table):
    import pandas as pd
    f = lt.Flatten([1, 0], [0], lookback_win=[2, [2, 1]], pred_win=2).fit(table)
    want = f.transform(table)
    for X in (np.asfortranarray(table), pd.DataFrame(table)):
        for got, exp in zip(f.transform(X), want):
            np.testing.assert_array_equal(got, exp)


def test_rows_boundary_and_unchanged_object(lt, table):
    f = lt.Flatten([0, 1], [1], lookback_win=3, pred_win=2, skip_observation=1).fit(table)
    before = dict(f.__dict__)
    assert f.transform(table, y=np.ones(6))[0].shape[0] == 1
    assert f.__dict__.keys() == before.keys()
    with raises_message(Exception, "KORVEXTSLIBS0029E", 3, 2, 5):
        f.transform(table[:5])


def test_output_dims(lt):
    assert lt.Flatten([0, 1], [0], lookback_win=3)._output_data_dim == (None, 6)
    f = lt.Flatten([0, 1], [0], lookback_win=[3, [1, 2]])
    assert f._output_data_dim == (None, [3, [1, 2], 3, [1, 2]])
    assert f._input_data_dim == (None, 2)


def test_default_list_is_flattens_own(lt):
    a, b = lt.Flatten([0], [0]), lt.Flatten([1], [1])
    assert a.look_ahead_fcol_index is b.look_ahead_fcol_index
    assert a.look_ahead_fcol_index is not lt.TimeTensorTransformer([0], [0]).look_ahead_fcol_index


def test_legacy_object(lt, table):
    f = lt.Flatten([0, 1], [1], look_ahead_fcol_index=[0], lookback_win=2, skip_observation=1)
    del f.skip_observation
    f.fit(table)
    xt, yt = f.transform(table)
    np.testing.assert_array_equal(xt[0], FIRST_ROW)  # no skip, no look-ahead part
    assert xt.shape == (4, 4)
    with pytest.raises(ValueError):
        f.new_transform(table)
    g = lt.Flatten([0, 1], [1], lookback_win=2).fit(table)
    with pytest.raises(ValueError):
        g.old_transform(table)


@pytest.mark.parametrize("lookback_win, lag, position", [
    ([[0, 2]], 0, 0), ([[-1, 2]], -1, 0), ([3, [2, -3]], -3, 1), ([[-3]], -3, 0)])
def test_lags_below_one_are_named(lt, table, lookback_win, lag, position):
    # lag indices are 1 or more; a lower one is refused at fit and at transform
    text = (rf"KORVEXTSLIBS0209E: lookback_win .*: lag {lag} in the lag list at position "
            rf"{position} is below 1; lag indices are 1 or more")
    features = [0, 1][:len(lookback_win)]
    with pytest.raises(ValueError, match=text):
        lt.Flatten(features, [0], lookback_win=lookback_win).fit(table)
    fitted = lt.Flatten(features, [0], lookback_win=[[1]] * len(features)).fit(table)
    fitted.lookback_win = lookback_win
    with pytest.raises(ValueError, match=text):
        fitted.transform(table)


def test_bad_pred_win(lt, table):
    with pytest.raises(ValueError):
        lt.Flatten([0], [0], lookback_win=2, pred_win=0).fit(table).transform(table)


def test_no_windowing_mode(lt, table):
    f = lt.Flatten([0, 1], [1], lookback_win=-1, skip_observation=1).fit(table)
    xt, yt = f.transform(table)
    assert xt.shape == (10, 1) and yt.shape == (10, 1)
    np.testing.assert_array_equal(xt.ravel(), [10, 11, 20, 21, 30, 31, 40, 41, 50, 51])
    g = lt.Flatten([0, 1], [1], lookback_win=-1, pred_win=3, skip_observation=1).fit(table)
    with pytest.raises(ValueError):
        g.transform(table)  # 10 values cannot form rows of 3


def test_pickle_clone_signature(lt, table):
    import inspect
    f = lt.Flatten([0, 1], [1], look_ahead_fcol_index=[0], lookback_win=[2, 1], pred_win=2).fit(table)
    g = pickle.loads(pickle.dumps(f))
    assert type(g) is lt.Flatten and g.__dict__ == f.__dict__
    for a, b in zip(g.transform(table), f.transform(table)):
        np.testing.assert_array_equal(a, b)
    c = clone(f)
    assert c.get_params() == f.get_params() and not hasattr(c, "n_features_")
    params = inspect.signature(lt.Flatten).parameters
    assert list(params) == ["feature_col_index", "target_col_index", "look_ahead_fcol_index",
                            "lookback_win", "pred_win", "skip_observation"]
    assert params["lookback_win"].default == 1 and params["look_ahead_fcol_index"].default == []


def test_matches_naive_reference_on_random_table(lt):
    rng = np.random.default_rng(3)
    X = rng.standard_normal((60, 5))
    spec = dict(feature_col_index=[4, 0, 2], target_col_index=[3, 1],
                look_ahead_fcol_index=[1, 4], lookback_win=[3, [5, 1, 5], 2], pred_win=3,
                skip_observation=2)
    xt, yt = lt.Flatten(**spec).fit(X).transform(X)
    L, H = 6, 3
    rows_x, rows_y = [], []
    for i in range(L + 2, 60 - H + 1):
        row = list(X[i - 3:i, 4]) + [X[i - 5, 0], X[i - 1, 0], X[i - 5, 0]] + list(X[i - 2:i, 2])
        row += [X[i + s, a] for s in range(H) for a in (1, 4)]
        rows_x.append(row)
        rows_y.append([X[i + s, t] for s in range(H) for t in (3, 1)])
    np.testing.assert_array_equal(xt, rows_x)
    np.testing.assert_array_equal(yt, rows_y)


@pytest.mark.parametrize("lookback, first_row", [
    ([3, 0], [0, 3, 6, 1, 4, 7]),   # an entry of 0 takes all L rows of its column
    ([3, -1], [0, 3, 6, 4, 7]),     # an entry of -k takes the last L - k rows
    ([3, -3], [0, 3, 6]),           # ... and none once k reaches L
])
def test_non_positive_per_feature_entries(lt, lookback, first_row):
    X = np.arange(24.0).reshape(8, 3)
    xt, _ = lt.Flatten([0, 1], [2], lookback_win=lookback).fit(X).transform(X)
    np.testing.assert_array_equal(xt[0], first_row)


def test_sparse_table_is_cut_like_its_dense_form(lt, table):
    import scipy.sparse as sp
    f = lt.Flatten([0, 1], [1], lookback_win=2, pred_win=2).fit(sp.csr_matrix(table))
    for got, want in zip(f.transform(sp.csr_matrix(table)), f.transform(table)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("where", ["object", "subclass", "base class"])
@pytest.mark.parametrize("name", ["_check_meta_data", "_check_window_params", "new_transform"])
def test_replaced_checks_and_cut_are_called(lt, table, monkeypatch, where, name):
    # fit and transform call the object's own checks and cut: a replacement on
    # the object, in a subclass or on the class that defines it is what runs.
    calls = []
    owner = lt.Flatten if name == "new_transform" else lt.TimeTensorTransformer
    original = getattr(owner, name)

    def spy(self, *args):
        calls.append(name)
        return original(self, *args)
    cls = lt.Flatten
    if where == "subclass":
        cls = type("SpiedFlatten", (lt.Flatten,), {name: spy})
    elif where == "base class":
        monkeypatch.setattr(owner, name, spy)
    f = cls(feature_col_index=[0, 1], target_col_index=[1], lookback_win=2)
    if where == "object":
        monkeypatch.setattr(f, name, spy.__get__(f), raising=False)
    xt, yt = f.fit_transform(table)
    np.testing.assert_array_equal(xt[0], FIRST_ROW)
    assert calls and set(calls) == {name}


def test_minimums_set_on_the_class_later_are_checked(lt, table, monkeypatch):
    # A window minimum that appears on a class after earlier fits is seen.
    f = lt.Flatten(feature_col_index=[0, 1], target_col_index=[1], lookback_win=2)
    f.fit(table)
    monkeypatch.setattr(lt.TimeTensorTransformer, "pred_win_min", 3, raising=False)
    with pytest.raises(Exception, match="KORVEXTSLIBS0031E"):
        f.fit(table)
    monkeypatch.undo()
    f.fit(table)
