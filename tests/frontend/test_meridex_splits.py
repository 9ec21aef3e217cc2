"""Time-ordered train/test splits of MeridexUtils."""
import numpy as np
import pytest

from korvex_ts_libs.meridex.meridex_utils import MeridexUtils


@pytest.fixture
def table():
    # time stamp, value, value
    return np.array([[100 + 10 * i, i, -i] for i in range(10)], dtype=float)


@pytest.mark.parametrize("ts", [-1, -1.0])
def test_single_split_without_time_stamps(table, ts):
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_split(table, None, ts)
    np.testing.assert_array_equal(X_train, table[:8])
    np.testing.assert_array_equal(y_train, table[:8])
    assert X_test == [[8], [9]] and all(type(r[0]) is int for r in X_test)
    np.testing.assert_array_equal(y_test, table[8:])


def test_single_split_with_a_time_stamp_column(table):
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_split(table, None, [0])
    assert X_test == [[180.0], [190.0]]
    np.testing.assert_array_equal(y_test, table[8:, 1:])
    np.testing.assert_array_equal(X_train, table[:8])
    np.testing.assert_array_equal(y_train, table[:8])


def test_single_split_cuts_a_given_y(table):
    y = np.arange(20.0).reshape(10, 2)
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_split(table, y, [0],
                                                                        test_size=3)
    assert X_test == [[170.0], [180.0], [190.0]]
    np.testing.assert_array_equal(y_train, y[:7])
    np.testing.assert_array_equal(y_test, y[7:])  # its columns are all targets


def test_folds_without_time_stamps():
    X = np.arange(18.0).reshape(9, 2)
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_splits(X)
    assert [len(x) for x in X_train] == [3, 6]
    assert X_test == [[[3], [4], [5]], [[6], [7], [8]]]
    np.testing.assert_array_equal(y_test[1], X[6:])
    np.testing.assert_array_equal(y_train[0], X[:3])


def test_folds_with_time_stamps_and_a_separate_y(table):
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_splits(table[:9], ts_icol_loc=[0])
    assert X_test[0] == [[130.0], [140.0], [150.0]]
    assert y_test[0] == table[3:6, 1:].tolist() and type(y_test[0]) is list
    np.testing.assert_array_equal(y_train[0], table[:3])  # training targets keep the column
    y = np.arange(9.0).reshape(9, 1)
    _, _, y_train, y_test = MeridexUtils.ts_train_test_splits(table[:9], y, [0])
    assert y_test == [[[3.0], [4.0], [5.0]], [[6.0], [7.0], [8.0]]]
    np.testing.assert_array_equal(y_train[1], y[:6])


def test_folds_keep_the_container_type():
    X = [[float(i)] for i in range(9)]
    X_train, X_test, y_train, y_test = MeridexUtils.ts_train_test_splits(X)
    assert X_train[0] == [[0.0], [1.0], [2.0]] and y_test[0] == [[3.0], [4.0], [5.0]]


def test_debug_output(capsys, monkeypatch):
    X = np.arange(9.0).reshape(9, 1)
    MeridexUtils.ts_train_test_splits(X)
    assert capsys.readouterr().out == ""
    monkeypatch.setattr(MeridexUtils, "debug", True)
    MeridexUtils.ts_train_test_splits(X)
    assert capsys.readouterr().out.splitlines() == [
        "TRAIN: [0 1 2] TEST: [3 4 5]", "TRAIN: [0 1 2 3 4 5] TEST: [6 7 8]"]


def test_errors_pass_through(table):
    with pytest.raises(ValueError):
        MeridexUtils.ts_train_test_splits(table[:2], n_splits=3)
    with pytest.raises(TypeError):
        MeridexUtils.ts_train_test_split(table, None, 0)
