"""MeridexInterpolator: parameter rules, parameters, serialisation, interpolator
choice and the transform's layout, with a fake series package."""
import pickle
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

import korvex_ts_libs.meridex.meridex_interpolator as module
from korvex_ts_libs.meridex.meridex_interpolator import MeridexInterpolator

nan = np.nan


class Interp:
    def __init__(self, kind, *args, **kwargs):
        self.kind, self.args, self.kwargs = kind, args, kwargs

    def __eq__(self, other):
        return (self.kind, self.args, self.kwargs) == (other.kind, other.args, other.kwargs)


def fake_interpolators():
    made = []

    def maker(kind):
        def make(*args, **kwargs):
            made.append(Interp(kind, *args, **kwargs))
            return made[-1]
        return make

    names = ("linear", "cubic", "nearest", "next", "prev", "fill")
    return types.SimpleNamespace(made=made, **{n: maker(n) for n in names})


class Series:
    """A filled series: 'fill' puts its constant, 'prev' the previous value."""

    def __init__(self, values, calls):
        self.values, self.calls = values, calls

    def fillna(self, interp, marker):
        self.calls.append((interp, marker))
        s = pd.Series(self.values, dtype=float)
        if interp.kind == "fill":
            s = s.fillna(interp.args[0])
        elif interp.kind == "prev":
            s = s.ffill().fillna(interp.kwargs["default_value"])
        else:
            s = s.interpolate(limit_direction="both")
        return Series(s.tolist(), self.calls)

    def to_df(self):
        return pd.DataFrame({"timestamp": range(len(self.values)), "value": self.values})


@pytest.fixture
def fake(monkeypatch):
    interps = fake_interpolators()
    calls = []
    ticks = []

    def chronoseq(data, **kwargs):
        if isinstance(data, pd.DataFrame):
            assert kwargs == {"ts_column": "timestamp", "value_column": "value"}
            ticks.append(data["timestamp"].tolist())
            return Series(data["value"].tolist(), calls)
        ticks.append(None)
        return Series(list(data), calls)

    corvid = types.SimpleNamespace(chronoseq=chronoseq)
    monkeypatch.setattr(module, "corvid_interpolators", interps)
    monkeypatch.setattr(module, "corvid", corvid, raising=False)
    return types.SimpleNamespace(interps=interps, calls=calls, ticks=ticks)


def test_defaults(fake):
    m = MeridexInterpolator()
    assert (m.interpolator_type, m.append_tranform, m.ts_icol_loc, m.ts_ocol_loc, m.debug) == (
        "nearest", False, -1, -1, False)
    assert np.isnan(m.missing_val_identifier) and np.isnan(m.input_missing_val_identifier)
    assert (m.default_value, m.imputer_fill_type, m.imputer_fill_value) == (0.0, "value", 0.0)
    assert m.all_args == {"interpolator_type": "nearest", "append_transform": False}
    assert m._timeseries is None and m._timestamps is None and not hasattr(m, "model")
    assert m.corvid_interpolators is fake.interps
    m2 = MeridexInterpolator(missing_val_identifier=-1)
    assert np.isnan(m2.missing_val_identifier) and m2.input_missing_val_identifier == -1


@pytest.mark.parametrize("default, marker, expected", [
    (None, nan, 0.0), (-999, -999, 0.0), (nan, nan, nan), (5, nan, 5), (2.5, -1, 2.5)])
def test_default_value(fake, default, marker, expected):
    got = MeridexInterpolator(default_value=default, missing_val_identifier=marker).default_value
    assert got == expected or (np.isnan(expected) and np.isnan(got))


