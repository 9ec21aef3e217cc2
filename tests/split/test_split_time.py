"""Time stamps of holdout splitting: reading text stamps, interval regularity, the boundary."""
import random
import statistics
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from dateutil.parser import isoparse, parse

from korvex_ts_libs.utils import split_bench as sb
from korvex_ts_libs.utils.messages.messages import Messages

DEFAULT = datetime(2000, 1, 1)


def text(message_id, *fill_ins):
    return Messages.get_message(*fill_ins, message_id=message_id)


def general(col):
    """The column as the general parsers read it: free-form, else ISO 8601 for all."""
    try:
        return col.map(lambda v: parse(str(v).strip('"'), fuzzy=False, default=DEFAULT))
    except Exception:
        return col.map(lambda v: isoparse(str(v).strip('"')))


def parsed(values, dtype=None):
    df = pd.DataFrame({"t": pd.Series(values, dtype=dtype), "x": range(len(values))})
    sb._parse_time_col(df, "t")
    return df["t"]


# Columns of texts: forms the native reader takes, forms it hands to the
# general parser, and mixtures. Each must come out as the general parsers give it.
FORMATS = {
    "date": ["2020-01-02", "2020-02-29", "1999-12-31"],
    "date_time_T": ["2020-01-02T03:04", "2020-01-02T03:04:05", "2020-01-02T23:59:59"],
    "date_time_space": ["2020-01-02 03:04:05", "2020-01-02 03:04", "0001-01-01 00:00:00"],
    "fractions": ["2020-01-02T03:04:05.5", "2020-01-02T03:04:05.123456",
                  "2020-01-02T03:04:05.1234567", "2020-01-02T03:04:05.999999999"],
    "extreme_years": ["0001-01-01", "0099-03-01", "0999-12-31", "9999-12-31T23:59:59.999999"],
    "quoted": ['"2020-01-02"', '""2020-01-02 03:04""', '"2020-01-02T03:04:05"""'],
    "utc": ["2020-01-02T03:04:05Z", "2020-06-02T03:04:05Z"],
    "offset": ["2020-01-02T03:04:05+01:00", "2020-07-02T03:04:05.25+01:00"],
    "offset_forms": ["2020-01-02T03:04:05+0100", "2020-01-02T03:04:05+01",
                     "2020-01-02T03:04:05-05:30"],
    "zero_offsets": ["2020-01-02T03:04:05+00:00", "2020-01-02T03:04:05-00:00"],
    "mixed_naive_and_zoned": ["2020-01-02", "2020-01-02T03:04:05+01:00"],
    "month_first": ["01/02/2020", "12/11/2020"],
    "no_year": ["01/02", "Mar 3"],
    "loose": ["2020-1-2", " 2020-01-02", "2020-01-02 ", "2020-01-02T03", "2020-01-02t03:04",
              "2020-01-02T03:04:05,5", "20200102T030405", "2020-01-02T03:04:05.",
              "2020-01-02T03:04:5", "2020-01-02T03:04:05z", "2020-01-02T03:04:05 +01:00",
              "2020-01-02T03:04:05UTC", "2020-01-02T03:04:05+01:60", "Jan 2 2020 3pm"],
    "mostly_native": ["2020-01-02", "2020-01-03", "Jan 4 2020", "2020-01-05"],
    "iso_only": ["2020-W01-1", "2020-01-02", "2020-01-02T24:00:00"],
}


@pytest.mark.parametrize("dtype", ["str", object])
@pytest.mark.parametrize("name", sorted(FORMATS))
def test_reading_agrees_with_the_general_parsers(name, dtype):
    col = pd.Series(FORMATS[name], dtype=dtype, name="t")
    pd.testing.assert_series_equal(parsed(FORMATS[name], dtype), general(col))


@pytest.mark.parametrize("zones", [[""], ["", "Z", "+01:00", "-0530", "+03"]])
def test_reading_random_iso_stamps_agrees_with_the_general_parser(zones):
    rng = random.Random(7)
    forms = ["-%m-%d", "-%m-%dT%H:%M", "-%m-%d %H:%M:%S", "-%m-%dT%H:%M:%S.%f"]
    values = []
    for _ in range(3000):
        stamp = datetime(rng.randint(1, 9999), 1, 1) + pd.Timedelta(
            seconds=rng.randint(0, 366 * 86400 - 1), microseconds=rng.randint(0, 999999))
        form = rng.choice(forms)
        zone = rng.choice(zones) if "H" in form else ""
        values.append(f"{stamp.year:04d}" + stamp.strftime(form) + zone)
    col = pd.Series(values, name="t")
    pd.testing.assert_series_equal(parsed(values), general(col))


def test_object_columns_of_date_times_are_read_through_their_text():
    values = [datetime(2020, 1, 2, 3, 4, 5), pd.Timestamp("2020-01-03 00:00:01.5")]
    col = pd.Series(values, dtype=object, name="t")
    pd.testing.assert_series_equal(parsed(values, object), general(col))


def test_missing_fields_do_not_depend_on_the_day_of_the_run():
    assert parsed(["03:04", "Feb 29"]).tolist() == [pd.Timestamp("2000-01-01 03:04"),
                                                   pd.Timestamp("2000-02-29")]


@pytest.mark.parametrize("suffix_code, suffix", [(0, ""), (1, " in the training data"),
                                                 (2, " in the holdout data")])
