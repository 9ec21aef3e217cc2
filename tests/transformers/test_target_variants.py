"""Per-column target variants and their inverse mappings."""
import pickle
import warnings

import numpy as np
import pytest

from windowing_assertions import raises_message

VARIANTS = ["LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten",
            "DifferenceNormalizedFlatten"]


@pytest.fixture
def walk():
    rng = np.random.default_rng(7)
    return rng.standard_normal((40, 3)).cumsum(axis=0) + 5.0


def build(lt, name, *args, **kwargs):
    return getattr(lt, name)(*args, **kwargs)


@pytest.mark.parametrize("name", ["LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten"])
@pytest.mark.parametrize("fcols, tcols", [([0, 1], [1, 0]), ([0, 1], [0]), ([0, 1], [0, 2])])
def test_column_check(lt, name, fcols, tcols):
    with raises_message(Exception, "KORVEXTSLIBS0035E"):
        build(lt, name, fcols, tcols)


def test_column_check_difference_normalized_and_repeats(lt, table):
    with raises_message(Exception, "KORVEXTSLIBS0035E"):
        lt.DifferenceNormalizedFlatten([0, 1], [1, 0])
    f = lt.LocalizedFlatten([1, 1], [1, 1], lookback_win=2).fit(table)
    xt, yt = f.transform(table)
    np.testing.assert_array_equal(xt[0::2], xt[1::2])


@pytest.mark.parametrize("name", VARIANTS)
def test_round_trip_and_row_order(lt, walk, name):
    """inverse_transform(yt) gives back the next values, row w*C + j per window and column."""
    kwargs = dict(lookback_win=4, pred_win=3)
    if name != "DifferenceNormalizedFlatten":
        kwargs["skip_observation"] = 2
    f = build(lt, name, [2, 0], [2, 0], **kwargs).fit(walk)
    xt, yt = f.transform(walk)
    skip = kwargs.get("skip_observation", 0)
    W = 40 - 4 - 3 - skip + 1
    assert yt.shape == (2 * W, 3)
    back = f.inverse_transform(yt)
    for w in (0, W - 1):
        i = 4 + skip + w
        for j, c in enumerate([2, 0]):
            np.testing.assert_allclose(back[w * 2 + j], walk[i:i + 3, c], rtol=1e-12)
    # a flat prediction vector is reshaped in row-major order
    np.testing.assert_allclose(f.inverse_transform(yt.ravel()), back)


def test_localized_layout(lt, walk):
    f = lt.LocalizedFlatten([0, 1], [0, 1], lookback_win=3).fit(walk)
    xt, yt = f.transform(walk)
    assert xt.shape == (2 * 37, 3) and yt.shape == (2 * 37, 1)
    np.testing.assert_array_equal(xt[1], walk[0:3, 1])
    assert yt[1, 0] == walk[3, 1]
    # new object, H = 1: W x C predictions come back as one column in transform order
    g = lt.LocalizedFlatten([0, 1], [0, 1])
    np.testing.assert_array_equal(g.inverse_transform(np.array([[1, 2], [3, 4]])), [[1], [2], [3], [4]])
    h = lt.LocalizedFlatten([0], [0], pred_win=3)
    y = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(h.inverse_transform(y), y)
    with pytest.raises(ValueError):
        h.inverse_transform(np.arange(4.0))


def test_localized_single_column_and_per_feature_list(lt, walk):
    f = lt.LocalizedFlatten([0, 1], [0, 1], lookback_win=[2, [1, 4]], pred_win=3).fit(walk)
    xt, yt = f.transform(walk)
    assert xt.shape[1] == 5  # every row spans the largest look-back
    g = lt.LocalizedFlatten([1], [1], lookback_win=2, pred_win=3).fit(walk)
    assert g.transform(walk)[1].shape == (36, 3)


def test_difference_worked_example(lt):
    X = np.array([1.0, 2, 4, 7, 11]).reshape(-1, 1)
    f = lt.DifferenceFlatten([0], [0], lookback_win=3, pred_win=2)
    xt, yt = f.fit_transform(X, None)
    np.testing.assert_array_equal(xt, [[1, 2]])
    np.testing.assert_array_equal(yt, [[3, 7]])
    np.testing.assert_array_equal(f._x_last, [[4]])
    np.testing.assert_array_equal(f.inverse_transform([[3, 7]]), [[7, 11]])


def test_difference_lookback_one_and_integers(lt, table):
    ints = table.astype(np.int64)
    f = lt.DifferenceFlatten([0, 1], [0, 1], lookback_win=1, pred_win=2).fit(ints)
    xt, yt = f.transform(ints)
    assert xt.shape == (8, 0) and xt.dtype == yt.dtype == np.int64
    np.testing.assert_array_equal(yt[:2], [[10, 20], [10, 20]])
    np.testing.assert_array_equal(f.inverse_transform(yt)[1], [11, 21])