@pytest.mark.parametrize("kind, kwargs, fill_type, fill_value", [
    ("fill", {"imputer_fill_type": "median"}, "median", None),
    ("fill", {"imputer_fill_type": "mean", "imputer_fill_value": 4}, "mean", None),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": 3}, "value", 3),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": True}, "value", True),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": np.float64(1.5)}, "value",
     np.float64(1.5)),
    ("fill", {"imputer_fill_type": "value"}, "value", 0.0),
    ("fill", {"imputer_fill_value": 5.0}, "value", 0.0),
    ("FILL", {}, "value", 0.0),
])
def test_fill_rules(fake, kind, kwargs, fill_type, fill_value):
    m = MeridexInterpolator(kind, **kwargs)
    assert m.imputer_fill_type == fill_type
    assert m.imputer_fill_value == fill_value and type(m.imputer_fill_value) is type(fill_value)


@pytest.mark.parametrize("kind, kwargs, message_id", [
    ("fill", {"imputer_fill_type": "Mean"}, "KORVEXTSLIBS0062E"),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": "3"}, "KORVEXTSLIBS0066E"),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": None}, "KORVEXTSLIBS0066E"),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": np.int64(3)},
     "KORVEXTSLIBS0066E"),
    ("prev", {"imputer_fill_type": "value"}, "KORVEXTSLIBS0064E"),
    ("linear", {"imputer_fill_value": 1.0}, "KORVEXTSLIBS0064E"),
    ("FILL", {"imputer_fill_type": "value"}, "KORVEXTSLIBS0064E"),
])
def test_fill_rule_errors(fake, kind, kwargs, message_id):
    with pytest.raises(Exception) as info:
        MeridexInterpolator(kind, **kwargs)
    assert type(info.value) is Exception and str(info.value).startswith(message_id + ": ")


def test_extra_keywords_land_in_all_args(fake):
    m = MeridexInterpolator("prev", append_transform=True, window=3)
    assert m.all_args == {"append_transform": False, "window": 3, "interpolator_type": "prev"}
    assert m.append_tranform is False and m.get_model_params() is m.all_args


def test_set_params_changes_what_the_transform_uses(fake):
    m = MeridexInterpolator("nearest", window=3)
    assert m.set_params(interpolator_type="linear", default_value=None) is m
    assert m.interpolator_type == "linear" and m.get_params()["interpolator_type"] == "linear"
    assert m.all_args == {"window": 3, "interpolator_type": "linear", "append_transform": False}
    assert m.default_value == 0.0
    m.set_params()
    assert m.all_args["interpolator_type"] == "linear"
    m.set_params(interpolator_type="fill", imputer_fill_type="mean")
    assert (m.imputer_fill_type, m.imputer_fill_value) == ("mean", None)
    before = dict(vars(m))
    with pytest.raises(Exception, match="KORVEXTSLIBS0064E"):
        m.set_params(interpolator_type="prev", imputer_fill_type="mode")
    assert vars(m) == before


def test_clone_keeps_the_marker_and_the_extra_keywords(fake):
    m = MeridexInterpolator("fill", missing_val_identifier=-999, imputer_fill_type="median")
    params = m.get_params()
    assert params["missing_val_identifier"] == -999 and params["imputer_fill_type"] == "median"
    c = clone(m)
    assert c.input_missing_val_identifier == -999 and c.imputer_fill_type == "median"
    assert "missing_val_identifier=-999" in repr(m)


def test_counts_as_fitted_without_fit(fake):
    from sklearn.pipeline import make_pipeline
    from sklearn.utils.validation import check_is_fitted
    m = MeridexInterpolator("linear")
    check_is_fitted(m)
    assert m.__sklearn_tags__().input_tags.allow_nan
    np.testing.assert_array_equal(make_pipeline(m).transform([[1.0], [nan], [3.0]]),
                                  [[1.0], [2.0], [3.0]])


def test_parameter_descriptions():
    names = ["linear", "cubic", "prev", "next", "nearest", "fill"]
    assert MeridexInterpolator.get_param_dist(10) == {"interpolator_type": names}
    assert MeridexInterpolator.get_param_ranges() == ({"transform_name": names},
                                                      {"transform_name": (0, 5, 0)})


