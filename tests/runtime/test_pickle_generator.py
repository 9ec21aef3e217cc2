"""Seeded, generated pickles against the plain-data unpickler: every file ends
in a loaded value or pickle.UnpicklingError, never a crash, a hang, a
MemoryError, another exception or memory far beyond the file.

The cases are built structurally, by a small pickler of its own: it writes real
values (frames, series, indexes, arrays, dtypes, scalars, offsets, time and
arrow values) and hand-made calls of the globals the reader admits, choosing
among the opcodes of every protocol for each value, and replaces some nodes of
the tree with hostile ones (huge or negative counts, dtype strings of huge
cells, shapes, damaged states, wrong lengths, lying length headers, values
nested deep or shared many times over and used as dict keys and set members,
another kind of value). Most sequences are well formed, so they reach the
reader's own checks; some are then mutated opcode by opcode.

All cases run in one child whose address space is capped. Before each case the
child writes its index and bytes to a file, so a crash or a hang (a watchdog
ends the child) names the case; a value loaded is used once (its repr), since a
damaged pandas or numpy object may crash only when used."""
import collections
import copyreg
import datetime
import functools
import importlib
import os
import pickle
import struct
import subprocess
import zoneinfo

import numpy as np
import pandas as pd
import pytest

SEED = 20240611
CASES = 1500

# Counts a file may give: sizes, shapes, indices, units.
COUNTS = [0, 1, 2, 3, 7, -1, -2, 255, 256, 65536, 100_000, 400_000_000, 900_000_000, 2**31 - 1, 2**31,
          2**32 - 1, 2**32, 10**12, 2**62, 2**63 - 1, 2**63, -2**63, 2**64, -2**64 - 1]
# numpy type strings: of huge cells, holding objects, plain ones, and ones numpy refuses.
HUGE_DTYPES = ["S900000000", "V900000000", "U225000000", "(100000,)O", "(100000,100000)f8", "(2147483648,)i1"]
OBJECT_DTYPES = ["O", "(0,)O", "(1,)O", "(2,)O", "(2,2)O", "(3,)i4,O"]
PLAIN_DTYPES = ["f8", "<i8", ">i4", "u1", "b1", "c16", "M8[ns]", "m8[s]", "M8", "M8[Y]", "m8[as]", "S0", "U0", "V0",
                "S1", "U3", "V16", "(3,)i4", "i4,f8"]
ODD_DTYPES = ["T", "S2147483648", "V-1", "i16", "Z", "(-1,)i4", "(0,0)f8"]
DTYPES = HUGE_DTYPES + OBJECT_DTYPES + PLAIN_DTYPES + ODD_DTYPES
# Text a file may put where a name, a unit, a frequency or a zone goes.
TEXTS = ["", "a", "x" * 300, "ns", "D", "M", "2h", "Q-DEC", "W-SUN", "UTC", "Europe/Berlin", "../../etc/passwd",
         "right", "both", "neither", "python", "pyarrow", "0.14.1", "values", "mgr_locs", "axes", "blocks",
         "_mgr", "_ndarray", "_dtype", "_cache", "__dict__", "__class__", "Mon Tue", "last", "nearest",
         "\udcff", "\x00"]


class Call:
    """A call a pickle makes: func(*args) by REDUCE, cls.__new__(cls, *args,
    **kwargs) by NEWOBJ / NEWOBJ_EX, or an instance by INST / OBJ; then BUILD
    of `state`, APPENDS of `items`, SETITEMS of `pairs`."""

    def __init__(self, func, args=(), state=None, how="reduce", kwargs=None, items=None, pairs=None):
        self.func, self.args, self.state, self.how = func, tuple(args), state, how
        self.kwargs, self.items, self.pairs = kwargs, items, pairs


class Raw:
    """Opcodes written as given."""

    def __init__(self, *chunks):
        self.chunks = list(chunks)


class Global:
    """A global named by its module and name, admitted or not."""

    def __init__(self, module, name):
        self.module, self.name = module, name


