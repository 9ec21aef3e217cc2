"""The plain-data unpickler against files written to change the process or
exhaust its memory: every one is refused with pickle.UnpicklingError, nothing
in the process is rebound, and the calls of a load together allocate no more
than its file could describe (the memory cases run in a child whose address
space is capped)."""
import collections
import os
import pickle
import struct

import pytest

from korvex_ts_libs._testing.runtime_probe import restricted_load

RUNS_CODE = b"cos\nsystem\n(S'echo ran'\ntR."

# Written by hand in protocol 0: GLOBAL pushes what a file names, BUILD ('b')
# gives the object below it a state: a dict updates its __dict__, a (None,
# dict) pair sets each attribute.
STATE_ATTACKS = {
    # a module reached as an attribute of an admitted pandas module
    "numpy.pi": b"cpandas.core.dtypes.common\nnp\n(dS'pi'\nF3.0\nsb.",
    "pickle.UnpicklingError": b"cpandas._libs.tslibs.timezones\npickle\n(dS'UnpicklingError'\nNsb.",
    "warnings": b"cpandas._libs.tslibs.timedeltas\nwarnings\n(dS'kvx_marker'\nI1\nsb.",
    # a class or a function a file may name, given attributes for every user
    "a pandas class": b"cpandas\nIndex\n(N(S'__len__'\nI1\ndtb.",
    "a pandas unpickle helper": b"cpandas.core.indexes.base\n_new_Index\n(N(S'kvx_marker'\nI1\ndtb.",
}


@pytest.mark.parametrize("case", sorted(STATE_ATTACKS))
def test_a_file_cannot_rebind_anything_in_the_process(case, process_unchanged):
    import warnings

    from pandas.core.indexes.base import _new_Index

    helper_attrs, warnings_names = dict(vars(_new_Index)), set(vars(warnings))
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(STATE_ATTACKS[case])
    assert vars(_new_Index) == helper_attrs and set(vars(warnings)) == warnings_names
    # a later refusal is still a plain refusal
    with pytest.raises(pickle.UnpicklingError, match="refers to os.system"):
        restricted_load(RUNS_CODE)


def test_no_module_is_handed_out():
    # names that reach a module through an admitted module, one per way in
    for name in (b"pandas\nnp", b"pandas.core.frame\nnp", b"pandas._libs.tslibs.timezones\npickle",
                 b"pandas._libs.tslibs.timedeltas\nwarnings", b"numpy\n_core", b"pandas\ncore"):
        with pytest.raises(pickle.UnpicklingError, match="it refers to"):
            restricted_load(b"c" + name + b"\n.")