def test_difference_keeps_the_array_library_arithmetic(lt):
    """Element types outside the fast kernels, and integer inverses, behave as numpy's."""
    X = np.array([1.0, 2, 4, 7, 11, 16]).reshape(-1, 1)
    half = X.astype(np.float16)
    f = lt.DifferenceFlatten([0], [0], lookback_win=3).fit(half)
    xt, yt = f.transform(half)
    assert xt.dtype == yt.dtype == f._x_last.dtype == np.float16
    np.testing.assert_array_equal(xt, [[1, 2], [2, 3], [3, 4]])
    np.testing.assert_array_equal(f.inverse_transform(yt), X[3:])
    with pytest.raises(TypeError):  # numpy refuses to subtract booleans
        lt.DifferenceFlatten([0], [0], lookback_win=2).fit(X > 3).transform(X > 3)

    big = np.array([[2**60 + 1], [2**60 + 3], [2**60 + 8]], dtype=np.int64)
    f = lt.DifferenceFlatten([0], [0], lookback_win=2).fit(big)
    _, yt = f.transform(big)
    back = f.inverse_transform(yt)
    assert back.dtype == np.int64 and back[0, 0] == 2**60 + 8  # exact, not via doubles
    small = np.array([[250], [4], [10]], dtype=np.uint8)
    f = lt.DifferenceFlatten([0], [0], lookback_win=2).fit(small)
    xt, yt = f.transform(small)
    assert xt[0, 0] == np.uint8(10) and yt[0, 0] == 6  # 4 - 250 wraps around
    back = f.inverse_transform(yt)
    assert back.dtype == np.uint8 and back[0, 0] == 10


def test_normalized_lookback_one(lt, walk):
    f = lt.NormalizedFlatten([0, 2], [0, 2], pred_win=2).fit(walk)
    xt, yt = f.transform(walk, y=np.ones(3))  # y is ignored
    assert xt.shape == (2 * 38, 1) and not xt.any()
    assert (f._x_std == 1.0).all()
    np.testing.assert_allclose(yt[1], walk[1:3, 2] - walk[0, 2], rtol=1e-12)
    np.testing.assert_allclose(f.inverse_transform(yt)[1], walk[1:3, 2], rtol=1e-12)


def test_normalized_worked_examples(lt):
    f = lt.NormalizedFlatten([0], [0], lookback_win=2)
    xt, yt = f.fit_transform(np.array([[3.0], [5], [7]]), None)
    np.testing.assert_array_equal(xt, [[-1, 1]])
    np.testing.assert_array_equal(yt, [[3]])
    np.testing.assert_array_equal(f._x_std, [[1]])  # population deviation of [3, 5]
    np.testing.assert_array_equal(f.inverse_transform([[3]]), [[7]])
    xt, yt = f.fit_transform(np.array([[5.0], [5], [8]]), None)
    np.testing.assert_array_equal(xt, [[0, 0]])
    np.testing.assert_array_equal(yt, [[3]])
    np.testing.assert_array_equal(f.inverse_transform([[3]]), [[8]])


def test_difference_normalized_worked_example(lt):
    X = np.array([1.0, 2, 4, 7, 11, 16]).reshape(-1, 1)
    f = lt.DifferenceNormalizedFlatten([0], [0], lookback_win=3)
    xt, yt = f.fit_transform(X, None)
    np.testing.assert_allclose(xt, [[-1, 1]] * 3)
    np.testing.assert_allclose(yt, [[3]] * 3)
    np.testing.assert_allclose(f._x_mean.ravel(), [1.5, 2.5, 3.5])
    np.testing.assert_allclose(f.inverse_transform([[3], [3], [3]]), [[7], [11], [16]])
    g = lt.DifferenceNormalizedFlatten([0], [0], lookback_win=3, pred_win=2)
    xt, yt = g.fit_transform(X[:5], None)
    np.testing.assert_allclose(yt, [[3, 11]])
    np.testing.assert_allclose(g.inverse_transform(yt), [[7, 11]])


def test_difference_normalized_equal_steps_and_lookback_one(lt):
    X = np.array([5.0, 6, 7, 8]).reshape(-1, 1)
    f = lt.DifferenceNormalizedFlatten([0], [0], lookback_win=3)
    xt, yt = f.fit_transform(X, None)
    np.testing.assert_array_equal(xt, [[0, 0]])
    np.testing.assert_array_equal(yt, [[0]])
    assert f._x_std[0, 0] == 1.0
    g = lt.DifferenceNormalizedFlatten([0], [0])
    with pytest.warns(RuntimeWarning):
        xt, yt = g.fit_transform(X, None)
    assert xt.shape == (3, 0) and np.isnan(yt).all()


