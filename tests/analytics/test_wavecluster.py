"""wavecluster.fit against a recording fake context: run or explore, argument orders
(explore takes the pair's second element first), strategy names, and failures."""
import inspect

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.ml.clustering import wavecluster

from analytics_fakes import FakeContext, Series

KS = "ml.clustering.k_shape."
STRATEGY = KS + "containers.InitializationStrategies."


class Model:
    def __init__(self, *args):
        self.args = args


@pytest.fixture
def ctx(monkeypatch):
    monkeypatch.setattr(wavecluster, "WaveClusterModel", Model)
    ctx = FakeContext()
    ctx.answers[KS + "WaveCluster.run"] = lambda *a: "run model"
    ctx.answers[KS + "WaveCluster.explore"] = lambda *a: "explore model"
    return ctx


def strategy_of(ctx):
    return [w for w in ctx.walks if w.startswith(STRATEGY)][-1][len(STRATEGY):]


def test_signature():
    assert str(inspect.signature(wavecluster.fit)) == (
        "(multi_chronoseq, k_clusters, num_runs, use_eigen=True, init_strategy='plusplus')")


@pytest.mark.parametrize("k, kwargs, method, args", [
    (3, {}, "run", ("handle_j_mts", 3, 10, True)),
    (True, {}, "run", ("handle_j_mts", True, 10, True)),
    (np.int64(4), {}, "run", ("handle_j_mts", np.int64(4), 10, True)),
    ((2, 6), {}, "explore", ("handle_j_mts", 10, 6, 2, True)),
    ([2, 6, 9], {"use_eigen": 0}, "explore", ("handle_j_mts", 10, 6, 2, 0)),
    ((6, 2), {}, "explore", ("handle_j_mts", 10, 2, 6, True)),
])
def test_run_or_explore_with_the_engine_argument_order(ctx, k, kwargs, method, args):
    mts = Series(ctx)
    model = wavecluster.fit(mts, k, 10, **kwargs)
    assert model.args == (ctx, method + " model")
    ((path, got),) = [(p, a) for p, a in ctx.calls if p.startswith(KS)]
    assert path == KS + "WaveCluster." + method
    assert got[:-1] == args and type(got[1]) is type(args[1])
    assert mts.log == ["_tsc", "cache", "_j_mts"]
    assert strategy_of(ctx) == "PlusPlus"


@pytest.mark.parametrize("name, member", [
    ("plusplus", "PlusPlus"), ("random", "Random"), ("zero", "Zero"),
    (np.str_("random"), "Random"),
    # exact, case-sensitive names; any other value starts the clusters "plusplus"
    ("Random", "PlusPlus"), ("ZERO", "PlusPlus"), ("PlusPlus", "PlusPlus"), (None, "PlusPlus"),
    ("kmeans++", "PlusPlus"), ("", "PlusPlus"), (3, "PlusPlus"), (b"random", "PlusPlus"),
])
def test_strategy_names(ctx, name, member):
    wavecluster.fit(Series(ctx), 2, 1, True, name)
    assert strategy_of(ctx) == member


@pytest.mark.parametrize("k, name, error, match", [
    ([4], "plusplus", IndexError, "index"),
    (3.0, "plusplus", TypeError, "float"),
    (None, "plusplus", TypeError, "NoneType"),
])
def test_failures_come_after_caching_and_before_any_clustering_call(ctx, k, name, error, match):
    mts = Series(ctx)
    with pytest.raises(error, match=match):
        wavecluster.fit(mts, k, 1, init_strategy=name)
    assert mts.log[:2] == ["_tsc", "cache"]
    assert not [p for p, _ in ctx.calls if p.startswith(KS)]
