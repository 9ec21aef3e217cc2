"""Benchmark: the MMD routine and the leave-one-out search of the similarity index.

1. MMD: the shapes of one leave-one-out step (Q query variants of 11 rows against W
   database windows of 20 to 40 rows, 32 columns, kernel parameters 0.1 and 0.5).
   `mmd.rbf_mmd` against the vectorised numpy form of the same arithmetic: per query set
   one matrix product against all windows stacked, np.exp, then a segmented sum
   (np.add.reduceat); each window's own kernel mean from one product per window. Both
   sides compute everything on every call. The results must agree to 1e-12 (asserted).
   Timed one thread against one thread (numpy's BLAS limited through threadpoolctl,
   `n_jobs=1`), then with more threads on both sides (the BLAS and `n_jobs` at the same
   count; numpy's exponentials and sums stay on one thread). A warm-up call on each side,
   then the median of interleaved rounds. Goal: at most 0.5 of the numpy time on one
   thread.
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
from threadpoolctl import threadpool_limits

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
GAMMAS = [0.1, 0.5]
ROUNDS = 7


def numpy_vectorised(X, Y, gammas):
    """The squared MMD of every pair: one product per query set against the stacked windows."""
    W = np.vstack(Y)
    w2 = np.einsum("ij,ij->i", W, W)
    sizes = np.array([len(B) for B in Y])
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    ky = np.empty((len(gammas), len(Y)))
    for j, B in enumerate(Y):
        b2 = w2[starts[j]:starts[j] + sizes[j]]
        d = np.maximum(b2[:, None] + b2[None, :] - 2.0 * (B @ B.T), 0.0)
        for gi, g in enumerate(gammas):
            ky[gi, j] = np.exp(-g * d).mean()
    out = np.empty((len(gammas), len(X), len(Y)))
    for i, A in enumerate(X):
        a2 = np.einsum("ij,ij->i", A, A)
        d = np.maximum(a2[:, None] + w2[None, :] - 2.0 * (A @ W.T), 0.0)
        da = np.maximum(a2[:, None] + a2[None, :] - 2.0 * (A @ A.T), 0.0)
        for gi, g in enumerate(gammas):
            cross = np.add.reduceat(np.exp(-g * d).sum(0), starts) / (len(A) * sizes)
            out[gi, i] = np.maximum(np.exp(-g * da).mean() + ky[gi] - 2.0 * cross, 0.0)
    return out


def definition(A, B, g):
    k = lambda P, Q: np.exp(-g * ((P[:, None, :] - Q[None, :, :]) ** 2).sum(-1)).mean()
    return k(A, A) + k(B, B) - 2 * k(A, B)


def interleaved(sides, rounds=ROUNDS):
    """Median seconds of each side over interleaved rounds, after one warm-up call each."""
    outs = [fn() for fn in sides]
    times = [[] for _ in sides]
    for _ in range(rounds):
        for k, fn in enumerate(sides):
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return [float(np.median(t)) for t in times], outs


def bench_mmd(mmd):
    cores = os.cpu_count()
    print("== MMD: Q query sets of 11 rows x W windows of 20-40 rows, 32 columns, gammas %s"
          % GAMMAS)
    print("   against the vectorised numpy form (one product per query set against the stacked "
          "windows, segmented sum); median of %d interleaved rounds after a warm-up" % ROUNDS)
    rng = np.random.default_rng(0)
    goal_met = True
    for q, w in [(12, 200), (30, 1000)]:
        X = [0.3 * rng.normal(size=(11, 32)) for _ in range(q)]
        Y = [0.3 * rng.normal(size=(int(rng.integers(20, 41)), 32)) for _ in range(w)]
        for threads in sorted({1, 2, 4, cores}):
            with threadpool_limits(threads):
                (t_ours, t_np), (ours, ref) = interleaved(
                    [lambda: mmd.rbf_mmd(X, Y, GAMMAS, n_jobs=threads),
                     lambda: numpy_vectorised(X, Y, GAMMAS)])
            err = float(np.abs(ours - ref).max())
            assert err <= 1e-12, err
            print("  Q=%-3d W=%-5d threads %d (n_jobs and BLAS) | mmd %.4f s | numpy %.4f s | "
                  "ratio %.3f | max |diff| %.1e" % (q, w, threads, t_ours, t_np, t_ours / t_np,
                                                     err))
            if threads == 1:
                goal_met &= t_ours <= 0.5 * t_np
        # A few pairs straight from the definition.
        for i, j in [(0, 0), (q - 1, w - 1), (q // 2, w // 3)]:
            for gi, g in enumerate(GAMMAS):
                assert abs(ours[gi, i, j] - definition(X[i], Y[j], g)) <= 1e-12
    print("  goal (one thread, at most 0.5 of numpy): %s" % ("met" if goal_met else "MISSED"))
    assert goal_met, "MMD goal missed"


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