@pytest.mark.parametrize("name", ["NormalizedFlatten", "DifferenceNormalizedFlatten"])
def test_nearly_constant_window_is_not_blown_up(lt, name):
    """A constant window of 0.1 must not get a ~1e-17 deviation that scales its targets by 1e16."""
    X = np.array([0.1] * 7 + [0.3, 0.2]).reshape(-1, 1)
    window = X[:7, 0]
    if name == "DifferenceNormalizedFlatten":
        X = np.cumsum(np.array([0.1] * 8 + [0.3])).reshape(-1, 1)  # equal steps of 0.1
        window = np.diff(X[:7, 0])
    assert np.std(window) != 0.0  # what a plain computation gives
    f = getattr(lt, name)([0], [0], lookback_win=7)
    xt, yt = f.fit_transform(X, None)
    assert f._x_std[0, 0] == 1.0
    assert np.all(np.abs(xt[0]) < 1e-9)
    assert abs(yt[0, 0]) < 1.0
    np.testing.assert_allclose(f.inverse_transform(yt), X[7:9].reshape(-1, 1), rtol=1e-12)


def test_small_scale_series_keep_their_deviation(lt):
    X = (np.array([1.0, 2, 4, 3, 5]) * 1e-9).reshape(-1, 1)
    f = lt.NormalizedFlatten([0], [0], lookback_win=4).fit(X)
    f.transform(X)
    np.testing.assert_allclose(f._x_std[0, 0], np.std(X[:4]), rtol=1e-12)


@pytest.mark.parametrize("name", ["DifferenceFlatten", "NormalizedFlatten",
                                  "DifferenceNormalizedFlatten"])
def test_inverse_uses_latest_transform_and_broadcasts_rows(lt, walk, name):
    f = build(lt, name, [0, 1], [0, 1], lookback_win=3, pred_win=2)
    with pytest.raises(AttributeError):
        f.inverse_transform(np.zeros((2, 2)))
    f.fit(walk)
    with pytest.raises(AttributeError):
        f.inverse_transform(np.zeros((2, 2)))
    f.transform(walk)
    last = walk[-5:]
    _, yt = f.transform(last)
    assert yt.shape == (2, 2)
    np.testing.assert_allclose(f.inverse_transform(yt), last[3:5, :2].T, rtol=1e-12)
    # one prediction row meets both stored rows
    one = f.inverse_transform(yt[:1])
    np.testing.assert_allclose(one, f.inverse_transform(np.vstack([yt[:1], yt[:1]])), rtol=1e-12)
    with raises_message(ValueError, "KORVEXTSLIBS0205E", 4, 2):
        f.inverse_transform(np.zeros((4, 2)))


@pytest.mark.parametrize("name, stored", [
    ("DifferenceFlatten", dict(_x_last=[[10.0]])),
    ("NormalizedFlatten", dict(_x_std=[[2.0]], _x_mean=[[10.0]])),
    ("DifferenceNormalizedFlatten", dict(_x_std=[[2.0]], _x_mean=[[1.0]], _x_last=[[9.0]])),
])
def test_inverse_broadcasts_a_single_stored_row(lt, name, stored):
    """One stored row applies to every prediction row: p * 2 + 10 (or p + 10)."""
    f = build(lt, name, [0], [0], pred_win=2)
    for attr, value in stored.items():
        setattr(f, attr, np.array(value))
    y = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    scale = 2.0 if "_x_std" in stored else 1.0
    np.testing.assert_allclose(f.inverse_transform(y), y * scale + 10.0)
    np.testing.assert_allclose(f.inverse_transform(y.astype(np.float32)), y * scale + 10.0)
    with raises_message(ValueError, "KORVEXTSLIBS0205E", 3, 2):
        for attr, value in stored.items():
            setattr(f, attr, np.array(value * 2))
        f.inverse_transform(y)


def test_inverse_broadcasts_integer_rows_with_numpy_arithmetic(lt):
    f = lt.DifferenceFlatten([0], [0])
    f._x_last = np.array([[10], [20], [30]], dtype=np.int64)
    back = f.inverse_transform(np.array([[1]], dtype=np.int64))
    assert back.dtype == np.int64
    np.testing.assert_array_equal(back, [[11], [21], [31]])
    with raises_message(ValueError, "KORVEXTSLIBS0205E", 2, 3):
        f.inverse_transform(np.array([[1], [2]], dtype=np.int64))


def test_normalized_statistics_per_column(lt, walk):
    f = lt.NormalizedFlatten([0, 1], [0, 1], lookback_win=5, skip_observation=3).fit(walk)
    xt, yt = f.transform(walk)
    W = 40 - 5 - 1 - 3 + 1
    assert f._x_mean.shape == (2 * W, 1)
    window = walk[3:8, 1]
    np.testing.assert_allclose(f._x_mean[1, 0], window.mean(), rtol=1e-12)
    np.testing.assert_allclose(f._x_std[1, 0], window.std(), rtol=1e-12)
    np.testing.assert_allclose(yt[1, 0], (walk[8, 1] - window.mean()) / window.std(), rtol=1e-10)


