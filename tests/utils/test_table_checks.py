"""The shared checks of tables and column lists: what each refuses, with which text."""
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from korvex_ts_libs.utils.messages.messages import Messages
from korvex_ts_libs.utils.table_checks import check_columns, check_table

TABLE = np.arange(12.0).reshape(4, 3)


@pytest.mark.parametrize("X, kwargs, kind, message_id", [
    (None, {}, TypeError, "KORVEXTSLIBS1400E"),
    ({"a": [1, 2]}, {}, TypeError, "KORVEXTSLIBS1400E"),
    (3.0, {}, TypeError, "KORVEXTSLIBS1400E"),
    ("abc", {}, TypeError, "KORVEXTSLIBS1400E"),
    ([[1.0, 2.0], [3.0]], {}, TypeError, "KORVEXTSLIBS1400E"),      # ragged rows
    (np.zeros((2, 2, 2)), {}, ValueError, "KORVEXTSLIBS1401E"),
    (np.zeros(4), {"one_dimensional": False}, ValueError, "KORVEXTSLIBS1401E"),
    (np.array([[1.0, "a"]], dtype=object), {}, ValueError, "KORVEXTSLIBS1402E"),
    (pd.DataFrame({"x": [1.0, 2.0], "s": ["a", "b"]}), {}, ValueError, "KORVEXTSLIBS1402E"),
])
def test_refusals(X, kwargs, kind, message_id):
    with pytest.raises(kind) as info:
        check_table(X, "X", **kwargs)
    assert type(info.value) is kind and str(info.value).startswith(message_id)
    assert str(info.value).startswith(message_id + ": X must ")


@pytest.mark.parametrize("X, kwargs", [
    (TABLE, {}),
    (TABLE[:0], {}),                                      # no rows: left to the caller
    (np.zeros(4), {}),                                    # one column
    (np.zeros(4), {"one_dimensional": None}),             # left to the caller's validation
    (pd.DataFrame(TABLE), {}),
    (TABLE.tolist(), {}),
    (np.array([["1.5", "2"]]), {}),                       # texts that read as numbers
    (np.array([[1.0, None]], dtype=object), {}),          # None counts as missing
    (pd.DataFrame({"t": ["a", "b"]}), {"numbers_only": False}),
    (sp.csr_matrix(TABLE), {}),
    (sp.dok_array(TABLE), {}),                            # a sparse table that is a dict too
])
def test_accepted(X, kwargs):
    check_table(X, "X", **kwargs)


def test_texts_name_the_argument_the_column_and_the_value():
    frame = pd.DataFrame({"x": [1.0, 2.0], "s": [3.0, "oops"]})
    with pytest.raises(ValueError, match=r"column 1 \('s'\) holds 'oops'"):
        check_table(frame, "supporting_features")
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1400E: supporting_features must be a table.*got NoneType"):
        check_table(None, "supporting_features")
    assert Messages.get_message("X", "", "int", message_id="KORVEXTSLIBS1400E").endswith("got int.")


@pytest.mark.parametrize("columns, kind, message_id", [
    (3, TypeError, "KORVEXTSLIBS1403E"),
    (None, TypeError, "KORVEXTSLIBS1403E"),
    ("ab", TypeError, "KORVEXTSLIBS1403E"),
    ([1.5], TypeError, "KORVEXTSLIBS1403E"),
    ([True], TypeError, "KORVEXTSLIBS1403E"),
    ([[0, 1]], TypeError, "KORVEXTSLIBS1403E"),
    ([3], ValueError, "KORVEXTSLIBS1404E"),
    ([0, -4], ValueError, "KORVEXTSLIBS1404E"),
])
def test_column_list_refusals(columns, kind, message_id):
    with pytest.raises(kind, match="^" + message_id + ": target_columns "):
        check_columns(columns, 3, "target_columns")


@pytest.mark.parametrize("columns", [[], [0, 2], (1,), np.array([0, -1]), [np.int64(2)]])
def test_column_lists_accepted(columns):
    check_columns(columns, 3, "target_columns")
