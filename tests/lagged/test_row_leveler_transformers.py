"""The row-levelling transformers: windows of a multi-series table, per-block
standardisation and the inverse map of predictions."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.sklearn.small_data_row_leveler_transformers import (
    StandardRowMeanCenter,
    StandardRowMeanCenterMTS,
    WindowStandardRowMeanCenterMTS,
    WindowStandardRowMeanCenterUTS,
    WindowTransformerMTS,
)

# Two series over 6 rows: a = 0, 1, ..., 5 and b = 0, 10, ..., 50.
TABLE = np.column_stack([np.arange(6.0), 10 * np.arange(6.0)])


def test_windows_series_by_series_oldest_first():
    Xw, yw = WindowTransformerMTS(lookback_window=3).fit_transform(TABLE)
    assert yw is None and Xw.shape == (6, 6)
    np.testing.assert_array_equal(Xw[-1], [3, 4, 5, 30, 40, 50])
    np.testing.assert_array_equal(Xw[0], [0, 0, 0, 0, 0, 0])  # edge-padded
    np.testing.assert_array_equal(Xw[1], [0, 0, 1, 0, 0, 10])


@pytest.mark.parametrize("L, h, rows, last_x, last_y", [
    (3, 1, 3, [2, 3, 4, 20, 30, 40], [5, 50]),
    (2, 2, 3, [2, 3, 20, 30], [4, 5, 40, 50]),
    (5, 2, 0, None, None),
])
def test_windows_with_targets(L, h, rows, last_x, last_y):
    Xw, yw = WindowTransformerMTS(lookback_window=L, prediction_horizon=h).fit_transform(
        TABLE, TABLE)
    assert Xw.shape == (rows, 2 * L) and yw.shape == (rows, 2 * h)
    if rows:
        np.testing.assert_array_equal(Xw[-1], last_x)
        np.testing.assert_array_equal(yw[-1], last_y)


def test_window_defaults_and_errors():
    t = WindowTransformerMTS()
    with pytest.raises(NotFittedError):
        t.transform(TABLE)
    assert t.fit(TABLE).lookback_window_ == 10 and t.lookback_window is None
    for bad in (0, 2.5, True):
        with pytest.raises(ValueError, match="KORVEXTSLIBS0448E"):
            WindowTransformerMTS(lookback_window=bad).fit(TABLE)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        WindowTransformerMTS(lookback_window=2).fit_transform(TABLE, TABLE[:3])


@pytest.mark.parametrize("make", [
    lambda: StandardRowMeanCenterMTS(lookback_window=3, random_state=0),
    lambda: StandardRowMeanCenterMTS(lookback_window=3, add_noise=False),
])
def test_centring_round_trip(make):
    Xw, yw = WindowTransformerMTS(lookback_window=3).fit_transform(TABLE, TABLE)
    c = make()
    Xc, yc = c.fit_transform(Xw, yw)
    blocks = Xc.reshape(len(Xc), 2, 3)
    np.testing.assert_allclose(blocks.mean(axis=2), 0, atol=1e-12)
    np.testing.assert_allclose(blocks.std(axis=2), 1)
    np.testing.assert_allclose(c.inverse_transform(yc), yw)
    # Series b is ten times series a: the same centred rows.
    np.testing.assert_allclose(blocks[:, 0], blocks[:, 1])


def test_flat_blocks():
    rows = np.array([[5.0, 5, 5, 1, 2, 3]])
    quiet = StandardRowMeanCenterMTS(lookback_window=3, add_noise=False)
    Xc, _ = quiet.fit_transform(rows)
    np.testing.assert_array_equal(Xc[0, :3], 0)  # centred only
    noisy = StandardRowMeanCenterMTS(lookback_window=3, random_state=1)
    Xn, _ = noisy.fit_transform(rows)
    assert np.std(Xn[0, :3]) == pytest.approx(1)
    again, _ = StandardRowMeanCenterMTS(lookback_window=3, random_state=1).fit_transform(rows)
    np.testing.assert_array_equal(again, Xn)
    np.testing.assert_allclose(noisy.inverse_transform([[0.0, 0.0]])[0, 0], 5, atol=0.05)


def test_whole_row_centring():
    X = np.array([[1.0, 2, 3, 4], [2, 2, 2, 2]])
    c = StandardRowMeanCenter(add_noise=False)
    Xc, yc = c.fit_transform(X, np.array([[5.0], [3.0]]))
    np.testing.assert_allclose(Xc[0], (X[0] - 2.5) / np.std(X[0]))
    np.testing.assert_allclose(yc[:, 0], [(5 - 2.5) / np.std(X[0]), 1.0])
    np.testing.assert_allclose(c.inverse_transform(yc), [[5.0], [3.0]])
    assert StandardRowMeanCenterMTS().fit_transform(X)[0].shape == X.shape


@pytest.mark.parametrize("call, match", [
    (lambda c: c.inverse_transform(np.zeros((2, 2))), "KORVEXTSLIBS0450E"),
    (lambda c: c.inverse_transform(np.zeros((6, 3))), "KORVEXTSLIBS0451E"),
    (lambda c: c.fit_transform(np.zeros((2, 5))), "KORVEXTSLIBS0449E"),
])
def test_centring_errors(call, match):
    Xw, _ = WindowTransformerMTS(lookback_window=3).fit_transform(TABLE)
    c = StandardRowMeanCenterMTS(lookback_window=3)
    c.fit_transform(Xw)
    with pytest.raises(ValueError, match=match):
        call(c)
    with pytest.raises(NotFittedError):
        StandardRowMeanCenterMTS().inverse_transform(np.zeros((1, 1)))


def test_window_centring_pairs():
    mts = WindowStandardRowMeanCenterMTS(lookback_window=3, prediction_horizon=1,
                                         add_noise=False)
    Xc, yc = mts.fit_transform(TABLE, TABLE)
    Xw, yw = WindowTransformerMTS(lookback_window=3).fit_transform(TABLE, TABLE)
    expected, expected_y = StandardRowMeanCenterMTS(lookback_window=3,
                                                    add_noise=False).fit_transform(Xw, yw)
    np.testing.assert_allclose(Xc, expected)
    np.testing.assert_allclose(mts.inverse_transform(yc), yw)
    uts = WindowStandardRowMeanCenterUTS(lookback_window=3, prediction_horizon=2)
    Xu, yu = uts.fit_transform(TABLE[:, 0], TABLE[:, 0])
    assert Xu.shape == (2, 3) and yu.shape == (2, 2)
    np.testing.assert_allclose(uts.inverse_transform(yu), [[3, 4], [4, 5]])
    with pytest.raises(ValueError, match="single series"):
        uts.fit_transform(TABLE)
    assert clone(mts).get_params() == mts.get_params()


@pytest.mark.parametrize("make", [
    lambda **kw: StandardRowMeanCenter(**kw),
    lambda **kw: StandardRowMeanCenterMTS(lookback_window=3, **kw),
    lambda **kw: WindowStandardRowMeanCenterMTS(lookback_window=3, **kw),
    lambda **kw: WindowStandardRowMeanCenterUTS(lookback_window=3, **kw),
])
def test_noise_is_seeded(make):
    """The noise on constant rows comes from a fixed seed by default; None
    draws from numpy's global RandomState, as scikit-learn reads it."""
    flat = np.r_[np.full(4, 2.0), np.arange(3.0)].reshape(-1, 1)
    if make().get_params().get("prediction_horizon") is None:  # the centring alone: window rows
        flat = WindowTransformerMTS(lookback_window=3).fit_transform(flat)[0]
    assert make().random_state == 42
    runs = [make().fit(flat).transform(flat)[0] for _ in range(2)]
    np.testing.assert_array_equal(runs[0], runs[1])
    assert not np.array_equal(runs[0], make(random_state=7).fit_transform(flat)[0])
    global_runs = []
    for _ in range(2):
        np.random.seed(3)
        global_runs.append(make(random_state=None).fit_transform(flat)[0])
    np.testing.assert_array_equal(global_runs[0], global_runs[1])
    fit_only = make().fit(flat, np.ones(len(flat)))  # fit takes y without levelling it
    assert fit_only.row_mean_.shape[0] >= 1


def test_fit_accepts_targets_that_cannot_be_levelled():
    """fit learns from the rows alone: a target column that does not split
    into the row's series blocks is no error there (fit_transform refuses it)."""
    rows = WindowTransformerMTS(lookback_window=3).fit_transform(TABLE)[0]
    centre = StandardRowMeanCenterMTS(lookback_window=3)
    centre.fit(rows, np.ones(len(rows)))
    with pytest.raises(ValueError, match="KORVEXTSLIBS0451E"):
        centre.fit_transform(rows, np.ones(len(rows)))
    WindowStandardRowMeanCenterMTS(lookback_window=3).fit(TABLE, TABLE[:, 0])
