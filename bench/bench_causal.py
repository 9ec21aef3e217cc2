"""Benchmark: the lagged partial-correlation test and Brindle against peers.

1. Lagged tests: CondIndepTest.run_test (the lagged design taken from the data, handed to
   pybnesian's LinearCorrelation as an Arrow record batch) against the library's own call
   on the design built once beforehand, as a record batch (the library's work alone) and
   as a pandas DataFrame (pandas' conversion to Arrow starts a thread pool on every call,
   which is why the test hands the library a record batch), and against
   tigramite's ParCorr.run_test on the same lagged variables (its own design from the
   same data, analytic t test). Ours equals the library's p-value exactly (asserted).
   With one conditioning column (tau 1, no z) the library's test is Student's t test of
   the partial correlation and ParCorr gives the same p-value (asserted, 1e-9 relative);
   with two or more the library's multivariate form differs from ParCorr's t test by up
   to about 1e-3, so that difference is printed instead. Prints the median microseconds
   per test over interleaved rounds after a warm-up, and the ratios. One thread on every
   side (BLAS limited to 1 thread; neither library starts threads here).
2. Brindle on a synthetic VAR(1) with known edges, and tigramite's PCMCI with ParCorr,
   tau_max 1, pc_alpha 0.2 and alpha 0.05 on the same data: precision, recall, seconds.
3. The same two on a real data set that ships inside statsmodels (macrodata, quarterly
   US macro series, differenced): no ground truth, so the agreement of the two edge
   sets is printed.

Brindle's edges on these data sets are the same with pybnesian's LinearCorrelation as
they were with the package's former C++ partial correlation (8, 27 and 21 edges, none
gained or lost): the two p-values differ only for two or more conditioning columns, and
on this data no kept parent lies that near beta.

tigramite and statsmodels are optional peers (`make bench` installs them): each one missing
is skipped with a message.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_causal.py
"""
import statistics
import time

import numpy as np
import pandas as pd
import pyarrow as pa
from pybnesian import LinearCorrelation
from threadpoolctl import threadpool_limits

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle import Brindle
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest import CondIndepTest


def median_us(calls, rounds=7, per_round=50):
    """Median microseconds per call of each function, rounds interleaved, after a warm-up."""
    for fn in calls:
        fn()
    times = [[] for _ in calls]
    for _ in range(rounds):
        for k, fn in enumerate(calls):
            start = time.perf_counter()
            for _ in range(per_round):
                fn()
            times[k].append(1e6 * (time.perf_counter() - start) / per_round)
    return [statistics.median(t) for t in times]


def synthetic_var1(n_series=8, T=1000, seed=1):
    rng = np.random.default_rng(seed)
    coef = np.zeros((n_series, n_series))
    for i in range(n_series):
        coef[i, i] = 0.3
    truth = set()
    for i in range(1, n_series):
        j = int(rng.integers(0, n_series))
        while j == i:
            j = int(rng.integers(0, n_series))
        coef[i, j] = rng.choice([-1, 1]) * rng.uniform(0.4, 0.6)
        truth.add((j, i))
    x = rng.normal(size=(T, n_series))
    for t in range(1, T):
        x[t] += coef @ x[t - 1]
    return x, truth


def lagged_cases(N):
    return [(0, 1, [], 1), (2, 1, [3], 1), (0, 4, [1, 2, 3], 1), (5, 3, [0], 2),
            (1, 2, [0, 3, 4, 5], 2), (N - 1, 0, [], 3)]


def lagged_tables(data, x, y, z, tau):
    """The test's lagged design, built once (x at t-tau, y at t, lags of y and z), as an
    Arrow record batch and as a pandas DataFrame."""
    T = len(data)
    cols = [data[0:T - tau, x], data[tau:T, y]]
    cols += [data[tau - i:T - i, c] for c in [y] + list(z) for i in range(1, tau + 1)]
    names = [str(i) for i in range(len(cols))]
    block = np.ascontiguousarray(np.vstack(cols))        # one column after the other
    batch = pa.RecordBatch.from_arrays([pa.array(c, from_pandas=True) for c in block], names=names)
    return batch, pd.DataFrame(np.column_stack(cols), columns=names)


