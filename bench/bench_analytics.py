"""Benchmark: the analytics front-end (matrix profiles, k-Shape) against its peers.

- Matrix profile: the exact self-join profile of a random walk (n = 50 000, m = 100) by
  `motif_scans.stomp` on one thread, against stumpy's `stump` with NUMBA_NUM_THREADS=1
  (compiled beforehand on a small series); the time ratio and the largest profile
  difference. Then thread scaling: the binding's STOMP and `motif_scans.stamp(ts, m, 1.0,
  num_threads)` (exact, threaded) at 1, 2 and 4 threads, and stumpy at 4 threads.
- k-Shape: the labelled Trace data set that ships inside tslearn's wheel (200 series of
  275 values, 4 classes; nothing is downloaded), k = 4, 10 runs, by `wavecluster.fit`
  against tslearn's `KShape(n_clusters=4, n_init=10)` on the same z-normalised series, in
  this process, one thread each (numba and the BLAS limited to one). tslearn is timed warm:
  its numba functions are compiled by a fit on a few series before any timing. Both start
  from random series as centroids (tslearn's `init="random"`, the engine's "random"
  strategy: the initialisation both offer); the engine's default k-means++ start is shown
  beside. Starts are random on both sides, so outputs differ: the adjusted Rand index
  against the true classes is reported for each. Medians of interleaved rounds after a
  warm-up. Also the engine alone on 1000 synthetic series of 256 values, k = 5, 10 runs.

The stumpy peer runs in its own process (KVX_PEER_PYTHON, default this interpreter: `make
bench` installs stumpy and tslearn into the benchmark environment), given the same arrays
through .npy files; a missing peer is reported and skipped. Engine times are medians of
five runs.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_analytics.py
"""
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

PEER_PYTHON = os.environ.get("KVX_PEER_PYTHON", sys.executable)
N, M = 50_000, 100

PEER = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    task, folder, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    times = []
    if task == "stump":
        import numba, stumpy
        t = np.load(folder + "/series.npy")
        m = int(np.load(folder + "/m.npy"))
        stumpy.stump(t[:2000], m)                      # compile first
        for _ in range(repeats):
            start = time.perf_counter()
            out = stumpy.stump(t, m)
            times.append(time.perf_counter() - start)
        np.save(folder + "/peer_profile.npy", out[:, 0].astype(float))
        extra = {"threads": numba.get_num_threads()}
    print(json.dumps(dict(times=times, **extra)))
