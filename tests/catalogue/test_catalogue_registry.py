"""Display names, step names, filtering and the default candidate list."""
import pytest

from korvex_ts_libs.transforms import imputers as cat

K = cat.KorvexTSImputer

DEFAULT_ORDER = ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd",
                 "incremental_pca", "unrolled_cycler", "flatten_knn", "predictive", "polynomial",
                 "spline", "cubic", "akima", "linear", "barycentric", "quadratic"]


def test_display_name_table():
    names = cat.IMPUTER_DISPLAY_NAMES
    assert list(names) == ["previous", "fill", "next", "unrolled_cycler", "cubic", "linear",
                           "kernel_pca", "pca", "truncated_svd", "incremental_pca", "flatten_knn",
                           "akima", "barycentric", "polynomial", "predictive", "quadratic",
                           "spline"]
    assert sorted(names) == sorted(DEFAULT_ORDER)
    assert names["unrolled_cycler"] == "FlattenIterative" and names["kernel_pca"] == "KernelPCA"


def test_step_and_display_names():
    assert K.get_imputer_name(cat.pca()) == "pca_imputer"
    assert K.get_imputer_name(imputer=cat.unrolled_cycler()) == "unrolled_cycler_imputer"
    assert K.get_imputer_name("pca") == "str_imputer"

    class mine(cat.pca):
        pass

    assert K.get_imputer_name(mine()) == "mine_imputer"
    assert K.get_display_name(cat.pca()) == "PCA"
    with pytest.raises(KeyError, match="PCAImputer"):
        K.get_display_name(cat.PCAImputer())
    with pytest.raises(KeyError, match="mine"):
        K.get_display_name(mine())
    cat.IMPUTER_DISPLAY_NAMES["mine"] = "Mine"
    try:
        assert K.get_display_name(mine()) == "Mine"
    finally:
        del cat.IMPUTER_DISPLAY_NAMES["mine"]
    with pytest.raises(TypeError):
        K.get_imputer_name(cat.pca(), cat.pca())


def test_filtered_imputer_list():
    prev, pca, spline, pca2 = cat.previous(), cat.pca(), cat.spline(), cat.pca()
    out = K.filtered_imputer_list([prev, pca, spline, pca2], ["spline", "previous"])
    assert len(out) == 2 and out[0] is prev and out[1] is spline
    both = K.filtered_imputer_list((prev, pca, pca2), {"pca"})
    assert len(both) == 2 and both[0] is pca and both[1] is pca2
    assert K.filtered_imputer_list([pca], ["PCA", "pca_imputer"]) == []
    assert K.filtered_imputer_list([pca], []) == []
    assert K.filtered_imputer_list([], None) == []
    with pytest.raises(TypeError):
        K.filtered_imputer_list([pca], None)
    with pytest.raises(TypeError):
        K.filtered_imputer_list(5, ["pca"])
    assert "subset" in K.filtered_imputer_list.__doc__


def test_default_list_order_and_defaults():
    first, second = K.get_default_imputer_list(), K.get_default_imputer_list()
    assert [type(x).__name__ for x in first] == DEFAULT_ORDER
    assert all(a is not b for a, b in zip(first, second))
    assert first[0].interpolator_type == "prev" and first[11].order == 3


def test_default_list_routes_each_key():
    columns = [0]
    given = {"ts_icol_loc": columns, "ts_ocol_loc": -1, "default_value": 7.0,
             "imputer_fill_type": "mean"}
    snapshot = dict(given)
    out = K.get_default_imputer_list(**given)
    assert given == snapshot and given["ts_icol_loc"] is columns
    prev, fill, nxt = out[:3]
    assert fill.imputer_fill_type == "mean" and fill.imputer_fill_value is None
    assert prev.imputer_fill_type == "value" and nxt.imputer_fill_type == "value"
    assert prev.default_value == 7.0 and fill.default_value == 7.0 and nxt.default_value == 7.0
    assert fill.ts_icol_loc == columns and fill.ts_icol_loc is not columns
    assert all(x.ts_icol_loc is columns for i, x in enumerate(out) if i != 1)


@pytest.mark.parametrize("key", ["append_tranform", "enable_fillna", "order"])
def test_default_list_refuses_keys_not_every_receiver_takes(key):
    with pytest.raises(TypeError):
        K.get_default_imputer_list(**{key: True})


def test_default_list_takes_no_positional_argument():
    with pytest.raises(TypeError):
        K.get_default_imputer_list(1)
