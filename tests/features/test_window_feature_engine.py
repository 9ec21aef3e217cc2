"""The per-window feature engine: names, order and shapes of the result row."""
import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def engine(lt):
    return lt.customTimeSeriesFeatures([0, 1], [0], [], None, lookback_win=4, n_jobs=1)


@pytest.fixture
def fake_map(lt, fm, monkeypatch):
    """A mapper with features of every result form."""
    table = {
        "three": lambda x: [1.0, 2.0, 3.0],
        "nothing": lambda x: [],
        "pair": lambda x: np.array([float(x.iloc[0]), float(x.iloc[-1])]),
        "last": lambda x: float(x.iloc[-1]),
    }
    monkeypatch.setattr(lt, "mapper", lambda name: table[name] if name in table else fm.mapper(name))


WINDOW = pd.DataFrame({0: [1.0, 2.0, 4.0, 8.0], 1: [3.0, 1.0, 2.0, 5.0]})


def columns(row):
    return list(row.columns)


def test_nothing_to_compute_gives_no_table(engine):
    assert engine._apply_transformer_func(WINDOW) is None
    assert engine._apply_transformer_func(pd.DataFrame(), func_list=["mean_change"]) is None


def test_empty_func_list_gives_one_empty_row(engine):
    row = engine._apply_transformer_func(WINDOW, func_list=[])
    assert row.shape == (1, 0)


def test_result_forms_and_suffixes(engine, fake_map):
    row = engine._apply_transformer_func(WINDOW, func_list=["three", "nothing", "last"])
    assert columns(row) == ["c0_three_0", "c0_three_1", "c0_three_2", "c0_last",
                            "c1_three_0", "c1_three_1", "c1_three_2", "c1_last"]
    assert row.iloc[0].tolist() == [1, 2, 3, 8, 1, 2, 3, 5]


@pytest.mark.parametrize("native", [True, False])
def test_layout_groups_by_column_mapped_first(lt, engine, fm, monkeypatch, native):
    if not native:
        original = lt.mapper
        monkeypatch.setattr(lt, "mapper", lambda name: original(name))
    row = engine._apply_transformer_func(WINDOW, pd_func_list=["mean", "std"],
                                         func_list=["fft_coefficient_real"])
    assert columns(row) == ["c0_fft_coefficient_real_0", "c0_fft_coefficient_real_1",
                            "c0_fft_coefficient_real_2", "c0_mean", "c0_std",
                            "c1_fft_coefficient_real_0", "c1_fft_coefficient_real_1",
                            "c1_fft_coefficient_real_2", "c1_mean", "c1_std"]
    np.testing.assert_allclose(row.iloc[0].to_numpy(dtype=float),
                               [15, -3, -5, 3.75, np.std([1, 2, 4, 8], ddof=1),
                                11, 1, -1, 2.75, np.std([3, 1, 2, 5], ddof=1)])
    assert list(row.index) == [0]


@pytest.mark.parametrize("native", [True, False])
def test_repeated_names_repeat_columns(lt, engine, monkeypatch, native):
    if not native:
        original = lt.mapper
        monkeypatch.setattr(lt, "mapper", lambda name: original(name))
    row = engine._apply_transformer_func(WINDOW[[0]], func_list=["mean_change", "mean_change"],
                                         pd_func_list=lt.PD_FUNC_LIST_UNION)
    assert columns(row).count("c0_mean_change") == 2
    assert columns(row).count("c0_sum") == 2
    sums = row.loc[0, "c0_sum"]
    assert sums.tolist() == [15.0, 15.0]
    assert row.shape == (1, 12)


def test_text_labels_name_the_prefix(engine):
    df = WINDOW.rename(columns={0: "x", 1: 12})
    row = engine._apply_transformer_func(df, pd_func_list=["max"])
    assert columns(row) == ["cx_max", "c12_max"]


def test_engine_failures_reach_the_caller(engine):
    with pytest.raises(ValueError, match="unknown window feature 'no_such_feature'"):
        engine._apply_transformer_func(WINDOW, func_list=["no_such_feature"])
    with pytest.raises((AttributeError, ValueError, TypeError)):
        engine._apply_transformer_func(WINDOW, pd_func_list=["no_such_aggregation"])


def test_non_numeric_window_uses_reference_path(engine):
    df = pd.DataFrame({0: ["a", "b", "c", "d"]})
    row = engine._apply_transformer_func(df, pd_func_list=["max", "min"])
    assert row.iloc[0].tolist() == ["d", "a"]


def test_custom_method_is_used_directly(engine):
    row = engine._apply_custom_transformer_func(["mean_change", "identity"], WINDOW[0], "p_")
    assert columns(row) == ["p_mean_change", "p_identity_0", "p_identity_1", "p_identity_2",
                            "p_identity_3"]
    assert row.iloc[0].tolist() == [7 / 3, 1, 2, 4, 8]
    assert engine._apply_custom_transformer_func([], WINDOW[0]).shape == (1, 0)
