"""Tables in other forms than a native-order float ndarray: other byte orders, nested lists."""
import numpy as np
import pytest

# (class name, constructor arguments) over a table of 3 columns
CASES = [
    ("TimeTensorTransformer", ([0, 1], [2]), dict(lookback_win=3)),
    ("Flatten", ([0, 1], [2]), dict(lookback_win=3, pred_win=2, look_ahead_fcol_index=[1])),
    ("Flatten", ([0, 1], [2]), dict(lookback_win=[2, [1, 3]])),
    ("LocalizedFlatten", ([0, 1], [0, 1]), dict(lookback_win=3)),
    ("DifferenceFlatten", ([0, 1], [0, 1]), dict(lookback_win=3, pred_win=2)),
    ("NormalizedFlatten", ([0, 1], [0, 1]), dict(lookback_win=3)),
    ("DifferenceNormalizedFlatten", ([0, 1], [0, 1]), dict(lookback_win=3)),
    ("DifferenceFlattenX", ([0, 1, 2], [0]), dict(lookback_win=3)),
    ("LocalizedFlattenX", ([0, 1, 2], [0]), dict(lookback_win=3)),
    ("NormalizedFlattenX", ([0, 1, 2], [0]), dict(lookback_win=3)),
]


@pytest.fixture
def series():
    rng = np.random.default_rng(3)
    return np.round(rng.standard_normal((12, 3)).cumsum(axis=0) * 4)


def results(lt, name, args, kwargs, X):
    f = getattr(lt, name)(*args, **kwargs).fit(X)
    out = f.transform(X)
    if hasattr(f, "inverse_transform") and name != "TimeTensorTransformer":
        out = tuple(out) + (f.inverse_transform(out[1]),)
    return out


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(np.asarray(g), np.asarray(w))


@pytest.mark.parametrize("name, args, kwargs", CASES)
@pytest.mark.parametrize("order", [">f8", ">i8", "<f4"])
def test_byte_order_gives_the_same_windows(lt, series, name, args, kwargs, order):
    """A table in another byte order or width gives the values of its native float64 form."""
    other = series.astype(order)
    want = results(lt, name, args, kwargs, other.astype(other.dtype.newbyteorder("=")))
    assert_same(results(lt, name, args, kwargs, other), want)


def test_difference_of_big_endian_values(lt):
    X = np.array([[1.0], [3.0], [5.0], [7.0]], dtype=">f8")
    f = lt.DifferenceFlatten([0], [0], lookback_win=3).fit(X)
    xt, yt = f.transform(X)
    np.testing.assert_array_equal(xt, [[2.0, 2.0]])
    np.testing.assert_array_equal(yt, [[2.0]])
    np.testing.assert_array_equal(f.inverse_transform(yt), [[7.0]])


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_values_in_another_byte_order_are_refused(lt, series, value):
    X = series.astype(">f8")
    X[4, 1] = value
    f = lt.Flatten([0, 1], [2], lookback_win=3)
    with pytest.raises(ValueError, match="NaN|infinity"):
        f.fit(X)
    f.fit(series)
    with pytest.raises(ValueError, match="NaN|infinity"):
        f.transform(X)


@pytest.mark.parametrize("name, args, kwargs", CASES)
def test_list_of_lists_is_a_table(lt, series, name, args, kwargs):
    assert_same(results(lt, name, args, kwargs, series.tolist()),
                results(lt, name, args, kwargs, series))


def test_list_of_lists_too_short_for_a_window(lt, series):
    from windowing_assertions import raises_message
    with raises_message(Exception, "KORVEXTSLIBS0029E", 3, 1, 3):
        lt.Flatten([0], [1], lookback_win=3).fit(series[:3].tolist())


@pytest.mark.parametrize("name", ["WaveletFeatures", "SummaryStatistics"])
def test_feature_transformers_take_lists_and_other_byte_orders(lt, series, name):
    f = getattr(lt, name)([0, 1], [2], lookback_win=4, n_jobs=1)
    want = f.fit(series).transform(series)
    assert_same(f.fit(series.tolist()).transform(series.tolist()), want)
    assert_same(f.fit(series.astype(">f8")).transform(series.astype(">f8")), want)


def test_random_transformers_take_lists(lt, series):
    f = lt.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=4, random_state=0, n_jobs=1)
    want = f.fit(series).predict_transform(series)
    assert_same(f.predict_transform(series.tolist()), want)
    g = lt.RandomTimeTensorTransformer([0, 1], [2], lookback_win=4, random_state=0).fit(series)
    assert_same(g.fit(series.tolist()).transform(series.tolist()),
                g.fit(series).transform(series))