MEMORY_ATTACKS = """
    import copyreg, json, pickle, struct
    import numpy as np, pandas as pd
    import zlib
    import pyarrow as pa
    from numpy._core.multiarray import _reconstruct, scalar
    from numpy._core.numeric import _frombuffer
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    from pandas.core.indexes.interval import _new_IntervalIndex
    from korvex_ts_libs._testing.runtime_probe import restricted_load
    from fuzzing import cap_memory

    class Reduces:
        def __init__(self, *value):
            self.value = value

        def __reduce__(self):
            return self.value

    def pickled(*value, protocol=2):
        return pickle.dumps(Reduces(*value), protocol=protocol)

    def many_arrays(k, cells):
        # numpy.ndarray and "O" memoized once, then k calls ndarray((cells,), "O") left on the stack
        one = b"h\\x01J" + struct.pack("<i", cells) + b"\\x85h\\x02\\x86R"
        return b"\\x80\\x02cnumpy\\nndarray\\nq\\x01X\\x01\\x00\\x00\\x00Oq\\x02(" + one * k + b"l."

    huge = np.dtype("V1000000000")                     # one cell: about a gigabyte
    squeeze = zlib.compressobj(1)                      # a gigabyte of zeros in about a megabyte
    zlib_bomb = b"".join(squeeze.compress(bytes(1 << 26)) for _ in range(16)) + squeeze.flush()
    cases = {
        # calls each within what the file could describe, together far beyond it
        "many arrays": many_arrays(2000, (64 * len(many_arrays(2000, 0)) + (1 << 20)) // 8 - 10),
        # a helper handed a class it does not expect: ndarray.__new__(ndarray, **d)
        "DatetimeIndex helper making an array": pickled(
            _new_DatetimeIndex, (np.ndarray, {"shape": 400_000_000, "dtype": "O"})),
        # array constructors counted by their real item size
        "array of huge cells": pickled(_reconstruct, (np.ndarray, (64,), huge)),
        "array of a subarray of objects": pickled(_reconstruct, (np.ndarray, (400_000,), np.dtype("(1000,)O"))),
        "array state of a subarray of objects": pickled(
            _reconstruct, (np.ndarray, (0,), b"b"), (1, (400_000,), np.dtype("(1000,)O"), False, [None] * 400_000)),
        "array shaped through keywords": pickled(
            copyreg.__newobj_ex__, (np.ndarray, (), {"shape": (400_000_000,), "dtype": "O"}), protocol=4),
        "array made by OBJ": b"(cnumpy\\nndarray\\n(I400000000\\ntS'O'\\no.",
        # indexes converting stored values to a dtype
        "index of huge cells": pickled(_new_Index, (pd.Index, {"data": np.zeros(64, np.int8), "dtype": huge})),
        "interval index of huge cells": pickled(_new_IntervalIndex, (pd.IntervalIndex, {
            "left": np.zeros(64), "right": np.ones(64), "closed": "right", "dtype": pd.IntervalDtype(huge)})),
        "index made through NEWOBJ": pickled(
            copyreg.__newobj_ex__, (pd.Index, (np.zeros(64, np.int8),), {"dtype": huge}), protocol=4),
        # values whose size the file names without storing it
        "scalar of huge bytes": pickled(scalar, (np.dtype("S900000000"),)),
        "scalar of a huge void": pickled(scalar, (np.dtype("V900000000"),)),
        "scalar of a huge text": pickled(scalar, (np.dtype("U225000000"),)),
        "scalar of a huge subarray": pickled(scalar, (np.dtype("(100000000,)f8"),)),
        "buffer read as huge cells": pickled(_frombuffer, (bytes(64), huge, (1,), "C")),
        "lazy range index": pickled(_new_Index, (pd.RangeIndex, {"start": 0, "stop": 10 ** 12})),
        "arrow array of nulls": pickle.dumps(pd.array(pa.nulls(10 ** 10), dtype=pd.ArrowDtype(pa.null()))),
        "text decompressed by a codec": pickled(str, (zlib_bomb, "zlib_codec")),
    }
    cap_memory()
    outcomes = {}
    for name, data in cases.items():
        try:
            restricted_load(data)
            outcomes[name] = "loaded"
        except pickle.UnpicklingError:
            outcomes[name] = "refused"
        except BaseException as e:
            outcomes[name] = "%s: %s" % (type(e).__name__, str(e)[:120])
    print(json.dumps(outcomes))
"""


def test_no_call_allocates_beyond_its_file(capped_run):
    outcomes = capped_run(MEMORY_ATTACKS)
    assert outcomes == dict.fromkeys(outcomes, "refused") and len(outcomes) == 18, outcomes


# ---------------------------------------------------------------------------
# Nesting. The interpreter hashes a tuple by hashing its items, recursively and
# with no depth limit: a tuple nested deep enough, used where it must be hashed,
# overflows the C stack. Each file is read in a child, so that a crash fails its
# case instead of ending the run; the child reads it directly and as a pickled
# corpus through a public loader.

DEEP = 200_000


def _lists_filled_after_they_were_placed(n):
    # n empty lists memoized, then each appended to the one before it: every
    # list was placed while still empty, so counting as they are built sees 2
    made = b"".join(b"]\x94" for _ in range(n))
    fill = b"".join(b"j" + struct.pack("<I", i) + b"j" + struct.pack("<I", i + 1) + b"a0" for i in range(n - 1))
    return b"\x80\x04" + made + fill + b"j" + struct.pack("<I", 0) + b"."


TOO_DEEP = {
    "dict key set by SETITEM": b"\x80\x02}" + b")" + b"\x85" * DEEP + b"K\x01s.",
    "dict key in MARK ... DICT": b"\x80\x02(" + b")" + b"\x85" * DEEP + b"K\x01d.",
    "set member": b"\x80\x04\x8f(" + b")" + b"\x85" * DEEP + b"\x90.",
    "frozenset member": b"\x80\x04(" + b")" + b"\x85" * DEEP + b"\x91.",
    "plain value": b"\x80\x02)" + b"\x85" * DEEP + b".",
    "lists nested as values": b"\x80\x02" + b"]" * 300 + b"a" * 299 + b".",
}