def test_unreadable_stamps_raise_and_leave_the_column(suffix_code, suffix):
    df = pd.DataFrame({"t": ["2020-01-02", "someday"]})
    with pytest.raises(Exception) as e:
        sb._parse_time_col(df, "t", suffix_code)
    assert str(e.value) == text("KORVEXTSLIBS0076E", "t", suffix)
    assert df["t"].tolist() == ["2020-01-02", "someday"]


@pytest.mark.parametrize("values", [[1, 2, 3], [0.5, 1.5, 2.5], [True, False, True]])
def test_numeric_stamps_are_left_as_they_are(values):
    df = pd.DataFrame({"t": values})
    before = df["t"].copy()
    sb._parse_time_col(df, "t")
    pd.testing.assert_series_equal(df["t"], before)


@pytest.mark.parametrize("column", [pd.date_range("2020-01-01", periods=3),
                                    pd.Categorical(["a", "b", "c"])])
def test_stamps_neither_numeric_nor_text_raise(column):
    df = pd.DataFrame({"t": column})
    with pytest.raises(Exception) as e:
        sb._parse_time_col(df, "t", 2)
    assert str(e.value) == text("KORVEXTSLIBS0077E", " in the holdout data")


def expected_warning(stamps):
    """The irregularity test on the interpreter's values with exact statistics."""
    values = pd.Series(stamps).tolist()
    intervals = [b - a for a, b in zip(values, values[1:])]
    intervals = [d.total_seconds() if type(d) is pd.Timedelta else d for d in intervals]
    return (100.0 * statistics.stdev(intervals)) / statistics.mean(intervals) > 20.0


STAMPS = {
    "even": [0, 5, 10, 15],
    "irregular_47": [0, 1, 3],
    "regular_6_7": [0, 10, 21],
    "irregular_24_7": [0, 2, 4, 7],
    "exactly_20": [0, 8, 18, 30],                       # intervals 8, 10, 12: r == 20.0
    "just_above_20": [0, 8, 18, 30.000000000001],
    "just_below_20": [0, 8, 18, 29.999999999999],
    "falling": [30, 20, 10, 0],
    "nearly_cancelled": [0, 1e9, 1.0000001, 2],
    "large_ints": [1_600_000_000_000_000_000 + k for k in (0, 8, 18, 30)],
    "date_times_exactly_20": pd.to_datetime(["2020-01-01 00:00:00", "2020-01-01 00:00:08",
                                             "2020-01-01 00:00:18", "2020-01-01 00:00:30"]),
    "minutes": pd.date_range("2020-01-01", periods=50, freq="min"),
    "zoned_ns": pd.date_range("2020-03-28", periods=80, freq="h", tz="Europe/Paris", unit="ns"),
    "uneven_ms": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-04"]).as_unit("ms"),
}


@pytest.mark.parametrize("name", sorted(STAMPS))
def test_irregular_intervals_warn_as_exact_statistics_decide(name):
    warn = ["earlier"]
    sb._validate_time_interval(pd.DataFrame({"t": STAMPS[name]}), "t", warn, 1)
    tail = [text("KORVEXTSLIBS0004W", " in the training data")] if expected_warning(
        STAMPS[name]) else []
    assert warn == ["earlier"] + tail


def test_hand_worked_ratios():
    for stamps, warned in [([0, 1, 3], True), ([0, 10, 21], False), ([0, 2, 4, 7], True),
                           ([0, 8, 18, 30], False), ([30, 20, 10, 0], False)]:
        warn = []
        sb._validate_time_interval(pd.DataFrame({"t": stamps}), "t", warn)
        assert warn == ([text("KORVEXTSLIBS0004W", "")] if warned else []), stamps


@pytest.mark.parametrize("stamps", [[3, 3, 3], [2.0, 2.0], [0, 5, 0],
                                    pd.to_datetime(["2020-01-01"] * 3)])
def test_zero_mean_interval_raises(stamps):
    warn = []
    with pytest.raises(Exception) as e:
        sb._validate_time_interval(pd.DataFrame({"t": stamps}), "t", warn, 2)
    assert str(e.value) == text("KORVEXTSLIBS0071E", "t", " in the holdout data")
    assert warn == []


@pytest.mark.parametrize("stamps", [[], [5], [5, 9]])
def test_fewer_than_three_stamps_have_no_spread_to_judge(stamps):
    warn = []
    sb._validate_time_interval(pd.DataFrame({"t": stamps}, dtype=float), "t", warn)
    assert warn == []


def test_stamps_of_other_types_take_the_exact_path():
    warn = []
    stamps = pd.Series([0, 1, 3], dtype="uint64")
    sb._validate_time_interval(pd.DataFrame({"t": stamps}), "t", warn)
    assert len(warn) == 1
    with pytest.raises(TypeError):
        sb._validate_time_interval(pd.DataFrame({"t": [1.0, None, 3.0, 4.0]}, dtype=object),
                                   "t", warn)


@pytest.mark.parametrize("last_train, first_holdout, raises", [(5, 5, False), (6, 5, True),
                                                              (4, 5, False)])
def test_holdout_must_not_start_before_training_ends(last_train, first_holdout, raises):
    train = pd.DataFrame({"t": [100, last_train]})   # judged by its last row only
    holdout = pd.DataFrame({"t": [first_holdout, 0]})
    if raises:
        with pytest.raises(Exception, match="KORVEXTSLIBS0087E"):
            sb._validate_time(train, holdout, "t")
    else:
        assert sb._validate_time(train, holdout, "t") is None
