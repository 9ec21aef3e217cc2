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
