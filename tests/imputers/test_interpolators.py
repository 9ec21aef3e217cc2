"""Interpolation imputers: the native fills against the data-frame library's
interpolation, fill switches, kept rows for short inputs, markers and inputs."""
import pickle
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.quill.imputers import interpolators as I
from korvex_ts_libs.quill.imputers.base import TSImputer

nan = np.nan


@pytest.fixture(scope="module")
def gappy():
    rng = np.random.default_rng(3)
    X = np.cumsum(rng.normal(size=(120, 3)), axis=0)
    X[rng.random(X.shape) < 0.25] = nan
    X[:4, 0] = nan          # leading gap
    X[-5:, 1] = nan         # trailing gap
    X[50:60, 2] = nan       # block gap
    return X


@pytest.mark.parametrize("imputer, method, kw", [
    (I.LinearImputer, "linear", {}),
    (I.CubicImputer, "cubic", {}),
    (I.QuadraticImputer, "quadratic", {}),
    (I.AkimaImputer, "akima", {}),
    (I.BaryCentricImputer, "barycentric", {}),
    (lambda **k: I.PolynomialImputer(order=1, **k), "polynomial", {"order": 1}),
    (lambda **k: I.PolynomialImputer(order=2, **k), "polynomial", {"order": 2}),
    (lambda **k: I.PolynomialImputer(order=3, **k), "polynomial", {"order": 3}),
    (lambda **k: I.PolynomialImputer(order=5, **k), "polynomial", {"order": 5}),
    (lambda **k: I.SplineImputer(order=3, **k), "spline", {"order": 3}),
])
def test_fill_matches_the_frame_library_interpolation(gappy, imputer, method, kw):
    data = gappy[:30] if method == "barycentric" else gappy
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = pd.DataFrame(data).interpolate(method=method, **kw).to_numpy()
    got = imputer(enable_fillna=False).fit_transform(data)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(want)))
    filled = imputer().fit_transform(data)
    want_filled = pd.DataFrame(want).ffill().bfill().fillna(0.0).to_numpy()
    np.testing.assert_allclose(filled, want_filled, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(want)))


@pytest.mark.parametrize("imputer, column, want", [
    (I.LinearImputer(), [1, nan, 3, 4, 5], [1, 2, 3, 4, 5]),
    (I.LinearImputer(), [nan, 2, 3, 4, 5], [2, 2, 3, 4, 5]),
    (I.InterpolateImputer(), [nan, 2, 3, 4, 5], [nan, 2, 3, 4, 5]),
    (I.BaryCentricImputer(), [nan, 2, 3, nan, 5], [2, 2, 3, 4, 5]),
    (I.InterpolateImputer(), [1, 2, nan, nan, nan], [1, 2, 2, 2, 2]),
    (I.CubicImputer(enable_fillna=False), [1, 2, 3, 4, nan], [1, 2, 3, 4, nan]),
    (I.LinearImputer(), [nan] * 5, [0.0] * 5),
    (I.LinearImputer(enable_fillna=False), [nan] * 5, [nan] * 5),
])
def test_hand_worked_columns(imputer, column, want):
    got = imputer.fit(np.zeros((5, 1))).transform(np.array(column, dtype=float))
    assert got.shape == (5, 1)
    np.testing.assert_array_equal(got[:, 0], want)


def test_table_without_gaps_keeps_values_and_type():
    X = np.arange(6).reshape(3, 2)
    out = I.CubicImputer().transform(X)
    assert out.dtype == X.dtype and np.array_equal(out, X) and out is not X
    assert I.LinearImputer().transform(None) is None


def test_short_input_uses_the_last_fitted_rows():
    train = np.arange(10, dtype=float).reshape(-1, 1)
    imp = I.LinearImputer().fit(train)
    assert imp.X_last_.shape == (5, 1)
    out = imp.transform(np.array([[nan], [12.0], [nan]]))
    np.testing.assert_allclose(out[:, 0], [10.5, 12.0, 12.0])  # 9, gap, 12