def _names():
    """What each admitted global is, under each name a file may give it."""
    plain = [("builtins", n) for n in ("list", "tuple", "dict", "set", "frozenset", "bytearray", "bytes", "str",
                                       "int", "float", "bool", "complex", "slice", "object", "getattr")]
    plain += [("collections", "OrderedDict"), ("collections", "defaultdict"), ("copyreg", "_reconstructor"),
              ("_codecs", "encode"),
              ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"),
              ("datetime", "timezone"), ("zoneinfo", "ZoneInfo"), ("numpy", "ndarray"), ("numpy", "dtype"),
              ("numpy._core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "_reconstruct"),
              ("numpy._core.multiarray", "scalar"), ("numpy.core.multiarray", "scalar"),
              ("numpy._core.numeric", "_frombuffer"), ("numpy.core.numeric", "_frombuffer"),
              ("pyarrow.lib", "_restore_array"), ("pyarrow.lib", "type_for_alias"), ("pyarrow.lib", "py_buffer"),
              ("pyarrow.lib", "chunked_array")]
    plain += [("numpy.dtypes", n) for n in ("Float64DType", "BytesDType", "StrDType", "VoidDType", "ObjectDType",
                                           "DateTime64DType", "StringDType", "Int8DType")]
    pandas_names = {
        "pandas": ["DataFrame", "Series", "Index", "RangeIndex", "MultiIndex", "DatetimeIndex", "TimedeltaIndex",
                   "PeriodIndex", "CategoricalIndex", "IntervalIndex", "Categorical", "CategoricalDtype",
                   "DatetimeTZDtype", "PeriodDtype", "IntervalDtype", "SparseDtype", "ArrowDtype", "StringDtype",
                   "BooleanDtype", "Int8Dtype", "Int64Dtype", "UInt64Dtype", "Float32Dtype", "Float64Dtype",
                   "Timestamp", "Timedelta", "Period", "Interval", "NA"],
        "pandas.core.frame": ["DataFrame"], "pandas.core.series": ["Series"],
        "pandas.core.indexes.base": ["Index", "_new_Index"],
        "pandas.core.indexes.datetimes": ["DatetimeIndex", "_new_DatetimeIndex"],
        "pandas.core.indexes.timedeltas": ["_new_TimedeltaIndex"],
        "pandas.core.indexes.interval": ["_new_IntervalIndex"],
        "pandas.core.internals.managers": ["BlockManager", "SingleBlockManager"],
        "pandas._libs.internals": ["_unpickle_block"],
        "pandas.arrays": ["Categorical", "DatetimeArray", "TimedeltaArray", "PeriodArray", "IntegerArray",
                          "FloatingArray", "BooleanArray", "StringArray", "ArrowStringArray", "ArrowExtensionArray",
                          "IntervalArray", "NumpyExtensionArray"],
        "pandas._libs.arrays": ["__pyx_unpickle_NDArrayBacked"],
        "pandas._libs.tslibs.timestamps": ["Timestamp", "_unpickle_timestamp"],
        "pandas._libs.tslibs.timedeltas": ["Timedelta", "_timedelta_unpickle"],
        "pandas._libs.tslibs.nattype": ["_nat_unpickle"],
        "pandas._libs.missing": ["NA"],
        "pandas._libs.tslibs.offsets": ["DateOffset", "Day", "Hour", "Nano", "Week", "WeekOfMonth",
                                        "LastWeekOfMonth", "MonthEnd", "SemiMonthBegin", "QuarterEnd", "YearBegin",
                                        "BusinessDay", "BusinessHour", "CustomBusinessDay", "CustomBusinessHour",
                                        "CustomBusinessMonthEnd", "Easter", "FY5253", "FY5253Quarter",
                                        "HalfYearEnd", "BHalfYearBegin"],
        "pandas.tseries.offsets": ["Day", "BusinessHour", "FY5253"],
    }
    for module, names in pandas_names.items():
        plain += [(module, n) for n in names]
    # names of earlier versions, and what they name now
    renamed = {("copy_reg", "_reconstructor"): ("copyreg", "_reconstructor"),
               ("__builtin__", "set"): ("builtins", "set"),
               ("pandas.core.indexes.numeric", "Int64Index"): ("pandas", "Index"),
               ("pandas.core.indexes.numeric", "Float64Index"): ("pandas", "Index"),
               ("pandas.core.internals.blocks", "new_block"): ("pandas._libs.internals", "_unpickle_block"),
               ("pandas._libs.tslibs.nattype", "__nat_unpickle"): ("pandas._libs.tslibs.nattype", "_nat_unpickle")}
    found = collections.defaultdict(list)
    for module, name in plain + list(renamed):
        now = renamed.get((module, name), (module, name))
        try:
            obj = getattr(importlib.import_module(now[0]), now[1])
        except (ImportError, AttributeError):
            continue
        found[id(obj)].append((module, name))
    return found


# Names never admitted: a module, code, or an attribute reaching a module.
REFUSED = [("os", "system"), ("builtins", "eval"), ("pandas", "np"), ("numpy", "_core"), ("pandas", "core"),
           ("pandas.core.dtypes.common", "np"), ("copyreg", "__newobj__"), ("pandas", "read_pickle"),
           ("numpy", "load"), ("builtins", "type"), ("", ""), ("numpy.dtypes", "DType"), ("numpy.dtypes", "xDType")]


_FUNCTIONS = ("builtin_function_or_method", "function", "cython_function_or_method", "method")


def _long(n):
    data = pickle.encode_long(n)
    return b"\x8a" + bytes([len(data)]) + data if len(data) < 256 else b"\x8b" + struct.pack("<i", len(data)) + data


class Writer:
    """Writes one case: a list of opcode chunks for a value tree."""

    def __init__(self, rng, names, pool):
        self.rng, self.names, self.pool = rng, names, pool
        self.memo = set()               # memo indices written so far
        self.globals = {}               # (module, name) -> memo index
        self.mutation = rng.choice([0.0, 0.0, 0.01, 0.03, 0.08])
        self.lies = rng.choice([0.0, 0.0, 0.0, 0.05, 0.3])
        self.proto = rng.choice([0, 1, 2, 3, 4, 5, 5])

    # -- scalars ---------------------------------------------------------
    def int_(self, n):
        way = self.rng.randrange(6)
        if way == 0 and 0 <= n < 256:
            return [b"K" + bytes([n])]
        if way == 1 and 0 <= n < 65536:
            return [b"M" + struct.pack("<H", n)]
        if way == 2 and -2**31 <= n < 2**31:
            return [b"J" + struct.pack("<i", n)]
        if way == 3:
            return [b"I%d\n" % n]
        if way == 4:
            return [b"L%dL\n" % n]
        return [_long(n)]

    def length(self, n, width):
        """A length header: mostly the true one, sometimes a lie."""
        if self.lies and self.rng.random() < self.lies:
            n = self.rng.choice([n + 1, n + 7, 2 * n + 100, max(n - 1, 0), 2**31 - 1, 2**32 - 1, 2**63 - 1,
                                 2**63, 2**64 - 1])
        return (n % (1 << (8 * width))).to_bytes(width, "little")

    def str_(self, s):
        way = self.rng.randrange(5)
        if way == 3:
            text = s.replace("\\", "\\u005c").replace("\n", "\\u000a").encode("raw-unicode-escape")
            return [b"V" + text + b"\n"]
        if way == 4 and s.isascii() and "\n" not in s:
            return [b"S" + repr(s).encode() + b"\n"]
        data = s.encode("utf-8", "surrogatepass")
        if way == 2 and len(data) < 256:
            return [b"\x8c" + self.length(len(data), 1) + data]
        if way == 1:
            return [b"\x8d" + self.length(len(data), 8) + data]
        return [b"X" + self.length(len(data), 4) + data]

    def bytes_(self, b, mutable=False):
        if mutable:
            return [b"\x96" + self.length(len(b), 8) + b]
        way = self.rng.randrange(7)
        if way == 0:  # as protocol 0 writes bytes: _codecs.encode(text, "latin1")
            return self.global_("_codecs", "encode") + self.str_(b.decode("latin1")) + self.str_("latin1") + \
                [b"\x86R"]
        if way < 3 and len(b) < 256:
            return [b"C" + self.length(len(b), 1) + b]
        if way < 5:
            return [b"B" + self.length(len(b), 4) + b]
        return [b"\x8e" + self.length(len(b), 8) + b]

    def float_(self, x):
        return [b"G" + struct.pack(">d", x) if self.rng.random() < 0.7 else b"F" + repr(x).encode() + b"\n"]

    # -- memo and globals ------------------------------------------------
    def put(self):
        """Memoizes the value on top of the stack: by the memo's size (MEMOIZE) or at an index named."""
        if self.rng.random() < 0.3:
            i, chunk = len(self.memo), b"\x94"
        else:
            i = len(self.memo) if self.rng.random() < 0.9 else self.rng.choice([255, 2**31 - 1, 2**32 - 1])
            ways = [b"p%d\n" % i, b"r" + struct.pack("<I", i)] + ([b"q" + bytes([i])] if i < 256 else [])
            chunk = self.rng.choice(ways)
        self.memo.add(i)
        self.last_put = i
        return [chunk]

    def get(self, i=None):
        if i is None:
            i = self.rng.choice(sorted(self.memo)) if self.memo and self.rng.random() < 0.95 else \
                self.rng.choice([0, 7, 255, 2**31 - 1])
        ways = [b"g%d\n" % i, b"j" + struct.pack("<I", i % 2**32)]
        if i < 256:
            ways.append(b"h" + bytes([i]))
        return [self.rng.choice(ways)]

    def global_(self, module, name):
        key = (module, name)
        if key in self.globals and self.rng.random() < 0.8:
            return self.get(self.globals[key])
        if self.rng.random() < 0.5:
            chunks = [b"c" + module.encode("utf-8", "surrogatepass") + b"\n" + name.encode("utf-8", "surrogatepass")
                      + b"\n"]
        else:
            chunks = self.str_(module) + self.str_(name) + [b"\x93"]
        if self.rng.random() < 0.6:
            chunks += self.put()
            self.globals[key] = self.last_put
        return chunks

    def name_of(self, obj):
        if isinstance(obj, Global):
            return obj.module, obj.name
        names = self.names.get(id(obj))
        if names:
            return self.rng.choice(names)
        return getattr(obj, "__module__", None) or "builtins", getattr(obj, "__qualname__", type(obj).__name__)

    # -- containers ------------------------------------------------------
    def seq(self, items):
        out = []
        for v in items:
            out += self.value(v)
        return out

    def tuple_(self, items):
        items = list(items)
        if not items:
            return [self.rng.choice([b")", b"(t"])]
        if len(items) <= 3 and self.rng.random() < 0.6:
            return self.seq(items) + [b"\x84\x85\x86\x87"[len(items):len(items) + 1]]
        return [b"("] + self.seq(items) + [b"t"]

    def list_(self, items):
        items, way = list(items), self.rng.randrange(3)
        if way == 0:
            return [b"("] + self.seq(items) + [b"l"]
        if way == 1:
            return [b"]"] + ([b"("] + self.seq(items) + [b"e"] if items else [])
        out = [b"]"]
        for v in items:
            out += self.value(v) + [b"a"]
        return out

    def dict_(self, pairs):
        pairs, way = list(pairs), self.rng.randrange(3)
        flat = [x for kv in pairs for x in kv]
        if way == 0:
            return [b"("] + self.seq(flat) + [b"d"]
        if way == 1:
            return [b"}"] + ([b"("] + self.seq(flat) + [b"u"] if pairs else [])
        out = [b"}"]
        for k, v in pairs:
            out += self.value(k) + self.value(v) + [b"s"]
        return out

    def set_(self, items, frozen):
        items = sorted(items, key=repr)  # the same bytes whatever the process's string hashes
        if frozen:
            if self.rng.random() < 0.2:
                return self.value(Call(frozenset, (list(items),)))
            return [b"("] + self.seq(items) + [b"\x91"]
        if self.rng.random() < 0.2:
            return self.value(Call(set, (list(items),)))
        return [b"\x8f"] + ([b"("] + self.seq(items) + [b"\x90"] if items else [])

    # -- calls -----------------------------------------------------------
    def call(self, c):
        how = c.how
        if how == "reduce" and isinstance(c.func, type) and self.rng.random() < 0.15:
            how = self.rng.choice(["obj", "inst"])
        if how == "reduce":
            out = self.value(c.func) + self.value(c.args) + [b"R"]
        elif how == "newobj":
            out = self.value(c.func) + self.value(c.args) + [b"\x81"]
        elif how == "newobj_ex":
            out = self.value(c.func) + self.value(c.args) + self.value(c.kwargs or {}) + [b"\x92"]
        elif how == "obj":
            out = [b"("] + self.value(c.func) + self.seq(c.args) + [b"o"]
        else:
            module, name = self.name_of(c.func)
            out = [b"("] + self.seq(c.args) + [b"i" + module.encode() + b"\n" + name.encode() + b"\n"]
        if self.rng.random() < 0.3:
            out += self.put()
        if c.state is not None:
            out += self.value(c.state) + [b"b"]
        if c.items:
            out += [b"("] + self.seq(c.items) + [b"e"]
        if c.pairs:
            out += [b"("] + self.seq([x for kv in c.pairs for x in kv]) + [b"u"]
        return out

    def reduced(self, obj):
        rv = obj.__reduce_ex__(self.rng.choice([2, 4]))
        if isinstance(rv, str):
            return self.global_(obj.__module__ if hasattr(obj, "__module__") else type(obj).__module__, rv)
        func, args, state, items, pairs = (tuple(rv) + (None,) * 5)[:5]
        items = list(items) if items is not None else None
        pairs = list(pairs) if pairs is not None else None
        if func is copyreg.__newobj__:
            c = Call(args[0], args[1:], state, "newobj", items=items, pairs=pairs)
        elif func is copyreg.__newobj_ex__:
            c = Call(args[0], args[1], state, "newobj_ex", kwargs=args[2], items=items, pairs=pairs)
        else:
            c = Call(func, args, state, items=items, pairs=pairs)
        return self.call(c)

    # -- any value -------------------------------------------------------
    def value(self, v, mutate=True):
        rng = self.rng
        if mutate and self.mutation and rng.random() < self.mutation:
            v = hostile_like(rng, v, self.pool)
        if self.memo and rng.random() < 0.01:
            return self.get()     # an earlier object where this one goes
        t = type(v)
        if t is int:
            return self.int_(v)
        if t is str:
            return self.str_(v)
        if v is None:
            return [b"N"]
        if t is bool:
            return [rng.choice([b"\x88", b"I01\n"] if v else [b"\x89", b"I00\n"])]
        if t is float:
            return self.float_(v)
        if t is bytes:
            return self.bytes_(v)
        if t is Raw:
            return list(v.chunks)
        if t is Call:
            return self.call(v)
        if t is Global or isinstance(v, type) or t.__name__ in _FUNCTIONS:
            return self.global_(*self.name_of(v))
        if t is bytearray:
            if rng.random() < 0.3:
                return self.value(Call(bytearray, (bytes(v),)), False)
            return self.bytes_(bytes(v), mutable=rng.random() < 0.7)
        if t is tuple:
            out = self.tuple_(v)
        elif t is list:
            out = self.list_(v)
        elif t is dict:
            out = self.dict_(v.items())
        elif t is set or t is frozenset:
            out = self.set_(v, t is frozenset)
        else:
            out = self.reduced(v)
        if rng.random() < 0.1:
            out += self.put()
        if rng.random() < 0.02:
            out += rng.choice([[b"2", b"0"], [b"N", b"0"], [b"(", b"N", b"1"]])  # net nothing
        return out


def nest(rng, deep=0.1):
    """A value nested 10 to 300,000 deep (the deepest with chance `deep`): tuples,
    frozensets, lists or dicts, itself often a dict key, a set member or a
    frozenset member."""
    depth = rng.choice([10, 100, 1000, 5000, 50_000, 200_000, 300_000] if rng.random() < deep else
                       [10, 30, 100, 255, 256, 257, 500, 1000, 3000])
    inner = rng.choice([b"N", b"K\x01", b"]", b")", b"\x8c\x01a"])
    kind = rng.randrange(6)
    if kind == 0:
        body = inner + b"\x85" * depth
    elif kind == 1:
        body = b"(" * depth + inner + b"t" * depth
    elif kind == 2:
        body = b"(" * depth + inner + b"\x91" * depth
    elif kind == 3:
        body = b"]" * depth + inner + b"a" * depth
    elif kind == 4:
        body = b"(K\x00" * depth + inner + b"d" * depth
    else:
        body = b"(" * depth + inner + b"l" * depth
    use = rng.randrange(5)
    if use == 0:
        return Raw(body)
    if use == 1:
        return Raw(b"}", body, b"N", b"s")             # a dict key
    if use == 2:
        return Raw(b"\x8f(", body, b"\x90")            # a set member
    if use == 3:
        return Raw(b"(", body, b"\x91")                # a frozenset member
    return Raw(b"(", body, b"K\x01d")                  # a dict key, by DICT


class Lazy:
    """An option made only when it is chosen."""

    def __init__(self, make):
        self.make = make


def pick(rng, options):
    o = rng.choice(options)
    return o.make() if isinstance(o, Lazy) else o


def hostile_dtype(rng):
    """A numpy dtype a file may give: made from a type string or a record list, or given a damaged state."""
    s = rng.choice(DTYPES)
    if rng.random() < 0.15:
        s = [(rng.choice(["", "a", "b", "x" * 300]), rng.choice(DTYPES)) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.1:
        return Call(Global("numpy.dtypes", rng.choice(["BytesDType", "StrDType", "VoidDType", "StringDType",
                                                       "ObjectDType"])),
                    rng.choice([(), (s,), (rng.choice(COUNTS),)]), how="newobj_ex",
                    kwargs=rng.choice([{}, {"na_object": None}, {"coerce": False}]))
    state = None
    if rng.random() < 0.3:  # a real dtype's state with one part changed
        real = np.dtype(rng.choice(["f8", "S5", "U3", "(2,)i4", "M8[ns]", "O", "V8", "i4,f8", "f8,O", "(2,)O"]))
        s, state = real.str if real.fields is None else "V%d" % real.itemsize, list(real.__reduce__()[2])
        if real.fields is not None and rng.random() < 0.5:  # a field of no dtype, or of one that does not fit
            fields = dict(state[4])
            fields[rng.choice(list(fields))] = rng.choice([(None, 0), (np.dtype, 0), ("f8", 0), (np.dtype("O"), 4),
                                                          (np.dtype("f8"), 2**40), (np.dtype("f8"),)])
            state[4] = fields
        else:
            state[rng.randrange(len(state))] = pick(rng, COUNTS + [None, "<", (np.dtype("O"), (3,)), ("a",), {}])
        state[7] = rng.choice([state[7], state[7], 16, 27, 63])
        state = tuple(state)
    return Call(np.dtype, (s, False, True), state)


def hostile_shape(rng):
    r = rng.random()
    if r < 0.1:
        return rng.choice(COUNTS)
    if r < 0.15:
        return [rng.choice(COUNTS)]
    return tuple(rng.choice(COUNTS[:6] if rng.random() < 0.5 else COUNTS) for _ in range(rng.randint(0, 3)))


def hostile_array(rng, pool):
    from numpy._core.multiarray import _reconstruct, scalar
    from numpy._core.numeric import _frombuffer
    shape = hostile_shape(rng)
    dtype = hostile_dtype(rng) if rng.random() < 0.7 else np.dtype(rng.choice(PLAIN_DTYPES[:8]))
    data = rng.choice([b"", b"\x00" * 8, b"\x01" * 64, [None, 1, "x"], [1] * 12, bytearray(16), None, "abc"])
    way = rng.randrange(6)
    if way == 0:
        state = (1, shape, dtype, rng.random() < 0.2, data)
        return Call(_reconstruct, (np.ndarray, (0,), b"b"), state if rng.random() < 0.8 else state[1:])
    if way == 1:
        return Call(_reconstruct, (rng.choice([np.ndarray, pd.Series, np.dtype, int]), shape, dtype))
    if way == 2:
        return Call(np.ndarray, (shape, dtype))
    if way == 3:
        kwargs = {"shape": shape, "dtype": dtype}
        if rng.random() < 0.5:
            kwargs.update(buffer=rng.choice([b"\x00" * 16, bytearray(64)]), offset=rng.choice(COUNTS[:8]),
                          strides=rng.choice([None, (8,), (-8,), (2**62,), (0, 8)]))
        return Call(np.ndarray, (), how="newobj_ex", kwargs=kwargs)
    if way == 4:
        return Call(_frombuffer, (rng.choice([b"\x00" * 16, bytearray(8), b""]), dtype, shape,
                                  rng.choice(["C", "F", "K", "Z"])))
    if rng.random() < 0.5:
        dtype = Call(np.dtype, (rng.choice(OBJECT_DTYPES + HUGE_DTYPES), False, True))
    return Call(scalar, (dtype,) + rng.choice([(), (), (b"ab",), (b"",), (b"\x00" * 8,), (None,), ([1, 2],)]))


@functools.cache
def _parts():
    """Values the hand-made calls are given, made once."""
    import pyarrow as pa
    return {
        "block values": [np.arange(6.0).reshape(2, 3), np.arange(3.0), np.zeros((1, 3), "O"), np.zeros(()),
                         pd.Categorical(["a", "b", "a"]), pd.array([1, None, 3], dtype="Int64"),
                         pd.array(["a", None, "c"], dtype="str")],
        "axes": [[pd.Index(["a", "b"]), pd.RangeIndex(3)], [pd.RangeIndex(3)], [pd.RangeIndex(0)], [],
                 [pd.RangeIndex(2)] * 3, [pd.RangeIndex(2**40)], (pd.Index([1, 1]), pd.RangeIndex(3))],
        "backed dtypes": [np.dtype("M8[ns]"), np.dtype("m8[ns]"), pd.PeriodDtype("D"), pd.StringDtype("python"),
                          pd.CategoricalDtype(["a", "b"]), pd.DatetimeTZDtype("ns", "UTC"), np.dtype("O"),
                          pd.CategoricalDtype()],
        "backed arrays": [np.arange(3), np.array([0, 1, 7], "i1"), np.array([-9], "i8"), np.zeros(2, "M8[ns]"),
                          np.array([-2**63 + 1, 2**63 - 1], "M8[ns]"), np.array([2**62, -2**62], "i8"),
                          np.array([-2**63 + 1, 2**63 - 1], "m8[s]"), np.arange(3, dtype="u8") + 2**63,
                          np.zeros((), "i1"), np.zeros((), "M8[ns]"),
                          np.zeros(2, "m8[s]"), np.array(["a", None], "O"), np.zeros((2, 2), "M8[ns]")],
        "offsets": [pd.offsets.MonthEnd(), pd.offsets.Day(), pd.offsets.Week(weekday=1)],
        "arrow types": [pa.int64(), pa.string(), pa.large_string(), pa.list_(pa.int32()), pa.bool_(),
                        pa.dictionary(pa.int8(), pa.string()), pa.struct([("x", pa.int8())]), pa.null()],
        "arrow buffers": [None, pa.py_buffer(b"\x00" * 16), pa.py_buffer(b"\xff" * 4), pa.py_buffer(b"")],
    }


def hostile_manager(rng, pool):
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager, SingleBlockManager
    parts = _parts()
    values = pick(rng, parts["block values"] + [Lazy(lambda: hostile_array(rng, pool))])
    place = rng.choice([slice(0, 2, 1), slice(0, 1, 1), slice(0, 2**63 - 1, 1), slice(5, 8, 1), slice(-1, 2, 1),
                        slice(0, 3, 0), [0, 1], [1, 1], [0, 7], [-5], np.array([0, 1]), 0, None])
    axes = rng.choice(parts["axes"])
    block = {"values": values, "mgr_locs": place}
    fourth = pick(rng, [{"0.14.1": {"axes": axes, "blocks": [block]}}, {"0.14.1": {"axes": axes}},
                        {"0.14.1": {"axes": axes, "blocks": [block, block]}}, {"0.14.1": [block]},
                        Lazy(lambda: rng.choice(pool)), {}, None])
    cls = rng.choice([BlockManager, SingleBlockManager])
    if rng.random() < 0.6:
        state = (axes, [values], axes, fourth)[:rng.choice([4, 4, 3])]
        return Call(copyreg._reconstructor, (cls, object, None), state)
    blocks = (Call(_unpickle_block, (values, place, rng.choice([1, 2, 3, 0, -1]))),)
    return Call(cls, (blocks * rng.choice([1, 2]), axes))


def hostile_call(rng, pool):
    """A hand-made call of an admitted global, with hostile arguments."""
    import pyarrow as pa
    from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as backed
    from pandas._libs.tslibs.nattype import _nat_unpickle
    from pandas._libs.tslibs.timedeltas import _timedelta_unpickle
    from pandas._libs.tslibs.timestamps import _unpickle_timestamp
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    from pandas.core.indexes.interval import _new_IntervalIndex
    from pandas.core.indexes.timedeltas import _new_TimedeltaIndex

    parts = _parts()
    c, t = lambda: rng.choice(COUNTS), lambda: rng.choice(TEXTS)
    any_ = Lazy(lambda: rng.choice(pool))
    dtype_ = Lazy(lambda: hostile_dtype(rng))
    off = pd.offsets
    kind = rng.randrange(18)
    if kind == 0:
        return hostile_array(rng, pool)
    if kind == 1:
        return hostile_dtype(rng)
    if kind == 2:
        return hostile_manager(rng, pool)
    if kind == 3:  # pandas' array-backed values: (class, checksum), then BUILD (dtype, array[, attributes])
        cls = rng.choice([pd.arrays.DatetimeArray, pd.arrays.TimedeltaArray, pd.arrays.PeriodArray, pd.Categorical,
                          pd.arrays.StringArray, pd.arrays.NumpyExtensionArray, pd.arrays.IntegerArray, np.ndarray])
        dtype = pick(rng, parts["backed dtypes"] + [dtype_, any_])
        arr = pick(rng, parts["backed arrays"] + [Lazy(lambda: hostile_array(rng, pool)), any_])
        state = pick(rng, [(dtype, arr), (dtype, arr, {"_cache": rng.choice([{}, ({}, "x"), None])}), (arr,),
                           (dtype, arr, {"_freq": pick(rng, [any_])}), any_])
        # the helper applies a state given as its third argument itself
        given = rng.choice([None, None, state])
        return Call(backed, (cls, rng.choice([82904607, c()]), given), rng.choice([state, state, None]))
    if kind == 4:  # pandas' index helpers: (class, dict of its parts)
        helper, cls = rng.choice([(_new_Index, pd.Index), (_new_Index, pd.MultiIndex), (_new_Index, pd.RangeIndex),
                                  (_new_Index, pd.PeriodIndex), (_new_Index, pd.CategoricalIndex),
                                  (_new_DatetimeIndex, pd.DatetimeIndex), (_new_TimedeltaIndex, pd.TimedeltaIndex),
                                  (_new_IntervalIndex, pd.IntervalIndex), (_new_Index, np.ndarray)])
        d = pick(rng, [Lazy(lambda: {"data": rng.choice(pool), "name": t()}),
                       Lazy(lambda: {"data": np.arange(3), "dtype": hostile_dtype(rng)}),
                       Lazy(lambda: {"start": c(), "stop": c(), "step": c()}),
                       Lazy(lambda: {"levels": [pd.Index([1])], "codes": [[rng.choice(COUNTS)]], "names": [None]}),
                       Lazy(lambda: {"left": np.arange(3), "right": np.arange(2), "closed": t(),
                                     "dtype": pick(rng, [any_, dtype_])}),
                       Lazy(lambda: {"data": np.zeros(2, "M8[ns]"), "freq": pick(rng, [any_]), "tz": t()}),
                       Lazy(lambda: {"shape": c(), "dtype": "O"})])
        return Call(helper, (cls, d) + rng.choice([(), (None,)]))
    if kind == 5:  # time values
        return pick(rng, [
            Lazy(lambda: Call(_unpickle_timestamp, (c(), None, pick(rng, [None, datetime.timezone.utc, t(), any_]),
                                                    rng.choice([9, 10, 11, 8, -1, 99] + COUNTS)))),
            Lazy(lambda: Call(_timedelta_unpickle, (c(), rng.choice([10, 9, 7, -1, 99] + COUNTS)))),
            Lazy(lambda: Call(_nat_unpickle, (pick(rng, [any_]),))),
            Lazy(lambda: Call(pd.Timestamp, (c(),))), Lazy(lambda: Call(pd.Timedelta, (c(), t()))),
            Lazy(lambda: Call(pd.Period, (None, pick(rng, parts["offsets"] + [any_]), c()))),
            Lazy(lambda: Call(pd.Interval, (pick(rng, [any_]), pick(rng, [any_]), t())))])
    if kind == 6:  # date offsets: their constructor's arguments, or a stored state
        cls = rng.choice([off.Day, off.Hour, off.Week, off.WeekOfMonth, off.LastWeekOfMonth, off.MonthEnd,
                          off.SemiMonthBegin, off.QuarterEnd, off.YearBegin, off.BusinessDay, off.BusinessHour,
                          off.CustomBusinessDay, off.CustomBusinessHour, off.CustomBusinessMonthEnd, off.Easter,
                          off.FY5253, off.FY5253Quarter, off.DateOffset])
        args = tuple(pick(rng, [Lazy(c), Lazy(t), True, None, (datetime.time(9),), (datetime.time(23), 5),
                                (np.datetime64("2020-01-01"),), datetime.timedelta(0), any_])
                     for _ in range(rng.randint(0, 6)))
        state = pick(rng, [None, None, Lazy(lambda: {"n": c(), "normalize": False}),
                           Lazy(lambda: {"_offset": rng.choice(pool)}), any_])
        return Call(cls, args, state)
    if kind == 7:  # datetime values and time zones
        return pick(rng, [
            Lazy(lambda: Call(datetime.datetime, (rng.choice([b"\x07\xe4\x01\x01\x00\x00\x00\x00\x00\x00",
                                                              b"\xff" * 10, b"\x07", b""]), rng.choice(pool)))),
            Lazy(lambda: Call(datetime.date, (rng.choice([b"\x07\xe4\x01\x01", b"\xff\xff\x0d\x20"]),))),
            Lazy(lambda: Call(datetime.time, (rng.choice([b"\x18" * 6, b"\x00" * 6]), rng.choice(pool)))),
            Lazy(lambda: Call(datetime.timedelta, (c(), c(), c()))),
            Lazy(lambda: Call(datetime.timezone, (rng.choice(pool),))),
            Lazy(lambda: Call(Call(getattr, (zoneinfo.ZoneInfo, "_unpickle")), (t(), rng.choice([0, 1] + COUNTS))))])
    if kind == 8:  # arrow arrays from parts, types, chunked arrays
        typ = rng.choice(parts["arrow types"])
        data = (typ, c(), rng.choice([0, -1] + COUNTS), rng.choice([0] + COUNTS),
                [rng.choice(parts["arrow buffers"]) for _ in range(rng.randint(0, 3))],
                pick(rng, [[], Lazy(lambda: [rng.choice(pool)])]), pick(rng, [None, any_]))
        chunks = Lazy(lambda: pick(rng, [[], any_, Lazy(lambda: [rng.choice(pool)])]))
        return pick(rng, [Call(pa.lib._restore_array, (data,)), Lazy(lambda: Call(pa.lib.type_for_alias, (t(),))),
                          Lazy(lambda: Call(pa.lib.chunked_array, (chunks.make(), rng.choice([None, typ]))))])
    if kind == 9:  # pandas classes made empty, then given a state of stored attributes
        cls = rng.choice([pd.arrays.ArrowStringArray, pd.arrays.ArrowExtensionArray, pd.arrays.IntegerArray,
                          pd.arrays.BooleanArray, pd.arrays.FloatingArray, pd.arrays.StringArray,
                          pd.arrays.IntervalArray, pd.DataFrame, pd.Series, pd.Index, pd.CategoricalDtype,
                          pd.SparseDtype, pd.ArrowDtype, pd.IntervalDtype, pd.DatetimeTZDtype, pd.PeriodDtype])
        state = {rng.choice(["_pa_array", "_data", "_mask", "_dtype", "_mgr", "_ndarray", "categories", "ordered",
                             "_left", "_right", "subtype", "tz", "unit", "_cache", "_typ", "pyarrow_dtype"]):
                 rng.choice(pool) for _ in range(rng.randint(1, 4))}
        return Call(cls, (), pick(rng, [state, (None, state), any_]), how="newobj")
    if kind == 10:  # frames and series holding a damaged block manager
        state = {"_mgr": hostile_manager(rng, pool), "_typ": rng.choice(["dataframe", "series"]), "_metadata": [],
                 "attrs": pick(rng, [{}, any_]), "_flags": {"allows_duplicate_labels": True}}
        if rng.random() < 0.3:
            state["_item_cache"] = rng.choice(pool)
        return Call(rng.choice([pd.DataFrame, pd.Series]), (), state, how="newobj")
    if kind == 11:  # copyreg's object.__new__(class), then BUILD
        cls = rng.choice([pd.CategoricalDtype, pd.SparseDtype, pd.ArrowDtype, pd.IntervalDtype, pd.DatetimeTZDtype,
                          pd.PeriodDtype, pd.StringDtype, pd.Int64Dtype, pd.DataFrame, pd.Series, pd.Index,
                          pd.Categorical, pd.arrays.DatetimeArray, np.ndarray, np.dtype, int])
        state = pick(rng, [Lazy(lambda: {"categories": rng.choice(pool), "ordered": rng.choice(pool)}),
                           Lazy(lambda: {"_dtype": hostile_dtype(rng)}),
                           Lazy(lambda: {"subtype": rng.choice(pool), "closed": t()}),
                           Lazy(lambda: {"unit": t(), "tz": rng.choice(pool)}), any_, None])
        return Call(copyreg._reconstructor, (cls, object, pick(rng, [None, any_])), state)
    if kind == 12:  # pandas dtypes from arguments
        return Call(rng.choice([pd.CategoricalDtype, pd.SparseDtype, pd.ArrowDtype, pd.IntervalDtype,
                                pd.DatetimeTZDtype, pd.PeriodDtype, pd.StringDtype, pd.Int8Dtype]),
                    tuple(pick(rng, [Lazy(t), Lazy(c), any_, dtype_]) for _ in range(rng.randint(0, 3))))
    if kind == 13:  # builtin constructors
        f = rng.choice([list, tuple, set, frozenset, dict, bytes, bytearray, str, int, float, complex, slice, bool,
                        object, collections.OrderedDict, collections.defaultdict])
        args = tuple(pick(rng, [Lazy(c), Lazy(t), b"x", [1, 2], None, any_, f, list, Raw(b"\x8f")])
                     for _ in range(rng.randint(0, 3)))
        return Call(f, args, how=rng.choice(["reduce", "reduce", "newobj", "obj"]),
                    state=pick(rng, [None, None, {"a": 1}, (None, {"x": 1}), any_]))
    if kind == 14:  # names no file may use
        return Call(Global(*rng.choice(REFUSED)), (t(),))
    if kind == 15:  # masked arrays: values and mask of other lengths, kinds or dimensions
        values = [np.arange(3), np.arange(5.0), np.zeros((2, 3)), np.array([True]), np.array(["a"], "O"), np.arange(0)]
        return Call(rng.choice([pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray]), (),
                    {"_data": rng.choice(values), "_mask": rng.choice(values + [np.ones(3, bool), np.ones(9, bool)]),
                     "_dtype": pick(rng, [pd.Int64Dtype(), pd.BooleanDtype(), pd.Float64Dtype(), any_])},
                    how="newobj")
    if kind == 16:  # (x, x) or (x, x, x), n times over: a few bytes, but hashing it visits 2**n or 3**n tuples
        step, counts = rng.choice([(b"2\x86", [8, 20, 40, 64]), (b"22\x87", [5, 13, 26, 40])])
        shared = b"N" + step * rng.choice(counts)
        return Raw(*rng.choice([(b"}", shared, b"Ns"), (b"\x8f(", shared, b"\x90"), (b"(", shared, b"\x91")]))
    if kind == 17:  # lists placed in a call's arguments, then filled: each call's result holds the one before
        # (memo 65536 holds the call, 65537 the list, 65538 the last result)
        convert = rng.choice([b"cbuiltins\ntuple\n", b"cbuiltins\nfrozenset\n", b"c__builtin__\ntuple\n"])
        level = b"j\x00\x00\x01\x00]r\x01\x00\x01\x00\x85j\x01\x00\x01\x00j\x02\x00\x01\x00a0Rr\x02\x00\x01\x000"
        chain = convert + b"r\x00\x00\x01\x000Nr\x02\x00\x01\x000" + level * rng.choice([10, 255, 300, 3000]) + \
            b"j\x02\x00\x01\x00"
        return Raw(*rng.choice([(chain,), (b"}", chain, b"Ns"), (b"\x8f(", chain, b"\x90")]))
    # BUILD of an object this load may have made, or never made
    return Raw(*Writer(rng, {}, pool).get(), b"N", b"b")


def hostile_like(rng, v, pool):
    """Something to put where `v` was: a value of its kind that a file should not hold, or any other value."""
    r = rng.random()
    if r < 0.03:
        return nest(rng, deep=0.05)
    if r < 0.12:
        return rng.choice(pool)
    if r < 0.2:
        return hostile_call(rng, pool)
    if type(v) is bool or v is None:
        return rng.choice([not v, 0, 2, None, "", b""])
    if type(v) is int:
        return rng.choice(COUNTS)
    if type(v) is float:
        return rng.choice([float("nan"), float("inf"), -0.0, 1e308, 2.0**63])
    if type(v) is str:
        return rng.choice(DTYPES + TEXTS)
    if type(v) in (bytes, bytearray):
        return rng.choice([b"", v[:-1], v + b"\x00", v * 3, bytes(v[::-1]), bytearray(v)])
    if type(v) is tuple:
        return pick(rng, [Lazy(lambda: hostile_shape(rng)), v[:-1], v + (None,), list(v), v * 2])
    if type(v) is list:
        return rng.choice([v[:-1], v + v[-1:], tuple(v), [], [None] * 3])
    if type(v) is dict:
        keys = list(v)
        if keys and rng.random() < 0.5:
            drop = rng.choice(keys)
            return {k: x for k, x in v.items() if k is not drop}
        return dict(v, **{rng.choice(TEXTS): rng.choice(pool)})
    if isinstance(v, np.dtype):
        return hostile_dtype(rng)
    if isinstance(v, np.ndarray):
        return hostile_array(rng, pool)
    return hostile_call(rng, pool)


def make_pool():
    """Real values of every kind the reader reads, for the cases to start from."""
    import pyarrow as pa
    off = pd.offsets
    return [
        pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"], "c": pd.Categorical(["p", "q"]),
                      "t": pd.date_range("2020", periods=2, tz="UTC"), "i": pd.array([1, None], dtype="Int64")}),
        pd.Series([1, 2, 3], index=pd.date_range("2020", periods=3, freq="D"), name="s"),
        pd.Series(pd.period_range("2020", periods=2, freq="M")),
        pd.Series(pd.to_timedelta([1, 2], unit="s")),
        pd.Series(["a", None], dtype="string"),
        pd.Series(pd.array(["a", None], dtype="string[python]")),
        pd.DataFrame(np.zeros((2, 2)), columns=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)])),
        pd.DataFrame({"c": pd.Categorical(["a", "b"])}, index=pd.CategoricalIndex(["r1", "r2"])),
        pd.Series([1.0, 2.0], index=pd.IntervalIndex.from_breaks([0, 1, 2])),
        pd.Series(pd.array([True, None], dtype="boolean"), index=pd.timedelta_range("1D", periods=2)),
        pd.Series(pd.arrays.ArrowExtensionArray(pa.array([1, 2]))),
        pd.RangeIndex(5), pd.Index([1.5, 2.5]), pd.Index(["a", "b"], dtype=object),
        pd.date_range("2020", periods=2, tz="Europe/Berlin"), pd.Categorical(["a", "b", "a"]),
        np.arange(6).reshape(2, 3), np.array([[1, None], ["x", 2.5]], dtype=object),
        np.zeros(2, dtype=[("a", "f8"), ("o", "O"), ("s", "(2,)i4")]), np.array(["ab"]), np.array([b"x"]),
        np.zeros(2, "M8[ns]"), np.array(["a", "bc"], dtype=np.dtypes.StringDType()), np.zeros((2, 2), order="F"),
        np.dtype(">i4"), np.dtype([("a", "f8"), ("b", "i1")], align=True), np.dtype("(2,)i4"), np.dtype("M8[ns]"),
        np.float64(3.0), np.str_("x"), np.void(b"ab"), np.datetime64("2020-01-01"), np.int8(-1),
        {"a": [1, (2, 3)], "s": {1, 2}, "f": frozenset([1]), "n": None, "b": True},
        collections.OrderedDict(a=1), collections.defaultdict(list, a=[1]),
        datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
        datetime.datetime(2020, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")), datetime.date(2020, 1, 1),
        datetime.time(9, 30), datetime.timedelta(days=2),
        pd.Timestamp("2020", tz="UTC"), pd.Timedelta("1D"), pd.Period("2020", "M"), pd.Interval(1, 2), pd.NaT,
        pd.NA, off.Day(2), off.BusinessHour(2), off.DateOffset(months=2),
        off.CustomBusinessDay(holidays=["2020-01-01"]), off.FY5253(weekday=1, startingMonth=2, variation="last"),
        off.WeekOfMonth(week=1, weekday=2), off.QuarterEnd(startingMonth=2), off.Easter(),
        pd.CategoricalDtype(["a", "b"], ordered=True), pd.DatetimeTZDtype("ns", "UTC"), pd.PeriodDtype("M"),
        pd.IntervalDtype("int64", "right"), pd.SparseDtype("f8", 0.0), pd.ArrowDtype(pa.int64()),
        pd.StringDtype("python"), pd.Int64Dtype(),
        pa.array([1, 2]), pa.array(["a", None]), pa.chunked_array([[1], [2, 3]]), pa.array([[1], [2, 3]]),
        pa.array(["a", "b"]).dictionary_encode(), pa.array([{"x": 1}]), pa.int64(),
        bytearray(b"mutable"), complex(1, 2), slice(1, 2), b"bytes", "text", 7, 2.5, None, (), [],
    ]


