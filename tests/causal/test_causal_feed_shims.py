import io
import os
import pickle
import re

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as m

A = m.timeStampedToTimeEquidistant
W = m.timeEquidistantToWindowed
causal = A._causal_bucket_assignment_function
nearest = A._min_distance_bucket_assignment_function
reconcile = A._default_reconciliation_function


# --- module frame and templates

def test_constants_and_templates():
    assert m.PADDING_INDEX_MARKER == -1 and type(m.PADDING_INDEX_MARKER) is int
    assert m.CORVID_TIMESTAMP_COLNAME == "timestamps"
    assert W.PADDING_INDEX_MARKER == -1 and W.PADDING_MODE_TAILPADDING == "tailnopadding"
    for template in (m.InputAdapterRawToEncoded, m.embedder):
        with pytest.raises(TypeError, match="abstract"):
            template()
        with pytest.raises(TypeError, match="abstract"):
            template(1, key=2)

    class Partial(m.InputAdapterRawToEncoded):
        def fit(self): pass
        def encode(self): pass
        def save(self): pass

    with pytest.raises(TypeError, match="load"):
        Partial()

    class Full(Partial):
        def load(self, path):
            return super().load(path)

    obj = Full(1, 2, flag=True)
    assert m.InputAdapterRawToEncoded.__init__(obj, 1, 2, k=3) is None and vars(obj) == {}
    with pytest.raises(NotImplementedError) as err:
        obj.load("some/path")
    assert str(err.value) == ""
    with pytest.raises(NotImplementedError):
        m.InputAdapterRawToEncoded.fit(obj)


# --- bucket assignment and reconciliation

GRID = [[0, set()], [10, set()], [20, set()], [30, set()]]


@pytest.mark.parametrize("stamp, want_causal, want_nearest", [
    (-1, 0, 0), (0, 0, 0), (5, 0, 0), (14, 1, 1), (15, 1, 2), (19.9, 1, 2),
    (25, 2, 2), (26, 2, 3), (30, 3, 3), (45, 3, 3)])
def test_bucket_functions(stamp, want_causal, want_nearest):
    assert causal(GRID, stamp) == want_causal and type(causal(GRID, stamp)) is int
    assert nearest(grid=GRID, timestamp=stamp) == want_nearest
    for t in (50, 100, 150):
        assert causal([[100, set()]], t) == 0 == nearest([[100, set()]], t)


def test_reconciliation():
    assert reconcile(10, [0, 0, 0], np.array([7, 13, 12])) == 2
    assert reconcile(10, [0, 0], np.array([7, 13])) == 0
    assert reconcile(10, [0, 0], np.array([13, 7])) == 0
    assert isinstance(reconcile(10, [0], np.array([3])), np.integer)
    for cands, stamps, kind, match in (
            ([], np.array([]), ValueError, "1322E: the reconciliation needs at least one"),
            ([1, 2], np.array([1]), ValueError,
             "1321E: the candidates and their time stamps must have the same length; they have "
             "2 and 1"),
            ([1], [1], TypeError, "1320E: the candidates' time stamps must be a numpy array; got "
                                  "list")):
        with pytest.raises(kind, match=match):
            reconcile(10, cands, stamps)


# --- the aligner

@pytest.mark.parametrize("stamps, bucket, limit, times, idx, skipped", [
    ([7], None, None, [7], [0], 0),
    ([0, 15], None, None, [0, 10], [0, 1], 0),
    ([0, 15], nearest, None, [0, 10, 20], [0, -1, 1], 0),
    ([0, 50], None, None, [0, 10, 20, 30, 40, 50], [0, -1, -1, -1, -1, 1], 0),
    ([0, 50], None, 3, [0, 10, 20, 50], [0, -1, -1, 1], 2),
    ([0, 50], None, 1, [0, 50], [0, 1], 4),
    ([0, 4, 6], None, None, [0], [0], 0),
])
def test_alignment_cases(stamps, bucket, limit, times, idx, skipped, capsys):
    events = np.arange(1, len(stamps) + 1, dtype=float)
    a = A(10, 0, bucket_assignment_func=bucket)
    ev, t, i = a.transform(events, stamps, drop_n_consecutive_paddings=limit)
    assert t.tolist() == times and i.tolist() == idx and i.dtype == np.int64
    assert ev.tolist() == [events[k] if k >= 0 else 0 for k in idx]
    out = capsys.readouterr().out
    assert ("Skipped total %d frames" % skipped in out) == (skipped > 0)
    # the same result from lists, and from integer time stamps as int64 grid times
    ev2, t2, i2 = a.transform(events.tolist(), list(stamps), limit)
    assert np.array_equal(ev, ev2) and np.array_equal(i, i2)


def test_summary_and_progress_lines(capsys):
    A(10, 0).transform(np.array([1.0, 2.0]), [0, 50], drop_n_consecutive_paddings=3)
    out = capsys.readouterr().out
    assert out == ("\n\n\ntimeStampedToTimeEquidistant (INFO): Skipped total 2 frames due to "
                   "consecutive padding (length=3)\n"
                   "timeStampedToTimeEquidistant (INFO): Aligned 2 original objects onto 4 grid "
                   "points (resolution 10)\n Padded 4 (pads/obj = 2.0000)\n Dropped 0 (drops/obj = 0.0000)\n")
    A(1, 0).transform(np.ones(250), np.arange(250))
    out = capsys.readouterr().out
    lines = [s for s in out.split("\r") if "Bucket distribution" in s]
    assert len(lines) == 125 and lines[0].endswith("Bucket distribution: 0% ")
    A(1, 0, verbose=False).transform(np.ones(250), np.arange(250))
    assert capsys.readouterr().out == ""


