"""Benchmark: the lagged partial-correlation test and Brindle against peers.

1. Partial-correlation tests: CondIndepTest.run_test (lagged design built and tested in
   C++) against tigramite's ParCorr.run_test on the same lagged variables, and
   LinearCorrelation(table).pvalue against causal-learn's fisherz on the same table.
   Prints microseconds per test, the time ratio (ours / peer) and the largest p-value
   difference. ParCorr uses the same t test, so its p-values should agree to 1e-10;
   fisherz uses Fisher's z transform (a normal approximation), so only its time is
   compared and the difference is printed for information.
2. Brindle on a synthetic VAR(1) with known edges, and tigramite's PCMCI with ParCorr,
   tau_max 1, pc_alpha 0.2 and alpha 0.05 on the same data: precision, recall, seconds.
3. The same two on a real data set that ships inside statsmodels (macrodata, quarterly
   US macro series, differenced): no ground truth, so the agreement of the two edge
   sets is printed.

Peers are optional: each one missing is skipped with a message. Install them outside the
project's environment, e.g. pip install --target /somewhere tigramite causal-learn
statsmodels, and put that folder on PYTHONPATH.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_causal.py
"""
import time

import numpy as np
import pandas as pd

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle import Brindle
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest import CondIndepTest
from pybnesian import LinearCorrelation


def per_call_us(fn, calls):
    fn()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return 1e6 * (time.perf_counter() - start) / calls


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


def bench_tests():
    data, _ = synthetic_var1()
    N = data.shape[1]
    ours = CondIndepTest()
    ours.set_data(data)
    print("partial-correlation tests (T = %d, N = %d)" % data.shape)
    try:
        from tigramite import data_processing as pp
        from tigramite.independence_tests.parcorr import ParCorr
        peer = ParCorr(significance="analytic")
        peer.set_dataframe(pp.DataFrame(data))
    except ImportError:
        peer = None
        print("  tigramite not installed: ParCorr skipped")
    print(f"  {'lagged test (x, y, z, tau)':<34}{'ours us':>9}{'ParCorr us':>12}{'ratio':>8}{'|dp|':>10}")
    for x, y, z, tau in lagged_cases(N):
        t_ours = per_call_us(lambda: ours.run_test(x, y, z, tau), 300)
        p_ours = ours.run_test(x, y, z, tau)
        if peer is None:
            print(f"  {str((x, y, z, tau)):<34}{t_ours:>9.1f}")
            continue
        X, Y = [(x, -tau)], [(y, 0)]
        Z = [(y, -i) for i in range(1, tau + 1)] + [(c, -i) for c in z for i in range(1, tau + 1)]
        run = lambda: peer.run_test(X=X, Y=Y, Z=Z, tau_max=tau, cut_off="max_lag")
        t_peer = per_call_us(run, 100)
        p_peer = run()[1]
        print(f"  {str((x, y, z, tau)):<34}{t_ours:>9.1f}{t_peer:>12.1f}{t_ours / t_peer:>8.3f}"
              f"{abs(p_ours - p_peer):>10.1e}")

    table = pd.DataFrame(data, columns=[str(i) for i in range(N)])
    try:
        from causallearn.utils.cit import CIT
    except ImportError:
        CIT = None
        print("  causal-learn not installed: fisherz skipped")
    print(f"  {'table test (x, y, cond)':<34}{'ours us':>9}{'fisherz us':>12}{'ratio':>8}{'|dp|':>10}")
    for x, y, cond in [(0, 1, []), (0, 1, [2]), (2, 5, [0, 1, 3, 4]), (6, 7, [0, 1, 2, 3, 4, 5])]:
        names = [str(c) for c in cond]
        ours_call = lambda: LinearCorrelation(table).pvalue(str(x), str(y), names)
        t_ours = per_call_us(ours_call, 300)
        if CIT is None:
            print(f"  {str((x, y, cond)):<34}{t_ours:>9.1f}")
            continue
        peer_call = lambda: CIT(data, "fisherz")(x, y, tuple(cond))
        t_peer = per_call_us(peer_call, 100)
        print(f"  {str((x, y, cond)):<34}{t_ours:>9.1f}{t_peer:>12.1f}{t_ours / t_peer:>8.3f}"
              f"{abs(ours_call() - peer_call()):>10.1e}")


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
    bench_tests()
    bench_discovery()
