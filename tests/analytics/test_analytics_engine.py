"""The analytics modules end to end through the real engine: profiles against a brute-force
numpy profile, planted motifs and discords, FLUSS at a regime change, k-Shape on shape
classes, hand-computed TF-IDF weights and sequence matches."""
import math

import numpy as np
import pandas as pd
import pytest

import korvex_ts_libs.deps.corvid as corvid
from korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.ItemSetSequence import itemset_sequence
from korvex_ts_libs.deps.corvid.data_structures.ml.sequence_mining.PatternAligner import PatternAligner
from korvex_ts_libs.deps.corvid.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from korvex_ts_libs.deps.corvid.ml import motif_scans, termweights
from korvex_ts_libs.deps.corvid.ml.clustering import wavecluster


@pytest.fixture(scope="module")
def ctx():
    return corvid._get_context()


def brute_force_profile(t, m):
    """Self-join profile: z-normalised distance, trivial zone ceil(m/4), constant windows at
    distance 0 from each other and sqrt(m) from the rest."""
    windows = np.lib.stride_tricks.sliding_window_view(np.asarray(t, float), m)
    sd = windows.std(axis=1)
    flat = np.ptp(windows, axis=1) == 0
    z = (windows - windows.mean(axis=1, keepdims=True)) / np.where(flat, 1.0, sd)[:, None]
    z[flat] = 0.0
    d = np.sqrt(np.maximum(2.0 * m - 2.0 * (z @ z.T), 0.0))
    d[flat, :] = math.sqrt(m)
    d[:, flat] = math.sqrt(m)
    d[np.ix_(flat, flat)] = 0.0
    i = np.arange(len(windows))
    d[np.abs(i[:, None] - i[None, :]) <= math.ceil(m / 4)] = np.inf
    return d.min(axis=1), d


def walk(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).cumsum()


def with_flat_stretch(n, seed=1):
    t = walk(n, seed)
    t[120:170] = t[120]
    return t


PROFILES = {
    "stomp": lambda ts, m: motif_scans.stomp(ts, m),
    "stamp exact": lambda ts, m: motif_scans.stamp(ts, m, 1.0),
    "stamp exact, 3 threads": lambda ts, m: motif_scans.stamp(ts, m, 1.0, 3),
    "scrimp++": lambda ts, m: motif_scans.scrimp_plus_plus(ts, m),
}


@pytest.mark.parametrize("series", [walk, with_flat_stretch])
@pytest.mark.parametrize("m", [8, 20, 50])
@pytest.mark.parametrize("algorithm", sorted(PROFILES))
def test_exact_profiles_equal_the_brute_force_profile(series, m, algorithm):
    t = series(300)
    profile, index = PROFILES[algorithm](corvid.chronoseq(list(t)), m)
    expected, d = brute_force_profile(t, m)
    assert type(profile) is list and type(index) is list and len(profile) == len(index) == 300 - m + 1
    np.testing.assert_allclose(profile, expected, rtol=0, atol=1e-8)
    # Each index points at a neighbour at the profile's distance.
    np.testing.assert_allclose(d[np.arange(len(index)), index], expected, rtol=0, atol=1e-8)


def test_sampled_profiles_bound_the_exact_one_and_threads_agree(ctx):
    t = walk(300, 3)
    ts = corvid.chronoseq(list(t))
    exact, _ = brute_force_profile(t, 16)
    for profile, _ in (motif_scans.stamp(ts, 16), motif_scans.scrimp_plus_plus(ts, 16, 0.25, 0)):
        assert np.all(np.asarray(profile) >= exact - 1e-9)
    one = ctx.packages.chronoseq.ml.matrix_profile.MatrixProfiles.stomp(ts._j_ts, 16)
    three = ctx.packages.chronoseq.ml.matrix_profile.MatrixProfiles.stomp(ts._j_ts, 16, 3)
    np.testing.assert_allclose(one.left(), three.left(), rtol=0, atol=1e-12)


