"""The curve imputer: candidate list, the seeded choice on hidden cells, the
scoring window, errors; and its lag-matrix methods."""
import random

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from korvex_ts_libs.quill.imputers import interpolators as I

nan = np.nan


@pytest.fixture
def smooth():
    t = np.arange(80, dtype=float)
    X = np.c_[np.sin(t / 6), 0.01 * t ** 2]
    M = X.copy()
    M[[5, 17, 18, 40, 63], 0] = nan
    M[[9, 30, 31, 32, 70], 1] = nan
    return X, M


class Fixed:
    """A candidate that fills every gap with one value."""

    def __init__(self, value):
        self.value = value

    def fit_transform(self, X):
        return np.where(np.isnan(X), self.value, X)


class Broken:
    def fit_transform(self, X):
        raise RuntimeError("no fill")


def test_standard_candidates_in_scoring_order():
    options = I.PreMLImputer(time_column=2, missing_values=-1)._prepare_options()
    got = [(type(o).__name__, getattr(o, "order", None)) for o in options]
    assert got == [("PolynomialImputer", 1), ("PolynomialImputer", 2), ("PolynomialImputer", 3),
                   ("PolynomialImputer", 5), ("SplineImputer", 3), ("SplineImputer", 4),
                   ("SplineImputer", 5), ("CubicImputer", None), ("LinearImputer", None),
                   ("AkimaImputer", None), ("QuadraticImputer", None)]
    assert all(o.time_column == 2 and o.missing_values == -1 for o in options)


def test_transform_picks_the_lowest_error_on_hidden_cells_and_fills_the_input(smooth):
    X, M = smooth
    imp = I.PreMLImputer()
    before = M.copy()
    out = imp.transform(M)
    np.testing.assert_array_equal(M, before)
    best, score = imp.get_best_imputer()
    assert best is imp.default_options[imp.selected_options[0]]
    assert score == min(s for s in imp.options_score if s == s)
    np.testing.assert_allclose(out, best.fit_transform(M.copy()))
    np.testing.assert_array_equal(out[~np.isnan(M)], M[~np.isnan(M)])
    assert len(imp.get_performance_score()) == 11
    # Same input and seed: same hidden cells, same scores and choice.
    again = I.PreMLImputer().fit(M)
    np.testing.assert_allclose(again.transform(M), out)
    assert again.options_score == imp.options_score


def test_scores_count_only_the_hidden_cells():
    # One column: a straight line with gaps; the known cells the curve leaves are
    # never part of the score, and the input's own gaps are not scored as zeros.
    X = np.arange(40, dtype=float).reshape(-1, 1) + 100.0
    X[[3, 10, 20], 0] = nan
    imp = I.PreMLImputer(random_state=4)
    imp.default_options = [Fixed(0.0), I.LinearImputer(), Fixed(1e6)]
    imp.transform(X)
    # Only hidden cells count: an end cell refilled from its neighbour misses by
    # at most 1; the input's own gaps (near 103 .. 120) never count against 0.
    assert imp.options_score[1] <= 1.0
    assert imp.options_score[0] > 100 and imp.options_score[2] > 1e5
    assert list(imp.selected_options) == [1]


