"""Gap-fill helpers: missing-value checks, previous-value filling, skip-fit parameters."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from korvex_ts_libs.transforms import imputers as cat
from korvex_ts_libs.utils import gapfill_assist as ga
from korvex_ts_libs.utils.messages.messages import Messages

nan = np.nan


@pytest.mark.parametrize("X, marker, threshold, only_detect, expected", [
    (None, nan, 0.0, True, False),
    (np.ones((3, 2)), nan, 0.0, False, False),
    (np.array([[nan, 1.0], [2.0, 3.0]]), -1, 0.0, False, False),
    (np.array([[-1.0, 1.0], [2.0, 3.0]]), -1, 0.0, True, True),
    (np.array([[nan, 1.0], [2.0, 3.0]]), nan, 0.0, True, True),
    (np.array([[nan, 1.0], [nan, 3.0], [1.0, 1.0], [1.0, 1.0]]), nan, 0.5, False, True),
    # pandas' nullable columns: pd.NA is a missing cell
    (pd.DataFrame({"a": pd.array([1.0, None], dtype="Float64")}), nan, 0.5, True, True),
    (pd.DataFrame({"a": pd.array([1, 2], dtype="Int64"), "b": pd.array([3, None], dtype="Int64")}),
     nan, 0.5, False, True),
    (pd.DataFrame({"a": pd.array([-1, None], dtype="Int64")}), -1, 0.5, True, True),
    (pd.DataFrame({"a": pd.array([1.0, None], dtype="Float64")}), -1, 0.5, True, False),
])
def test_examine_missing_values(X, marker, threshold, only_detect, expected):
    assert ga.examine_missing_values(X, marker, threshold, only_detect) is expected


def test_examine_missing_values_reports_the_leftmost_offending_column(capsys):
    X = np.array([[nan, nan, nan], [nan, nan, nan], [1.0, nan, nan], [1.0, 1.0, 1.0]])
    with pytest.raises(Exception) as err:
        ga.examine_missing_values(X, nan, 0.5, only_detect=False)
    assert str(err.value) == Messages.get_message("2", message_id="KORVEXTSLIBS0060E")
    assert capsys.readouterr().out == "1 0.75\n"


class _SkippingImputer(cat.previous):
    def fit(self, X, y=None, **fit_params):
        return self


def test_get_skip_imputer_params():
    assert ga.get_skip_imputer_params(None) == {}
    assert ga.get_skip_imputer_params([("a_imputer", cat.previous())]) == {}
    pipe = Pipeline([("previous_imputer", _SkippingImputer()), ("scaler_imputer", StandardScaler()),
                     ("model", LinearRegression())])
    assert ga.get_skip_imputer_params(pipe) == {"previous_imputer__skip_fit": True}
    pipe = Pipeline([("linear_imputer", cat.linear()), ("model", LinearRegression())])
    assert ga.get_skip_imputer_params(pipe) == {"linear_imputer__skip_fit": True}


@pytest.mark.parametrize("x, kwargs, expected", [
    ([nan, 2, nan, nan, 5], {}, [0.0, 2.0, 2.0, 2.0, 5.0]),
    ([nan, 2, nan, nan, 5], {"default_value": 7}, [7.0, 2.0, 2.0, 2.0, 5.0]),
    ((-999, 2, nan, -999), {"missing_val_identifier": -999}, [0.0, 2.0, 2.0, 2.0]),
    (np.array([1, 2, 3]), {}, [1.0, 2.0, 3.0]),
    (pd.Series(pd.array([None, 2.5, None], dtype="Float64")), {"default_value": 7}, [7.0, 2.5, 2.5]),
    (pd.Series(pd.array([1, None, -9], dtype="Int64")), {"missing_val_identifier": -9},
     [1.0, 1.0, 1.0]),
])
def test_impute_list(x, kwargs, expected):
    out = ga.impute_list(x, **kwargs)
    assert out.ndim == 1 and out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("indices", [[2, 0], [0, 2], (2, 0), np.array([2, 0])])
def test_impute_multi_array_pairs_defaults_with_columns_in_ascending_order(indices):
    X = np.array([[nan, 1.0, nan], [4.0, nan, 6.0], [nan, nan, nan]])
    before = X.copy()
    out = ga.impute_multi_array(X, [10.0, 20.0], indices)
    np.testing.assert_array_equal(X, before)
    assert type(out) is np.matrix and out.dtype == np.float64
    np.testing.assert_array_equal(out, [[10.0, 1.0, 20.0], [4.0, nan, 6.0], [4.0, nan, 6.0]])


def test_impute_multi_array_reads_pd_na_of_a_nullable_frame_as_missing():
    X = pd.DataFrame({"a": pd.array([None, 1.5, None], dtype="Float64"),
                      "b": pd.array([4, None, 6], dtype="Int64")})
    before = X.copy()
    out = ga.impute_multi_array(X, [10.0], [0])
    np.testing.assert_array_equal(out, [[10.0, 4.0], [1.5, nan], [1.5, 6.0]])
    pd.testing.assert_frame_equal(X, before)


def test_impute_multi_array_gives_a_two_dimensional_matrix():
    one = ga.impute_multi_array(np.array([[nan], [4.0]]), [1.0], [0])
    assert type(one) is np.matrix and one.tolist() == [[1.0], [4.0]]
    ints = ga.impute_multi_array(np.array([[1, 2], [3, 4]]), [], [])
    assert type(ints) is np.matrix and ints.dtype.kind == "i" and ints.tolist() == [[1, 2], [3, 4]]
    marked = ga.impute_multi_array(np.array([[-9.0, 1.0], [2.0, -9.0]]), [5, 7], [1, 0],
                                   missing_val_identifier=-9)
    assert marked.tolist() == [[5.0, 1.0], [2.0, 1.0]]


def test_impute_multi_array_refuses_lists_of_different_lengths():
    with pytest.raises(Exception, match="Length of X is not same as default values"):
        ga.impute_multi_array(np.ones((2, 3)), [1, 2], [0, 1, 5])


@pytest.mark.parametrize("defaults, indices, filled", [
    ([1], [-1], []),                 # -1 is not the last column
    ([1], [3], []),                  # past the last column
    ([1, 2], [5, -1], []),
    ([7, 8], [1, 1], [1]),           # a repeated entry fills its column once, with the first default
    ([7, 8, 9], [2, 9, 2], [2]),
])
def test_impute_multi_array_fills_only_the_columns_it_names(defaults, indices, filled):
    X = np.array([[nan, nan, nan], [2.0, 3.0, 4.0], [nan, nan, nan]])
    out = ga.impute_multi_array(X, defaults, indices)
    assert type(out) is np.matrix and out.shape == (3, 3)
    expected = X.copy()
    for j in filled:
        expected[:, j] = [defaults[0], X[1, j], X[1, j]]
    np.testing.assert_array_equal(out, expected)


@pytest.fixture
def gappy():
    rng = np.random.default_rng(5)
    t = np.arange(120)
    X = np.c_[np.sin(t / 6.0), t / 10.0]
    X[rng.random(X.shape) < 0.1] = nan
    return X


def test_search_needs_a_candidate():
    with pytest.raises(Exception) as err:
        ga.search_best_imputer(np.ones((3, 1)), [])
    assert str(err.value) == Messages.get_message(message_id="KORVEXTSLIBS0061E")


@pytest.mark.parametrize("only", [cat.linear(), "not an imputer", None], ids=["imputer", "text", "None"])
def test_search_returns_a_single_candidate_unscored(caplog, only):
    # One candidate comes back as it came, whatever it and X are: nothing is fitted.
    best, score, scores = ga.search_best_imputer("not a table", [only], imputer_fill_value=1)
    assert best is only and score == 0.0 and scores == [(only, 0.0)]
    assert not hasattr(only, "X_last_")
    assert Messages.get_message(message_id="KORVEXTSLIBS0003W") in caplog.text


def test_search_chooses_the_best_candidate_and_leaves_it_fitted(gappy):
    import random
    state = random.getstate()
    fill, linear, twin = cat.fill(), cat.linear(), cat.linear()
    X = gappy.copy()
    best, score, scores = ga.search_best_imputer(X, [fill, linear, twin])
    np.testing.assert_array_equal(X, gappy)
    assert random.getstate() == state
    assert best is linear  # the earlier of two equal scores
    assert [pair[0] for pair in scores] == [fill, linear, twin]
    assert scores[1][1] == scores[2][1] == score < scores[0][1]
    assert best.X_last_.shape == (5, 2)


def _marked(X, marker):
    M = X.copy()
    M[np.isnan(M)] = marker
    return M


@pytest.mark.parametrize("make", [
    lambda m: [cat.linear(missing_val_identifier=m), cat.polynomial(missing_val_identifier=m),
               cat.akima(missing_val_identifier=m)],
    lambda m: [cat.linear(missing_val_identifier=m), cat.previous(missing_val_identifier=m)],
])
def test_search_scores_with_the_candidates_own_marker(gappy, make, caplog):
    # Marked with -999 instead of NaN, the same table gets the same scores and choice:
    # the marker cells are gaps, never data to hide and score.
    by_nan = ga.search_best_imputer(gappy.copy(), make(nan))
    by_marker = ga.search_best_imputer(_marked(gappy, -999.0), make(-999.0))
    np.testing.assert_allclose([s for _, s in by_marker[2]], [s for _, s in by_nan[2]])
    assert type(by_marker[0]) is type(by_nan[0]) and by_marker[1] < 1.0
    assert "KORVEXTSLIBS1250W" not in caplog.text


def test_search_with_candidates_of_different_markers_warns(gappy, caplog):
    candidates = [cat.linear(missing_val_identifier=-999.0), cat.linear()]
    best, score, _ = ga.search_best_imputer(_marked(gappy, -999.0), candidates)
    assert best is candidates[0] and score < 1.0  # scored with the first candidate's marker
    assert Messages.get_message("-999.0", message_id="KORVEXTSLIBS1250W") in caplog.text


class _Broken(cat.linear):
    def fit_transform(self, X, y=None, **fit_params):
        raise RuntimeError("cannot fill")


def test_search_when_every_candidate_fails(gappy):
    class _FailsOnScoringRows(cat.linear):
        calls = 0

        def fit_transform(self, X, y=None, **fit_params):
            type(self).calls += 1
            if type(self).calls == 1:
                raise RuntimeError("not on the scoring rows")
            return super().fit_transform(X, y, **fit_params)

    first = _FailsOnScoringRows()
    best, score, scores = ga.search_best_imputer(gappy, [first, _Broken()])
    assert best is first and np.isnan(score) and all(np.isnan(s) for _, s in scores)
    with pytest.raises(RuntimeError, match="cannot fill"):
        ga.search_best_imputer(gappy, [_Broken(), _Broken()])


@pytest.mark.parametrize("rows, sample_size", [(3000, None), (3001, 3000)])
def test_search_scores_at_most_the_last_3000_rows(monkeypatch, rows, sample_size):
    seen = []

    class Recorder(ga.PreMLImputer):
        def transform(self, X):
            seen.append((self.random_sample_size, X))
            return super().transform(X)

    monkeypatch.setattr(ga, "PreMLImputer", Recorder)
    X = np.full((rows, 1), 1.0)
    X[::7] = nan
    ga.search_best_imputer(X, [cat.linear(), cat.previous()])
    assert seen[0][0] == sample_size and seen[0][1] is not X


@pytest.mark.parametrize("params, warned", [
    ({"imputer_fill_type": "median", "imputer_fill_value": 1.0}, "KORVEXTSLIBS0002W"),
    ({"imputer_fill_type": "value", "imputer_fill_value": 1.0}, None),
    ({"imputer_fill_type": "mean"}, None),
    ({}, None),
])
def test_search_warns_about_fill_keys_that_cannot_act(caplog, gappy, params, warned):
    chosen = cat.fill(imputer_fill_type="median")
    ga.search_best_imputer(gappy, [chosen, _Broken()], **params)
    texts = [r.getMessage() for r in caplog.records if r.name == "korvex_ts_libs.utils.gapfill_assist"]
    assert texts == ([Messages.get_message(message_id=warned)] if warned else [])


@pytest.mark.parametrize("call, kind, text", [
    (lambda: ga.search_best_imputer(np.zeros((9, 2)), None), TypeError, "KORVEXTSLIBS1409E"),
    (lambda: ga.search_best_imputer(np.zeros((9, 2)), "linear"), TypeError, "KORVEXTSLIBS1409E"),
    (lambda: ga.search_best_imputer(np.zeros((9, 2)), [cat.linear(), "fill"]), TypeError,
     "KORVEXTSLIBS1409E"),
    (lambda: ga.search_best_imputer(None, [cat.linear(), cat.fill()]), TypeError,
     "KORVEXTSLIBS1400E: X must be a table"),
    (lambda: ga.search_best_imputer(3.0, [cat.linear(), cat.fill()]), TypeError,
     "KORVEXTSLIBS1400E: X must be a table"),
    (lambda: ga.examine_missing_values({"a": 1}, np.nan, 0.5), TypeError,
     "KORVEXTSLIBS1400E: X must be a table"),
    (lambda: ga.examine_missing_values("abc", np.nan, 0.5), TypeError,
     "KORVEXTSLIBS1400E: X must be a table"),
    (lambda: ga.impute_list(None), TypeError, "KORVEXTSLIBS1400E: x must be a table"),
    (lambda: ga.impute_list(3.0), TypeError, "KORVEXTSLIBS1400E: x must be a table"),
    (lambda: ga.impute_multi_array(None, [0], [1]), TypeError, "KORVEXTSLIBS1400E: X must be"),
    (lambda: ga.impute_multi_array(np.zeros((2, 2, 2)), [0], [1]), ValueError,
     "KORVEXTSLIBS1401E: X must have two dimensions"),
    (lambda: ga.impute_multi_array(np.zeros((4, 2)), None, [1]), TypeError, "KORVEXTSLIBS1410E"),
    (lambda: ga.impute_multi_array(np.zeros((4, 2)), [0], 1), TypeError, "KORVEXTSLIBS1410E"),
])
def test_inputs_of_the_wrong_kind_are_clear_errors(call, kind, text):
    with pytest.raises(kind, match="^" + text):
        call()