def test_planted_motif_and_discord_are_found():
    rng = np.random.default_rng(7)
    t = np.sin(np.arange(1000) * 2 * np.pi / 50) + 0.1 * rng.standard_normal(1000)
    shape = np.sign(np.sin(np.arange(40) / 3.0)) * 3
    t[150:190] += shape
    t[700:740] += shape + 0.01 * rng.standard_normal(40)
    t[450:460] += 4 * rng.standard_normal(10)      # the discord
    frame = pd.DataFrame({"t": 1000 + 10 * np.arange(1000), "v": t})
    ts = corvid.chronoseq(frame, ts_column="t", value_column="v")
    pair = motif_scans.stomp(ts, 40)
    groups, distances = motif_scans.motifs(ts, pair, max_motifs=1)
    assert len(groups) == 1 and {150, 700} <= set(groups[0]) and distances[0] == pytest.approx(min(pair[0]))
    top = motif_scans.discords(ts, pair[0], 40, 1)
    assert len(top) == 1 and 1000 + 10 * (450 - 40) <= top[0].time_tick <= 1000 + 10 * 460
    assert type(top[0].time_tick) is int and top[0].value == pytest.approx(max(pair[0]))
    assert len(motif_scans.discords(ts, pair[0], 40, 1000)) < 1000


def test_fluss_is_lowest_near_a_regime_change():
    rng = np.random.default_rng(2)
    i = np.arange(800)
    t = np.where(i < 400, np.sin(i * 2 * np.pi / 25), np.sign(np.sin(i * 2 * np.pi / 37)))
    t = t + 0.05 * rng.standard_normal(800)
    profile, index = motif_scans.stomp(corvid.chronoseq(list(t)), 25)
    curve = motif_scans.fluss(index, 25)
    assert len(curve) == len(index) and max(curve) <= 1.0
    assert abs(int(np.argmin(curve)) - 400) < 40
    uncorrected = motif_scans.fluss(index)
    assert uncorrected[0] == 1.0 and abs(int(np.argmin(uncorrected)) - 400) < 40


@pytest.mark.parametrize("call, match", [
    (lambda ts: motif_scans.stomp(ts, 3), "m = 3"),
    (lambda ts: motif_scans.stamp(ts, 200), "stamp: m = 200"),
    (lambda ts: motif_scans.stamp(ts, 200, 1.0, 2), "stamp: m = 200"),
    (lambda ts: motif_scans.stamp(ts, 10, 0.0), "sampling"),
    (lambda ts: motif_scans.motifs(ts, ([1.0] * 291, [0] * 291), max_motifs=-1), "max_motifs"),
    (lambda ts: motif_scans.fluss([5, 400]), "index"),
])
def test_bad_arguments_are_value_errors_naming_the_call(call, match):
    with pytest.raises(ValueError, match=match):
        call(corvid.chronoseq(list(walk(300))))


def test_missing_values_are_refused():
    t = walk(100)
    t[[5, 50]] = np.nan
    with pytest.raises(ValueError, match="2 NaN values; fill them first"):
        motif_scans.stomp(corvid.chronoseq(list(t)), 10)


def shape_classes(per_class=8, length=64, seed=0):
    rng = np.random.default_rng(seed)
    x = np.linspace(0, 2 * np.pi, length, endpoint=False)
    shapes = [np.sin(x), np.exp(-4 * (x - np.pi) ** 2), x / (2 * np.pi)]  # wave, pulse, ramp
    series, labels = {}, []
    for c, shape in enumerate(shapes):
        for i in range(per_class):
            values = np.roll(shape, rng.integers(-6, 7)) * rng.uniform(0.5, 4) + rng.uniform(-5, 5)
            series["c%d_%d" % (c, i)] = values + 0.05 * rng.standard_normal(length)
            labels.append(c)
    return series, labels


def same_partition(a, b):
    from sklearn.metrics import adjusted_rand_score
    return adjusted_rand_score(a, b) == 1.0


