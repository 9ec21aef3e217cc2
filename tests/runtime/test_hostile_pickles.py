"""The plain-data unpickler against files written to change the process or
exhaust its memory: every one is refused with pickle.UnpicklingError, nothing
in the process is rebound, and the calls of a load together allocate no more
than its file could describe (the memory cases run in a child whose address
space is capped)."""
import pickle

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
    from numpy._core.multiarray import _reconstruct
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
    assert outcomes == dict.fromkeys(outcomes, "refused") and len(outcomes) == 10, outcomes