def bench_tests():
    data, _ = synthetic_var1()
    N = data.shape[1]
    ours = CondIndepTest()
    ours.set_data(data)
    print("lagged partial-correlation tests (T = %d, N = %d), one thread each" % data.shape)
    try:
        from tigramite import data_processing as pp
        from tigramite.independence_tests.parcorr import ParCorr
        peer = ParCorr(significance="analytic")
        peer.set_dataframe(pp.DataFrame(data))
    except ImportError:
        peer = None
        print("  tigramite not installed: ParCorr skipped")
    print(f"  {'(x, y, z, tau)':<24}{'ours us':>9}{'lib batch':>11}{'lib frame':>11}"
          f"{'ParCorr us':>12}{'ours/batch':>12}{'ours/ParCorr':>14}{'|dp| ParCorr':>14}")
    for x, y, z, tau in lagged_cases(N):
        batch, frame = lagged_tables(data, x, y, z, tau)
        cond = [str(i) for i in range(2, batch.num_columns)]
        cond = cond[0] if len(cond) == 1 else cond
        run_ours = lambda: ours.run_test(x, y, z, tau)
        run_batch = lambda: LinearCorrelation(batch).pvalue("0", "1", cond)
        run_frame = lambda: LinearCorrelation(frame).pvalue("0", "1", cond)
        assert run_ours() == run_frame()      # the library's p-value on the DataFrame, exactly
        calls = [run_ours, run_batch, run_frame]
        if peer is not None:
            X, Y = [(x, -tau)], [(y, 0)]
            Z = [(c, -i) for c in [y] + list(z) for i in range(1, tau + 1)]
            run_peer = lambda: peer.run_test(X=X, Y=Y, Z=Z, tau_max=tau, cut_off="max_lag")[1]
            p, q = run_ours(), run_peer()
            if isinstance(cond, str):
                assert abs(p - q) <= 1e-9 * max(p, q, 1e-300), (x, y, z, tau, p, q)
            calls.append(run_peer)
        times = median_us(calls)
        line = f"  {str((x, y, z, tau)):<24}{times[0]:>9.1f}{times[1]:>11.1f}{times[2]:>11.1f}"
        if peer is None:
            print(line + f"{'':>12}{times[0] / times[1]:>12.2f}")
        else:
            print(line + f"{times[3]:>12.1f}{times[0] / times[1]:>12.2f}"
                  f"{times[0] / times[3]:>14.3f}{abs(p - q):>14.1e}")


def brindle_edges(data):
    start = time.perf_counter()
    A = Brindle().fit(pd.DataFrame(data)).A_pred
    return {(j, i) for i, j in zip(*np.nonzero(A))}, time.perf_counter() - start


def pcmci_edges(data):
    from tigramite import data_processing as pp
    from tigramite.independence_tests.parcorr import ParCorr
    from tigramite.pcmci import PCMCI
    start = time.perf_counter()
    pcmci = PCMCI(dataframe=pp.DataFrame(data), cond_ind_test=ParCorr(significance="analytic"),
                  verbosity=0)
    res = pcmci.run_pcmci(tau_min=1, tau_max=1, pc_alpha=0.2, alpha_level=0.05)
    p = res["p_matrix"][:, :, 1]          # p[cause, effect] at lag 1
    n = data.shape[1]
    edges = {(j, i) for j in range(n) for i in range(n) if i != j and p[j, i] <= 0.05}
    return edges, time.perf_counter() - start


def score(found, truth):
    hit = len(found & truth)
    precision = hit / len(found) if found else float("nan")
    recall = hit / len(truth) if truth else float("nan")
    return precision, recall


def bench_discovery():
    for n_series, T in [(8, 1000), (20, 2000)]:
        data, truth = synthetic_var1(n_series, T)
        ours, t_ours = brindle_edges(data)
        print("\nBrindle on a synthetic VAR(1): %d series, %d steps, %d true edges" %
              (n_series, T, len(truth)))
        print(f"  {'method':<10}{'precision':>11}{'recall':>8}{'seconds':>9}")
        p, r = score(ours, truth)
        print(f"  {'Brindle':<10}{p:>11.3f}{r:>8.3f}{t_ours:>9.3f}")
        try:
            peer, t_peer = pcmci_edges(data)
            p, r = score(peer, truth)
            print(f"  {'PCMCI':<10}{p:>11.3f}{r:>8.3f}{t_peer:>9.3f}")
        except ImportError:
            print("  tigramite not installed: PCMCI skipped")

    try:
        import statsmodels.api as sm
    except ImportError:
        print("\nstatsmodels not installed: the macrodata comparison is skipped")
        return
    macro = sm.datasets.macrodata.load_pandas().data
    cols = ["realgdp", "realcons", "realinv", "realgovt", "realdpi", "cpi", "m1", "tbilrate",
            "unemp", "infl", "realint"]
    real = np.diff(macro[cols].to_numpy(float), axis=0)
    real = (real - real.mean(0)) / real.std(0)
    ours, t_ours = brindle_edges(real)
    print("\nmacrodata (statsmodels, %d quarters differenced, %d series): no ground truth" %
          real.shape)
    print(f"  Brindle: {len(ours)} edges in {t_ours:.3f} s")
    try:
        peer, t_peer = pcmci_edges(real)
        p, r = score(ours, peer)
        print(f"  PCMCI:   {len(peer)} edges in {t_peer:.3f} s; shared {len(ours & peer)}; "
              f"Brindle against PCMCI: precision {p:.3f}, recall {r:.3f}")
    except ImportError:
        print("  tigramite not installed: PCMCI skipped")


if __name__ == "__main__":
    with threadpool_limits(1):
        bench_tests()
        bench_discovery()