@pytest.mark.parametrize("use_eigen, strategy", [(True, "plusplus"), (False, "random"), (True, "zero")])
def test_k_shape_separates_shifted_and_scaled_shape_classes(use_eigen, strategy):
    series, truth = shape_classes()
    model = wavecluster.fit(corvid.multi_chronoseq(series), 3, 5, use_eigen, strategy)
    assert model.k == 3 and model.keys == list(series) and model.scores == {}
    assert same_partition(model.labels, truth)
    assert model.centroids.shape == (3, 64) and model.inertia >= 0.0
    new = np.roll(np.sin(np.linspace(0, 2 * np.pi, 64, endpoint=False)), 3) * 7 + 1
    assert model.predict(list(new)) == model.labels_by_key()["c0_0"]


def test_k_shape_explore_keeps_the_best_silhouette_in_either_order():
    series, truth = shape_classes(seed=1)
    mts = corvid.multi_chronoseq(series)
    for pair in ((2, 5), (5, 2)):
        model = wavecluster.fit(mts, pair, 3)
        assert sorted(model.scores) == [2, 3, 4, 5] and model.k == 3
        assert max(model.scores, key=model.scores.get) == 3 and same_partition(model.labels, truth)


def test_k_shape_refuses_unequal_lengths_missing_values_and_bad_counts():
    with pytest.raises(ValueError, match="lengths must be equal"):
        wavecluster.fit(corvid.multi_chronoseq({"a": list(walk(20)), "b": list(walk(21))}), 1, 1)
    values = walk(20)
    values[3] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        wavecluster.fit(corvid.multi_chronoseq({"a": list(walk(20)), "b": list(values)}), 1, 1)
    with pytest.raises(ValueError):
        wavecluster.fit(corvid.multi_chronoseq({"a": list(walk(20)), "b": list(walk(20, 1))}), 3, 1)


def frame(ticks, values):
    return pd.DataFrame({"t": ticks, "v": values})


def test_tfidf_weights_by_hand():
    data = corvid.multi_chronoseq({"h1": frame([0, 1, 2, 3, 10, 11, 12], list("abacdda")),
                                   "h2": frame([0, 1], ["a", "z"])}, ts_column="t")
    label = corvid.multi_chronoseq({"h1": frame([1, 11], ["alert", "ok"])}, ts_column="t")
    model = termweights.fit(data, label, "alert", 1, 1, [], False)
    # Anchored document at tick 1: a b a; background tiles of width 2 from tick 0: {c}, {d d}, {a}.
    idf = lambda df: math.log(5 / (1 + df)) + 1  # noqa: E731 - N = 4 documents
    assert model.documents == 4 and model.anchored_documents == 1
    assert model.weights() == pytest.approx({"a": 2 * idf(2), "b": idf(1)})
    assert model.score(["a", "b", "a", "unknown"]) == pytest.approx(4 * idf(2) + idf(1))
    assert model.score("b") == pytest.approx(idf(1)) and model.weight("c") == 0.0
    assert model._tsc is data._tsc


@pytest.mark.parametrize("with_replacement, expected", [
    # Anchors at ticks 1 and 2, one tick either side: documents a b c and b c d (or just d).
    (True, {"a": 1 * (math.log(4 / 2) + 1), "b": 2 * (math.log(4 / 3) + 1),
            "c": 2 * (math.log(4 / 3) + 1), "d": 1 * (math.log(4 / 2) + 1)}),
    (False, {t: math.log(4 / 2) + 1 for t in "abcd"}),
])
@pytest.mark.parametrize("anchor", ["alert", ["alert", "page"], lambda v: v.startswith("al")])
def test_tfidf_overlapping_anchors_and_anchor_kinds(with_replacement, expected, anchor):
    data = corvid.multi_chronoseq({"k": frame(range(6), list("abcdef"))}, ts_column="t")
    label = corvid.multi_chronoseq({"k": frame([1, 2, 4], ["alert", "alert", "quiet"])}, ts_column="t")
    model = termweights.fit(data, label, anchor, 1, 1, ["k"], with_replacement)
    assert model.weights() == pytest.approx(expected)