""")


def median_time(fn, repeats=5):
    spent = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        spent.append(time.perf_counter() - start)
    return statistics.median(spent), result


def run_peer(task, folder, repeats, threads=1):
    if not os.path.exists(PEER_PYTHON):
        return None
    env = dict(os.environ, NUMBA_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    env.pop("PYTHONPATH", None)
    out = subprocess.run([PEER_PYTHON, "-c", PEER, task, folder, str(repeats)], capture_output=True, text=True,
                         env=env)
    if out.returncode != 0:
        print(f"peer {task} failed: {out.stderr.strip().splitlines()[-1] if out.stderr.strip() else out.returncode}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def matrix_profile(folder):
    import korvex_ts_libs.deps.corvid as corvid
    from korvex_ts_libs.deps.corvid.ml import motif_scans

    t = np.random.default_rng(0).standard_normal(N).cumsum()
    np.save(os.path.join(folder, "series.npy"), t)
    np.save(os.path.join(folder, "m.npy"), np.array(M))
    ts = corvid.chronoseq(list(t))
    engine, (profile, _) = median_time(lambda: motif_scans.stomp(ts, M))
    print(f"\nMatrix profile, random walk n = {N}, m = {M}")
    print(f"  engine STOMP (motif_scans.stomp, one thread): {engine:.2f} s")
    peer = run_peer("stump", folder, 3, threads=1)
    if peer is None:
        print("  stumpy not available: peer comparison skipped")
    else:
        spent = statistics.median(peer["times"])
        diff = float(np.max(np.abs(np.asarray(profile) - np.load(os.path.join(folder, "peer_profile.npy")))))
        print(f"  stumpy stump (NUMBA_NUM_THREADS=1): {spent:.2f} s; engine/stumpy time ratio {engine / spent:.2f}; "
              f"max profile difference {diff:.1e}")

    stomp = ts._tsc.packages.chronoseq.ml.matrix_profile.MatrixProfiles.stomp
    print("  threads   engine STOMP   engine STAMP(1.0)")
    for threads in (1, 2, 4):
        s1, _ = median_time(lambda: stomp(ts._j_ts, M, threads), 3)
        s2, _ = median_time(lambda: motif_scans.stamp(ts, M, 1.0, threads), 3)
        print(f"  {threads:>7}   {s1:>10.2f} s   {s2:>15.2f} s")
    peer = run_peer("stump", folder, 3, threads=4)
    if peer is not None:
        print(f"  stumpy stump, {peer['threads']} threads: {statistics.median(peer['times']):.2f} s")


def trace_data():
    try:
        import tslearn
    except ImportError:
        return None
    found = os.path.join(os.path.dirname(tslearn.__file__), ".cached_datasets", "Trace.npz")
    if not os.path.exists(found):
        return None
    data = np.load(found)
    x = np.concatenate([data["X_train"][:, :, 0], data["X_test"][:, :, 0]])
    y = np.concatenate([data["y_train"], data["y_test"]])
    return x, y


def k_shape():
    import korvex_ts_libs.deps.corvid as corvid
    from korvex_ts_libs.deps.corvid.ml.clustering import wavecluster
    from sklearn.metrics import adjusted_rand_score

    loaded = trace_data()
    if loaded is None:
        print("\nk-Shape: tslearn (and its bundled Trace data) not available: peer comparison "
              "skipped")
    else:
        import numba
        from threadpoolctl import threadpool_limits
        from tslearn.clustering import KShape
        from tslearn.preprocessing import TimeSeriesScalerMeanVariance

        x, y = loaded
        k, runs, rounds = len(np.unique(y)), 10, 3
        mts = corvid.multi_chronoseq({i: list(row) for i, row in enumerate(x)})
        z = TimeSeriesScalerMeanVariance().fit_transform(x[:, :, None])
        numba.set_num_threads(1)
        sides = {
            "engine, random start": lambda: wavecluster.fit(mts, k, runs,
                                                            init_strategy="random").labels,
            "tslearn, random start": lambda: KShape(n_clusters=k, n_init=runs,
                                                    random_state=0).fit_predict(z),
            "engine, k-means++ start (default)": lambda: wavecluster.fit(mts, k, runs).labels,
        }
        with threadpool_limits(1):
            KShape(n_clusters=k, n_init=1, random_state=0).fit(z[:20])  # numba compiles here
            labels = {name: fn() for name, fn in sides.items()}          # warm-up
            times = {name: [] for name in sides}
            for _ in range(rounds):
                for name, fn in sides.items():
                    start = time.perf_counter()
                    labels[name] = fn()
                    times[name].append(time.perf_counter() - start)
        spent = {name: statistics.median(t) for name, t in times.items()}
        print(f"\nk-Shape on Trace ({x.shape[0]} series of {x.shape[1]}, k = {k}, {runs} runs; "
              f"one thread each; medians of {rounds} interleaved rounds, tslearn warm)")
        for name in sides:
            print(f"  {name:<36} {spent[name]:8.3f} s, adjusted Rand "
                  f"{adjusted_rand_score(y, labels[name]):.3f}")
        print(f"  like for like (random starts): engine/tslearn time ratio "
              f"{spent['engine, random start'] / spent['tslearn, random start']:.3f}")

    rng = np.random.default_rng(0)
    grid = np.linspace(0, 2 * np.pi, 256, endpoint=False)
    shapes = [np.sin(grid), np.exp(-4 * (grid - np.pi) ** 2), grid / (2 * np.pi), np.sin(3 * grid),
              np.where(grid < np.pi, 0.0, 1.0) * np.sin(4 * grid)]  # wave, pulse, ramp, fast wave, late burst
    rows, truth = {}, []
    for i in range(1000):
        c = i % 5
        rows[i] = list(np.roll(shapes[c], rng.integers(-20, 21)) * rng.uniform(0.5, 3) +
                       0.1 * rng.standard_normal(256))
        truth.append(c)
    mts = corvid.multi_chronoseq(rows)
    engine, model = median_time(lambda: wavecluster.fit(mts, 5, 10), 3)
    print(f"  engine on 1000 x 256 synthetic, k = 5, 10 runs: {engine:.2f} s, "
          f"adjusted Rand {adjusted_rand_score(truth, model.labels):.3f}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        matrix_profile(folder)
        k_shape()


if __name__ == "__main__":
    sys.exit(main())
