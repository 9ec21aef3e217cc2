"""make_holdout_split: sizes, columns, time stamps, results and the caller's data."""
import inspect

import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.utils import split_bench as sb
from korvex_ts_libs.utils.messages.messages import Messages

split = sb.make_holdout_split


def text(message_id, *fill_ins):
    return Messages.get_message(*fill_ins, message_id=message_id)


def frame(n, n_cols=4):
    """Column j holds 100 * j + row number, so every cell names its row and column."""
    return pd.DataFrame({f"c{j}": 100.0 * j + np.arange(n) for j in range(n_cols)})


def stamped(n, descending=False):
    df = frame(n, 3)
    stamps = pd.date_range("2021-03-01", periods=n, freq="D").strftime("%Y-%m-%d")
    df.insert(0, "t", stamps)
    return df.iloc[::-1].reset_index(drop=True) if descending else df


def test_signature_and_documentation():
    params = inspect.signature(split).parameters
    assert list(params) == ["dataset", "target_columns", "learning_type", "test_size",
                            "feature_columns", "timestamp_column", "lookback_window",
                            "return_only_holdout", "test_dataset", "tshirt_size", "warn_msg",
                            "return_indices"]
    assert [p.default for p in params.values()][2:] == ["forecasting", 20, -1, -1, 0, False,
                                                        None, "L", None, True]
    assert split.__doc__.startswith(
        "This function is dedicated to split data into both training and holdout for time series")


@pytest.mark.parametrize(
    "rows, test_size, holdout",
    [(60, 20, 20), (100, 0.2, 20), (100, 1 / 3, 33), (30, 1.0, 1), (30, 2.5, 2),
     (60, np.float64(0.25), 15), (60, np.int64(20), 20)])
def test_holdout_size(rows, test_size, holdout):
    X_train, X_test, y_train, y_test, *idx = split(frame(rows), 0, test_size=test_size)
    assert (len(X_train), len(y_test)) == (rows - holdout, holdout)
    assert y_test[:, 0].tolist() == list(np.arange(rows - holdout, rows, dtype=float))
    assert [i.tolist() for i in idx] == [list(range(rows - holdout)),
                                         list(range(rows - holdout, rows)),
                                         list(range(rows - holdout)),
                                         list(range(rows - holdout, rows))]


@pytest.mark.parametrize("test_size, holdout, warned", [
    (1.5, 1, True), (2.5, 2, True), (np.float64(7.9), 7, True),
    (2.0, 2, False), (7, 7, False), (0.25, 7, False)])
def test_row_count_with_a_fractional_part_is_cut_with_a_warning(test_size, holdout, warned):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, _, _, y_test, *_ = split(frame(30), 0, test_size=test_size)
    assert len(y_test) == holdout
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert texts == ([text("KORVEXTSLIBS1310W", test_size, holdout)] if warned else [])
    if warned:
        assert caught[0].filename == __file__


@pytest.mark.parametrize("rows, test_size", [(59, 20), (100, 0.34), (100, 0.5), (100, 0),
                                             (100, -5), (100, float("nan")),
                                             (100, np.float64("nan"))])
def test_test_size_that_does_not_fit_raises(rows, test_size):
    with pytest.raises(Exception) as e:
        split(frame(rows), 0, test_size=test_size)
    assert str(e.value) == text("KORVEXTSLIBS0070E", test_size, rows)


@pytest.mark.parametrize("lookback", [0, 3])
def test_a_fraction_of_less_than_one_row_gives_an_empty_holdout_with_a_warning(lookback):
    # 0.1 of 9 rows is 0 rows: every row trains, and the holdout is empty.
    with pytest.warns(UserWarning) as caught:
        X_train, X_test, y_train, y_test, X_train_idx, X_test_idx, y_train_idx, y_test_idx = split(
            frame(9), 0, test_size=0.1, lookback_window=lookback)
    assert [str(w.message) for w in caught] == [text("KORVEXTSLIBS1311W", 0.1, 9)]
    assert y_test.shape == (0, 1) and y_test_idx.tolist() == []
    assert X_test[:, 0].tolist() == list(np.arange(9.0 - lookback, 9.0))
    assert X_test_idx.tolist() == list(range(9 - lookback, 9))
    assert len(X_train) == len(y_train) == 9 and y_train_idx.tolist() == list(range(9))


