"""The analytics in the package layer: lazy dotted walks, the class-tree rows and enum, and
the binding's refusal of wrong handle types."""
import json
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import korvex_ts_libs.deps.corvid as corvid


def test_modules_and_wrappers_are_reached_by_dotted_walks_without_starting_the_engine():
    probe = textwrap.dedent("""
        import json, sys
        import korvex_ts_libs.deps.corvid as corvid
        found = [corvid.ml.motif_scans.stomp.__name__, corvid.ml.clustering.wavecluster.fit.__name__,
                 corvid.ml.termweights.fit.__name__,
                 corvid.data_structures.ml.sequence_mining.PatternAligner.PatternAligner.__name__,
                 corvid.data_structures.ml.sequence_mining.ItemSetSequence.ItemSetSequence.__name__,
                 corvid.data_structures.ml.TFIDF.TFIDF.__name__,
                 corvid.data_structures.ml.clustering.WaveClusterModel.WaveClusterModel.__name__]
        print(json.dumps([found, "korvex_ts_libs.deps.corvid._engine" in sys.modules]))
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == [
        ["stomp", "fit", "fit", "PatternAligner", "ItemSetSequence", "TFIDF", "WaveClusterModel"], False]


def test_strategy_enum_through_the_tree_and_jclass():
    import jpype
    tree = corvid._get_context().packages.chronoseq
    enum = tree.ml.clustering.k_shape.containers.InitializationStrategies
    assert [m.name for m in enum] == ["Random", "Zero", "PlusPlus"]
    assert jpype.JClass("com.orbis.research.chronoseq.ml.clustering.k_shape.containers."
                        "InitializationStrategies") is enum


@pytest.fixture(scope="module")
def tree():
    return corvid._get_context().packages.chronoseq


@pytest.mark.parametrize("call, error, match", [
    (lambda t, ts, mts: t.ml.matrix_profile.MatrixProfiles.stomp([1.0] * 40, 8), TypeError, "time series"),
    (lambda t, ts, mts: t.ml.matrix_profile.MatrixProfiles.stamp(ts._j_ts, 8), TypeError, "stamp\\(\\) takes"),
    (lambda t, ts, mts: t.ml.clustering.k_shape.WaveCluster.run(mts._j_mts, 1, 1, True, "PlusPlus"),
     TypeError, "InitializationStrategies"),
    (lambda t, ts, mts: t.ml.clustering.k_shape.WaveCluster.run({"a": 3}, 1, 1, True, None), TypeError,
     "time series"),
    (lambda t, ts, mts: t.ml.tfidf.TFIDF.fit(mts, mts, "alert", 1, 1, (), True), TypeError, "filter function"),
    (lambda t, ts, mts: t.ml.tfidf.TFIDF.fit(mts, mts, print, 1, 1, "k", True), TypeError, "sequence of str"),
    (lambda t, ts, mts: t.ml.sequence_mining.functions.PythonListMatcher("gapped", []), TypeError,
     "sequence matcher"),
    (lambda t, ts, mts: t.ml.sequence_mining.functions.PythonListMatcher(
        t.ml.sequence_mining.SequenceMatchers.gapped(), []).matches([["a"]]), TypeError, "item-set sequence"),
])
def test_the_binding_refuses_wrong_handles(tree, call, error, match):
    ts = corvid.chronoseq(list(range(40)))
    mts = corvid.multi_chronoseq({"k": list(range(40))})
    with pytest.raises(error, match=match):
        call(tree, ts, mts)


def test_a_series_with_several_value_columns_is_refused():
    from korvex_ts_libs.deps.corvid.ml import motif_scans
    ts = corvid.chronoseq(pd.DataFrame({"t": range(40), "a": range(40), "b": range(40)}), ts_column="t")
    with pytest.raises(ValueError, match="2 value columns"):
        motif_scans.stomp(ts, 8)