def opcode_soup(rng):
    """Opcodes with little structure: what the reader's own stack checks meet."""
    ops = [b"(", b"0", b"1", b"2", b"N", b"K\x05", b"J\xff\xff\xff\xff", b"R", b"b", b"t", b")", b"l", b"]",
           b"a", b"e", b"d", b"}", b"s", b"u", b"\x8f", b"\x90", b"\x91", b"\x81", b"\x92", b"\x93", b"\x94",
           b"h\x00", b"q\x00", b"\x85", b"\x86", b"\x87", b"\x88", b"\x8c\x05numpy", b"\x8c\x05dtype",
           b"cnumpy\ndtype\n", b"cbuiltins\nlist\n", b"cpandas\nSeries\n", b"cnumpy\nndarray\n",
           b"\x8c\x02f8", b"C\x02ab", b"\x96\x00\x00\x00\x00\x00\x00\x00\x80", b"\x8e\xff\xff\xff\xff\xff\xff\xff\x7f",
           b"\x82\x01", b"P1\n", b"Q", b"\x97", b"\x98", b"\x95\x10\x00\x00\x00\x00\x00\x00\x00", b"i", b"o"]
    return [rng.choice(ops) for _ in range(rng.randint(1, 40))]


def mutate(rng, chunks):
    """One change to the opcode sequence: a chunk dropped, doubled, swapped or replaced, or the file cut."""
    chunks = list(chunks)
    if not chunks:
        return chunks
    i = rng.randrange(len(chunks))
    way = rng.randrange(5)
    if way == 0:
        del chunks[i]
    elif way == 1:
        chunks.insert(i, chunks[i])
    elif way == 2:
        j = rng.randrange(len(chunks))
        chunks[i], chunks[j] = chunks[j], chunks[i]
    elif way == 3:
        chunks[i:i + 1] = opcode_soup(rng)[:2]
    else:
        joined = b"".join(chunks)
        return [joined[:rng.randrange(len(joined) + 1)]]
    return chunks