@pytest.mark.parametrize("only, indices, names", [
    (False, True, "X_train X_test y_train y_test X_train_i X_test_i y_train_i y_test_i"),
    (False, False, "X_train X_test y_train y_test"),
    (True, True, "X_test y_test X_test_i y_test_i"),
    (True, False, "X_test y_test")])
def test_result_tuples(only, indices, names):
    full = dict(zip("X_train X_test y_train y_test X_train_i X_test_i y_train_i y_test_i".split(),
                    split(frame(60), 2, feature_columns=[3], lookback_window=3)))
    got = split(frame(60), 2, feature_columns=[3], lookback_window=3, return_only_holdout=only,
                return_indices=indices)
    assert len(got) == len(names.split())
    for name, array in zip(names.split(), got):
        np.testing.assert_array_equal(array, full[name])


def test_lookback_rows_head_the_holdout_input():
    X_train, X_test, y_train, y_test, X_train_i, X_test_i, y_train_i, y_test_i = split(
        frame(60), 0, lookback_window=3)
    assert X_test.shape == (23, 1) and X_test[:, 0].tolist() == list(range(37, 60))
    assert X_test_i.tolist() == list(range(37, 60)) and y_test_i.tolist() == list(range(40, 60))
    X_test[0, 0] = -1.0  # the parts share no memory
    assert X_train[37, 0] == 37.0


@pytest.mark.parametrize("lookback", [-1, 41, 100])
def test_lookback_beyond_the_training_rows_raises(lookback):
    with pytest.raises(Exception) as e:
        split(frame(60), 0, lookback_window=lookback)
    assert str(e.value) == text("KORVEXTSLIBS0140E", lookback, 40)


@pytest.mark.parametrize("lookback", [2.0, 2.5, "2", None])
def test_lookback_must_be_a_whole_number(lookback):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS0140E: lookback_window "):
        split(frame(60), 0, lookback_window=lookback)


@pytest.mark.parametrize("kwargs, kind, text", [
    ({"dataset": np.zeros((60, 3))}, TypeError, "Argument 'dataset' has incorrect type"),
    ({"dataset": {"a": [1.0, 2.0]}}, TypeError, "Argument 'dataset' has incorrect type"),
    ({"dataset": 3.0}, TypeError, "Argument 'dataset' has incorrect type"),
    ({"test_dataset": "x"}, TypeError, "Argument 'test_dataset' has incorrect type"),
    ({"feature_columns": [9]}, IndexError, "KORVEXTSLIBS1404E: feature_columns names column 9"),
    ({"timestamp_column": 9}, IndexError, "KORVEXTSLIBS1404E: timestamp_column names column 9"),
])
def test_tables_and_columns_of_the_wrong_kind(kwargs, kind, text):
    args = {"dataset": frame(60), "target_columns": 0, **kwargs}
    with pytest.raises(kind, match="^" + text):
        split(**args)


@pytest.mark.parametrize(
    "targets, features, x_cols, y_cols",
    [(0, -1, [0], [0]),
     (0, [3, 1], [3, 1, 0], [0]),
     (0, [0], [0], [0]),
     ([2, 1, 2], 3, [3, 2, 1], [2, 1, 2]),
     ("c2", ["c1", 0.9, None], [1, 0, 2], [2]),
     (1.7, [-1], [3, 1], [1]),
     (np.int64(1), [np.int32(2)], [2, 1], [1])])