def test_tfidf_refuses_a_key_missing_on_one_side():
    data = corvid.multi_chronoseq({"k": frame([0, 1], ["a", "b"])}, ts_column="t")
    label = corvid.multi_chronoseq({"other": frame([0], ["alert"])}, ts_column="t")
    with pytest.raises(ValueError):
        termweights.fit(data, label, "alert", 1, 1, ["k"], True)


SINGLES = [(0, "a"), (1, "x"), (2, "b"), (3, "c"), (10, "d")]
LISTS = [(0, ["a", "b"]), (1, ["c"]), (2, ["a", "z"]), (3, ["c", "d"])]


@pytest.mark.parametrize("observations, itemsets, policy, expected", [
    (SINGLES, [["a"], ["b", "c"], ["d"]], ("gapped", {}), [0, 2, 3, 10]),
    (SINGLES, [["a"], ["b", "c"], ["d"]], ("gapped", {"max_gap": 5}), None),
    (SINGLES, [["a"], ["b", "c"]], ("contiguous", {}), None),
    (SINGLES, [["x"], ["b", "c"]], ("contiguous", {}), [1, 2, 3]),
    (SINGLES, [["q"]], ("gapped", {}), None),
    (LISTS, [["a"], ["c", "d"]], ("gapped", {}), [0, 3]),
    (LISTS, [["a"], ["c", "d"]], ("gapped", {"coverage": 0.5}), [0, 1]),
    (LISTS, [["z"], ["c"]], ("contiguous", {}), [2, 3]),
    ([(0, 1), (1, 2.0), (2, True)], [[1.0], [2]], ("contiguous", {}), [0, 1]),
])
def test_pattern_aligner_matches(ctx, observations, itemsets, policy, expected):
    name, options = policy
    matcher = getattr(ctx.packages.chronoseq.ml.sequence_mining.SequenceMatchers, name)(**options)
    found = PatternAligner(ctx, matcher).matches(itemset_sequence(itemsets), BoundTimeSeries(ctx, observations))
    if expected is None:
        assert found is None
    else:
        assert isinstance(found, BoundTimeSeries) and found._tsc is ctx
        by_tick = dict(observations)
        assert [(o.time_tick, o.value) for o in found] == [(t, by_tick[t]) for t in expected]


def test_pattern_aligner_on_a_series_built_from_a_frame(ctx):
    series = corvid.chronoseq(frame([5, 6, 7, 8], ["start", "noise", "stop", "start"]), ts_column="t",
                              value_column="v")
    matcher = ctx.packages.chronoseq.ml.sequence_mining.SequenceMatchers.gapped(2)
    found = PatternAligner(ctx, matcher).matches(itemset_sequence(["start", "stop"]),
                                                 BoundTimeSeries(ctx, series._j_ts))
    assert found.to_df().to_dict("list") == {"timestamp": [5, 7], "value": ["start", "stop"]}


def test_stamp_join_with_a_second_series_equals_brute_force(ctx):
    a, b, m = walk(120, 4), walk(90, 5), 10
    za = np.lib.stride_tricks.sliding_window_view(a, m)
    zb = np.lib.stride_tricks.sliding_window_view(b, m)
    za = (za - za.mean(1, keepdims=True)) / za.std(1, keepdims=True)
    zb = (zb - zb.mean(1, keepdims=True)) / zb.std(1, keepdims=True)
    d = np.sqrt(np.maximum(2.0 * m - 2.0 * za @ zb.T, 0.0))
    stamp = ctx.packages.chronoseq.ml.matrix_profile.MatrixProfiles.stamp
    pair = stamp(corvid.chronoseq(list(a))._j_ts, m, corvid.chronoseq(list(b))._j_ts, 1.0, 2)
    np.testing.assert_allclose(pair.left(), d.min(axis=1), rtol=0, atol=1e-8)
    assert pair.right() == list(d.argmin(axis=1))
