"""Input that cannot be a table: the windowing, window-feature and small-data window
transformers refuse it with the shared check's texts instead of internal errors."""
import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors as lt
from korvex_ts_libs.sklearn import compact_lag_shapers as cl

TABLE = np.column_stack([np.arange(30.0), np.sin(np.arange(30.0)), np.cos(np.arange(30.0))])
NOT_TABLES = [
    (None, TypeError, "KORVEXTSLIBS1400E"),
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E"),
    (3.0, TypeError, "KORVEXTSLIBS1400E"),
    ("abc", TypeError, "KORVEXTSLIBS1400E"),
    (TABLE.reshape(30, 3, 1), ValueError, "KORVEXTSLIBS1401E"),
]


def window(name):
    kwargs = {"n_jobs": 1} if name == "SummaryStatistics" else {}
    features = [0, 1] if name.endswith("X") else [1]  # the exogenous forms need more than the target
    return getattr(lt, name)(features, [1], lookback_win=5, **kwargs)


@pytest.mark.parametrize("name", ["Flatten", "TimeTensorTransformer", "NormalizedFlatten",
                                  "DifferenceFlatten", "LocalizedFlattenX", "SummaryStatistics"])
@pytest.mark.parametrize("X, kind, message_id", NOT_TABLES)
def test_window_transformers(name, X, kind, message_id):
    with pytest.raises(kind, match="^" + message_id + ": X must "):
        window(name).fit(X)
    fitted = window(name).fit(TABLE)
    with pytest.raises(kind, match="^" + message_id + ": X must "):
        fitted.transform(X)


def test_window_transformers_leave_one_dimensional_input_to_scikit_learn():
    with pytest.raises(ValueError, match="Reshape your data"):
        window("Flatten").fit(TABLE[:, 0])


TEXT_COLUMN = pd.DataFrame(TABLE).assign(**{"2": ["a%d" % i for i in range(30)]})
SMALL = [
    ("window", lambda: cl.SmallDataWindowTransformer(lookback_window=3)),
    ("exogenous", lambda: cl.SmallDataWindowExogenousTransformer(lookback_window=3,
                                                                 lookahead_columns=[1])),
    ("target", lambda: cl.SmallDataWindowTargetTransformer(2)),
]


@pytest.mark.parametrize("label, make", SMALL)
@pytest.mark.parametrize("X, kind, message_id", NOT_TABLES + [
    (TEXT_COLUMN, ValueError, "KORVEXTSLIBS1402E")])
def test_small_data_transformers(label, make, X, kind, message_id):
    t = make().fit(TABLE)
    with pytest.raises(kind, match="^" + message_id + ": X must "):
        t.transform(X)
    if label != "target":  # the target transformer's fit ignores its input
        with pytest.raises(kind, match="^" + message_id + ": X must "):
            make().fit(X)


@pytest.mark.parametrize("columns, kind, message_id", [
    ([7], ValueError, "KORVEXTSLIBS1404E"),
    (3, TypeError, "KORVEXTSLIBS1403E"),
    ("x", TypeError, "KORVEXTSLIBS1403E"),
])
def test_small_data_lookahead_columns(columns, kind, message_id):
    t = cl.SmallDataWindowExogenousTransformer(lookback_window=3, lookahead_columns=columns)
    with pytest.raises(kind, match="^" + message_id + ": lookahead_columns "):
        t.fit(TABLE).transform(TABLE)


@pytest.mark.parametrize("horizon", [0, -1, 2.5, "2", None])
def test_small_data_target_horizon(horizon):
    with pytest.raises(ValueError, match="^KORVEXTSLIBS0331E: prediction_horizon "):
        cl.SmallDataWindowTargetTransformer(horizon).transform(TABLE)


@pytest.mark.parametrize("kwargs, kind, text", [
    ({"feature_col_index": [7]}, IndexError, "KORVEXTSLIBS1404E: feature_col_index names column 7"),
    ({"target_col_index": [3]}, IndexError, "KORVEXTSLIBS1404E: target_col_index names column 3"),
    ({"look_ahead_fcol_index": [-4]}, ValueError, "KORVEXTSLIBS1404E: look_ahead_fcol_index"),
    ({"target_col_index": 1}, TypeError, "KORVEXTSLIBS1403E: target_col_index"),
    ({"feature_col_index": "a"}, TypeError, "KORVEXTSLIBS1403E: feature_col_index"),
])
def test_column_lists_naming_no_column_are_refused_at_fit(kwargs, kind, text):
    args = {"feature_col_index": [1], "target_col_index": [1], "lookback_win": 5, **kwargs}
    with pytest.raises(kind, match="^" + text):
        lt.Flatten(**args).fit(TABLE)


@pytest.mark.parametrize("lookback", [2.5, "5", [2.5]])
def test_look_back_that_is_not_whole_is_a_clear_type_error(lookback):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1412E: lookback_win must be a whole number"):
        lt.Flatten([1], [1], lookback_win=lookback).fit(TABLE)


@pytest.mark.parametrize("lookback", [2.5, "3", [3]])
def test_small_data_look_back_that_is_not_whole_is_a_clear_type_error(lookback):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1414E: lookback_window must be None or"):
        cl.SmallDataWindowTransformer(lookback_window=lookback).fit(TABLE)
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1414E: lookback_window must be None or"):
        cl.SmallDataWindowTransformer(lookback_window=lookback).transform(TABLE)


@pytest.mark.parametrize("name", ["Flatten", "TimeTensorTransformer", "DifferenceFlatten"])
@pytest.mark.parametrize("X", [TEXT_COLUMN, TEXT_COLUMN.to_numpy()])
def test_windows_of_texts_name_the_column(name, X):
    """fit keeps the element type; the windows are numbers, so a text is named there."""
    with pytest.raises(ValueError, match=r"^KORVEXTSLIBS1402E: X must hold numbers .* column 3"):
        window(name).fit_transform(X)
