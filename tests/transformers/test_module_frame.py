"""The lag_tensors module: imports, feature-name lists, classes."""
import importlib

import pytest


def test_feature_name_lists(lt):
    assert len(lt.FUNC_LIST_UNION) == 18
    assert lt.FUNC_LIST_UNION[0] == "rate_of_change" and lt.FUNC_LIST_UNION[-1] == "quantile_range"
    assert lt.FUNC_LIST_UNION == lt.FUNC_LIST_ASS + lt.FUNC_LIST_WT + lt.FUNC_LIST_FFT + lt.FUNC_LIST_HOF
    assert len(lt.PD_FUNC_LIST_UNION) == 10
    assert lt.PD_FUNC_LIST_UNION[4] == lt.PD_FUNC_LIST_UNION[7] == "sum"
    assert "absoluate_sum_of_change" in lt.FUNC_LIST_ASS and "trend_slop" in lt.FUNC_LIST_ASS
    assert lt.PD_FUNC_LIST_SS == ["mean", "max", "min", "median", "sum", "std", "var"]


def test_imported_names(lt):
    import numpy, pandas
    from sklearn.utils.validation import check_array, check_is_fitted
    from korvex_ts_libs.quill.estimators.utils.chronoseq import get_max_lookback
    assert lt.np is numpy and lt.pd is pandas
    assert lt.check_array is check_array and lt.check_is_fitted is check_is_fitted
    assert lt.get_max_lookback is get_max_lookback
    for name in ["mapper", "cpu_count", "Parallel", "delayed", "check_random_state", "Messages"]:
        assert hasattr(lt, name)


@pytest.mark.parametrize("name, bases", [
    ("TimeTensorTransformer", ["DataTransformer"]),
    ("Flatten", ["TimeTensorTransformer"]),
    ("NormalizedFlatten", ["TimeTensorTransformer", "TargetTransformer"]),
    ("DifferenceFlatten", ["TimeTensorTransformer", "TargetTransformer"]),
    ("DifferenceFlattenX", ["TimeTensorTransformer", "TargetTransformer"]),
    ("DifferenceNormalizedFlatten", ["DifferenceFlatten"]),
    ("LocalizedFlatten", ["TimeTensorTransformer", "TargetTransformer"]),
    ("LocalizedFlattenX", ["TimeTensorTransformer", "TargetTransformer"]),
    ("NormalizedFlattenX", ["TimeTensorTransformer", "TargetTransformer"]),
])
def test_classes(lt, name, bases):
    cls = getattr(lt, name)
    assert [b.__name__ for b in cls.__bases__] == bases
    assert cls.__module__ == "korvex_ts_libs.quill.transformers.preprocessing.lag_tensors"
    assert cls.__qualname__ == name and cls.__doc__


def test_operation_order(lt):
    ops = [k for k, v in vars(lt.TimeTensorTransformer).items() if callable(v)]
    assert ops[:4] == ["__init__", "_check_meta_data", "_adjust_indices", "_check_window_params"]
    assert ops[-4:] == ["fit", "o_transform", "transform", "n_transform"]
    assert [k for k in vars(lt.LocalizedFlattenX) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_pre_fit", "_check_window_params", "_check_meta_data", "fit", "transform",
        "inverse_transform", "_transform_stats", "_inverse_transform_stats"]


def test_adjust_indices_defaults_are_distinct_shared_lists(lt):
    import inspect
    params = inspect.signature(lt.TimeTensorTransformer._adjust_indices).parameters
    assert params["target_columns"].default == [] == params["feature_columns"].default
    assert params["target_columns"].default is not params["feature_columns"].default
    from typing import List, get_type_hints
    assert get_type_hints(lt.TimeTensorTransformer._adjust_indices) == {
        "target_columns": List[int], "feature_columns": List[int]}
    a, b = lt.Flatten([0], [0]), lt.LocalizedFlatten([0], [0])
    a._adjust_indices()
    b._adjust_indices()
    assert a.target_col_index is b.target_col_index is params["target_columns"].default


def test_reimport_returns_same_module(lt):
    assert importlib.import_module(lt.__name__) is lt