def test_grid_values_collisions_and_custom_functions():
    # same stamp: one point, the nearest (first) wins
    a = A(10, 0, verbose=False)
    ev, t, i = a.transform(np.array([5.0, 6.0, 7.0]), [3, 3, 3])
    assert ev.tolist() == [5.0] and i.tolist() == [0]
    # float resolution: float grid times t0 + k * r
    ev, t, i = a.__class__(0.5, 0, verbose=False).transform(np.array([1.0, 2.0]), [1, 2])
    assert t.dtype == np.float64 and t.tolist() == [1.0, 1.5, 2.0]

    calls = []

    def my_bucket(grid, ts):
        calls.append(len(grid))
        assert grid[-1][0] == grid[0][0] + (len(grid) - 1) * 10
        return 0

    def my_reconcile(target, cands, stamps):
        assert isinstance(cands, np.ndarray) and isinstance(stamps, np.ndarray)
        return -1  # the last candidate, as list indexing reads it

    a = A(10, 0, reconciliation_func=my_reconcile, bucket_assignment_func=my_bucket, verbose=False)
    ev, t, i = a.transform(np.array([1.0, 2.0, 3.0]), [0, 12, 29])
    assert calls == [4, 4, 4] and i.tolist() == [2] and ev.tolist() == [3.0]
    a = A(10, 0, bucket_assignment_func=lambda grid, ts: 7, verbose=False)
    with pytest.raises(IndexError, match="outside the 4 grid points"):
        a.transform(np.array([1.0, 2.0]), [0, 25])


def test_padding_object_handling():
    a = A(10, 0, verbose=False)
    ev, t, i = a.transform(np.array([[1.0], [2.0]]), [0, 30])
    assert ev.shape == (4, 1) and ev[:, 0].tolist() == [1, 0, 0, 2]
    assert a.padding_object == 0 and not isinstance(a.padding_object, np.ndarray)
    a.transform(np.array([1.0, 2.0]), [0, 30])  # a later one-dimensional call still works
    b = A(10, [0, 0, 5])
    assert isinstance(b.padding_object, np.ndarray) and b.padding_object.tolist() == [0, 0, 5]
    assert A(10, (0, 0, 5)).padding_object == (0, 0, 5)
    pad = np.zeros(2)
    assert A(10, pad).padding_object is pad
    # integer events and an integer padding code stay integer
    ev, _, _ = A(10, [9, 9], verbose=False).transform(np.array([[1, 2], [3, 4]]), [0, 20])
    assert ev.dtype.kind == "i" and ev.tolist() == [[1, 2], [9, 9], [3, 4]]
    with pytest.raises(ValueError, match=r"1324E: the padding object must have the shape of one "
                                         r"event, \(2,\); it has the shape \(3,\)"):
        A(10, [0, 0, 0], verbose=False).transform(np.array([[1, 2]]), [0])
    with pytest.raises(TypeError, match=r"1325E: one-dimensional events need a single padding "
                                        r"value, not a list or an array; got array\(\[0\]\)"):
        A(10, [0], verbose=False).transform(np.array([1.0]), [0])


def test_trailing_real_events_equal_to_padding_are_kept():
    ev, t, i = A(10, 0, verbose=False).transform(np.array([1.0, 0.0, 0.0]), [0, 10, 20])
    assert i.tolist() == [0, 1, 2] and ev.tolist() == [1.0, 0.0, 0.0]


@pytest.mark.parametrize("stamps, resolution, limit, kind, match", [
    ([0, 20, 10], 10, None, ValueError, "ascending order, but position 2 holds 10 after 20"),
    ([0.0, np.nan], 10, None, ValueError, "finite"),
    ([0, 1], 0, None, ValueError, "time_resolution must be a positive"),
    ([0, 1], -5, None, ValueError, "time_resolution must be a positive"),
    ([0, 1], 1, 0, ValueError, "drop_n_consecutive_paddings"),
    ([0, 10 ** 12], 1, None, ValueError, "MAX_ALIGNED_POINTS"),
])
def test_alignment_refusals(stamps, resolution, limit, kind, match):
    a = A(resolution, 0, verbose=False)
    with pytest.raises(kind, match=match) as err:
        a.transform(np.ones(len(stamps)), stamps, drop_n_consecutive_paddings=limit)
    assert str(err.value).startswith("timeStampedToTimeEquidistant (ERROR): ")


@pytest.mark.parametrize("stamps, resolution, limit, times, idx", [
    # integer grids are exact up to the int64 range, also far from 0
    ([0, 2 ** 62 - 1, 2 ** 62], 1, 3, [0, 1, 2, 2 ** 62 - 1, 2 ** 62], [0, -1, -1, 1, 2]),
    ([2 ** 63 - 10, 2 ** 63 - 1], 3, None, [2 ** 63 - 10, 2 ** 63 - 7, 2 ** 63 - 4, 2 ** 63 - 1],
     [0, -1, -1, 1]),
    ([-2 ** 62, 1, 2 ** 62], 2, 3, [-2 ** 62, 2 - 2 ** 62, 4 - 2 ** 62, 0, 2, 4, 2 ** 62],
     [0, -1, -1, 1, -1, -1, 2]),
    # grids that cannot be indexed: a clear error, with or without a run limit
    ([-2 ** 62, 2 ** 62], 1, None, None, None),
    ([-2 ** 62, 2 ** 62], 1, 3, None, None),
    ([-2 ** 63, 2 ** 63 - 1], 1, 3, None, None),
    ([2 ** 63 - 10, 2 ** 63 - 1], 4, 3, None, None),   # its last grid time would pass 2^63 - 1
    ([-1e308, 1e308], 1.0, 3, None, None),
])
def test_grids_at_the_ends_of_the_number_range(stamps, resolution, limit, times, idx):
    a = A(resolution, 0, bucket_assignment_func=nearest, verbose=False)
    if times is None:
        with pytest.raises(ValueError, match=r"^timeStampedToTimeEquidistant \(ERROR\): "
                                             r"KORVEXTSLIBS0534E: the time stamps from .* make a "
                                             r"grid the aligner cannot index"):
            a.transform(np.ones(len(stamps)), np.array(stamps), drop_n_consecutive_paddings=limit)
        return
    ev, t, i = a.transform(np.ones(len(stamps)), np.array(stamps), drop_n_consecutive_paddings=limit)
    assert t.dtype == np.int64 and t.tolist() == times and i.tolist() == idx