READ_IN_CHILD = """
    import bz2, json, os, pickle, sys, tempfile
    from korvex_ts_libs._testing.runtime_probe import restricted_load
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import corpus_loaders as cl
    with open(sys.argv[1], "rb") as f:
        data = f.read()

    def outcome(load):
        try:
            load()
            return "loaded"
        except pickle.UnpicklingError as e:
            return "refused: " + str(e)

    root = tempfile.mkdtemp()
    with bz2.open(os.path.join(root, cl.CloudDataset.PICKLE_FILE_NAME), "wb") as f:
        f.write(data)
    print(json.dumps([outcome(lambda: restricted_load(data)),
                      outcome(lambda: cl.CloudDataset(root, allow_pickle=True))]))
"""


@pytest.mark.parametrize("case", list(TOO_DEEP))
def test_values_nested_too_deep_are_refused_before_anything_hashes_them(case, capped_run, tmp_path):
    path = tmp_path / "deep.pickle"
    path.write_bytes(TOO_DEEP[case])
    direct, through_loader = capped_run(READ_IN_CHILD, path)
    assert direct == through_loader == "refused: a plain-data pickle may nest its values at most 256 deep; " \
                                       "this one nests them deeper"


def _nested(depth, make):
    value = 1
    for _ in range(depth):
        value = make(value)
    return value


@pytest.mark.parametrize("value", [
    {_nested(50, lambda v: (v,)): "a tuple nested 50 deep as a key"},
    {frozenset([_nested(50, lambda v: (v,))])},
    _nested(200, lambda v: [v]),
])
def test_values_nested_within_the_limit_load(value):
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        assert restricted_load(pickle.dumps(value, protocol=protocol)) == value


@pytest.mark.parametrize("make", [lambda v: (v, v), lambda v: [v, v], lambda v: {"a": v, "b": v}])
def test_a_part_held_twice_weighs_twice(make):
    # each level holds the one below twice: hashing or walking the top visits
    # 2**levels parts, which a few bytes a level must not buy
    shared = _nested(12, make)
    loaded = restricted_load(pickle.dumps(shared, protocol=2))
    assert loaded == shared
    with pytest.raises(pickle.UnpicklingError, match="more work to hash or walk"):
        restricted_load(pickle.dumps(_nested(40, make), protocol=2))


def test_a_key_that_takes_too_long_to_hash_is_refused(capped_run, tmp_path):
    # (x, x) forty deep as a dict key: 2**40 hashes, a hang
    path = tmp_path / "heavy.pickle"
    path.write_bytes(b"\x80\x02}N" + b"2\x86" * 40 + b"Ns.")
    direct, through_loader = capped_run(READ_IN_CHILD, path, timeout=60)
    assert direct == through_loader and "more work to hash or walk" in direct


def _memo(i):
    return (b"h" + bytes([i])) if i < 256 else (b"j" + struct.pack("<I", i))


def _lists_each_holding_the_one_below_twice(n):
    # n + 1 empty lists memoized, then from the top down each given the one
    # below twice, while the one below is still empty: 2**n items to walk
    made = b"".join(b"]" + (b"q" + bytes([i]) if i < 256 else b"r" + struct.pack("<I", i)) + b"0"
                    for i in range(n + 1))
    fill = b"".join(_memo(i) + b"(" + _memo(i - 1) * 2 + b"e0" for i in range(n, 0, -1))
    return b"\x80\x02" + made + fill + _memo(n) + b"."


def test_a_container_filled_after_it_was_placed_is_refused():
    # counted as it was built, such a value would be too shallow and too light
    for data in (_lists_filled_after_they_were_placed(300), _lists_each_holding_the_one_below_twice(40)):
        with pytest.raises(pickle.UnpicklingError, match="fills one it has placed"):
            restricted_load(data)
    value = [1, {"k": None}]
    value.append(value)
    value[1]["k"] = value
    with pytest.raises(pickle.UnpicklingError, match="fills one it has placed"):
        restricted_load(pickle.dumps(value, protocol=2))


def test_only_lists_dicts_and_sets_take_items():
    import numpy as np
    import pandas as pd

    # a series "filled" with ADDITEMS would run Series.add: aligning two
    # indexes of repeated labels builds their product
    def body(v):
        return pickle.dumps(v, protocol=2)[:-1]

    n = 20_000
    left = pd.Series(np.zeros(n, "i1"), index=pd.Index(np.zeros(n, "i1")))
    right = pd.Series(np.zeros(n + 1, "i1"), index=pd.Index(np.r_[np.zeros(n, "i1"), 1].astype("i1")))
    data = (body(left) + b"r\xa0\x86\x01\x000" + body(right) + b"r\xa1\x86\x01\x000"
            + b"j\xa0\x86\x01\x00(j\xa1\x86\x01\x00\x90.")
    with pytest.raises(pickle.UnpicklingError, match="adds items to lists, dicts and sets only; it adds them to Series"):
        restricted_load(data)
    # the pickler's own forms still load: list, dict, set, OrderedDict and defaultdict items
    for value in ([1, [2]], {"a": {"b": 1}}, {1, 2}, collections.OrderedDict(a=[1]),
                  collections.defaultdict(list, a=[1])):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert restricted_load(pickle.dumps(value, protocol=protocol)) == value


