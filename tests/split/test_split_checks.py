"""Size and column checks of holdout splitting."""
import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.utils import split_bench as sb
from korvex_ts_libs.utils.messages.messages import Messages


def frame(n, columns=("a", "b")):
    return pd.DataFrame({c: np.arange(n, dtype=float) + i for i, c in enumerate(columns)})


def text(message_id, *fill_ins):
    return Messages.get_message(*fill_ins, message_id=message_id)


def test_module_binds_its_constants_and_logger():
    assert sb.UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE == 20000
    assert sb.UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE == 80000
    assert sb.UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE == 300000
    assert sb.UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE == 1000000
    assert sb.tslogger.name == "korvex_ts_libs.utils.split_bench"
    assert sb.pd is pd and sb.np is np and sb.array is np.array


@pytest.mark.parametrize("tshirt", ["S", "M", "L", "XL", None, "xl"])
@pytest.mark.parametrize("rows", [0, 7])
def test_too_few_rows_raise_whatever_the_tier(rows, tshirt):
    warn = []
    with pytest.raises(Exception, match="KORVEXTSLIBS0084E"):
        sb._validate_data_len(tshirt, frame(rows), warn)
    assert warn == []


@pytest.mark.parametrize("rows, warned", [(8, True), (36, True), (37, False)])
def test_short_data_is_kept_with_a_warning(rows, warned):
    df, warn = frame(rows), []
    assert sb._validate_data_len("L", df, warn) is df
    assert warn == ([text("KORVEXTSLIBS0007W")] if warned else [])


@pytest.mark.parametrize("tier, bound", [("S", 20000), ("M", 80000), ("L", 300000),
                                         ("XL", 1000000)])
def test_data_over_the_tier_bound_keeps_its_last_rows(tier, bound):
    warn = []
    exact = frame(bound, columns=("a",))
    assert sb._validate_data_len(tier, exact, warn) is exact and warn == []
    over = frame(bound + 1, columns=("a",))
    out = sb._validate_data_len(tier, over, warn)
    assert len(out) == bound and out["a"].iloc[0] == 1.0 and len(over) == bound + 1
    assert warn == [text("KORVEXTSLIBS0005W", str(bound))]


@pytest.mark.parametrize("tier", ["s", "XXL", "", None])
def test_unknown_tier_keeps_everything(tier):
    df, warn = frame(100000, columns=("a",)), []
    assert sb._validate_data_len(tier, df, warn) is df and warn == []


@pytest.mark.parametrize(
    "train, holdout, size, kept, new_size",
    [
        (67, 33, 33, 33, 33),        # 33 < 33.333...: unchanged
        (66, 33, 33, 33, 33),        # 33 == 33.0: the test is strict
        (60, 40, 40, 33, 33),        # capped to a third of 100 rows
        (50, 50, 0.5, 33, 1 / 3),    # a fraction above 1/3 becomes 1/3
        (50, 50, 0.2, 50, 0.2),
        (50, 50, 1 / 3, 50, 1 / 3),
    ])
def test_holdout_length_cap(train, holdout, size, kept, new_size):
    hold, warn = frame(holdout), []
    out, out_size = sb._validate_holdout_len(frame(train), hold, size, warn)
    assert len(out) == kept and out_size == new_size and type(out_size) is type(new_size)
    assert len(hold) == holdout
    capped = kept != holdout or new_size != size
    assert warn == ([text("KORVEXTSLIBS0006W")] if capped else [])
    if capped:
        assert out["a"].tolist() == hold["a"].iloc[:kept].tolist()


@pytest.mark.parametrize(
    "holdout_columns, message_id, fill_ins",
    [
        (("b", "a"), "KORVEXTSLIBS0082E", (["b", "a"], ["a", "b"])),
        (("a", "b", "c"), "KORVEXTSLIBS0081E", (3, 2)),
        (("x", "y", "z"), "KORVEXTSLIBS0081E", (3, 2)),
    ])
def test_holdout_columns_must_match(holdout_columns, message_id, fill_ins):
    with pytest.raises(Exception) as e:
        sb._validate_training_holdout_metadata(frame(5), frame(5, holdout_columns))
    assert str(e.value) == text(message_id, *fill_ins)
    assert sb._validate_training_holdout_metadata(frame(5), frame(3)) is None