def _root(rng, pool):
    kind = rng.random()
    if kind < 0.4:
        return rng.choice(pool)
    if kind < 0.8:
        return hostile_call(rng, pool)
    if kind < 0.88:
        key = hostile_shape(rng)
        return [rng.choice(pool), hostile_call(rng, pool), {tuple(key) if type(key) is list else key: rng.choice(pool)}]
    if kind < 0.94:
        return nest(rng)
    return Raw(*opcode_soup(rng))


def case(seed, index, names, pool):
    """The bytes of case `index` of `seed`."""
    import random
    rng = random.Random(seed * 1_000_003 + index)
    for _ in range(5):
        w = Writer(rng, names, pool)
        try:
            body = w.value(_root(rng, pool), mutate=False)
            break
        except Exception:  # a value the pickler of this module cannot write: take another
            pass
    else:
        body = [b"N"]
    if w.proto >= 2:
        body = [b"\x80" + bytes([w.proto])] + body
        if w.proto >= 4 and rng.random() < 0.2:
            n = len(b"".join(body[1:])) + 1
            body.insert(1, b"\x95" + w.length(n, 8))
    body.append(b".")
    for _ in range(rng.choice([0, 0, 0, 1, 2])):
        body = mutate(rng, body)
    return b"".join(body)


CHILD = r"""
import faulthandler, importlib.util, json, os, pickle, sys, warnings
import numpy as np, pandas as pd, pyarrow as pa
from korvex_ts_libs._testing.runtime_probe import restricted_load
from fuzzing import cap_memory, peak_memory

path, seed, end, progress = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
first = int(sys.argv[5]) if len(sys.argv) > 5 else 0
spec = importlib.util.spec_from_file_location("pickle_generator_cases", path)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)
warnings.simplefilter("ignore")
names, pool = gen._names(), gen.make_pool()
page = os.sysconf("SC_PAGE_SIZE")


def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * page


def text(e):
    try:
        return "%s: %s" % (type(e).__name__, str(e)[:200])
    except BaseException:
        return "%s (that cannot be shown)" % type(e).__name__


cap_memory(768 << 20)
# what the allocators and a module's first use grow by on their own: a little resident memory, and
# address space in steps of an allocator's arena (64 MiB)
resident_slack, mapped_slack = 16 << 20, 160 << 20
counts, failures = {"loaded": 0, "refused": 0, "failed": 0}, {}
fd = os.open(progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
for i in range(first, end):
    data = gen.case(seed, i, names, pool)
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"%d load\n" % i + data, 0)
    faulthandler.dump_traceback_later(10, exit=True)    # a hang ends the child, naming this case
    start, before = peak_memory(reset=True), mapped()
    held = 0
    try:
        value = restricted_load(data)
        held = mapped() - before
        outcome = "loaded"
        os.pwrite(fd, b"%d use \n" % i, 0)     # as long as "load": the bytes after it stay
        if type(value).__module__ != "builtins":    # what a builtin container holds was used when made
            try:
                repr(value)
            except Exception:
                pass    # a value made of damaged parts may fail when used, as long as it fails cleanly
        del value
    except pickle.UnpicklingError:
        outcome = "refused"
    except BaseException as e:
        outcome = text(e)
    faulthandler.cancel_dump_traceback_later()
    budget, grown = 64 * len(data) + (1 << 20), peak_memory() - start
    if grown > budget + resident_slack or held > budget + mapped_slack:
        outcome = "memory grew by %d MiB, holding %d MiB more (%s)" % (grown >> 20, held >> 20, outcome)
    if outcome in counts:
        counts[outcome] += 1
    else:
        counts["failed"] += 1
        failures[i] = outcome
os.ftruncate(fd, 0)
print(json.dumps({"counts": counts, "failures": failures}))
"""


