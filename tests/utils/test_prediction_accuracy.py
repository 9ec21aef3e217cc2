"""Multi-step prediction accuracy: ground-truth windows, per-time-point
averaging of stacked forecasts and the per-series metrics."""
import numpy as np
import pytest

import korvex_ts_libs.utils.fit_toolkit as fit_toolkit
from korvex_ts_libs.utils.fit_toolkit import compute_prediction_accuracy, prepare_ground_truth
from korvex_ts_libs.utils.messages.messages import Messages

nan = np.nan


def col(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


def reference_average(stacked, h):
    """Mean of the predictions made for each time point, NaN skipped."""
    rows = np.asarray(stacked, dtype=float).reshape(-1, h)
    k = len(rows)
    out = []
    for t in range(k + h - 1 if k else 0):
        vals = [rows[i, t - i] for i in range(max(0, t - h + 1), min(t, k - 1) + 1)]
        vals = [v for v in vals if not np.isnan(v)]
        out.append(np.mean(vals) if vals else nan)
    return np.array(out).reshape(-1, 1)


# ---------------------------------------------------------------------------
# prepare_ground_truth

TABLE = np.array([[1, 2], [3, 4], [5, 6], [7, 8]])


@pytest.mark.parametrize("horizon, step, expected", [
    (4, 1, [[1, 2, 3, 4, 5, 6, 7, 8]]),
    (3, 1, [[1, 2, 3, 4, 5, 6], [3, 4, 5, 6, 7, 8]]),
    (2, 1, [[1, 2, 3, 4], [3, 4, 5, 6], [5, 6, 7, 8]]),
    (2, 2, [[1, 2, 3, 4], [5, 6, 7, 8]]),
    (1, 1, [[1, 2], [3, 4], [5, 6], [7, 8]]),
    (1, 3, [[1, 2], [7, 8]]),
    (2, 5, [[1, 2, 3, 4]]),
])
def test_prepare_ground_truth(horizon, step, expected):
    out = prepare_ground_truth(TABLE, step, horizon)
    assert out.tolist() == expected
    assert out.dtype == TABLE.dtype


def test_prepare_ground_truth_defaults_keywords_and_layouts():
    assert prepare_ground_truth(TABLE).tolist() == TABLE.tolist()
    assert prepare_ground_truth(a=TABLE, prediction_horizon=3, stepsize=2).tolist() == \
        [[1, 2, 3, 4, 5, 6]]
    # Non-contiguous input and non-numeric values give the same windows.
    assert prepare_ground_truth(np.asfortranarray(TABLE), 1, 2).tolist() == \
        prepare_ground_truth(TABLE, 1, 2).tolist()
    words = np.array([["a"], ["b"], ["c"]], dtype=object)
    assert prepare_ground_truth(words, 1, 2).tolist() == [["a", "b"], ["b", "c"]]


@pytest.mark.parametrize("a, step, horizon, kind", [
    (TABLE, 1, 5, ValueError),
    (TABLE, 1, 0, ValueError),
    (TABLE, 0, 2, ValueError),
    (np.arange(4), 1, 2, ValueError),
    (TABLE, 1, 2.5, TypeError),
])
def test_prepare_ground_truth_refuses_undefined_input(a, step, horizon, kind):
    with pytest.raises(kind):
        prepare_ground_truth(a, step, horizon)


# ---------------------------------------------------------------------------
# compute_prediction_accuracy: worked examples

def test_one_series_average():
    y = col(1, 2, 3, 4, 5, 6)
    y_pred = col(1.1, 2.1, 3.1, 2.2, 3.2, 4.2, 3.3, 4.3, 5.3, 4.4, 5.4, 6.4)
    mae, mse, r2, smape, avg, mts = compute_prediction_accuracy(y, y_pred, 3)
    np.testing.assert_allclose(avg, col(1.1, 2.15, 3.2, 4.3, 5.35, 6.4))
    assert avg.shape == (6, 1)
    assert mae == pytest.approx(0.25)
    diffs = avg.ravel() - y.ravel()
    assert mse == pytest.approx(np.mean(diffs ** 2))
    assert mts == {}


def test_two_series_average():
    y = np.array([[1, 10], [2, 20], [3, 30], [4, 40]], dtype=float)
    y_pred = np.array([(1.1, 10.1), (2.2, 20.2), (3.1, 30.1),
                       (2.1, 20.1), (3.1, 30.1), (4.0, 40.0)])
    ph = 3
    mae, mse, r2, smape, avg, mts = compute_prediction_accuracy(y, y_pred, ph)
    np.testing.assert_allclose(avg, [[1.1, 10.1], [2.15, 20.15], [3.1, 30.1], [4.0, 40.0]])
    assert mae == pytest.approx([0.0875, 0.0875])
    assert all(isinstance(v, list) and len(v) == 2 for v in (mae, mse, r2, smape))
    assert list(mts) == ["maes", "mses", "r2s", "smapes", "y_truth", "y_pred",
                         "prediction_horizon", "stepsize"]
    assert mts["maes"] is mae and mts["mses"] is mse and mts["r2s"] is r2
    assert mts["smapes"] is smape
    assert mts["y_truth"] is y and mts["y_pred"] is avg
    assert mts["prediction_horizon"] is ph and mts["stepsize"] == 1


def test_original_mode_compares_with_stacked_windows():
    y = col(1, 2, 3, 4)
    y_pred = col(1.5, 2, 2, 3.5, 3, 4)
    mae, mse, r2, smape, aligned, mts = compute_prediction_accuracy(y, y_pred, 2, "original")
    expanded = np.array([1, 2, 2, 3, 3, 4.0])
    assert mae == pytest.approx(np.mean(np.abs(y_pred.ravel() - expanded)))
    np.testing.assert_array_equal(aligned, y_pred)
    assert mts == {}
    # Predictions of the wrong length give four Nones, not an error.
    assert compute_prediction_accuracy(y, col(1, 2, 3), 2, "original")[:4] == (None,) * 4


def test_horizon_longer_than_the_series():
    y = col(1, 2, 3)
    # Horizon 5 on 3 points acts as 3: one forecast of three steps.
    mae, _, _, _, avg, _ = compute_prediction_accuracy(y, col(1, 2, 4), 5)
    assert mae == pytest.approx(1 / 3)
    np.testing.assert_array_equal(avg, col(1, 2, 4))
    with pytest.raises(ValueError):
        compute_prediction_accuracy(y, col(1, 2, 3, 4, 5), 5)


def test_wrongly_cased_mode_fails_after_the_verbose_lines(capsys):
    with pytest.raises(Exception) as info:
        compute_prediction_accuracy(col(1, 2), col(1, 2), 1, ppy="Average", verbose=True)
    assert type(info.value) is Exception
    assert str(info.value) == Messages.get_message(message_id="KORVEXTS0072E")
    out = capsys.readouterr().out
    assert out == "\n== y.shape, y_pred.shape:  (2, 1) (2, 1)\n\n== ppy:  Average\n"
    for mode in (None, "ORIGINAL", "average "):
        with pytest.raises(Exception, match="KORVEXTS0072E"):
            compute_prediction_accuracy(col(1, 2), col(1, 2), 1, mode)


def test_nan_handling():
    # A NaN in the ground truth removes that time point from the metrics.
    y = col(1, nan, 3, 4)
    y_pred = col(1, 2, 3, 4)
    mae, mse, r2, smape, avg, _ = compute_prediction_accuracy(y, y_pred, 1)
    assert (mae, mse, r2) == (0.0, 0.0, 1.0)
    # A NaN prediction only drops out of the average of its time point.
    y = col(1, 2, 3)
    y_pred = col(1, nan, 5, 2)   # forecasts (1, nan) and (5, 2)
    mae, _, _, _, avg, _ = compute_prediction_accuracy(y, y_pred, 2)
    np.testing.assert_array_equal(avg, col(1, 5, 2))
    assert mae == pytest.approx(4 / 3)
    # Every value of a time point NaN: that point is NaN and leaves the metrics.
    mae, _, _, _, avg, _ = compute_prediction_accuracy(y, col(1, nan, nan, 3), 2)
    np.testing.assert_array_equal(np.isnan(avg.ravel()), [False, True, False])
    assert mae == 0.0
    # Nothing left to compare: four Nones.
    assert compute_prediction_accuracy(y, col(nan, nan, nan), 3)[:4] == (None,) * 4


def test_list_input():
    mae, mse, r2, smape, avg, mts = compute_prediction_accuracy(
        [np.array([1.0, 2, 3])], [np.array([1.0, 2, 4])], 1)
    assert mae == pytest.approx(1 / 3)
    assert isinstance(avg, list) and len(avg) == 1
    np.testing.assert_array_equal(avg[0], col(1, 2, 4))
    assert mts == {}

    # Series of different lengths, each with its own effective horizon.
    y = [[1, 2, 3, 4], [1, 2]]
    y_pred = [[1, 2, 3, 2, 3, 4], [1, 2]]
    mae, mse, r2, smape, avg, mts = compute_prediction_accuracy(y, y_pred, 3)
    assert mae == [0.0, 0.0]
    assert [a.ravel().tolist() for a in avg] == [[1, 2, 3, 4], [1, 2]]
    assert mts["y_truth"] is y and mts["y_pred"] is avg


def test_series_whose_averaged_column_does_not_fit_gets_nones():
    y = np.array([[1, 1], [2, 2], [3, 3], [4, 4]], dtype=float)
    y_pred = np.array([[1, 1], [2, 2], [2, 2], [3, 3]], dtype=float)  # averages 3 points, not 4
    mae, mse, r2, smape, avg, _ = compute_prediction_accuracy(y, y_pred, 2)
    assert mae == mse == r2 == smape == [None, None]
    np.testing.assert_array_equal(avg, [[1, 1], [2, 2], [3, 3]])


def test_averaging_matches_reference_on_random_stacks():
    rng = np.random.default_rng(3)
    for h, n in [(1, 7), (2, 9), (4, 12), (7, 7)]:
        k = n - h + 1
        stacked = rng.normal(size=(k * h, 2))
        stacked[rng.random(stacked.shape) < 0.2] = nan
        truth = rng.normal(size=(n, 2))
        *_, avg, _ = compute_prediction_accuracy(truth, stacked, h)
        for s in range(2):
            np.testing.assert_allclose(avg[:, [s]], reference_average(stacked[:, s], h))


def test_metrics_come_from_the_module_level_class(monkeypatch):
    calls = []

    class Metrics:
        @classmethod
        def compute_metrics(cls, y_true, y_pred, verbose=False):
            calls.append((np.asarray(y_true).ravel().tolist(), np.asarray(y_pred).ravel().tolist()))
            return (1, 2, 3, 4)

    monkeypatch.setattr(fit_toolkit, "MeridexUtils", Metrics)
    result = compute_prediction_accuracy(col(1, 2, 3), col(1, 2, 2, 3), 2)
    assert result[:4] == (1, 2, 3, 4)
    assert calls == [([1, 2, 3], [1, 2, 3])]
    calls.clear()
    compute_prediction_accuracy(col(1, 2, 3), col(1, 2, 2, 3), 2, "original")
    assert calls == [([1, 2, 2, 3], [1, 2, 2, 3])]


def test_verbose_output_of_one_series(capsys):
    compute_prediction_accuracy([[1.0, 2, 3]], [[1.0, 2, 2, 3]], 2, verbose=True)
    out = capsys.readouterr().out
    assert out.startswith("\n== len(y), len(y_pred):  1 1\n\n== ppy:  average\n"
                          "\n== y1D.shape, y_pred1D.shape:  (3, 1) (4, 1)\n")
    lines = out.splitlines()
    assert lines[-2].startswith("0 ") and lines[-1].startswith("1 [nan")


@pytest.mark.parametrize("y, y_pred, ph, kind", [
    (col(1, 2, 3), col(1, 2, 3), 0, ValueError),
    (col(1, 2, 3), col(1, 2, 3), 1.0, TypeError),
    ([], [], 1, ValueError),
    (np.empty((3, 0)), np.empty((3, 0)), 1, ValueError),
    (np.ones((3, 2)), np.ones((3, 1)), 1, ValueError),
    (np.ones((3, 2)), np.ones(3), 1, ValueError),
    ([[1, 2], [1, 2]], [[1, 2]], 1, ValueError),
])
def test_malformed_input_fails_clearly(y, y_pred, ph, kind):
    with pytest.raises(kind):
        compute_prediction_accuracy(y, y_pred, ph)
