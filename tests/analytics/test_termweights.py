"""termweights.fit against a recording fake context: the filter branch taken by each kind
of anchor, the key array, the engine argument order and the wrapper's context."""
import inspect
import sys
import types

import pytest

from korvex_ts_libs.deps.corvid.ml import termweights

from analytics_fakes import FakeContext, Series

FIT = "ml.tfidf.TFIDF.fit"
TO_FILTER = "transforms.utils.python.Expressions.toFilterFunction"


class Wrapper:
    def __init__(self, *args):
        self.args = args


@pytest.fixture
def ctx(monkeypatch):
    module = types.ModuleType("TFIDF")
    module.TFIDF = Wrapper
    monkeypatch.setitem(sys.modules, "korvex_ts_libs.deps.corvid.data_structures.ml.TFIDF", module)
    ctx = FakeContext()
    ctx.answers[FIT] = lambda *a: "engine model"
    ctx.answers[TO_FILTER] = lambda anchor: ("expression", anchor)
    return ctx


class CallableObject:
    def __call__(self, value):
        return True


class BrokenCall:
    def __getattribute__(self, name):
        if name == "__call__":
            raise RuntimeError("no")
        return object.__getattribute__(self, name)


def plain(value):
    return value == "x"


@pytest.mark.parametrize("anchor, branch", [
    (plain, "java_bridge.FilterFunction"),
    (lambda v: True, "java_bridge.FilterFunction"),
    (CallableObject(), "java_bridge.FilterFunction"),
    (CallableObject, "java_bridge.FilterFunction"),
    ("alert", TO_FILTER),
    ({"a", "b"}, TO_FILTER),
    (7, TO_FILTER),
    (BrokenCall(), TO_FILTER),
])
def test_the_anchor_chooses_the_filter(ctx, anchor, branch):
    data, label = Series(ctx), Series(FakeContext())
    model = termweights.fit(data, label, anchor, 1, 2.5, ["k1", "k2"], False)
    assert ctx.calls[0] == (branch, (anchor,))
    assert ctx.calls[1] == ("java_bridge.convert_to_primitive_java_array", (["k1", "k2"], str))
    (path, args), = [(p, a) for p, a in ctx.calls if p == FIT]
    assert args[:2] == ("handle_j_mts", "handle_j_mts") and args[3:] == (1, 2.5, ("jarray", ("k1", "k2")), False)
    assert args[2] is not None and (branch != TO_FILTER or args[2] == ("expression", anchor))
    assert model.args == (ctx, "engine model")
    assert data.log == ["_tsc", "_j_mts"] and label.log == ["_j_mts"]


def test_empty_keys_pass_through_and_all_seven_arguments_are_required(ctx):
    termweights.fit(Series(ctx), Series(ctx), "x", 0, 0, [], True)
    assert ("java_bridge.convert_to_primitive_java_array", ([], str)) in ctx.calls
    assert str(inspect.signature(termweights.fit)) == (
        "(data_mts, label_mts, anchor, left_delta, right_delta, keys, with_replacement)")
    with pytest.raises(TypeError):
        termweights.fit(Series(ctx), Series(ctx), "x", 0, 0, [])
    with pytest.raises(TypeError):
        termweights.fit(Series(ctx), Series(ctx), "x", 0, 0, [], True, True)
