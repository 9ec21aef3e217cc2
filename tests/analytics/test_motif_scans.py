"""motif_scans against a recording fake context: the engine method each function calls,
its argument order and defaults (types included), and how results become Python lists."""
import inspect

import pytest

from korvex_ts_libs.deps.corvid.data_structures import context as context_module
from korvex_ts_libs.deps.corvid.ml import motif_scans

from analytics_fakes import FakeContext, JObservation, Pair, Series

MP = "ml.matrix_profile.MatrixProfiles."
PC = "ml.matrix_profile.PythonConnector."
J_TS = "handle_j_ts"


@pytest.fixture
def ctx():
    ctx = FakeContext()
    for method in ("stamp", "stomp", "scrimpPlusPlus"):
        ctx.answers[MP + method] = lambda *a: Pair([1.5, 0.5], [4, -1])
    return ctx


def test_signatures_and_default_types():
    signatures = {
        "stamp": "(ts, m, sampling=0.2, num_threads=None)",
        "stomp": "(ts, m)",
        "scrimp_plus_plus": "(ts, m, relative_step_size=0.25, runtime=-1)",
        "discords": "(ts, mp, exclusion_zone, k)",
        "motifs": "(ts, mp_and_index, max_motifs=3, radius=2.0, n_neighbors=-1, exclusion_zone=-1.0)",
        "fluss": "(mp_index, m=-1)",
        "__py_result": "(j_pair)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(motif_scans, name))) == text, name
    defaults = [p.default for p in inspect.signature(motif_scans.motifs).parameters.values()][2:]
    assert [type(d) for d in defaults] == [int, float, int, float]


@pytest.mark.parametrize("call, path, args", [
    (lambda ts: motif_scans.stamp(ts, 8), MP + "stamp", (J_TS, 8, 0.2)),
    (lambda ts: motif_scans.stamp(ts, 8, num_threads=None), MP + "stamp", (J_TS, 8, 0.2)),
    (lambda ts: motif_scans.stamp(ts, 8, 0.5), MP + "stamp", (J_TS, 8, 0.5)),
    (lambda ts: motif_scans.stamp(ts, 8, num_threads=0), MP + "stamp", (J_TS, 8, None, 0.2, 0)),
    (lambda ts: motif_scans.stamp(ts, 8, 1.0, False), MP + "stamp", (J_TS, 8, None, 1.0, False)),
    (lambda ts: motif_scans.stomp(ts, 8), MP + "stomp", (J_TS, 8)),
    (lambda ts: motif_scans.scrimp_plus_plus(ts, 8), MP + "scrimpPlusPlus", (J_TS, 8, 0.25, -1)),
    (lambda ts: motif_scans.scrimp_plus_plus(ts, m=8, runtime=2.5, relative_step_size=1),
     MP + "scrimpPlusPlus", (J_TS, 8, 1, 2.5)),
])
def test_profiles_call_the_engine_method_with_its_argument_order(ctx, call, path, args):
    ts = Series(ctx)
    assert call(ts) == ([1.5, 0.5], [4, -1])
    assert ctx.calls == [(path, args)]
    assert [type(a) for a in ctx.calls[0][1]] == [type(a) for a in args]
    # The context is read once, before the series handle.
    assert ts.log == ["_tsc", "_j_ts"]


def test_py_result_reads_left_before_right_and_is_looked_up_per_call(ctx, monkeypatch):
    log = []
    assert getattr(motif_scans, "__py_result")(Pair([], [], log)) == ([], [])
    assert log == ["left", "right"]
    seen = []
    monkeypatch.setattr(motif_scans, "__py_result", lambda pair: seen.append(pair) or "patched")
    assert motif_scans.stomp(Series(ctx), 8) == "patched" and len(seen) == 1


def test_discords_convert_the_profile_and_make_observations_with_the_series_context(ctx):
    ctx.answers[PC + "discords"] = lambda *a: [JObservation(5, 2.5), JObservation(9, 1.25)]
    ts = Series(ctx)
    found = motif_scans.discords(ts, [0.1, 0.2], 3, 2)
    assert ctx.calls == [("java_bridge.convert_to_java_list", (ctx, [0.1, 0.2])),
                         (PC + "discords", (J_TS, ("jlist", [0.1, 0.2]), 3, 2))]
    assert [(o.time_tick, o.value, o._tsc) for o in found] == [(5, 2.5, ctx), (9, 1.25, ctx)]
    ctx.answers[PC + "discords"] = lambda *a: []
    assert motif_scans.discords(ts, [], 3, 2) == []
    with pytest.raises(TypeError):
        motif_scans.discords(ts, [0.1], 3)


def test_motifs_pass_both_lists_and_the_options_unconverted(ctx):
    ctx.answers[PC + "motifs"] = lambda *a: Pair([iter([1, 2, 3]), [7]], [0.5, 0.75])
    ts = Series(ctx)
    result = motif_scans.motifs(ts, ([0.5, 0.6], [1, 0], "ignored"), radius=2)
    assert ctx.calls == [
        ("java_bridge.convert_to_java_list", (ctx, [0.5, 0.6])),
        ("java_bridge.convert_to_java_list", (ctx, [1, 0])),
        (PC + "motifs", (J_TS, ("jlist", [0.5, 0.6]), ("jlist", [1, 0]), 3, 2, -1, -1.0))]
    assert type(ctx.calls[-1][1][4]) is int
    assert result == ([[1, 2, 3], [7]], [0.5, 0.75])
    ctx.answers[PC + "motifs"] = lambda *a: Pair([], [])
    assert motif_scans.motifs(ts, ([], [])) == ([], [])
    with pytest.raises(IndexError):
        motif_scans.motifs(ts, ([0.5],))


def test_fluss_takes_the_process_context_not_the_series_one(ctx):
    ctx.answers[PC + "fluss"] = lambda *a: iter([1.0, 0.25])
    with context_module.use_context(ctx):
        assert motif_scans.fluss([3, 2, -1]) == [1.0, 0.25]
        motif_scans.fluss([1], 12)
    assert ctx.calls == [("java_bridge.convert_to_java_list", ([3, 2, -1],)),
                         (PC + "fluss", (("jlist", [3, 2, -1]), -1)),
                         ("java_bridge.convert_to_java_list", ([1],)),
                         (PC + "fluss", (("jlist", [1]), 12))]


def test_a_series_without_context_fails_on_the_first_read(ctx):
    with pytest.raises(AttributeError):
        motif_scans.stomp(object(), 8)
    assert ctx.calls == []