def test_columns_of_X_and_y(targets, features, x_cols, y_cols):
    X_train, X_test, y_train, y_test = split(frame(60), targets, feature_columns=features,
                                             return_indices=False)
    assert (X_train[0] // 100).tolist() == x_cols and (y_train[0] // 100).tolist() == y_cols


def test_unknown_labels_are_printed_and_dropped(capsys):
    X_train, *_ = split(frame(60), ["nope", 2], feature_columns="gone", timestamp_column="when")
    assert capsys.readouterr().out == ("target: nope is invalid\nfeature: gone is invalid\n"
                                       "timestamp_column: when is invalid\n")
    assert (X_train[0] // 100).tolist() == [2]


@pytest.mark.parametrize("targets", ["nope", -1, 4, [None]])
def test_no_valid_target_raises(targets, capsys):
    with pytest.raises(Exception) as e:
        split(frame(60), targets)
    assert str(e.value) == text("KORVEXTSLIBS0072E")


def test_a_time_stamp_given_as_a_list_is_no_time_stamp(capsys):
    X_train, *_ = split(stamped(60, descending=True), 1, timestamp_column=[0])
    assert X_train[0, 0] == 59.0 and capsys.readouterr().out == ""


@pytest.mark.parametrize("kwargs, message_id, fill_ins", [
    (dict(dataset=None), "KORVEXTSLIBS0069E", ()),
    (dict(learning_type="Forecasting"), "KORVEXTSLIBS0068E", ("Forecasting",)),
    (dict(learning_type=None), "KORVEXTSLIBS0068E", (None,)),
    (dict(dataset=frame(60), timestamp_column="c1"), "KORVEXTSLIBS0074E", ("c1",)),
    (dict(tshirt_size="S", dataset=frame(7)), "KORVEXTSLIBS0070E", (20, 7)),
])
def test_refused_requests(kwargs, message_id, fill_ins):
    args = dict(dataset=stamped(60), target_columns=1, timestamp_column=0) | kwargs
    with pytest.raises(Exception) as e:
        split(**args)
    assert str(e.value) == text(message_id, *fill_ins)


@pytest.mark.parametrize("name, value, expected", [("learning_type", 1, "str"),
                                                   ("tshirt_size", ["L"], "str"),
                                                   ("warn_msg", (), "list")])
def test_typed_parameters(name, value, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected "
                                        f"{expected}"):
        split(frame(60), 0, **{name: value})


def test_text_targets_become_numbers_in_the_split_only():
    df = frame(60, 2)
    df["c1"] = ['"1.5"', "", "2"] + [str(v) for v in range(57)]
    X_train, *_ = split(df, [1, 0])
    assert X_train[:3, 0].tolist()[0] == 1.5 and np.isnan(X_train[1, 0]) and X_train[2, 0] == 2.0
    assert df["c1"].iloc[0] == '"1.5"'   # the caller's frame is unchanged


def test_a_text_target_that_is_no_number_raises():
    df = frame(60, 2)
    df["c1"] = ["abc"] + ["1"] * 59
    with pytest.raises(Exception) as e:
        split(df, 1)
    assert str(e.value) == text("KORVEXTSLIBS0073E", "c1",
                                "could not convert string to float: 'abc'")


def test_mixed_object_targets_are_read_as_texts():
    df = frame(60, 2)
    df["c1"] = pd.Series(['"7"', 8, 9.5] + [1] * 57, dtype=object)
    X_train, *_ = split(df, 1)
    assert X_train[:3, 0].tolist() == [7.0, 8.0, 9.5]


def test_rows_are_ordered_by_time_stamp():
    df = stamped(60, descending=True)
    before = df.copy()
    X_train, X_test, y_train, y_test, *_ = split(df, 1, feature_columns=[2], timestamp_column="t")
    assert X_train[:, 1].tolist() == list(range(40))
    assert y_test[:, 0].tolist() == list(range(40, 60))
    pd.testing.assert_frame_equal(df, before)   # stamps stay texts, row order stays


@pytest.mark.parametrize("stamps", [["2021-01-01", "2021-01-01"],
                                    ["2021-01-01", "2021-01-01 00:00"],
                                    ["2021-01-01", '"2021-01-01"']])
def test_repeated_time_stamps_raise(stamps):
    df = stamped(60)
    df.loc[:1, "t"] = stamps
    with pytest.raises(Exception) as e:
        split(df, 1, timestamp_column=0)
    assert str(e.value) == text("KORVEXTSLIBS0075E")


def test_the_caller_frame_is_unchanged_after_a_failure():
    df = stamped(60)
    df["c1"] = df["c1"].astype(str)
    df.loc[5, "t"] = df.loc[6, "t"]
    before = df.copy()
    with pytest.raises(Exception, match="KORVEXTSLIBS0075E"):
        split(df, "c1", timestamp_column="t")
    pd.testing.assert_frame_equal(df, before)


def test_irregular_stamps_warn_into_the_given_list():
    df = stamped(60)
    df["t"] = pd.to_datetime(df["t"]) + pd.to_timedelta(np.arange(60) % 2 * 12, unit="h")
    df["t"] = df["t"].astype(str)
    warn = ["kept"]
    split(df, 1, timestamp_column=0, warn_msg=warn)
    assert warn == ["kept", text("KORVEXTSLIBS0004W", "")]


def test_default_warning_list_is_not_shared_between_calls():
    short = frame(30)
    split(short, 0, test_size=5)
    warn = []
    split(short, 0, test_size=5, warn_msg=warn)
    assert warn == [text("KORVEXTSLIBS0007W")]
    assert split.__defaults__[-2] is None


@pytest.mark.parametrize("train_rows, holdout_rows, holdout", [(60, 25, 25), (40, 40, 26)])
def test_separate_holdout_is_joined_after_the_training_rows(train_rows, holdout_rows, holdout):
    train, hold = frame(train_rows), frame(holdout_rows) + 1000
    warn = []
    X_train, X_test, y_train, y_test, *idx = split(train, 0, test_size=0.1, test_dataset=hold,
                                                   warn_msg=warn)
    assert len(X_train) == train_rows
    assert y_test[:, 0].tolist() == list(1000.0 + np.arange(holdout))
    assert idx[3].tolist() == list(range(train_rows, train_rows + holdout))
    assert warn == ([] if holdout == holdout_rows else [text("KORVEXTSLIBS0006W")])


def test_separate_holdout_with_time_stamps():
    df = stamped(60)
    train, hold = df.iloc[:45].iloc[::-1], df.iloc[45:].iloc[::-1].copy()
    hold["c1"] = hold["c1"].map(lambda v: f'"{v}"')    # text targets in the holdout too
    warn = []
    X_train, X_test, y_train, y_test, *_ = split(train, "c1", timestamp_column="t",
                                                 test_dataset=hold, warn_msg=warn)
    assert y_train[:, 0].tolist() == list(100.0 + np.arange(45))
    assert y_test[:, 0].tolist() == list(100.0 + np.arange(45, 60))
    assert warn == [] and hold["c1"].iloc[0] == '"159.0"'


@pytest.mark.parametrize("holdout_start, message_id, fill_ins", [
    ("2021-03-10", "KORVEXTSLIBS0087E", ()),
    (None, "KORVEXTSLIBS0070E", (0, 45)),
])
def test_separate_holdout_refused(holdout_start, message_id, fill_ins):
    df = stamped(60)
    train, hold = df.iloc[:45], df.iloc[45:].copy()
    if holdout_start is None:
        hold = hold.iloc[:0]
    else:
        hold["t"] = pd.date_range(holdout_start, periods=15, freq="D").strftime("%Y-%m-%d")
    with pytest.raises(Exception) as e:
        split(train, 1, timestamp_column=0, test_dataset=hold)
    assert str(e.value) == text(message_id, *fill_ins)


def test_a_two_row_holdout_is_split_without_a_statistics_error():
    df = stamped(40)
    X_train, X_test, y_train, y_test, *_ = split(df.iloc[:38], 1, timestamp_column=0,
                                                 test_dataset=df.iloc[38:])
    assert y_test[:, 0].tolist() == [38.0, 39.0]


@pytest.mark.parametrize("rows", [2, 5])
def test_too_few_stamped_rows_raise_the_size_error(rows):
    df = stamped(40)
    with pytest.raises(Exception) as e:
        split(df.iloc[:rows], 1, timestamp_column=0, test_dataset=df.iloc[rows:rows + 1])
    assert str(e.value) == text("KORVEXTSLIBS0084E")


def test_size_tier_cut_shortens_the_training_part():
    df = frame(30000, 1)
    warn = []
    X_train, X_test, y_train, y_test, *idx = split(df, 0, test_size=5000, tshirt_size="S",
                                                   warn_msg=warn)
    assert (len(X_train), len(X_test)) == (15000, 5000) and X_train[0, 0] == 10000.0
    assert warn == [text("KORVEXTSLIBS0005W", "20000")]


def test_holdout_larger_than_the_rows_kept_raises():
    with pytest.raises(Exception) as e:
        split(frame(90000, 1), 0, test_size=0.3, tshirt_size="S")
    assert str(e.value) == text("KORVEXTSLIBS0141E", 27000, 20000)
