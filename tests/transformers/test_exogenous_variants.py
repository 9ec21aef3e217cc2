"""Exogenous variants: per-column target rows joined with flattened exogenous rows."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

X_VARIANTS = [("LocalizedFlattenX", "tmp_localized_flatten_", "LocalizedFlatten"),
              ("DifferenceFlattenX", "tmp_difference_flatten_", "DifferenceFlatten"),
              ("NormalizedFlattenX", "tmp_localized_flatten_", "NormalizedFlatten")]


@pytest.fixture
def walk():
    rng = np.random.default_rng(11)
    return rng.standard_normal((30, 4)).cumsum(axis=0)


@pytest.mark.parametrize("name, attr, inner", X_VARIANTS)
def test_one_target_two_exogenous(lt, walk, name, attr, inner):
    f = getattr(lt, name)([0, 1, 2], [0], lookback_win=3, skip_observation=4).fit(walk)
    assert f.diff_lookback_win_ == 3 and f.flatten_lookback_win_ == 3
    assert f.flatten_features_ == [1, 2]
    assert type(getattr(f, attr)).__name__ == inner
    assert not hasattr(f, "n_features_")
    xt, yt = f.transform(walk)
    target_x, target_y = getattr(lt, inner)([0], [0], lookback_win=3).fit(walk).transform(walk)
    flat_x, _ = lt.Flatten([1, 2], [0], lookback_win=3).fit(walk).transform(walk)
    np.testing.assert_allclose(xt, np.hstack([target_x, flat_x]))
    np.testing.assert_allclose(yt, target_y)
    np.testing.assert_allclose(f.inverse_transform(yt).ravel(), walk[3:, 0], rtol=1e-12)


def test_list_lookbacks_align_windows(lt, walk):
    f = lt.LocalizedFlattenX([0, 1, 2], [0], lookback_win=[3, 5, 2]).fit(walk)
    assert f.diff_lookback_win_ == [3] and f.flatten_lookback_win_ == [5, 2]
    assert f.tmp_localized_flatten_.skip_observation == 2 and f.tmp_flatten_.skip_observation == 0
    xt, yt = f.transform(walk)
    assert xt.shape == (30 - 5, 3 + 5 + 2)
    np.testing.assert_array_equal(xt[0, :3], walk[2:5, 0])
    np.testing.assert_array_equal(xt[0, 3:8], walk[0:5, 1])

    g = lt.DifferenceFlattenX([0, 1, 2], [1, 0], lookback_win=[4, 6, 2]).fit(walk)
    assert g.diff_lookback_win_ == [4, 6] and g.flatten_lookback_win_ == [2]
    assert g.tmp_flatten_.skip_observation == 4
    xt, yt = g.transform(walk)
    W = 30 - 6
    assert xt.shape == (2 * W, 5 + 2)
    np.testing.assert_array_equal(xt[0::2, 5:], xt[1::2, 5:])  # one flatten row per window


def test_look_ahead_columns(lt, walk):
    f = lt.DifferenceFlattenX([0, 1], [0, 1], look_ahead_fcol_index=[3], lookback_win=3,
                              pred_win=2).fit(walk)
    assert f.flatten_features_ == [] and f.flatten_lookback_win_ == 3
    xt, _ = f.transform(walk)
    assert xt.shape == (2 * 26, 2 + 2)
    np.testing.assert_array_equal(xt[0, 2:], walk[3:5, 3])
    g = lt.LocalizedFlattenX([0, 1, 2], [0], look_ahead_fcol_index=[3], lookback_win=3).fit(walk)
    assert g.transform(walk)[0].shape == (27, 3 + 1)  # column 2 takes no part
    h = lt.LocalizedFlattenX([0, 1, 2], [0], look_ahead_fcol_index=None, lookback_win=3).fit(walk)
    assert h.look_ahead_fcol_index == [] and h.flatten_features_ == [1, 2]


@pytest.mark.parametrize("name", ["LocalizedFlattenX", "DifferenceFlattenX", "NormalizedFlattenX"])
@pytest.mark.parametrize("kwargs, text", [
    (dict(feature_col_index=[0, 1], target_col_index=[0, 1]), "feature columns should be larger"),
    (dict(feature_col_index=[0, 1], target_col_index=[2]),
     "1 or more `target_col_index` are not present in `feature_col_index`"),
    (dict(feature_col_index=[0, 1, 2], target_col_index=[0], lookback_win=[1, 2]),
     "1 or more feature columns should have mapping lookback window"),
])
def test_fixed_text_errors(lt, walk, name, kwargs, text):
    f = getattr(lt, name)(**kwargs)
    with pytest.raises(Exception) as info:
        f.fit(walk)
    assert type(info.value) is Exception and str(info.value) == text
    if "mapping" in text:
        assert not hasattr(f, "diff_lookback_win_")


@pytest.mark.parametrize("attr, text", [
    ("feature_col_index", "`feature_col_index` is set to `None`. Set the value for `feature_col_index`"),
    ("target_col_index", "`target_col_index` is set to `None`. Set the value for `target_col_index`"),
])
def test_none_columns(lt, walk, attr, text):
    f = lt.LocalizedFlattenX([0, 1], [0])
    setattr(f, attr, None)
    with pytest.raises(Exception, match=text.replace("`", ".")):
        f.fit(walk)


def test_skip_observation_is_ignored_and_pred_win(lt, walk):
    a = lt.NormalizedFlattenX([0, 1, 2], [0, 1], lookback_win=4, pred_win=3, skip_observation=4)
    b = lt.NormalizedFlattenX([0, 1, 2], [0, 1], lookback_win=4, pred_win=3)
    for x, y in zip(a.fit(walk).transform(walk), b.fit(walk).transform(walk)):
        np.testing.assert_array_equal(x, y)
    assert a.transform(walk)[1].shape == (2 * (30 - 4 - 3 + 1), 3)


def test_unfitted_refit_and_signatures(lt, walk):
    import inspect
    f = lt.DifferenceFlattenX([0, 1], [0])
    with pytest.raises(NotFittedError):
        f.transform(walk)
    with pytest.raises(NotFittedError):
        f.inverse_transform(np.zeros((1, 1)))
    f.fit(walk)
    first = f.tmp_difference_flatten_
    f.fit(walk)
    assert f.tmp_difference_flatten_ is not first
    assert "look_ahead_fcol_index" not in inspect.signature(lt.NormalizedFlattenX).parameters
    with pytest.raises(TypeError):
        lt.NormalizedFlattenX([0, 1], [0], look_ahead_fcol_index=[2])
    a, b = lt.LocalizedFlattenX([0, 1], [0]), lt.LocalizedFlattenX([0, 2], [0])
    assert a.look_ahead_fcol_index is b.look_ahead_fcol_index
    assert a.look_ahead_fcol_index is not lt.DifferenceFlattenX([0], [0]).look_ahead_fcol_index
    g = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(g.transform(walk)[0], f.transform(walk)[0])
    assert clone(f).get_params() == f.get_params()


def test_too_short_and_wrong_width_tables(lt, walk):
    f = lt.LocalizedFlattenX([0, 1], [0], lookback_win=5, pred_win=3)
    with pytest.raises(Exception, match="KORVEXTSLIBS0029E"):
        f.fit(walk[:7])
    f.fit(walk)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0032E"):
        f.transform(walk[:, :3])


def test_join_promotes_element_types(lt, walk):
    ints = (walk * 100).astype(np.int64)
    f = lt.LocalizedFlattenX([0, 1, 2], [0, 1], lookback_win=[2, 3, [1, 2]]).fit(ints)
    xt, yt = f.transform(ints)
    assert xt.dtype == np.float64 and yt.dtype == np.int64
    target_x, _ = f.tmp_localized_flatten_.transform(ints)
    flat_x, _ = f.tmp_flatten_.transform(ints)
    np.testing.assert_array_equal(xt, np.concatenate([target_x, np.repeat(flat_x, 2, axis=0)], axis=1))


def test_parts_covering_different_windows_are_refused(lt, walk):
    # look-ahead columns with the largest look-back on a non-target column
    f = lt.LocalizedFlattenX([0, 1], [0], look_ahead_fcol_index=[3], lookback_win=[2, 5]).fit(walk)
    with pytest.raises(ValueError):
        f.transform(walk)