def test_bad_stamp_with_a_run_limit_stays_small():
    # one stamp far out: only occupied points and the kept padding are built
    ev, t, i = A(1, 0, verbose=False).transform(np.ones(3), [0, 1, 10 ** 12],
                                                drop_n_consecutive_paddings=4)
    assert i.tolist() == [0, 1, -1, -1, -1, 2] and t[-1] == 10 ** 12


def test_empty_input_gives_empty_arrays():
    ev, t, i = A(10, [0, 0], verbose=False).transform(np.empty((0, 2)), np.empty(0))
    assert ev.shape == (0, 2) and t.shape == (0,) and i.dtype == np.int64


# The checks the adapters state as assertions: each raises an AssertionError
# that is also the ValueError or TypeError named here, with a catalogue text,
# and runs under python -O as well.
ASSERTED = [
    ("A(10, 0, verbose=False).transform(np.ones(2), np.array([0]))", ValueError, "1321E"),
    ("A(10, 0, verbose=False).transform((1.0, 2.0), np.array([0, 1]))", TypeError, "1320E"),
    ("A(10, 0, verbose=False).transform(np.ones(2), np.array([50, 1]))", ValueError, "0521E"),
    ("A(10, [0, 0], verbose=False).transform(np.ones((1, 3)), [0])", ValueError, "1324E"),
    ("A(10, [0], verbose=False).transform(np.ones(1), [0])", TypeError, "1325E"),
    ("A(10, 0, verbose=False)._transform_ts(np.ones(2))", TypeError, "1323E"),
    ("A._sort_events_by_time([1], np.array([1]))", TypeError, "1320E"),
    ("A._sort_events_by_time(np.array([1, 2]), np.array([1]))", ValueError, "1321E"),
    ("A._default_reconciliation_function(10, [], np.array([]))", ValueError, "1322E"),
    ("A._default_reconciliation_function(10, [1], [1])", TypeError, "1320E"),
    ("W(3).fit([1, 2, 3])", TypeError, "1320E"),
    ("W(3, padding_mode='tailnopadding').fit(np.ones((4, 2)), zeroobj=[0, 0, 0])", ValueError,
     "1324E"),
    ("W(2)._drop_full_pad_windows(np.zeros((1, 2)), np.zeros(2))", ValueError, "1327E"),
    ("W(2)._drop_full_pad_windows(np.zeros((1, 2, 2)), np.zeros(3))", ValueError, "1328E"),
    ("W(2)._drop_nth_zero_windows_index_based(np.zeros((1, 2, 2)), -2, np.zeros(2))",
     ValueError, "1329E"),
    ("W(2)._drop_all_zero_windows([[0, 1]])", TypeError, "1320E"),
    ("P(4, 2, verbose=False).fit(np.ones(4))", ValueError, "1331E"),
    ("P(4, 2, verbose=False).fit('text')", TypeError, "1330E"),
    ("P(4, 2).transform(np.ones((3, 4)))", ValueError, "1333E"),
]


def _raised(call):
    namespace = dict(np=np, A=A, W=W, P=m.staticPCAEmbedder)
    try:
        eval(call, namespace)
    except Exception as e:
        return e
    return None


@pytest.mark.parametrize("call, kind, message_id", ASSERTED)
def test_asserted_checks_raise_assertion_errors_of_their_kind(call, kind, message_id):
    err = _raised(call)
    assert isinstance(err, AssertionError) and isinstance(err, kind), repr(err)
    assert "KORVEXTSLIBS" + message_id in str(err)


def test_transform_before_fit_is_also_not_fitted_error():
    err = _raised("P(4, 2).transform(np.ones((3, 4)))")
    assert isinstance(err, NotFittedError) and isinstance(err, AssertionError)


def test_asserted_checks_run_under_optimised_python():
    import json
    import subprocess
    import sys
    code = """if True:
        import json, sys
        import numpy as np
        from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as m
        namespace = dict(np=np, A=m.timeStampedToTimeEquidistant, W=m.timeEquidistantToWindowed,
                         P=m.staticPCAEmbedder)
        out = []
        for call in json.loads(sys.argv[1]):
            try:
                eval(call, namespace)
            except Exception as e:
                out.append([type(e).__name__, isinstance(e, AssertionError),
                            isinstance(e, ValueError), isinstance(e, TypeError), str(e)])
            else:
                out.append(["accepted"])
        print(json.dumps(out))
    """
    calls = json.dumps([call for call, _, _ in ASSERTED])
    done = subprocess.run([sys.executable, "-O", "-c", code, calls], capture_output=True,
                          text=True, check=True)
    for (call, kind, message_id), got in zip(ASSERTED, json.loads(done.stdout)):
        assert got[1:4] == [True, kind is ValueError, kind is TypeError], (call, got)
        assert message_id in got[4], (call, got)