@pytest.mark.parametrize("name, default, expected", [
    ("linear", 0.0, Interp("linear")), ("Linear", 0.0, Interp("linear")),
    ("cubic", 0, Interp("cubic", fill_value=0.0)), ("nearest", 0.0, Interp("nearest")),
    ("next", 2, Interp("next", default_value=2)), ("PREV", 3.5, Interp("prev", default_value=3.5)),
])
def test_get_transform(fake, name, default, expected):
    m = MeridexInterpolator(default_value=default)
    got = m._getTransform({"interpolator_type": name})
    assert got == expected
    if name == "cubic":
        assert type(got.kwargs["fill_value"]) is float


def test_get_transform_fill_and_unknown(fake):
    m = MeridexInterpolator("fill", imputer_fill_type="value", imputer_fill_value=7)
    assert m._getTransform(m.all_args) == Interp("fill", 7)
    assert m._getTransform({"interpolator_type": "spline"}) is None
    with pytest.raises(KeyError):
        m._getTransform({})


def test_missing_package_is_reported_where_it_is_needed(fake, monkeypatch):
    monkeypatch.setattr(module, "corvid_interpolators", None)
    monkeypatch.setattr(module, "_corvid_import_error", ImportError("no engine"))
    m = MeridexInterpolator("prev")  # constructing needs no package
    np.testing.assert_array_equal(m.transform([[1.0], [2.0]]), [[1.0], [2.0]])
    with pytest.raises(ImportError, match="KORVEXTSLIBS0362E.*no engine"):
        m.transform([[1.0], [nan]])


def test_pickle_round_trip(fake):
    m = MeridexInterpolator("prev", ts_icol_loc=[0])
    assert m.fit(None) is m
    m.transform([[0, 1.0], [1, nan]])
    state = m.__getstate__()
    assert state["_timeseries"] is None and state["model"] is None
    assert state["corvid_interpolators"] is None and m.model is not None
    restored = pickle.loads(pickle.dumps(m))
    assert restored.corvid_interpolators is fake.interps and restored.model is None
    assert restored._timestamps == [0.0, 1.0]
    fresh = pickle.loads(pickle.dumps(MeridexInterpolator()))
    assert fresh.model is None


def test_transform_none(fake):
    m = MeridexInterpolator()
    assert m.transform(None) is None and m._timestamps is None


TABLE = [[100.0, 1.0, 10.0], [110.0, nan, nan], [120.0, 3.0, 30.0]]
FULL = [[100.0, 1.0, 10.0], [110.0, 2.0, 20.0], [120.0, 3.0, 30.0]]


