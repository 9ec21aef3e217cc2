"""Accuracy metrics of MeridexUtils: compute_metrics and the percentage errors."""
import logging
import math

import numpy as np
import pytest

import korvex_ts_libs.meridex.meridex_utils as meridex_utils
from korvex_ts_libs.meridex.meridex_utils import MeridexUtils

LOGGER = "korvex_ts_libs.meridex.meridex_utils"
NONES = (None, None, None, None)
nan = np.nan


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def test_module_frame():
    assert meridex_utils.__doc__ == "Utility functions for Meridex"
    assert meridex_utils.logger.name == LOGGER
    assert meridex_utils.logger.level == logging.WARNING
    for name in ("logging", "math", "os", "TimeSeriesSplit", "train_test_split",
                 "mean_squared_error", "mean_absolute_error", "r2_score", "pd", "np"):
        assert hasattr(meridex_utils, name)
    assert MeridexUtils.debug is False
    assert MeridexUtils.__doc__ is None and MeridexUtils.__bases__ == (object,)


def test_compute_metrics_values_and_table(capsys):
    mae, mse, r2, smape = MeridexUtils.compute_metrics([1, 2, 3], [1, 2, 4], verbose=True)
    assert (mae, mse, r2) == pytest.approx((1 / 3, 1 / 3, 0.5))
    assert smape == pytest.approx(100 * (2 / 7) / 3)
    assert capsys.readouterr().out == (
        "\n=== Evaluation metrics:\n"
        " MAE                  :       0.33\n"
        " MSE                  :       0.33\n"
        " R2                   :       0.50\n"
        " SMAPE                :       9.52\n")


def test_compute_metrics_drops_nan_pairs():
    assert MeridexUtils.compute_metrics([1, nan, 3], [1, 2, nan]) == (0, 0, 1.0, 0.0)
    # A column and a list of the same values are the same series.
    col = np.array([[1.0], [2.0], [3.0]])
    assert MeridexUtils.compute_metrics(col, [1, 2, 4])[0] == pytest.approx(1 / 3)


@pytest.mark.parametrize("offset, replaced", [(0.9e-12, True), (1e-12, False), (0.0, True),
                                               (-0.9e-12, True), (1.0, False)])
def test_r2_is_one_only_for_differences_below_the_threshold(monkeypatch, offset, replaced):
    monkeypatch.setattr(meridex_utils, "r2_score", lambda y_true, y_pred: 0.25)
    t = np.array([0.0, 1.0, 2.0])
    r2 = MeridexUtils.compute_metrics(t, t + np.array([offset, 0, 0]))[2]
    assert r2 == (1.0 if replaced else 0.25) and type(r2) is float


@pytest.mark.parametrize("y_true, y_pred, warning", [
    (None, [1], "== Error in computing metrics, y_pred or y_true is None"),
    ([1], None, "== Error in computing metrics, y_pred or y_true is None"),
    ([1, 2], [1, 2, 3], "== Error in computing metrics, y_pred and y_true are not in the same "
                        "dimension"),
])
def test_compute_metrics_refusals_warn(caplog, capsys, y_true, y_pred, warning):
    assert MeridexUtils.compute_metrics(y_true, y_pred, True) == NONES
    assert messages(caplog, logging.WARNING) == [warning]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("y_true, y_pred", [([], []), ([nan, 1], [1, nan]), ([1, np.inf], [1, 2])])
def test_compute_metrics_errors_are_printed(capsys, y_true, y_pred):
    assert MeridexUtils.compute_metrics(y_true, y_pred, verbose=True) == NONES
    out = capsys.readouterr().out
    assert out.startswith("== Error in computing metrics:  ") and out.count("\n") == 1


def test_compute_metrics_text_input_raises():
    with pytest.raises(TypeError):
        MeridexUtils.compute_metrics(["a"], ["b"])


def test_compute_metrics_uses_the_module_class_for_smape():
    class Sub(MeridexUtils):
        @classmethod
        def adjusted_smape(cls, y_true, y_pred):
            return -1

    assert Sub.compute_metrics([1, 2], [1, 3])[3] == MeridexUtils.adjusted_smape([1, 2], [1, 3])


@pytest.mark.parametrize("y_true, y_pred, adjusted, plain, mape", [
    ([0, 0], [0, 0], 0.0, nan, nan),
    ([0], [5], 200.0, 200.0, math.inf),
    ([1, nan], [1, 2], 0.0, nan, nan),
    ([2, 4], [1, 5], 100 * (2 / 3 + 2 / 9) / 2, 100 * (1 / 3 + 1 / 9), 37.5),
    (3, 3, 0.0, 0.0, 0.0),
])
def test_percentage_errors(y_true, y_pred, adjusted, plain, mape):
    with np.errstate(all="ignore"):
        for fn, expected in ((MeridexUtils.adjusted_smape, adjusted), (MeridexUtils.smape, plain),
                             (MeridexUtils.mean_absolute_percentage_error, mape)):
            got = fn(y_true, y_pred)
            if np.isnan(expected):
                assert np.isnan(got), fn
            else:
                assert got == pytest.approx(expected), fn


def test_adjusted_smape_length_mismatch(caplog):
    assert MeridexUtils.adjusted_smape([1, 2], [1]) is None
    assert messages(caplog, logging.ERROR) == [
        "adjusted_smape computation error",
        "Size of Ground Truth and Predicted Values do not match!, returning None."]


def test_adjusted_smape_nan_and_empty_give_nan_without_logging(caplog):
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        assert np.isnan(MeridexUtils.adjusted_smape([nan], [nan]))
        assert np.isnan(MeridexUtils.adjusted_smape([], []))
    assert caplog.records == []


def test_plain_errors_are_caught_quietly(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert MeridexUtils.smape([1, 2, 3], ["a", 2, 3]) is None
    assert MeridexUtils.mean_absolute_percentage_error([1, 2, 3], ["a", 2, 3]) is None
    assert messages(caplog, logging.DEBUG) == [
        "== Error in computing smape", "== Error in computing mean_absolute_percentage_error"]


@pytest.mark.parametrize("y_true, y_pred", [([1, 2], [1]), ([1, 2, 3], [1, 2]), ([1], [1, 2]),
                                            (np.array([[2.0], [4.0]]), [1, 5, 3])])
def test_plain_errors_refuse_unequal_lengths_instead_of_broadcasting(caplog, y_true, y_pred):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert MeridexUtils.smape(y_true, y_pred) is None
    assert MeridexUtils.mean_absolute_percentage_error(y_true, y_pred) is None
    assert messages(caplog, logging.DEBUG) == [
        "== Error in computing smape", "== Error in computing mean_absolute_percentage_error"]


def test_mape_pairs_a_column_with_a_list_position_by_position():
    col = np.array([[2.0], [4.0]])
    assert MeridexUtils.mean_absolute_percentage_error(col, [1, 5]) == pytest.approx(37.5)
    assert MeridexUtils.smape(col, [1, 5]) == pytest.approx(100 * (1 / 3 + 1 / 9))


def test_signatures_and_docs():
    import inspect
    sig = inspect.signature(MeridexUtils.compute_metrics)
    assert str(sig) == "(y_true, y_pred, verbose=False)"
    assert MeridexUtils.adjusted_smape.__doc__ == "SMAPE"
    assert ":return: mae, mse, r2, smape" in MeridexUtils.compute_metrics.__doc__
    assert MeridexUtils.smape.__doc__ is None
