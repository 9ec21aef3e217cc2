import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds import (
    Inputdata, mts, tes)


def test_new_objects_hold_their_initial_items():
    assert Inputdata().get_datadict() == {"dm": None}
    assert mts().get_datadict() == {"dm": None} and mts().get_dm() is None
    t = tes()
    assert t.get_datadict() == {"dm": None, "ts": None} and t.get_ts() is None
    with pytest.raises(KeyError, match="eid"):
        t.get_eid()
    assert type(Inputdata).__name__ == "ABCMeta"
    assert issubclass(tes, Inputdata) and issubclass(mts, Inputdata)


@pytest.mark.parametrize("call, shape, kind", [
    (lambda o: o.create_dm(10, 3), (10, 3), "f"),
    (lambda o: o.create_dm(10, 3, 2), (10, 6), "f"),
    (lambda o: o.create_dm3d(10, 3, 2), (10, 3, 2), "f"),
    (lambda o: o.create_dm(4, 2, dtype=int), (4, 2), "i"),
])
def test_create_dm(call, shape, kind):
    o = tes()
    call(o)
    dm = o.get_dm()
    assert dm.shape == shape and dm.dtype.kind == kind and not dm.any()


def test_columns_are_stored_as_one_column_in_row_major_order():
    t = tes()
    t.create_ts(5)
    t.create_eid(5)
    assert t.get_ts().shape == (5, 1) and t.get_ts().dtype == np.float64
    assert t.get_eid().shape == (5, 1) and t.get_eid().dtype.kind == "i"
    t.set_ts([3.0, 1.5, 7.0])
    np.testing.assert_array_equal(t.get_ts(), [[3.0], [1.5], [7.0]])
    t.set_eid(np.arange(6).reshape(2, 3))
    np.testing.assert_array_equal(t.get_eid().ravel(), np.arange(6))
    t.set_ts([])
    assert t.get_ts().shape == (0, 1)
    t.set_eid(["b", "a"])
    assert list(t.get_eid().ravel()) == ["b", "a"]


def test_set_dm_keeps_the_object_and_create_replaces_it():
    o = mts()
    m = np.ones((2, 2))
    o.set_dm(m)
    assert o.get_dm() is m
    o.create_dm(2, 2)
    assert o.get_dm() is not m and not o.get_dm().any()


@pytest.mark.parametrize("bad", [(1.0, 2.0), type("L", (list,), {})([1.0])])
def test_set_ts_refuses_what_cannot_be_reshaped(bad):
    t = tes()
    with pytest.raises(AttributeError):
        t.set_ts(bad)
    assert t.get_ts() is None


@pytest.mark.parametrize("call, kind", [
    (lambda: tes().create_ts(None), TypeError),
    (lambda: tes().create_ts(2.5), TypeError),
    (lambda: tes().create_eid(-1), ValueError),
    (lambda: mts().create_dm(5, "3"), TypeError),
    (lambda: mts().create_dm3d(5, 2, 1.0), TypeError),
])
def test_sizes_that_are_not_whole_numbers_are_clear_errors(call, kind):
    with pytest.raises(kind, match="^KORVEXTSLIBS1413E: n\\w+ must be a whole number, 0 or more"):
        call()
