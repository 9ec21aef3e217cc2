"""PatternAligner against a recording fake context: which match function, what it is
built from, and how its result comes back."""
import pytest

from korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining import PatternAligner as module
from korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.PatternAligner import PatternAligner

from analytics_fakes import FakeContext, Series

FN = "ml.sequence_mining.functions."


class Wrapped:
    def __init__(self, *args):
        self.args = args


@pytest.fixture
def ctx(monkeypatch):
    monkeypatch.setattr(module, "BoundTimeSeries", Wrapped)
    return FakeContext()


def test_class_shape_and_docstring():
    assert PatternAligner.__bases__ == (object,)
    assert PatternAligner.__doc__ == (
        "\n    Function which matches an :class:`korvex_ts_libs.deps.corvid.data_structures.ml."
        "sequence_mining.ItemSetSequence.ItemSetSequence` to a :class:`korvex_ts_libs.deps.corvid."
        "data_structures.observations.ObservationCollection.ObservationCollection`\n    ")
    aligner = PatternAligner(tsc="ctx", j_matcher="matcher")
    assert (aligner._tsc, aligner._j_matcher) == ("ctx", "matcher")


@pytest.mark.parametrize("values, chosen, asked_first", [
    ([], "PythonSingletonMatcher", False),
    ([["a", "b"], "not a list"], "PythonListMatcher", True),
    ([3, ["a"]], "PythonSingletonMatcher", True),
    (["text"], "PythonSingletonMatcher", True),
])
def test_the_first_value_chooses_the_match_function(ctx, values, chosen, asked_first):
    ctx.answers[FN + chosen + "().matches"] = lambda seq: "engine series"
    series = Series(ctx, values)
    sequence = Series(ctx)
    result = PatternAligner(ctx, "matcher").matches(sequence, series)
    assert isinstance(result, Wrapped) and result.args == (ctx, "engine series")
    tests = [a for p, a in ctx.calls if p == "java_bridge.is_instance_of_java_class"]
    assert tests == ([(values[0], "java.util.List")] if asked_first else [])
    assert ("first" in series.log) is asked_first
    assert [(p, a) for p, a in ctx.calls if p.startswith(FN)] == [
        (FN + chosen, ("matcher", "handle_j_observations")),
        (FN + chosen + "().matches", ("handle_j_itemset_sequence",))]


def test_null_result_is_none_and_nothing_is_cached(ctx):
    ctx.answers[FN + "PythonSingletonMatcher().matches"] = lambda seq: None
    aligner = PatternAligner(ctx, "matcher")
    series = Series(ctx, [1, 2])
    assert aligner.matches(Series(ctx), series) is None
    ctx.answers[FN + "PythonSingletonMatcher().matches"] = lambda seq: []
    assert aligner.matches(Series(ctx), series).args == (ctx, [])
    assert [p for p in ctx.paths() if p == FN + "PythonSingletonMatcher"] == [FN + "PythonSingletonMatcher"] * 2
    assert vars(aligner) == {"_tsc": ctx, "_j_matcher": "matcher"}
