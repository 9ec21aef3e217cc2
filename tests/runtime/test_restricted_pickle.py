"""The runtime's plain-data unpickler: what it reads, what it refuses, and damaged files."""
import collections
import datetime
import os
import pickle
import random

import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs._testing.runtime_probe import restricted_load

PLAIN = [
    pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"], "t": pd.to_datetime(["2020-01-01", "2020-01-02"])}),
    pd.Series([1, 2, 3], index=pd.date_range("2020", periods=3, freq="D"), name="s"),
    pd.DataFrame({"c": pd.Categorical(["a", "b"])}, index=pd.Index(["r1", "r2"])),
    pd.DataFrame(np.zeros((2, 2)), columns=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
    pd.Series([pd.Timedelta("1D")]),
    pd.Series([1, None], dtype="Int64"),
    pd.period_range("2020", periods=2, freq="M").to_series(),
    np.arange(5),
    np.array(["a", "b"]),
    np.array([[1.5, 2.5]], dtype=np.float32),
    np.array([{"k": 1}, None], dtype=object),
    np.float64(3.0),
    {"a": [1, (2, 3)], "s": {1, 2}, "f": frozenset([1]), "n": None, "b": True},
    collections.OrderedDict(a=1),
    collections.defaultdict(list, a=[1]),
    datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
    pd.Timestamp("2020-01-01", tz="UTC"),
    pd.Series(pd.date_range("2020-03-28", periods=3, tz="Europe/Berlin")),
    b"bytes",
    bytearray(b"mutable"),
    complex(1, 2),
    np.dtype(">i4"),
    np.zeros(2, dtype=[("a", "f8"), ("b", "i4")]),
    np.zeros(2, dtype=np.dtype([("a", "f8"), ("b", "i1")], align=True)),
    np.zeros(2, dtype=[(("title", "a"), "f8"), ("o", "O")]),
    np.zeros(2, dtype=[("n", [("x", "i2"), ("y", "U3")]), ("s", "(2,)f8")]),
    np.zeros(2, dtype={"names": ["a"], "formats": ["i4"], "offsets": [4], "itemsize": 12}),
    np.zeros((2, 2), dtype="M8[ns]"),
    np.dtype([("a", "f8"), ("b", "i4")]),
    # pandas' time scalars among other values: NaT, durations, time stamps
    pd.Series([pd.NaT, pd.Timedelta("1h"), pd.Timestamp("2020-01-01"), None], dtype=object),
    {"nat": pd.NaT, "span": pd.Timedelta(5), "stamp": pd.Timestamp("2020-01-01", tz="UTC"), "na": pd.NA},
    [pd.NaT, pd.Timedelta("1D"), pd.Timestamp("2020-01-01")],
    pd.Timedelta("2D"),
    # every index kind, and object, nullable and categorical columns
    pd.DataFrame({"o": [{"k": 1}, None], "f": pd.array([1.5, None], dtype="Float64"),
                  "b": pd.array([True, None], dtype="boolean"), "s": pd.array(["x", None], dtype="string"),
                  "c": pd.Categorical(["u", "v"], categories=["v", "u"], ordered=True)},
                 index=pd.CategoricalIndex(["p", "q"])),
    pd.Series([1, 2], index=pd.IntervalIndex.from_breaks([0, 1, 3])),
    pd.Series([1, 2], index=pd.timedelta_range("1h", periods=2)),
    pd.Series([1, 2], index=pd.period_range("2020-01", periods=2, freq="M")),
    pd.Series([1, 2], index=pd.RangeIndex(5, 9, 2)),
    pd.Series([1, 2], index=pd.Index([1.5, 2.5])),
    # numpy scalars as stored, and pandas' offsets
    {"f": np.float64(1.5), "b": np.bytes_(b"abc"), "s": np.str_("x"), "i": np.int32(7),
     "t": np.datetime64("2024-01-01")},
    pd.DateOffset(months=1),
    pd.offsets.MonthEnd(2),
]


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape and (a == b).all()
    else:
        assert type(a) is type(b) and a == b


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_plain_data_round_trips_in_every_protocol(protocol, tmp_path):
    for obj in PLAIN:
        _same(obj, restricted_load(pickle.dumps(obj, protocol=protocol)))
    path = tmp_path / "plain.pickle"
    path.write_bytes(pickle.dumps(PLAIN[0], protocol=protocol))
    _same(PLAIN[0], restricted_load(str(path)))      # a path
    _same(PLAIN[0], restricted_load(path))           # a PathLike
    with open(path, "rb") as fh:                     # an open binary file
        _same(PLAIN[0], restricted_load(fh))


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_an_offset_to_a_weekday_round_trips(protocol):
    # its weekday pickles from protocol 2 on only
    offset = pd.DateOffset(weekday=0, days=3)
    _same(offset, restricted_load(pickle.dumps(offset, protocol=protocol)))


@pytest.mark.parametrize("now, before", [
    (b"cpandas\nDataFrame\n", b"cpandas.core.frame\nDataFrame\n"),
    (b"cpandas\nIndex\n", b"cpandas.core.indexes.numeric\nInt64Index\n"),
    (b"cpandas._libs.internals\n_unpickle_block\n", b"cpandas.core.internals.blocks\nnew_block\n"),
    (b"cpandas\nCategorical\n", b"cpandas.core.arrays.categorical\nCategorical\n"),
])
def test_names_of_earlier_pandas_versions_load(now, before):
    # earlier versions named a class by the module defining it, or by a name pandas has since moved
    frame = pd.DataFrame({"a": [1, 2], "c": pd.Categorical(["x", "y"])}, index=pd.Index([10, 20]))
    data = pickle.dumps(frame, protocol=0)
    assert now in data
    _same(frame, restricted_load(data.replace(now, before)))


class _Runs:
    def __reduce__(self):
        return (os.system, ("echo ran",))


class _Plain:
    pass


@pytest.mark.parametrize("data", [
    pickle.dumps(_Runs()),
    pickle.dumps(_Plain()),
    b"cos\nsystem\n(S'echo ran'\ntR.",                        # protocol 0 global
    b"\x80\x04\x8c\x02os\x8c\x06system\x93.",                  # stack global
    b"cbuiltins\neval\n(S'1'\ntR.",
    b"cbuiltins\ngetattr\n(cbuiltins\nlist\nS'__class__'\ntR.",  # getattr beyond a zone's reader
    b"\x80\x02cbuiltins\nbytes\nJ\x00\xe4\x0bT\x85\x81.",      # bytes(1.4e9) through NEWOBJ
    b"\x80\x02cbuiltins\nbytearray\nJ\x00\xe4\x0bT\x85R.",     # bytearray(1.4e9)
    b"\x80\x02cnumpy\nndarray\nJ\x00\xe4\x0bT\x85R.",          # an empty array of 1.4e9 cells
])
def test_code_and_allocations_a_file_asks_for_are_refused(data):
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(data)


def _damaged_dtype(dtype, **changes):
    """A pickle of `dtype` whose stored state has the given fields changed."""
    fields = ["version", "endian", "subarray", "names", "fields", "elsize", "alignment", "flags"]
    state = list(dtype.__reduce__()[2])
    for name, value in changes.items():
        state[fields.index(name)] = value

    class Damaged:
        def __reduce__(self):
            return (*dtype.__reduce__()[:2], tuple(state))
    return pickle.dumps(Damaged(), protocol=2)


@pytest.mark.parametrize("data", [
    # fields beyond the item size: every array of it would read and write outside its memory
    _damaged_dtype(np.dtype([("a", "<f8"), ("b", "<i4")]), elsize=2),
    _damaged_dtype(np.dtype([("a", "<f8"), ("o", "O")]), elsize=8),
    # numbers marked as object references
    _damaged_dtype(np.dtype("f8"), flags=1 | 8 | 16),
    _damaged_dtype(np.dtype([("a", "<f8")]), flags=1 | 8 | 16),
    # a text type of a size no text has; a name without a field
    _damaged_dtype(np.dtype("U2"), elsize=9),
    _damaged_dtype(np.dtype([("a", "<f8"), ("b", "<i4")]), names=("a", "zz")),
])
def test_a_damaged_dtype_is_refused_before_anything_uses_it(data):
    with pytest.raises(pickle.UnpicklingError, match="damaged numpy dtype"):
        restricted_load(data)


class _Reduces:
    """Pickles as the given reduce value: a way to write damaged files by hand."""

    def __init__(self, *value):
        self.value = value

    def __reduce__(self):
        return self.value


def _pickled(*value):
    return pickle.dumps(_Reduces(*value), protocol=2)


def _series_placed_at(start):
    """A pickled three-row series whose one block is placed from `start` on."""
    data = pickle.dumps(pd.Series(np.arange(3.0)), protocol=2)
    placement = b"K\x00K\x03K\x01\x87"   # slice(0, 3, 1)
    assert data.count(placement) == 1
    return data.replace(placement, b"K" + bytes([start]) + b"K" + bytes([start + 3]) + b"K\x01\x87")


def _damaged_files():
    import pyarrow as pa
    from numpy._core.multiarray import _reconstruct
    from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as backed
    from pandas._libs.internals import _unpickle_block

    def backed_array(cls, dtype, values):
        return _pickled(backed, (cls, 82904607, None), (dtype, values))

    text = pa.array(["a", None, "c"], type=pa.large_string())
    _, (parts,) = text.__reduce__()
    return {
        # numpy fills an array of objects from a list without holding it to the shape
        "objects short of the shape": (
            _pickled(_reconstruct, (np.ndarray, (0,), b"b"), (1, (142,), np.dtype("O"), False, [1, 2, 3])),
            "objects do not fill its shape"),
        # numpy's own dtype reader crashes on these states
        "dtype state of another form": (
            _pickled(np.dtype, ("f8", False, True), (3, "<", None, -1, -1, 0)), "damaged numpy dtype"),
        "time type without its unit": (
            _pickled(np.dtype, ("m8", False, True), (3, "|", None, None, None, -1, -1, 63)),
            "damaged numpy dtype"),
        # arrow makes an array from parts it does not hold to the type
        "text array with one buffer of three": (
            _pickled(pa.lib._restore_array, ((parts[0], 3, 1, 0, parts[4][:1], [], None),)),
            "damaged arrow array"),
        # pandas' compiled code reads an array-backed value's array as its dtype says
        "periods over floats": (
            backed_array(pd.arrays.PeriodArray, pd.PeriodDtype("M"), np.zeros(3)), "damaged pandas array"),
        "codes past the categories": (
            backed_array(pd.Categorical, pd.CategoricalDtype(["a", "b"]), np.array([0, 1, 7], dtype=np.int8)),
            "damaged pandas array"),
        "cached properties that are not a dict": (
            _pickled(backed, (pd.arrays.PeriodArray, 82904607, None),
                     (pd.PeriodDtype("M"), np.arange(3), {"_cache": ({}, "dtype")})),
            "damaged pandas object"),
        # pandas' block code indexes by a block's placement and shape as given
        "a block placed past the columns": (_series_placed_at(5), "damaged pandas table"),
        "a block of the wrong dimension": (
            _pickled(_unpickle_block, (np.arange(3.0), slice(0, 1, 1), 2)), "not a readable pickle"),
    }


@pytest.mark.parametrize("case", sorted(_damaged_files()))
def test_damage_the_libraries_would_crash_on_is_refused(case):
    data, text = _damaged_files()[case]
    with pytest.raises(pickle.UnpicklingError, match=text):
        restricted_load(data)


def test_a_pandas_array_never_given_its_state_is_empty():
    from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as backed
    made = restricted_load(_pickled(backed, (pd.arrays.DatetimeArray, 82904607, None)))
    assert len(made) == 0 and repr(made)


def test_a_refusal_never_shows_the_object_it_refuses():
    # a damaged object's repr may crash: a refusal names its type
    data = pickle.dumps(pd.period_range("2020", periods=2, freq="M").array, protocol=2)
    # call the array itself, as a damaged file can
    with pytest.raises(pickle.UnpicklingError, match="an object of type pandas.arrays.PeriodArray"):
        restricted_load(data[:-1] + b")R.")


def test_memo_indices_cost_no_memory():
    # The C unpickler sizes its memo by the largest index a file names.
    assert restricted_load(b"\x80\x02Nr\xff\xff\xff\x7f.") is None


def test_a_lazy_index_is_held_to_the_file():
    huge = pickle.dumps(pd.RangeIndex(10**12))
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(huge)


def test_damaged_files_raise_unpickling_error_only():
    good = pickle.dumps({"frame": PLAIN[0], "array": np.arange(6.0).reshape(2, 3), "text": "x" * 40})
    rng = random.Random(7)
    cases = [good[:n] for n in range(0, len(good), 7)]
    for _ in range(2000):
        b = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    for data in cases:
        try:
            restricted_load(data)
        except pickle.UnpicklingError:
            pass


def test_a_class_is_admitted_only_by_name_and_only_made_from_its_state():
    from sklearn.decomposition import PCA

    pca = PCA(n_components=2).fit(np.random.default_rng(0).normal(size=(20, 3)))
    data = pickle.dumps({"pca": pca, "dim": 2})
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(data)
    back = restricted_load(data, classes=("sklearn.decomposition._pca.PCA",))["pca"]
    assert np.array_equal(back.components_, pca.components_)
    # admitted as a stored object, never as a callable with arguments
    called = b"\x80\x02csklearn.decomposition._pca\nPCA\nK\x02\x85R."
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(called, classes=("sklearn.decomposition._pca.PCA",))


def test_damaged_copies_of_every_kind_it_reads_never_crash(capped_run):
    # numpy's and pandas' own readers trust parts of a pickle (object lists, dtype and
    # array-backed states, table blocks, arrow buffers); a crash ends the child
    counts = capped_run("""
        import collections, json, pickle, warnings
        import numpy as np, pandas as pd
        from korvex_ts_libs._testing.runtime_probe import restricted_load
        from fuzzing import cap_memory, damaged_copies
        warnings.simplefilter("ignore")
        kinds = [
            pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"], "c": pd.Categorical(["p", "q", "p"]),
                          "t": pd.date_range("2020", periods=3, tz="UTC"), "i": pd.array([1, None, 3], dtype="Int64")}),
            np.zeros(3, dtype=[("a", "f8"), ("o", "O"), ("s", "(2,)i4")]),
            pd.Series(pd.period_range("2020", periods=3, freq="M")),
            pd.DataFrame(np.arange(12.0).reshape(3, 4), columns=pd.MultiIndex.from_product([["a", "b"], [1, 2]])),
            pd.Series(["a", None, "c"], dtype="string"),
            pd.Series(pd.array(["a", None], dtype="string[python]")),
            pd.Series(pd.to_timedelta([1, 2], unit="s")),
            np.array([[1, None], ["x", 2.5]], dtype=object),
        ]
        cap_memory()
        counts = collections.Counter()
        for k, kind in enumerate(kinds):
            for protocol in (2, 5):
                for data in damaged_copies(pickle.dumps(kind, protocol=protocol), 150, seed=k * 10 + protocol):
                    try:
                        value = restricted_load(data)
                        repr(value)
                        counts["loaded"] += 1
                    except pickle.UnpicklingError:
                        counts["refused"] += 1
                    except Exception:   # a value made from damaged parts may fail when used
                        counts["fails in use"] += 1
        print(json.dumps(counts))
    """)
    assert counts["refused"] > 0 and sum(counts.values()) == 8 * 2 * 150