@pytest.mark.parametrize("kwargs, columns", [
    ({}, lambda t: [t[:, 0], t[:, 1], t[:, 2]]),
    ({"ts_icol_loc": [0]}, lambda t: [t[:, 1], t[:, 2]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": [2]}, lambda t: [t[:, 1], t[:, 2], t[:, 0]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 0}, lambda t: [t[:, 0], t[:, 1], t[:, 2]]),
    ({"ts_ocol_loc": [0]}, lambda t: [np.arange(3.0), t[:, 0], t[:, 1], t[:, 2]]),
    ({"ts_icol_loc": [0], "append_tranform": True, "ts_ocol_loc": [0]},
     lambda t: [t[:, 0], t[:, 1], t[:, 2], t[:, 1], t[:, 2]]),
])
def test_layout_does_not_depend_on_missing_cells(fake, kwargs, columns):
    full = np.array(FULL)
    expected = np.column_stack(columns(full))
    m = MeridexInterpolator("linear", **kwargs)
    for table in (FULL, TABLE) if "ts_icol_loc" in kwargs else (FULL,):
        got = m.transform(table)
        if "append_tranform" in kwargs and table is TABLE:
            np.testing.assert_array_equal(got[:, 1:3], np.array(TABLE)[:, 1:])  # as given
            got = np.delete(got, [1, 2], axis=1)
            exp = np.delete(expected, [1, 2], axis=1)
        else:
            exp = expected
        np.testing.assert_allclose(got, exp)
        assert got.dtype == np.float64 and got.flags.writeable


def test_marker_cells_are_missing_and_the_input_is_untouched(fake):
    table = np.array([[1, -999], [2, 4], [-999, 6]])
    before = table.copy()
    got = MeridexInterpolator("prev", missing_val_identifier=-999, default_value=7,
                              append_tranform=True).transform(table)
    np.testing.assert_array_equal(got, [[1, nan, 1, 7], [2, 4, 2, 4], [nan, 6, 2, 6]])
    np.testing.assert_array_equal(table, before)
    ints = MeridexInterpolator().transform(np.array([[1, 2], [3, 4]]))
    assert ints.dtype == np.float64
    # A marker that no number equals marks nothing.
    text = MeridexInterpolator(missing_val_identifier="NA").transform([[1.0, 2.0]])
    np.testing.assert_array_equal(text, [[1.0, 2.0]])


@pytest.mark.parametrize("ts_icol_loc, fill_in", [([3], "3"), ([-1], "-1"), ([7, 0], "7")])
def test_time_stamp_column_outside_the_table(fake, ts_icol_loc, fill_in):
    m = MeridexInterpolator(ts_icol_loc=ts_icol_loc)
    with pytest.raises(AssertionError) as info:
        m.transform(TABLE)
    assert str(info.value).startswith("KORVEXTS0029E: ") and fill_in in str(info.value)
    assert m._timestamps is None


def test_time_stamps_become_whole_ticks_and_must_be_finite(fake):
    # The ticks are the time stamps cut toward zero: 10.7 gives 10, -0.5 gives 0.
    table = [[10.7, 1.0], [-0.5, nan], [12.0, 3.0]]
    m = MeridexInterpolator("linear", ts_icol_loc=[0], ts_ocol_loc=[0])
    got = m.transform(table)
    np.testing.assert_array_equal(got, [[10.0, 1.0], [0.0, 2.0], [12.0, 3.0]])
    assert m._timestamps == [10, 0, 12] and all(type(t) is int for t in m._timestamps)
    assert np.signbit(got[1, 0]) == False  # noqa: E712 (0, not -0)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0361E"):
        MeridexInterpolator(ts_icol_loc=[0]).transform([[nan, 1.0], [1.0, nan]])
    with pytest.raises(ValueError, match="KORVEXTSLIBS0361E"):
        MeridexInterpolator(ts_icol_loc=[0]).transform([[np.inf, 1.0], [1.0, nan]])


@pytest.mark.parametrize("ts_ocol_loc, append, shown", [
    ([4], False, "4"), ([-1], False, "-1"), ([7], True, "7"), ([3, 0], False, None)])
def test_time_stamp_output_position_outside_the_output(fake, ts_ocol_loc, append, shown, capsys):
    # Three value columns: a position beyond the output's width is reported on
    # standard output and the ticks go first; the width itself puts them last.
    table = [[1.0, 2.0, 3.0], [nan, 5.0, 6.0]]
    m = MeridexInterpolator("linear", ts_ocol_loc=ts_ocol_loc, append_tranform=append)
    got = m.transform(table)
    out = capsys.readouterr().out
    if shown is None:
        assert out == ""
        np.testing.assert_array_equal(got[:, 3], [0, 1])
    else:
        assert out == "Timestamp output location is outside range ts_ocol_loc=" + shown + "\n"
        np.testing.assert_array_equal(got[:, 0], [0, 1])
        assert got.shape == (2, 7 if append else 4)


@pytest.mark.parametrize("kind, kwargs, column", [
    ("linear", {}, [nan, nan]),
    ("nearest", {}, [nan, nan]),
    ("prev", {"default_value": 7}, [7.0, 7.0]),
    ("fill", {"imputer_fill_type": "mean"}, [0.0, 0.0]),
])
def test_a_column_without_known_value_is_reported(fake, kind, kwargs, column):
    table = [[nan, 1.0, nan], [nan, nan, nan]]
    with pytest.warns(RuntimeWarning, match=r"KORVEXTSLIBS0363W: The value columns \[0, 2\]"):
        got = MeridexInterpolator(kind, **kwargs).transform(table)
    np.testing.assert_array_equal(got[:, 0], column)
    np.testing.assert_array_equal(got[:, 2], column)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        MeridexInterpolator(kind, **kwargs).transform([[nan, 1.0], [2.0, nan]])


def test_fill_with_column_means_and_medians(fake):
    m = MeridexInterpolator("fill", imputer_fill_type="mean", default_value=-5)
    with pytest.warns(RuntimeWarning, match="KORVEXTSLIBS0363W"):
        got = m.transform([[1, 10, nan], [nan, nan, nan], [3, 30, nan]])
    np.testing.assert_array_equal(got, [[1, 10, -5], [2, 20, -5], [3, 30, -5]])
    assert [i.args for i in fake.interps.made] == [(2.0,), (20.0,), (-5,)]
    assert m.imputer_fill_value == -5  # the last column has no known value
    med = MeridexInterpolator("fill", imputer_fill_type="median")
    med.transform([[1, 10], [nan, nan], [3, 30], [10, 31]])
    assert [i.args for i in fake.interps.made[3:]] == [(3.0,), (30.0,)]


def test_value_columns_keep_input_order_and_n_features_counts_the_time_stamps(fake):
    table = [[1, 0, 10, 100], [nan, 1, nan, nan], [3, 2, 30, 300]]
    m = MeridexInterpolator("linear", ts_icol_loc=[1])
    got = m.transform(table)
    np.testing.assert_array_equal(got, [[1, 10, 100], [2, 20, 200], [3, 30, 300]])
    assert m.n_features_ == 4 and m._timestamps == [0.0, 1.0, 2.0]
    assert len(fake.calls) == 3 and all(np.isnan(marker) for _, marker in fake.calls)
    # Each series is built from the column's values alone, in row order, with or
    # without a time-stamp column.
    assert fake.ticks == [None] * 3
    MeridexInterpolator("linear").transform([[1.0], [nan]])
    assert fake.ticks[-1] is None


def test_debug_prints_the_input(fake, capsys):
    MeridexInterpolator(debug=True).transform([[1.0]])
    out = capsys.readouterr().out
    assert "MeridexInterpolator'> transform \n X==[[1.]]" in out


def test_invalid_input(fake):
    with pytest.raises(ValueError):
        MeridexInterpolator().transform([])
    with pytest.raises(ValueError):
        MeridexInterpolator().transform([["a"]])
    from scipy import sparse
    with pytest.raises(TypeError):
        MeridexInterpolator().transform(sparse.csr_matrix(np.eye(2)))


FAILED_IMPORT = r"""
import logging, pickle, sys
logging.basicConfig(level=logging.WARNING, format="%(message)s")
sys.modules["korvex_ts_libs.deps.corvid.functions.interpolators"] = None
import numpy as np
import korvex_ts_libs.meridex.meridex_interpolator as module
m = module.MeridexInterpolator("prev")
restored = pickle.loads(pickle.dumps(m))
print("interpolators", module.corvid_interpolators, restored.corvid_interpolators)
print(m.transform([[1.0], [2.0]]).tolist())
try:
    m.transform([[1.0], [np.nan]])
except ImportError as e:
    print(str(e).split(":")[0])
"""


def test_a_failed_package_import_is_reported_at_use():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", FAILED_IMPORT], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr.splitlines()[0] == "Exception importing corvid"
    assert out.stdout.splitlines() == ["interpolators None None", "[[1.0], [2.0]]",
                                       "KORVEXTSLIBS0362E"]