def test_short_input_without_kept_rows_is_a_clear_error():
    imp = I.LinearImputer().fit(np.ones((4, 1)))
    with pytest.raises(NotFittedError, match="KORVEXTSLIBS0320E"):
        imp.transform(np.array([[1.0], [nan], [3.0]]))
    np.testing.assert_allclose(imp.transform(np.array([1, nan, 3, 4, nan, 6.0]))[:, 0],
                               [1, 2, 3, 4, 5, 6])
    imp.fit(np.ones((5, 2)))
    with pytest.raises(ValueError, match="KORVEXTSLIBS0327E"):
        imp.transform(np.array([[1.0], [nan]]))


def test_too_few_known_values_for_the_method_is_a_clear_error():
    with pytest.raises(ValueError, match="KORVEXTSLIBS0321E.*'cubic' needs at least 4"):
        I.CubicImputer().transform(np.array([1, nan, 3, nan, nan, 6.0]))
    # Columns without any known value are left to the fills.
    out = I.CubicImputer().transform(np.array([[nan, 1], [nan, 2], [nan, 3], [nan, 4], [nan, nan]]))
    np.testing.assert_allclose(out, [[0, 1], [0, 2], [0, 3], [0, 4], [0, 4]])


def test_marker_cells_are_gaps_and_the_caller_input_is_unchanged():
    frame = pd.DataFrame({"a": [1.0, -1, 3, 4, 5]})
    array = np.array([1, -1, 3, 4, 5])
    for X in (frame, array):
        before = X.copy()
        out = I.LinearImputer(missing_values=-1).fit(X).transform(X)
        np.testing.assert_allclose(out[:, 0], [1, 2, 3, 4, 5])
        if isinstance(X, pd.DataFrame):
            pd.testing.assert_frame_equal(X, before)
        else:
            np.testing.assert_array_equal(X, before)


def test_object_tables_are_read_as_floats():
    X = np.array([[1, None], [None, 2], [3, 3], [4, None], [5, 5]], dtype=object)
    out = I.LinearImputer().transform(X)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, [[1, 2], [2, 2], [3, 3], [4, 4], [5, 5]])


def test_parameters_constructor_and_order_setting():
    p = I.PolynomialImputer(order=2)
    assert (p.method, p.order, p.kwargs) == ("polynomial", 2, {"order": 2})
    q = I.InterpolateImputer(method="polynomial", order=2)
    assert (q.method, q.kwargs, q.enable_fillna) == ("polynomial", {"order": 2}, None)
    assert isinstance(p, TSImputer) and isinstance(p, I.InterpolateImputer)
    assert set(p.get_params()) == {"time_column", "missing_values", "enable_fillna", "order"}
    assert clone(p).kwargs == {"order": 2}
    X = np.array([0, 1, nan, 27, 64, nan, 216, 343.0])
    np.testing.assert_allclose(p.transform(X)[:, 0], q.transform(X)[:, 0])
    # A later order setting takes effect.
    p.set_params(order=3)
    np.testing.assert_allclose(p.transform(X)[[2, 5], 0], [8, 125])
    assert pickle.loads(pickle.dumps(p.fit(X))).X_last_.shape == (5, 1)


def test_frames_of_several_columns_fill_like_arrays(gappy):
    frame = pd.DataFrame(gappy, columns=["a", "b", "c"])
    before = frame.copy()
    for imputer in (I.LinearImputer(), I.AkimaImputer(), I.SplineImputer(order=3)):
        np.testing.assert_allclose(imputer.fit_transform(frame), imputer.fit_transform(gappy))
        assert not np.isnan(imputer.fit_transform(frame)).any()
    pd.testing.assert_frame_equal(frame, before)


def _scipy_smoothing_fill(M, k):
    """Each column's gaps after its first known value from scipy's smoothing spline."""
    from scipy.interpolate import UnivariateSpline
    out = M.copy()
    for j in range(M.shape[1]):
        col = out[:, j]
        gaps = np.isnan(col)
        known = np.flatnonzero(~gaps)
        at = np.flatnonzero(gaps)
        at = at[at > known[0]]
        if len(at):
            col[at] = UnivariateSpline(known.astype(float), col[known], k=k)(at.astype(float))
    return out