def test_copying_a_stored_list_many_times_is_charged(capped_run):
    # one list of 100,000 references, copied by 2,000 calls of list(): each copy
    # is a new list of its own
    outcome = capped_run("""
        import json, pickle
        from korvex_ts_libs._testing.runtime_probe import restricted_load
        from fuzzing import cap_memory
        n, k = 100_000, 2_000
        data = (b"\\x80\\x02]q\\x00]q\\x01(" + b"h\\x00" * n + b"e0cbuiltins\\nlist\\nq\\x020"
                + b"h\\x02h\\x01\\x85R" * k + b".")
        cap_memory()
        try:
            restricted_load(data)
            print(json.dumps("loaded"))
        except pickle.UnpicklingError as e:
            print(json.dumps("refused: " + str(e)))
    """)
    assert outcome.startswith("refused: a plain-data pickle may not ask for a larger container"), outcome


# ---------------------------------------------------------------------------
# Stored states. Only an object the load has just made takes a state, once, and
# only before it is placed in another value.

def _made_then_given(cls, state, between=b""):
    """A protocol-2 pickle: cls.__new__(cls), memoized as 0, `between`, then BUILD with `state`."""
    body = pickle.dumps(state, protocol=2)[2:-1].replace(b"q\x00", b"q\xff")
    return b"\x80\x02c%s\n%s\n)\x81q\x00" % (cls.__module__.encode(), cls.__qualname__.encode()) + between + body + b"b."


def _forged_manager_states():
    import numpy as np
    import pandas as pd
    from pandas.core.internals.managers import BlockManager, SingleBlockManager

    far = {"axes": [["a"], [0]], "blocks": [{"values": np.zeros((1, 1)), "mgr_locs": [10 ** 12]}]}
    far_1d = {"axes": [["a"]], "blocks": [{"values": np.zeros(1), "mgr_locs": [10 ** 12]}]}
    answers_like_a_dict = pd.Series([far], index=["0.14.1"], dtype=object)
    return {
        "a series in place of the dict": _made_then_given(BlockManager, (0, 0, 0, answers_like_a_dict)),
        "a series in place of the dict, one block": _made_then_given(
            SingleBlockManager, (0, 0, 0, pd.Series([far_1d], index=["0.14.1"], dtype=object))),
        "a block past the items": _made_then_given(BlockManager, (0, 0, 0, {"0.14.1": far})),
        "a block past the items, one block": _made_then_given(SingleBlockManager, (0, 0, 0, {"0.14.1": far_1d})),
        "a list in place of the state": _made_then_given(BlockManager, [0, 0, 0, {"0.14.1": far}]),
        "no state pandas reads": _made_then_given(BlockManager, (0, 0, 0, {})),
    }


def test_forged_block_manager_states_are_refused(capped_run, tmp_path):
    for case, data in _forged_manager_states().items():
        path = tmp_path / "manager.pickle"
        path.write_bytes(data)
        direct, through_loader = capped_run(READ_IN_CHILD, path)
        assert direct.startswith("refused: a damaged pandas table") and through_loader == direct, case


def test_an_object_takes_one_state_and_only_before_it_is_placed():
    import pandas as pd

    frame = pd.DataFrame({"a": [1.0, 2.0]})
    state = frame.__getstate__()
    assert restricted_load(_made_then_given(pd.DataFrame, state)).equals(frame)
    # a second state after the first passed the checks
    twice = _made_then_given(pd.DataFrame, state)[:-1] + b"h\x00" + pickle.dumps(state, protocol=2)[2:-1] + b"b."
    with pytest.raises(pickle.UnpicklingError, match="only to an object it has just made"):
        restricted_load(twice)
    # placed in a tuple (g 0, TUPLE1, POP) before its state arrives
    with pytest.raises(pickle.UnpicklingError, match="only to an object it has just made"):
        restricted_load(_made_then_given(pd.DataFrame, state, between=b"h\x00\x850"))