def run_cases(capped_run, progress, seed, end, first=0, timeout=120):
    """Runs cases first .. end - 1 of `seed` in one child and returns their
    counts and failures; a crash or a hang fails with the case that caused it."""
    try:
        return capped_run(CHILD, __file__, seed, end, progress, first, timeout=timeout)
    except (AssertionError, subprocess.TimeoutExpired) as e:
        if not os.path.exists(progress):
            raise    # the child ended before its first case
        head, _, data = open(progress, "rb").read().partition(b"\n")
        if not head:
            raise
        index, phase = head.decode().split()
        where = "reading" if phase == "load" else "using what it read from"
        pytest.fail("the child ended while %s case %s of seed %d (%d bytes: %r%s):\n%s" % (
            where, index, seed, len(data), data[:400], "..." if len(data) > 400 else "", str(e)[-2000:]))


def test_generated_pickles_load_or_are_refused(capped_run, tmp_path):
    done = run_cases(capped_run, str(tmp_path / "case"), SEED, CASES)
    names, pool = _names(), make_pool()
    assert not done["failures"], "\n".join(
        "case %s: %s\n    %r" % (i, o, case(SEED, int(i), names, pool)[:300]) for i, o in done["failures"].items())
    # the cases reach both ends: values the reader builds and files it refuses
    counts = done["counts"]
    assert counts["loaded"] > CASES // 10 and counts["refused"] > CASES // 10, counts
