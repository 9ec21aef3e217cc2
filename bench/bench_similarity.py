"""Benchmark: the MMD routine and the leave-one-out search of the similarity index.

1. MMD: the shapes of one leave-one-out step (Q query variants of a window against W
   database windows of 20 to 40 rows, 32 columns, kernel parameters 0.1 and 0.5).
   `mmd.rbf_mmd` against two references on the same sets, each computing a set's own
   kernel mean once and every cross term per pair: plain numpy (distances through a
   matrix product, np.exp) and scikit-learn's `rbf_kernel`. The results must agree to
   1e-12 (asserted); the goal is at most 0.2 of either reference's time.
2. Search: an index over a synthetic pool of 10,000 alerts, one embedding row each
   (a stand-in service returns the alerts' planted vectors, so the index's own work is
   timed, not a model's), two partitions. Ten query windows of 12 alerts are copies of
   earlier windows; `search_drop_each` runs once per query window. Reported: seconds per
   call (12 leave-one-out queries against every window of both partitions) and the recall
   of the planted window: the share of inner drops whose best row is the planted copy.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_similarity.py
"""
import importlib
import json
import os
import tempfile
import time

import numpy as np
from sklearn.metrics.pairwise import rbf_kernel

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
GAMMAS = [0.1, 0.5]


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def numpy_reference(X, Y, gammas):
    def mean_k(A, B, a2, b2, g):
        sq = np.maximum(a2[:, None] + b2[None, :] - 2.0 * A @ B.T, 0.0)
        return np.exp(-g * sq).mean()

    x2 = [(A * A).sum(1) for A in X]
    y2 = [(B * B).sum(1) for B in Y]
    out = np.empty((len(gammas), len(X), len(Y)))
    for gi, g in enumerate(gammas):
        kx = [mean_k(A, A, a2, a2, g) for A, a2 in zip(X, x2)]
        ky = [mean_k(B, B, b2, b2, g) for B, b2 in zip(Y, y2)]
        for i, (A, a2) in enumerate(zip(X, x2)):
            for j, (B, b2) in enumerate(zip(Y, y2)):
                out[gi, i, j] = kx[i] + ky[j] - 2.0 * mean_k(A, B, a2, b2, g)
    return out


def sklearn_reference(X, Y, gammas):
    out = np.empty((len(gammas), len(X), len(Y)))
    for gi, g in enumerate(gammas):
        kx = [rbf_kernel(A, A, gamma=g).mean() for A in X]
        ky = [rbf_kernel(B, B, gamma=g).mean() for B in Y]
        for i, A in enumerate(X):
            for j, B in enumerate(Y):
                out[gi, i, j] = kx[i] + ky[j] - 2.0 * rbf_kernel(A, B, gamma=g).mean()
    return out


def bench_mmd(mmd):
    print("== MMD: Q query sets x W window sets, 32 columns, gammas %s" % GAMMAS)
    rng = np.random.default_rng(0)
    for q, w in [(12, 200), (30, 1000)]:
        X = [0.3 * rng.normal(size=(11, 32)) for _ in range(q)]
        Y = [0.3 * rng.normal(size=(int(rng.integers(20, 41)), 32)) for _ in range(w)]
        t_ours, ours = best_of(lambda: mmd.rbf_mmd(X, Y, GAMMAS, n_jobs=40))
        t_np, ref = best_of(lambda: numpy_reference(X, Y, GAMMAS), 1)
        t_sk, sk = best_of(lambda: sklearn_reference(X, Y, GAMMAS), 1)
        err_np, err_sk = np.abs(ours - ref).max(), np.abs(ours - sk).max()
        assert err_np <= 1e-12 and err_sk <= 1e-12, (err_np, err_sk)
        print("  Q=%-3d W=%-5d mmd %.4f s | numpy %.3f s (ratio %.3f) | scikit-learn %.3f s "
              "(ratio %.3f) | max |diff| %.1e / %.1e"
              % (q, w, t_ours, t_np, t_ours / t_np, t_sk, t_ours / t_sk, err_np, err_sk))
        assert t_ours <= 0.2 * t_np and t_ours <= 0.2 * t_sk, "MMD goal missed"


class PlantedService:
    """One row per alert: the vector planted in the alert."""

    def __init__(self, **kwargs):
        pass

    def get_embeddings(self, alerts):
        alerts = sorted(alerts, key=lambda a: a["time"]["epoch_time"])
        return (np.array([a["vec"] for a in alerts], dtype=np.float32),
                np.array([a["id"] for a in alerts], dtype=object),
                np.array([a["time"]["epoch_time"] for a in alerts], dtype=float))


def bench_search(asi):
    n, span, n_queries, dim = 10_000, 12, 10, 32
    print("== leave-one-out search: %d alerts (%d rows a partition), windows of %d alerts, "
          "%d columns" % (n, n // 2, span, dim))
    rng = np.random.default_rng(1)
    vecs = 0.3 * rng.normal(size=(n, dim))
    t0, step = 1_700_000_000, 60
    plants = []
    for k in range(n_queries):
        pattern = 200 + 900 * k
        query = n - 400 - 30 * k * span // 4 - span
        vecs[query:query + span] = vecs[pattern:pattern + span]
        plants.append((pattern, query))
    # Datacenters alternate in blocks of 1,000 alerts, so each partition holds whole
    # windows of both the patterns and the queries.
    alerts = [{"id": "a%d" % i, "time": {"epoch_time": t0 + step * i},
               "datacenter": "dc%d" % ((i // 1000) % 2), "vec": vecs[i].tolist()}
              for i in range(n)]
    asi.RuntimeWindowedAEServer = PlantedService
    with tempfile.TemporaryDirectory() as tmp:
        fn = os.path.join(tmp, "alerts.json")
        with open(fn, "w") as f:
            json.dump(alerts, f)
        t = time.perf_counter()
        idx = asi.SearchAndRankWindowedEmbeddings({}, fn, verbose=False, timefield="time",
                                                  staggered_filters="datacenter:dc0,"
                                                                    "datacenter:dc1")
        print("  index built in %.2f s" % (time.perf_counter() - t))
    seconds, hits, drops, rows = [], 0, 0, 0
    for pattern, query in plants:
        idx._setup_query_constraints(None)
        end = t0 + step * (query + span - 1)
        t = time.perf_counter()
        res = idx.search_drop_each(end, step * (span - 1))
        seconds.append(time.perf_counter() - t)
        key = "{'datacenter': '%s'}" % ("dc%d" % ((pattern // 1000) % 2))
        for j in range(1, span - 1):
            scores = res["dropped_alert_%d" % j]["scores"]
            rows += len(scores)
            drops += 1
            best = scores[0]
            hits += best[1:] == (key, t0 + step * pattern, t0 + step * (pattern + span - 1))
    print("  search_drop_each: %.3f s a call (median of %d; %d leave-one-out queries, "
          "%d rows each)" % (float(np.median(seconds)), len(seconds), span, rows // drops))
    print("  recall of the planted window (inner drops): %d / %d = %.3f"
          % (hits, drops, hits / drops))


def main():
    importlib.import_module(PIPELINE)
    mmd = importlib.import_module("mmd")
    asi = importlib.import_module(PIPELINE + ".alert_similarity_index")
    print("cores: %d" % os.cpu_count())
    bench_mmd(mmd)
    bench_search(asi)


if __name__ == "__main__":
    main()