def test_a_time_zone_is_never_read_from_a_path_the_file_names(tmp_path):
    import pandas as pd

    fifo = tmp_path / "zone"
    os.mkfifo(fifo)   # pandas would block reading it
    for made in ([pd.DatetimeTZDtype, ("ns", "dateutil/%s" % fifo)], [pd.Timestamp, ("2020-01-01", None, "dateutil/x")]):
        class Reduces:
            def __reduce__(self, made=made):
                return tuple(made)

        with pytest.raises(pickle.UnpicklingError, match="names a file: dateutil/"):
            restricted_load(pickle.dumps(Reduces(), protocol=2))


# Files that crashed the interpreter, while loading or on the loaded value's
# first use; each is read in a child and its value, if any, used once.
CRASHED = {
    "a scalar of an object subarray, from nothing":
        b"\x80\x02cnumpy._core.multiarray\nscalar\ncnumpy\ndtype\nX\x05\x00\x00\x00(2,)OK\x00K\x01\x87R\x85R.",
    "a record field that is no dtype":
        b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00V8\x89\x88\x87R(K\x03X\x01\x00\x00\x00|N(X\x01\x00\x00\x00st}"
        b"X\x01\x00\x00\x00sNK\x00\x86sK\x08K\x01K\x10tb.",
    "an array of such a record, given objects":
        b"\x80\x02cnumpy._core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87R(K\x01K\x01\x85"
        b"cnumpy\ndtype\nX\x03\x00\x00\x00V16\x89\x88\x87R(K\x03X\x01\x00\x00\x00|N(X\x01\x00\x00\x00oX\x01\x00"
        b"\x00\x00st}X\x01\x00\x00\x00ocnumpy\ndtype\nX\x01\x00\x00\x00O\x89\x88\x87RK\x00\x86sX\x01\x00\x00"
        b"\x00sNK\x08\x86sK\x10K\x01K\x1btb\x89]Natb.",
    "a categorical of no dimension in a block":
        b"\x80\x02cpandas._libs.internals\n_unpickle_block\ncpandas._libs.arrays\n__pyx_unpickle_NDArrayBacked\n"
        b"cpandas\nCategorical\nJ\x1f\x06\xf1\x04N\x87Rcpandas\nCategoricalDtype\n]X\x01\x00\x00\x00aa\x85R"
        b"cnumpy._core.numeric\n_frombuffer\n(C\x01\x00X\x02\x00\x00\x00i1)X\x01\x00\x00\x00CtR\x86b"
        b"cbuiltins\nslice\nK\x00K\x01K\x01\x87RK\x01\x87R.",
    "a categorical of no dimension":
        b"\x80\x02cpandas._libs.arrays\n__pyx_unpickle_NDArrayBacked\ncpandas\nCategorical\nJ\x1f\x06\xf1\x04N"
        b"\x87Rcpandas\nCategoricalDtype\n]X\x01\x00\x00\x00aa\x85Rcnumpy._core.numeric\n_frombuffer\n"
        b"(C\x01\x00X\x02\x00\x00\x00i1)X\x01\x00\x00\x00CtR\x86b.",
}

USE_IN_CHILD = """
    import json, pickle, sys
    import numpy as np
    from korvex_ts_libs._testing.runtime_probe import restricted_load
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        value = restricted_load(data)
        repr(value), len(value) if hasattr(value, "__len__") else None
        if isinstance(value, np.dtype):
            np.zeros(2, value), value == np.dtype("f8")
        print(json.dumps("loaded"))
    except pickle.UnpicklingError as e:
        print(json.dumps("refused: " + str(e)))
"""


@pytest.mark.parametrize("case", list(CRASHED))
def test_files_that_crashed_the_interpreter_are_refused(case, capped_run, tmp_path):
    path = tmp_path / "crashed.pickle"
    path.write_bytes(CRASHED[case])
    assert capped_run(USE_IN_CHILD, path).startswith("refused: a damaged")


@pytest.mark.parametrize("data", [
    # an error text quoting the file's text, a lone surrogate in it
    b"\x80\x04\x8c\x0bpyarrow.lib\x8c\x0etype_for_alias\x93\x8c\x03\xed\xb3\xbf\x85R.",
    # an error text quoting a half-made series, whose own text fails
    b"\x80\x02cpandas._libs.arrays\n__pyx_unpickle_NDArrayBacked\ncpandas.arrays\nTimedeltaArray\n"
    b"J\x1f\x06\xf1\x04N\x87Rcpandas\nSeries\n)\x81b.",
    # a global named with a lone surrogate
    b"\x80\x04\x8c\x03\xed\xb3\xbf\x8c\x01x\x93.",
])
def test_a_refusal_whose_text_quotes_the_file_is_still_a_refusal(data):
    with pytest.raises(pickle.UnpicklingError):
        restricted_load(data)