@pytest.mark.parametrize("name", ["LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten"])
def test_legacy_objects_use_old_extraction(lt, walk, name):
    f = build(lt, name, [0], [0], lookback_win=3, skip_observation=2)
    del f.skip_observation
    f.fit(walk)
    xt, yt = f.transform(walk)
    assert xt.shape[0] == 37  # end points from row 3, no skip
    back = f.inverse_transform(yt)
    np.testing.assert_allclose(back.ravel(), walk[3:, 0], rtol=1e-12)


def test_no_windowing_mode_is_refused(lt, table):
    f = lt.LocalizedFlatten([0], [0], lookback_win=-1).fit(table)
    with pytest.raises(IndexError):
        f.transform(table)


def test_state_survives_pickle(lt, walk):
    f = lt.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=4, pred_win=2).fit(walk)
    _, yt = f.transform(walk[-6:])
    g = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(g.inverse_transform(yt), f.inverse_transform(yt))
    assert sorted(k for k in g.__dict__ if k.startswith("_x_")) == ["_x_last", "_x_mean", "_x_std"]


def test_signatures_and_dims(lt):
    import inspect
    for name in ["LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten"]:
        assert list(inspect.signature(getattr(lt, name)).parameters) == [
            "feature_col_index", "target_col_index", "lookback_win", "pred_win", "skip_observation"]
    assert list(inspect.signature(lt.DifferenceNormalizedFlatten).parameters) == [
        "feature_col_index", "target_col_index", "lookback_win", "pred_win"]
    f = lt.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=3)
    assert f.skip_observation == 0 and f._output_data_dim == (None, 6)
    assert f.look_ahead_fcol_index is lt.TimeTensorTransformer([0], [0]).look_ahead_fcol_index


def test_all_variants_match_a_direct_computation(lt):
    rng = np.random.default_rng(5)
    X = rng.standard_normal((50, 4)).cumsum(axis=0)
    cols, L, H, skip = [3, 1, 2], 5, 2, 3
    spec = dict(lookback_win=[2, [1, 4], 3], pred_win=H)
    windows, targets = [], []
    for i in range(L + skip, 50 - H + 1):
        for c in cols:
            windows.append(X[i - L:i, c])
            targets.append(X[i:i + H, c])
    windows, targets = np.array(windows), np.array(targets)

    xt, yt = lt.LocalizedFlatten(cols, cols, skip_observation=skip, **spec).fit(X).transform(X)
    np.testing.assert_array_equal(xt, windows)
    np.testing.assert_array_equal(yt, targets)

    f = lt.NormalizedFlatten(cols, cols, skip_observation=skip, **spec).fit(X)
    xt, yt = f.transform(X)
    m, s = windows.mean(axis=1, keepdims=True), windows.std(axis=1, keepdims=True)
    np.testing.assert_allclose(xt, (windows - m) / s, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(yt, (targets - m) / s, rtol=1e-9, atol=1e-12)

    f = lt.DifferenceFlatten(cols, cols, skip_observation=skip, **spec).fit(X)
    xt, yt = f.transform(X)
    last = windows[:, -1:]
    np.testing.assert_allclose(xt, np.diff(windows, axis=1), rtol=1e-12)
    np.testing.assert_allclose(yt, targets - last, rtol=1e-12)

    f = lt.DifferenceNormalizedFlatten(cols, cols, **spec).fit(X)
    xt, yt = f.transform(X)
    full = np.array([X[i - L:i, c] for i in range(L, 50 - H + 1) for c in cols])
    nxt = np.array([X[i:i + H, c] for i in range(L, 50 - H + 1) for c in cols])
    d = np.diff(full, axis=1)
    m, s = d.mean(axis=1, keepdims=True), d.std(axis=1, keepdims=True)
    np.testing.assert_allclose(xt, (d - m) / s, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(yt, ((nxt - full[:, -1:]) - m) / s, rtol=1e-9, atol=1e-12)


def test_equal_steps_on_a_high_level_are_constant_changes(lt):
    """Differences of 1e6 + 0.1 k carry ~1e-10 of rounding noise; they must count as constant."""
    X = (1e6 + 0.1 * np.arange(7.0)).reshape(-1, 1)
    f = lt.DifferenceNormalizedFlatten([0], [0], lookback_win=5, pred_win=2)
    xt, yt = f.fit_transform(X, None)
    assert f._x_std[0, 0] == 1.0
    np.testing.assert_allclose(yt, [[0.0, 0.1]], atol=1e-9)
    np.testing.assert_allclose(f.inverse_transform(yt), X[5:7].T, rtol=1e-12)