def _table_with_known(known, columns=3, seed=1):
    """A table of `columns` columns holding exactly `known` known cells."""
    rows = -(-(known + 4) // columns)
    X = np.arange(rows * columns, dtype=float).reshape(rows, columns)
    gaps = np.random.default_rng(seed).choice(X.size, X.size - known, replace=False)
    X.reshape(-1)[gaps] = nan
    return X


@pytest.mark.parametrize("known, hidden, random_state", [
    (25, 3, 0), (25, 3, 11), (10, 1, 0), (40, 4, 3), (0, 0, 0),
])
def test_hidden_cells_are_a_seeded_uniform_draw_of_the_known_cells(known, hidden, random_state):
    X = _table_with_known(known)
    masks = []

    class Probe(Fixed):
        def fit_transform(self, X):
            masks.append(np.isnan(X))
            return super().fit_transform(X)

    imp = I.PreMLImputer(random_state=random_state)
    imp.default_options = [Probe(0.0)]
    imp.transform(X)
    cells = [(i, j) for i in range(X.shape[0]) for j in range(X.shape[1]) if not np.isnan(X[i, j])]
    want = random.Random(random_state).sample(cells, hidden)
    got = np.argwhere(masks[0] & ~np.isnan(X))
    assert sorted(map(tuple, got.tolist())) == sorted(want)


def test_own_generator_leaves_the_shared_one_alone(smooth):
    random.seed(123)
    expected = random.random()
    random.seed(123)
    I.PreMLImputer().transform(smooth[1])
    assert random.random() == expected


def test_failing_candidates_score_nan_and_ties_go_to_the_first(smooth):
    imp = I.PreMLImputer()
    imp.default_options = [Broken(), Fixed(0.5), Fixed(0.5)]
    imp.transform(smooth[1])
    assert np.isnan(imp.options_score[0])
    assert list(imp.selected_options) == [1, 2]
    imp.default_options = [Broken(), Broken()]
    with pytest.raises(RuntimeError):
        imp.transform(smooth[1])  # the first candidate fills the input
    assert imp.selected_options == [0]
    imp.default_options = []
    with pytest.raises(ValueError):
        imp.transform(smooth[1])


@pytest.mark.parametrize("size, rows, window, kept", [
    (0.5, 7, 4, 0.5), (10, 6, 6, 10), (1.0, 7, 7, 1.0), (3, 100, 3, 3),
])
def test_scoring_window_rows(size, rows, window, kept):
    seen = []

    class Probe(Fixed):
        def fit_transform(self, X):
            seen.append(X.shape[0])
            return super().fit_transform(X)

    X = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    X[0, 0] = nan
    imp = I.PreMLImputer(random_sample_size=size)
    imp.default_options = [Probe(0.0)]
    imp.transform(X)
    assert seen == [window, rows]
    assert imp.random_sample_size == kept


def test_empty_window_scores_nan_and_fills_with_the_first_candidate(smooth):
    imp = I.PreMLImputer(random_sample_size=0)
    out = imp.transform(smooth[1])
    assert all(np.isnan(imp.options_score)) and imp.selected_options == [0]
    assert not np.isnan(out).any()


def test_fit_lifecycle_and_errors(smooth):
    imp = I.PreMLImputer()
    with pytest.raises(Exception, match="KORVEXTSLIBS0059E"):
        imp.get_best_imputer()
    with pytest.raises(Exception, match="KORVEXTSLIBS0063E"):
        imp.get_performance_score()
    imp.fit(None, skip_fit=True)
    assert not hasattr(imp, "default_options")
    mine = [Fixed(0.0)]
    imp.default_options = mine
    imp.fit(None, skip_fit=True)
    assert imp.default_options is mine
    imp.fit(None)
    assert len(imp.default_options) == 11
    with pytest.raises(AttributeError):
        imp.get_performance_score()
    assert imp.transform(None) is None


def test_inputs_frames_vectors_and_markers():
    col = np.array([1.0, 2, -9, 4, 5, 6, -9, 8])
    frame = pd.DataFrame({"a": col})
    for X in (col, frame):
        out = I.PreMLImputer(missing_values=-9).transform(X)
        assert isinstance(out, np.ndarray) and out.shape == (8, 1)
        np.testing.assert_allclose(out[:, 0], np.arange(1, 9), atol=1e-9)
    assert (col == -9).sum() == 2 and (frame["a"] == -9).sum() == 2
    ints = np.array([[1, 2], [-9, 3], [3, 4], [4, 5], [5, 6]])
    assert I.PreMLImputer(missing_values=-9).transform(ints)[1, 0] == pytest.approx(2.0)
    assert clone(I.PreMLImputer(random_state=7)).random_state == 7


# ----------------------------------------------------------------------------
# Lag matrices

def test_lag_matrix_layout_and_rebuild():
    imp = I.PreMLImputer()
    X = np.arange(10, dtype=float).reshape(5, 2)
    L = imp.get_X(X, order=3)
    assert L.shape == (3, 6) and imp.original_shape == (5, 2)
    np.testing.assert_array_equal(L[1], [X[1, 0], X[1, 1], X[2, 0], X[2, 1], X[3, 0], X[3, 1]])
    np.testing.assert_allclose(imp.get_TS(L, order=99), X)
    np.testing.assert_allclose(imp.get_TS_old(L), X)
    np.testing.assert_array_equal(imp.get_X(X, 1), X)
    np.testing.assert_array_equal(imp.get_X(X, 5), X.reshape(1, -1))
    ints = imp.get_X(np.arange(6).reshape(6, 1), 2)
    assert ints.dtype.kind == "i" and ints.tolist() == [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]


def test_rebuild_means_and_nan_copies():
    imp = I.PreMLImputer()
    imp.get_X(np.zeros((4, 2)), 2)
    L = np.arange(12, dtype=float).reshape(3, 4)
    want = np.array([L[0, :2], (L[1, :2] + L[0, 2:]) / 2, (L[2, :2] + L[1, 2:]) / 2, L[2, 2:]])
    np.testing.assert_allclose(imp.get_TS(L), want)
    L[0, 2] = nan
    assert np.isnan(imp.get_TS(L)[1, 0]) and imp.get_TS_old(L)[1, 0] == L[1, 0]
    L[1, 0] = nan
    assert np.isnan(imp.get_TS_old(L)[1, 0])


@pytest.mark.parametrize("order", [0, -1, 2.0, True])
def test_window_of_no_rows_is_refused(order):
    with pytest.raises(ValueError, match="KORVEXTSLIBS0329E"):
        I.PreMLImputer().get_X(np.zeros((5, 2)), order=order)


@pytest.mark.parametrize("order", [6, 50])
def test_window_longer_than_the_table_gives_no_window(order):
    imp = I.PreMLImputer()
    L = imp.get_X(np.zeros((5, 2)), order=order)
    assert L.ndim == 1 and L.size == 0
    assert tuple(imp.original_shape) == (5, 2)


def test_lag_errors():
    imp = I.PreMLImputer()
    with pytest.raises(AttributeError):
        imp.get_TS(np.zeros((3, 4)))
    with pytest.raises(ValueError):
        imp.get_X(np.array([[1.0, np.inf]]), 1)
    imp.get_X(np.zeros((6, 2)), 3)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0326E"):
        imp.get_TS(np.zeros((3, 6)))  # 6 rows of windows 3 need 4 lag rows
    with pytest.raises(ValueError, match="KORVEXTSLIBS0326E"):
        imp.get_TS_old(np.zeros((3, 5)))


def test_lag_matrix_of_the_chosen_fill(smooth):
    X, M = smooth
    imp = I.PreMLImputer()
    with pytest.raises(AttributeError):
        imp.get_X(M, 2, is_imputed=True)
    filled = imp.transform(M)
    np.testing.assert_allclose(imp.get_X(M, 2, True), imp.get_X(filled, 2))


def test_an_interrupt_inside_a_candidate_is_not_swallowed(smooth):
    class Interrupted:
        def fit_transform(self, X):
            raise KeyboardInterrupt

    imp = I.PreMLImputer()
    imp.default_options = [Fixed(0.0), Interrupted()]
    with pytest.raises(KeyboardInterrupt):
        imp.transform(smooth[1])


class Counting(Fixed):
    """A fixed-value candidate that counts its fits and may return another shape."""

    def __init__(self, value, shape=None):
        super().__init__(value)
        self.shape, self.fits = shape, 0

    def fit_transform(self, X):
        self.fits += 1
        out = super().fit_transform(X)
        return out if self.shape is None else np.zeros(self.shape)


ORIGINAL = np.array([[1.0, 10.0], [2.0, nan], [3.0, 30.0], [4.0, 40.0]])
HIDDEN = np.array([[1.0, 10.0], [nan, nan], [3.0, nan], [4.0, 40.0]])  # (1, 0) and (2, 1) hidden


@pytest.mark.parametrize("candidate, original, masked, want", [
    # Only the hidden cells count; the table's own gap (1, 1) does not.
    (Counting(0.0), ORIGINAL, HIDDEN, (2.0 + 30.0) / 2),
    (Counting(5.0), ORIGINAL, HIDDEN, (3.0 + 25.0) / 2),
    (Counting(0.0, shape=(3, 2)), ORIGINAL, HIDDEN, nan),      # a fill of another shape
    (Counting(0.0), ORIGINAL, HIDDEN[:3], nan),               # a masked table of another shape
    (Counting(0.0), ORIGINAL, ORIGINAL, nan),                 # nothing hidden
])
def test_score_of_one_candidate(candidate, original, masked, want):
    got = I.PreMLImputer()._score(candidate, original, masked)
    assert candidate.fits == 1
    np.testing.assert_equal(got, want)
    assert np.isnan(I.PreMLImputer()._score(Broken(), original, masked))
