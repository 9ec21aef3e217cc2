"""Small-data window transformers: lag blocks, the cached training window,
look-ahead columns and horizon-shifted targets."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.sklearn.compact_lag_shapers import (
    SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer)

nan = np.nan


def table(n, m=2):
    return np.arange(n * m, dtype=float).reshape(n, m)


@pytest.mark.parametrize("cols, resolved, again", [(6, 20, 1), (5, 30, 6), (1, 30, 6)])
def test_lookback_resolves_into_the_parameter(cols, resolved, again):
    t = SmallDataWindowTransformer().fit(np.zeros((3, cols)))
    assert t.lookback_window == resolved and t.lookback_window_ == resolved
    assert clone(t).lookback_window == resolved
    assert t.transform(np.zeros((3, cols))).shape == (3, resolved * cols)
    # a second fit keeps the resolved look-back, whatever the new table's width
    t.fit(np.zeros((3, again)))
    assert t.lookback_window == resolved
    assert t.transform(np.zeros((3, again))).shape == (3, resolved * again)


def test_lag_blocks_hold_earlier_rows():
    X = table(5)
    t = SmallDataWindowTransformer(lookback_window=3).fit(X)
    out = t.transform(X)
    assert out.shape == (5, 6)
    np.testing.assert_array_equal(out[:, 4:], X)
    np.testing.assert_array_equal(out[:, 2:4], np.vstack([[nan, nan], X[:-1]]))
    np.testing.assert_array_equal(out[:, :2], np.vstack([[[nan, nan]] * 2, X[:-2]]))
    ints = np.arange(4).reshape(2, 2)
    one = SmallDataWindowTransformer(lookback_window=1).fit(ints).transform(ints)
    assert one.dtype == ints.dtype and np.array_equal(one, ints) and one is not ints
    two = SmallDataWindowTransformer(lookback_window=2).fit(X).transform(X[:, 0])
    np.testing.assert_array_equal(two, np.c_[[nan, 0, 2, 4, 6], X[:, 0]])


def test_cached_window_gives_history_to_new_tables():
    train, new = table(10), table(4) + 100
    t = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True).fit(train)
    np.testing.assert_array_equal(t.transform(train),
                                  SmallDataWindowTransformer(lookback_window=3).fit(train).transform(train))
    out = t.transform(new)
    assert out.shape == (4, 6)
    np.testing.assert_array_equal(out[0], np.r_[train[-2], train[-1], new[0]])
    # Fewer rows than the window: always extended, even when they end the cache.
    np.testing.assert_array_equal(t.transform(train[-2:])[0], np.r_[train[-2], train[-1], train[-2]])
    assert t.transform(np.empty((0, 2))).shape == (0, 6)


def test_cache_is_a_copy_and_nan_windows_count_as_equal():
    train = table(6)
    train[-1, 0] = nan
    t = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True).fit(train)
    cached = t.X_train_last_window_.copy()
    plain = SmallDataWindowTransformer(lookback_window=3).fit(train).transform(train)
    np.testing.assert_array_equal(t.transform(train), plain)
    train[:] = -1
    np.testing.assert_array_equal(t.X_train_last_window_, cached)
    small = table(2)
    t.fit(small)
    np.testing.assert_array_equal(t.X_train_last_window_, small)
    np.testing.assert_array_equal(t.transform(small)[1], np.r_[small[1], small[0], small[1]])


def test_window_errors():
    with pytest.raises(NotFittedError, match="KORVEXTSLIBS0324E"):
        SmallDataWindowTransformer().transform(table(3))
    caching = SmallDataWindowTransformer(lookback_window=2, cache_last_window_trainset=True)
    with pytest.raises(NotFittedError):
        caching.transform(table(3))
    caching.fit(table(3))
    with pytest.raises(ValueError, match="KORVEXTSLIBS0328E"):
        caching.transform(table(3, 3))


def test_exogenous_appends_next_step_columns():
    X = table(4, 3)
    e = SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[2, 0]).fit(X)
    out = e.transform(X)
    assert out.shape == (4, 2 * 3 + 2) and e.lookahead_window == 1
    np.testing.assert_array_equal(out[:, 6:], np.vstack([X[1:, [2, 0]], [nan, nan]]))
    none = SmallDataWindowExogenousTransformer(lookahead_columns=[]).fit(X)
    assert none.transform(X).shape == (4, 30 * 3)
    assert none.lookback_window is None and none.window_transformer.lookback_window == 30
    assert none.fit(table(4, 7)).window_transformer.lookback_window == 30  # kept
    none.set_params(lookback_window=2)
    assert none.fit(X).transform(X).shape == (4, 6)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0330E"):
        SmallDataWindowExogenousTransformer(lookback_window=2).fit(X).transform(X)
    assert list(e.get_params()) == ["lookahead_columns", "lookback_window"]


def test_target_holds_the_next_rows():
    X = np.arange(10, dtype=float).reshape(-1, 1)
    out = SmallDataWindowTargetTransformer(3).fit(X).transform(X)
    assert out.shape == (10, 3)
    assert np.isnan(out[9]).all() and list(np.isnan(out[8])) == [False, True, True]
    assert list(np.isnan(out[7])) == [False, False, True]
    np.testing.assert_array_equal(out[0], [1, 2, 3])
    np.testing.assert_array_equal(SmallDataWindowTargetTransformer(1).transform(X[:, 0])[:, 0],
                                  np.r_[X[1:, 0], nan])
    with pytest.raises(TypeError):
        SmallDataWindowTargetTransformer()
    with pytest.raises(ValueError, match="KORVEXTSLIBS0331E"):
        SmallDataWindowTargetTransformer(0).transform(X)