def _co2_with_gaps():
    co2 = pd.read_csv(Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv", comment="#")["co2"]
    X = co2.to_numpy(dtype=float)[:, None].copy()
    X[np.random.default_rng(2).random(X.shape) < 0.15] = nan
    return X


def _rough_walks():
    # Rough enough that the knot search runs past its first cap of knots.
    X = np.cumsum(np.random.default_rng(16).normal(size=(40, 3)), axis=0) * 10
    X[np.random.default_rng(1).random(X.shape) < 0.2] = nan
    X[0] = 1.0
    return X


@pytest.mark.parametrize("make", [_co2_with_gaps, _rough_walks])
@pytest.mark.parametrize("order", [1, 2, 3, 4, 5])
def test_smoothing_spline_fill_matches_scipy(make, order):
    M = make()
    want = _scipy_smoothing_fill(M, order)
    got = I.SplineImputer(order=order, enable_fillna=False).fit_transform(M)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10 * np.nanmax(np.abs(want)))


def test_smoothing_spline_with_fewer_points_than_its_degree_fails_as_scipy_does():
    X = np.array([[1.0, 1.0], [nan, 2.0], [2.0, nan], [4.0, 5.0], [nan, 6.0], [nan, 7.0]])
    with pytest.raises(Exception, match="m>k"):
        I.SplineImputer(order=3).fit_transform(X)


@pytest.mark.parametrize("bad, kind, text", [
    (None, TypeError, "got NoneType"),
    ({"a": [1.0, nan]}, TypeError, "got dict"),
    (3.0, TypeError, "got float"),
    ("1, 2", TypeError, "got str"),
    (np.zeros((4, 3, 2)), ValueError, "it has 3"),
])
@pytest.mark.parametrize("make", [I.LinearImputer, I.InterpolateImputer, I.BaryCentricImputer,
                                  I.PreMLImputer])
def test_what_is_not_a_table_is_refused_clearly(make, bad, kind, text):
    imp = make()
    reads_fit = make is not I.PreMLImputer  # the curve imputer's fit does not read X
    calls = ([imp.fit, imp.fit_transform] if reads_fit else []) if bad is None else \
        [imp.transform, imp.fit_transform] + ([imp.fit] if reads_fit else [])
    for call in calls:
        with pytest.raises(kind, match=text):
            call(bad)
    assert imp.transform(None) is None


def _polynomial_through_known(column):
    """The polynomial through the known values, in exact rational arithmetic, at
    every missing cell after the first known one."""
    from fractions import Fraction
    column = np.asarray(column, dtype=float)
    known = np.flatnonzero(~np.isnan(column))
    out = column.copy()
    for t in np.flatnonzero(np.isnan(column)):
        if t < known[0]:
            continue
        total = Fraction(0)
        for j in known:
            basis = Fraction(1)
            for k in known:
                if k != j:
                    basis *= Fraction(int(t - k), int(j - k))
            total += basis * Fraction(float(column[j]))
        out[t] = float(total)
    return out


def _runge_series(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n) * 100
    x[rng.random(n) < 0.35] = nan
    x[0], x[-3:] = 1.0, nan   # trailing gaps are extrapolated
    return x


@pytest.mark.parametrize("column", [
    [1, nan, 3, nan, nan],
    [nan, 1, nan, 3, nan],
    [nan, 2, nan, nan, nan],
    _runge_series(12, 1),
    _runge_series(18, 2),
    _runge_series(20, 3),
])
def test_barycentric_fill_is_the_polynomial_through_the_known_values_every_time(column):
    imp = I.BaryCentricImputer(enable_fillna=False)
    got = imp.fit_transform(np.array(column, dtype=float))[:, 0]
    want = _polynomial_through_known(column)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    for _ in range(10):  # the same bits on every call
        assert np.array_equal(imp.fit_transform(np.array(column, dtype=float))[:, 0], got,
                              equal_nan=True)


def test_an_ill_conditioned_barycentric_fill_is_refused():
    # 48 known values around a gap of 20: no digit of the fill inside it survives rounding.
    full = np.c_[np.ones(68), np.cos(np.arange(68) / 3.0)]
    X = full.copy()
    X[24:44, 1] = nan
    before = X.copy()
    with pytest.raises(ValueError, match="KORVEXTSLIBS1253E.*column 1 .*48 known values.*row 32"):
        I.BaryCentricImputer().fit_transform(X)
    np.testing.assert_array_equal(X, before)
    X[27:44, 1] = full[27:44, 1]  # a gap of three: filled
    assert not np.isnan(I.BaryCentricImputer().fit_transform(X)).any()