def test_sorting_helpers():
    ev, ts, idx = A._sort_events_by_time(np.array([10, 20, 30]), np.array([3, 1, 3]))
    assert ev.tolist() == [20, 10, 30] and ts.tolist() == [1, 3, 3] and idx == [1, 0, 2]
    with pytest.raises(TypeError, match="1320E: event_list must be a numpy array; got list"):
        A._sort_events_by_time([1], np.array([1]))
    with pytest.raises(ValueError, match="1321E: event_list and timestamp_list must have the same"):
        A._sort_events_by_time(np.array([1, 2]), np.array([1]))
    for x, want in (([1, 1, 2], True), ([5], True), ([], True), ([2, 1], False),
                    (np.array([1.0, 2.0, 2.0]), True), (np.array([3, 1]), False)):
        assert A._is_sorted_ascending(x) is want


def test_defaults_and_subclass_prefix():
    a = A(60, 0)
    assert a.verbose is True and a.verbose_prefix == "timeStampedToTimeEquidistant"
    assert a.reconciliation_func is reconcile
    assert a._bucket_assignment_func is causal and a._default_bucket_assignment_function is causal
    b = A(60, 0, bucket_assignment_func=nearest)
    assert b._bucket_assignment_func is nearest and b._default_bucket_assignment_function is causal

    class Mine(A):
        pass

    assert Mine(1, 0).verbose_prefix == "Mine"
    with pytest.raises(TypeError):
        a.transform(np.ones(2))


def test_series_path():
    from korvex_ts_libs.deps.corvid import chronoseq
    import pandas as pd
    series = chronoseq(pd.DataFrame({"t": [0, 10, 40], "v": [1.0, 2.0, 3.0]}), ts_column="t")
    aligned, back = A(10, 0, verbose=False).transform(series, None)
    assert back.tolist() == [0, 1, -1, -1, 2]
    frame = aligned.to_df(convert_dates=False)
    assert frame.iloc[:, 0].tolist() == [0, 10, 20, 30, 40]
    assert frame.iloc[:, 1].tolist() == [1.0, 2.0, 0.0, 0.0, 3.0]


# --- sliding windows

X7 = np.arange(1, 8)


@pytest.mark.parametrize("mode, step, rows", [
    ("nopadding", 1, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("tailnopadding", 1, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6], [5, 6, -1], [6, -1, -1]]),
    ("headpadding", 1, [[-1, -1, 0], [-1, 0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("tailnopadding", 2, [[0, 1, 2], [2, 3, 4], [4, 5, 6], [6, -1, -1]]),
])
def test_window_layouts(mode, step, rows):
    w = W(3, step=step, padding_mode=mode, verbose=False)
    d = w.fit(X7)
    idx = w.getOriginalIndexes()
    assert idx.tolist() == rows and w.getOriginalIndexes() is idx
    assert d.tolist() == [[X7[k] if k >= 0 else 0.0 for k in r] for r in rows]
    assert d.dtype == (np.float64 if mode != "nopadding" else X7.dtype)


def test_window_shapes_and_types():
    w = W(1, step=2, verbose=False)
    d = w.fit(X7)
    assert d.shape == (4, 1) and d.dtype == X7.dtype
    w = W(4, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    w.fit(np.array([5, 6]))
    assert w.getOriginalIndexes().tolist() == [[0, 1, -1, -1], [1, -1, -1, -1]]
    w = W(3, step=5, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    d = w.fit(np.arange(10))
    assert w.getOriginalIndexes().tolist() == [[0, 1, 2], [5, 6, 7]] and d.dtype.kind == "i"
    x = np.arange(12).reshape(6, 2)
    w = W(3, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    d_int = w.fit(x, zeroobj=[9, 9])
    assert d_int.shape == (6, 3, 2) and d_int.dtype.kind == "i" and d_int[-1, -1].tolist() == [9, 9]
    assert np.array_equal(w.fit(x, zeroobj=np.array([9, 9])), d_int)
    assert w.fit(x).dtype == np.float64
    # samples of two or more dimensions pad like the others
    d3 = W(2, padding_mode=W.PADDING_MODE_HEADPADDING, verbose=False).fit(np.ones((3, 2, 2)))
    assert d3.shape == (3, 2, 2, 2) and (d3[0, 0] == 0).all() and (d3[0, 1] == 1).all()
    # no window fits: an empty window array of the right shape
    w = W(5, verbose=False)
    d = w.fit(np.ones((3, 2)))
    assert d.shape == (0, 5, 2) and w.getOriginalIndexes().shape == (0, 5)


def test_window_refusals():
    with pytest.raises(AttributeError):
        W(3).getOriginalIndexes()
    with pytest.raises(ValueError, match="step must be"):
        W(3, step=0).fit(X7)
    with pytest.raises(ValueError, match="wlen must be"):
        W(0).fit(X7)
    with pytest.raises(TypeError, match=r"^timeEquidistantToWindowed \(ERROR\): "
                                        r"KORVEXTSLIBS1320E: x must be a numpy array; got list"):
        W(3).fit([1, 2, 3])
    with pytest.raises(ValueError, match=r"1324E: the padding object must have the shape of one "
                                         r"sample, \(2,\); it has the shape \(3,\)"):
        W(3, padding_mode="tailnopadding").fit(np.ones((4, 2)), zeroobj=[0, 0, 0])


def test_window_slot_cap_is_exact_and_per_windower():
    w = W(3, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    before = w.fit(np.arange(4))
    rows = w.getOriginalIndexes()
    assert W.MAX_WINDOW_SLOTS == 10 ** 9
    w.MAX_WINDOW_SLOTS = 11   # four windows of three slots: 12
    with pytest.raises(ValueError, match=r"^timeEquidistantToWindowed \(ERROR\): "
                                         r"KORVEXTSLIBS0532E: cutting 4 samples into windows of "
                                         r"wlen 3 \(step 1, padding_mode 'tailnopadding'\) would "
                                         r"make 4 windows, 12 window slots in all, more than "
                                         r"MAX_WINDOW_SLOTS \(11\)"):
        w.fit(np.arange(4))
    assert w.getOriginalIndexes() is rows   # a refused fit keeps the last one's windows
    w.MAX_WINDOW_SLOTS = 12
    np.testing.assert_array_equal(w.fit(np.arange(4)), before)


# Window lengths whose padded windows memory cannot hold, in a child whose
# memory is capped: each is refused with the cap's text before anything is
# allocated, and the windower keeps the windows of its last fit.
HUGE_WINDOWS = """
    import json
    import numpy as np
    from fuzzing import cap_memory, outcome
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as m
    W = m.timeEquidistantToWindowed
    x = np.arange(50)
    cap_memory()
    out = []
    for wlen, mode, step in ((10 ** 9, W.PADDING_MODE_HEADPADDING, 1),
                             (10 ** 9, W.PADDING_MODE_TAILPADDING, 1),
                             (2 ** 63 - 1, W.PADDING_MODE_TAILPADDING, 1),
                             (2 ** 62, W.PADDING_MODE_HEADPADDING, 2 ** 62),
                             (3 * 10 ** 7, W.PADDING_MODE_TAILPADDING, 1)):
        w = W(wlen, step=step, padding_mode=mode, verbose=False)
        w._fitted_index_array = "last"
        err = []
        def fit():
            try:
                w.fit(x)
            except ValueError as e:
                err.append(str(e))
                raise
        out.append([outcome(fit), "MAX_WINDOW_SLOTS (1000000000)" in "".join(err),
                    w._fitted_index_array == "last"])
    # without padding a window longer than the samples makes no window at all
    w = W(10 ** 9, verbose=False)
    out.append([w.fit(x).shape == (0, 10 ** 9), w.getOriginalIndexes().shape == (0, 10 ** 9)])
    print(json.dumps(out))
"""


def test_huge_windows_are_refused_within_bounded_memory(capped_run):
    got = capped_run(HUGE_WINDOWS)
    assert got[:-1] == [["ValueError", True, True]] * 5 and got[-1] == [True, True]


@pytest.mark.parametrize("mode", ["tailpadding", "TAILNOPADDING", None])
def test_an_unknown_padding_mode_pads_nothing_with_a_warning(mode):
    w = W(3, padding_mode=mode, verbose=False)
    with pytest.warns(UserWarning, match=r"KORVEXTSLIBS0531W: padding_mode .* is none of the "
                                         r"padding modes and pads nothing; the modes that pad are "
                                         r"'headpadding' \(PADDING_MODE_HEADPADDING\) and "
                                         r"'tailnopadding' \(PADDING_MODE_TAILPADDING\)"):
        d = w.fit(X7)
    plain = W(3, verbose=False)
    np.testing.assert_array_equal(d, plain.fit(X7))
    assert d.dtype == X7.dtype and w.getOriginalIndexes().tolist() == plain.getOriginalIndexes().tolist()


ZEROS_BETWEEN = np.array([[1.0, 1.0], [0.0, 0.0], [0.0, 0.0], [2.0, 2.0]])


@pytest.mark.parametrize("x, wlen, mode, flags, kept", [
    # without a padding object, rows of float zeros are padding as the windower's own slots are
    (np.zeros((4, 2)), 2, "tailnopadding", dict(dropz=True), []),
    (np.zeros((4, 2)), 2, "tailnopadding", dict(dropz=True, drop_non_head=True,
                                                  drop_non_tail=True), []),
    (ZEROS_BETWEEN, 2, "nopadding", dict(dropz=True), [[0, 1], [2, 3]]),
    (ZEROS_BETWEEN, 2, "nopadding", dict(), [[0, 1], [1, 2], [2, 3]]),
    (ZEROS_BETWEEN, 2, "tailnopadding", dict(dropz=True), [[0, 1], [2, 3], [3, -1]]),
    (np.array([1, 0, 0, 0, 2]), 2, "nopadding", dict(dropz=True), [[0, 1], [3, 4]]),
    (np.array([1, 0, 2]), 2, "tailnopadding", dict(drop_non_tail=True), [[1, 2]]),
    (np.array([1, 0, 2]), 2, "headpadding", dict(drop_non_head=True), [[0, 1]]),
    # a window holding a nonzero sample is kept
    (np.array([0, 0, 3, 0]), 3, "nopadding", dict(dropz=True), [[0, 1, 2], [1, 2, 3]]),
    # texts never equal the numeric padding object
    (np.array(["a", "0", ""]), 2, "tailnopadding", dict(dropz=True, drop_non_tail=True),
     [[0, 1], [1, 2]]),
])
def test_drops_without_a_padding_object_judge_zero_samples(x, wlen, mode, flags, kept):
    w = W(wlen, padding_mode=mode, verbose=False)
    d = w.fit(x, **flags)
    rows = w.getOriginalIndexes()
    assert rows.tolist() == kept and len(d) == len(rows) and rows.shape[1:] == (wlen,)
    # the same as giving float zeros as the padding object
    given = W(wlen, padding_mode=mode, verbose=False)
    np.testing.assert_array_equal(given.fit(x, zeroobj=np.zeros(x.shape[1:]), **flags), d)
    assert given.getOriginalIndexes().tolist() == kept


def test_drops_report_each_rule(capsys):
    x = np.vstack([ZEROS_BETWEEN, [[3.0, 3.0]]])
    w = W(2, padding_mode=W.PADDING_MODE_TAILPADDING)
    d = w.fit(x, dropz=True, drop_non_head=True, drop_non_tail=True)
    assert w.getOriginalIndexes().tolist() == [[3, 4]] and d.tolist() == [[[2, 2], [3, 3]]]
    assert capsys.readouterr().out.splitlines() == [
        "timeEquidistantToWindowed (INFO): Dropped 1 (20.0%) windows due to all-pad.",
        "timeEquidistantToWindowed (INFO): Dropped 1 (25.0%) windows due to all-pad.",
        "timeEquidistantToWindowed (INFO): Dropped 2 (66.7%) windows due to all-pad."]
    # one-dimensional samples, head padding: the head rule removes the padded starts
    w = W(3, padding_mode=W.PADDING_MODE_HEADPADDING, verbose=False)
    d = w.fit(X7, drop_non_head=True)
    assert len(d) == len(w.getOriginalIndexes()) == 5
    w = W(3, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    d = w.fit(X7[:, None], drop_non_tail=True)
    assert w.getOriginalIndexes()[:, -1].min() >= 0 and len(d) == 5


GAPPY = np.array([[1, 1], [9, 9], [9, 9], [9, 9], [2, 2]])   # rows 1-3: the aligner's padding


@pytest.mark.parametrize("pad, flags, kept", [
    # A given padding object marks the empty points of the input as padding too.
    ([9, 9], dict(dropz=True), [[0, 1], [3, 4], [4, -1]]),
    ([9, 9], dict(drop_non_tail=True), [[3, 4]]),
    ([9, 9], dict(drop_non_head=True), [[0, 1], [4, -1]]),
    ([9, 9], dict(dropz=True, drop_non_tail=True), [[3, 4]]),
    # Only a slot equal in every feature is padding.
    ([9, 0], dict(dropz=True), [[0, 1], [1, 2], [2, 3], [3, 4], [4, -1]]),
    ([9, 0], dict(drop_non_tail=True), [[0, 1], [1, 2], [2, 3], [3, 4]]),
    (np.array([9, np.nan]), dict(drop_non_tail=True), [[0, 1], [1, 2], [2, 3], [3, 4]]),
])
def test_drops_judge_a_given_padding_object_by_value(pad, flags, kept):
    w = W(2, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    d = w.fit(GAPPY, zeroobj=pad, **flags)
    rows = w.getOriginalIndexes()
    assert rows.tolist() == kept and len(d) == len(rows)
    padded = np.vstack([GAPPY, np.asarray(pad, dtype=float)[None]])
    np.testing.assert_array_equal(d, padded[np.where(rows < 0, len(GAPPY), rows)])


def test_drop_rules_by_value_and_report(capsys):
    w = W(2)
    z = np.zeros(2)
    d = np.array([[[0, 0], [0, 0]], [[0, 0], [1, 0]], [[0, 5], [1, 1]]], dtype=float)
    kept, keep = w._drop_full_pad_windows(d, zeroobj=z)
    assert keep == [1, 2] and kept.shape == (2, 2, 2)
    assert capsys.readouterr().out == "timeEquidistantToWindowed (INFO): Dropped 1 (33.3%) windows due to all-pad.\n"
    kept, keep = w._drop_nth_zero_windows_index_based(d, 0, z)
    assert keep.tolist() == [2]  # the whole slot decides, not its first feature
    none_dropped, keep = w._drop_full_pad_windows(d[1:], z)
    assert none_dropped is not None and keep == [0, 1]
    for n in (2, -2):
        with pytest.raises(ValueError, match=f"1329E: slot {n} is not a slot of windows of "
                                             "length 2: give a slot from -1 to 1"):
            w._drop_nth_zero_windows_index_based(d, n, z)
        with pytest.raises(ValueError, match="1329E"):
            w._drop_nth_zero_windows_index_based(d, n, z, idx=np.zeros((3, 2), dtype=int))
    for call, kind, match in (
            (lambda: w._drop_full_pad_windows(d.tolist(), z), TypeError,
             "1320E: d must be a numpy array; got list"),
            (lambda: w._drop_full_pad_windows(d[0], z), ValueError,
             r"1327E: the windows must be a three-dimensional array \(windows, slots, "
             r"features\); this one has 2 dimensions"),
            (lambda: w._drop_nth_zero_windows_index_based(d, 0, np.zeros(3)), ValueError,
             "1328E: the padding object has 3 values, but every window slot holds 2 features"),
            (lambda: w._drop_all_zero_windows([[0, 1]]), TypeError,
             "1320E: idx must be a numpy array; got list")):
        with pytest.raises(kind, match=match):
            call()
    nan_pad = np.full(2, np.nan)
    _, keep = w._drop_full_pad_windows(np.full((1, 2, 2), np.nan), nan_pad)
    assert keep == [0]
    idx = np.array([[0, 3], [4, 5]])
    assert w._drop_all_zero_windows(idx) is idx
    assert w._drop_all_zero_windows(np.array([[-1, -1], [-1, 3], [4, 5]])).tolist() == [[-1, 3], [4, 5]]


def test_windows_over_aligned_events():
    # the alert pipeline's road: align, window with tail padding, reach events back
    events = np.array([[1, 1], [2, 2], [3, 3]])
    pad = [0, 0]
    aligner = A(10, pad, bucket_assignment_func=nearest, verbose=False)
    aligned, times, back = aligner.transform(events, [0, 12, 61], drop_n_consecutive_paddings=4)
    w = W(3, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    windows = w.fit(aligned, zeroobj=pad, dropz=True, drop_non_tail=True)
    rows = w.getOriginalIndexes()
    for win, row in zip(windows, rows):
        for slot, r in zip(win, row):
            if r >= 0 and back[r] >= 0:
                assert slot.tolist() == events[back[r]].tolist()


# --- PCA embedder

def rand(*shape):
    return np.random.default_rng(1).normal(size=shape)


def test_pca_projection(capsys):
    p = m.staticPCAEmbedder(4, 2)
    X = rand(3, 5, 4)
    Y = p.fit(X)
    assert Y.shape == (3, 5, 2)
    assert np.allclose(p.transform(X[1:2, 3:4]), Y[1:2, 3:4])
    assert capsys.readouterr().out == "staticPCAEmbedder (INFO): Generating standardization object.\n"
    assert np.allclose(p.fit(X.reshape(-1, 4).tolist()), Y.reshape(-1, 2))
    capsys.readouterr()
    q = m.staticPCAEmbedder(4, 2, standardize=False, verbose=False)
    q.fit(X)
    assert q.stdscaler is None and capsys.readouterr().out == ""
    for bad, kind, match in (
            (np.ones(4), ValueError, "1331E: the data to embed must have at least two "
                                     "dimensions, the vectors along the last axis; it has 1"),
            ("text", TypeError, "1330E: the data to embed must be a numpy array or a list; "
                                "got str"),
            (rand(6, 3), ValueError, "1332E: the data has 3 features along its last axis, but "
                                     "the embedder was built for orig_dim=4")):
        with pytest.raises(kind, match=match):
            p.fit(bad)
    assert np.allclose(p.transform(X), Y)  # a refused fit leaves the fitted embedder as it was
    with pytest.raises(NotFittedError, match=r"^staticPCAEmbedder \(ERROR\): "
                                             r"KORVEXTSLIBS1333E: transform needs fitted"):
        m.staticPCAEmbedder(4, 2).transform(X)
    with pytest.raises(ValueError):  # NotFittedError is a ValueError
        m.staticPCAEmbedder(4, 2).transform(X)


@pytest.mark.parametrize("proj_dim", [0, -1, np.int64(0), 0.5, None, True])
def test_pca_needs_at_least_one_component(proj_dim):
    X = rand(50, 3)
    p = m.staticPCAEmbedder(3, 2, verbose=False)
    Y = p.fit(X)
    pcaobj, mean = p.pcaobj, p.stdscaler.mean_.copy()
    p.proj_dim = proj_dim
    with pytest.raises(ValueError, match=r"^staticPCAEmbedder \(ERROR\): KORVEXTSLIBS0533E: "
                                         r"proj_dim must be a whole number of at least 1, the "
                                         r"number of principal components that make up each "
                                         r"embedding; got " + re.escape(repr(proj_dim))):
        p.fit(X[:10] + 5)
    # refused before anything is refitted
    assert p.pcaobj is pcaobj and np.array_equal(p.stdscaler.mean_, mean)
    p.proj_dim = 2
    np.testing.assert_allclose(p.transform(X), Y)
    with pytest.raises(ValueError, match="0533E"):
        m.staticPCAEmbedder(3, proj_dim, verbose=False).fit(X)
    assert m.staticPCAEmbedder(3, np.int64(1), verbose=False).fit(X).shape == (50, 1)


def test_pca_save_and_load(tmp_path):
    p = m.staticPCAEmbedder(4, 2, verbose=False)
    X = rand(20, 4)
    Y = p.fit(X)
    path = str(tmp_path / "params")
    assert p.save(path) is None
    with open(path, "rb") as fh:
        assert fh.read(1) == b"{"
    q = m.staticPCAEmbedder(7, 3, standardize=False, verbose=False)
    assert q.load(path) is None
    assert (q.orig_dim, q.proj_dim) == (4, 2) and q.stdscaler is not None
    assert np.allclose(q.transform(X), Y)
    # two saves into one handle read back in order
    other = m.staticPCAEmbedder(4, 1, standardize=False, verbose=False)
    other.fit(X)
    buf = io.BytesIO()
    p.save(buf)
    other.save(buf)
    buf.seek(0)
    q.load(buf)
    assert q.proj_dim == 2
    q.load(buf)
    assert q.proj_dim == 1 and q.stdscaler is None


def test_pca_save_refusals(tmp_path):
    p = m.staticPCAEmbedder(4, 2, verbose=False)
    path = tmp_path / "never"
    with pytest.raises(RuntimeError) as err:
        p.save(5)
    assert str(err.value) == "staticPCAEmbedder (ERROR): Need to call fit() before save()"
    assert not path.exists()
    p.fit(rand(10, 4))
    for bad in (5, path):
        with pytest.raises(ValueError, match=r"staticPCAEmbedder \(ERROR\): unsupported handle type <class"):
            p.save(bad)
        with pytest.raises(ValueError, match="unsupported handle type"):
            p.load(bad)


class _Evil:
    def __reduce__(self):
        return (os.system, ("echo owned",))


def test_pca_pickled_files_load_only_on_request(tmp_path):
    p = m.staticPCAEmbedder(4, 2, verbose=False)
    X = rand(10, 4)
    Y = p.fit(X)
    old = tmp_path / "old.pkl"
    with open(old, "wb") as fh:
        pickle.dump({"pcaobj": p.pcaobj, "stdscaler": p.stdscaler, "proj_dim": 2, "orig_dim": 4}, fh)
    q = m.staticPCAEmbedder(4, 2, verbose=False)
    with pytest.raises(ValueError, match="legacy_pickle=True"):
        q.load(str(old))
    q.load(str(old), legacy_pickle=True)
    assert np.allclose(q.transform(X), Y)
    # two pickled saves in one handle read back in order
    buf = io.BytesIO()
    for proj_dim in (2, 1):
        pickle.dump({"pcaobj": p.pcaobj, "stdscaler": None, "proj_dim": proj_dim, "orig_dim": 4}, buf)
    buf.seek(0)
    q.load(buf, legacy_pickle=True)
    assert q.proj_dim == 2
    q.load(buf, legacy_pickle=True)
    assert q.proj_dim == 1 and q.stdscaler is None
    # a missing item is the lookup's key error, and nothing is set before it
    with open(old, "wb") as fh:
        pickle.dump({"pcaobj": p.pcaobj, "orig_dim": 4, "stdscaler": None}, fh)
    with pytest.raises(KeyError, match="proj_dim"):
        q.load(str(old), legacy_pickle=True)
    assert q.proj_dim == 1 and q.stdscaler is None
    evil = tmp_path / "evil.pkl"
    with open(evil, "wb") as fh:
        pickle.dump({"pcaobj": _Evil()}, fh)
    with pytest.raises(pickle.UnpicklingError, match="refers to posix.system"):
        q.load(str(evil), legacy_pickle=True)


# Damaged parameter files of both forms, loaded in a child process whose
# memory is capped: a damaged file fails with the reader's error and leaves
# the embedder as it was, never a crash or a memory failure.
DAMAGED_PARAMS = """
    import io, json, pickle, struct, sys
    import numpy as np
    from fuzzing import cap_memory, damaged_copies, outcome
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as m

    X = np.random.default_rng(0).normal(size=(20, 4))
    p = m.staticPCAEmbedder(4, 2, verbose=False)
    Y = p.fit(X)
    buf = io.BytesIO()
    p.save(buf)
    line = buf.getvalue()
    legacy = pickle.dumps({"pcaobj": p.pcaobj, "stdscaler": p.stdscaler, "proj_dim": 2, "orig_dim": 4})
    doc = json.loads(line)
    def changed(**edits):
        d = json.loads(line)
        for path, value in edits.items():
            at = d
            keys = path.split(".")
            for k in keys[:-1]:
                at = at[k]
            at[keys[-1]] = value
        return json.dumps(d).encode()
    arr = doc["pcaobj"]["state"]["components_"]
    edited = [
        b"[" * 100000 + b"]" * 100000,
        b'{"format": "staticPCAEmbedder-params", "pcaobj": ' + b"[" * 5000 + b"]" * 5000 + b"}",
        changed(**{"pcaobj.state": [1, 2]}),
        changed(**{"pcaobj.class": 123}),
        changed(**{"pcaobj": "PCA"}),
        changed(**{"stdscaler.state": "x"}),
        changed(**{"pcaobj.state.components_": dict(arr, shape="abc")}),
        changed(**{"pcaobj.state.components_": dict(arr, shape=[10 ** 12])}),
        changed(**{"pcaobj.state.components_": dict(arr, shape=[2 ** 20, 2 ** 20], data=[])}),
        changed(**{"pcaobj.state.components_": dict(arr, __ndarray__="<U1000000000",
                                                      shape=[1], data=["a"])}),
        changed(**{"pcaobj.state.components_": dict(arr, __ndarray__="V1000000000")}),
        changed(**{"pcaobj.state.components_": dict(arr, __ndarray__=["<f8"])}),
        changed(**{"pcaobj.state.components_": dict(arr, data=["a"] * len(arr["data"]))}),
        changed(**{"pcaobj.state.n_samples_": {"__scalar__": "V1000000000", "value": 1000000000}}),
        changed(**{"pcaobj.state.n_samples_": {"__scalar__": "<i8", "value": 10 ** 30}}),
        changed(**{"pcaobj.state.__class__": 1}),
        changed(**{"pcaobj.state.__dict__": {}}),
        changed(format=5),
        changed(orig_dim=None, proj_dim=None),
    ]
    del doc
    memo = b"\\x80\\x04]r" + struct.pack("<I", 2 ** 27) + b"0j" + struct.pack("<I", 2 ** 27) + b"."
    cap_memory()

    q = m.staticPCAEmbedder(4, 2, verbose=False)
    q.load(io.BytesIO(line))
    out = {}
    for name, legacy_form, files in (
            ("json", False, list(damaged_copies(line, 300, seed=1)) + edited),
            ("pickle", True, list(damaged_copies(legacy, 300, seed=2)) + [memo])):
        seen = {}
        for raw in files:
            got = outcome(lambda: q.load(io.BytesIO(raw), legacy_pickle=legacy_form),
                          (ValueError, pickle.UnpicklingError, KeyError, TypeError))
            if got != "ok" and not np.allclose(q.transform(X), Y):
                got = "embedder changed by a refused file"
            if got == "ok":  # a change the reader cannot see; restore the good parameters
                q.load(io.BytesIO(line))
            seen[got] = seen.get(got, 0) + 1
        out[name] = seen
    print(json.dumps(out))
"""


def test_damaged_parameter_files_fail_clearly_within_bounded_memory(capped_run):
    got = capped_run(DAMAGED_PARAMS)
    assert set(got["json"]) <= {"ok", "ValueError"}, got
    # the older form: the unpickler's refusal, or the lookup's error for a missing item
    assert set(got["pickle"]) <= {"ok", "UnpicklingError", "KeyError", "TypeError"}, got
    assert got["json"]["ValueError"] > 200 and got["pickle"]["UnpicklingError"] > 150
