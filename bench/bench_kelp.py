"""Benchmark: training time of the recurrent-unit network, and the share of it spent
outside the tensor library's operations.

1. Time per epoch of train_KelpNet on the CPU for a 10-series, 5,000-step problem
   (one feature per series, every statistics size 20, five decay rates, blocks of 20
   points in batches of 50: the estimator's defaults), measured without the profiler.
2. The same epochs under torch.profiler: the time inside the library's operations is the
   summed duration of the outermost operator and autograd-engine events (aten::...,
   autograd::...); the rest of the wall time is spent outside them (the module's own code,
   the interpreter's calls into the library). The profiler's own cost
   per operation inflates both sides, so the unprofiled time per epoch is printed
   beside it. Goal: at most 15 %.
   Where `perf` is installed, the training is also sampled (no instrumentation): the share
   of samples in the interpreter and the package's own modules is printed.
3. Kelp on a synthetic chain, fork and collider, against Brindle's partial-correlation
   search on the same data: precision and recall of the recovered edges.

Needs torch (the pinned CPU build). Run from the repository root:
    PYTHONPATH=src .venv/bin/python bench/bench_kelp.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import torch
from torch.profiler import ProfilerActivity, profile

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle import Brindle
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp import Kelp
from korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet import KelpNet, train_KelpNet

N_SERIES, T, BATCH, BLOCK = 10, 5000, 50, 20
RATES = [0.0, 0.01, 0.05, 0.1, 0.99]


def train(data, epochs):
    net = KelpNet(N_SERIES, 1, 20, 20, 20, 20, RATES, "cpu")
    start = time.perf_counter()
    train_KelpNet(net, data, torch.device("cpu"), T // BATCH, BATCH, BLOCK, 0, 1, epochs,
                  0.01, 0.01, 1e-3, 0.99, 4, 1, -1.0, 0)
    return time.perf_counter() - start


def inside_operations(prof):
    """Summed duration (s) of the outermost library operations."""
    def is_op(event):
        return event.name.startswith(("aten::", "autograd::"))

    total = 0.0
    for event in prof.events():
        parent = event.cpu_parent
        while parent is not None and not is_op(parent):
            parent = parent.cpu_parent
        if is_op(event) and parent is None:
            total += event.cpu_time_total
    return total / 1e6


def epoch_timing(epochs=400):
    torch.manual_seed(0)
    np.random.seed(0)
    data = torch.randn(N_SERIES, T, dtype=torch.float64)
    train(data, 20)
    wall = min(train(data, epochs) for _ in range(3))
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        profiled_wall = train(data, epochs)
    inside = inside_operations(prof)
    print(f"train_KelpNet, {N_SERIES} series x {T} steps, blocks of {BLOCK}: "
          f"{1e3 * wall / epochs:.3f} ms per epoch ({epochs} epochs, CPU, "
          f"{torch.get_num_threads()} threads)")
    print(f"  under the profiler: {1e3 * profiled_wall / epochs:.3f} ms per epoch, "
          f"{1e3 * inside / epochs:.3f} ms inside library operations, "
          f"share outside {100 * (1 - inside / profiled_wall):.1f} %")
    print("  (goal: at most 15 % outside; the profiler's own cost per operation is counted "
          "on both sides)")
    sampled_share()


SAMPLED = """
import sys, numpy as np, torch
from korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet import KelpNet, train_KelpNet
data = torch.randn(10, 5000, dtype=torch.float64)
net = KelpNet(10, 1, 20, 20, 20, 20, [0.0, 0.01, 0.05, 0.1, 0.99], "cpu")
train_KelpNet(net, data, torch.device("cpu"), 100, 50, 20, 0, 1, 50, 0.01, 0.01, 1e-3, 0.99,
              4, 1, -1.0, 0)
print("go", flush=True)
train_KelpNet(net, data, torch.device("cpu"), 100, 50, 20, 0, 1, 4000, 0.01, 0.01, 1e-3, 0.99,
              4, 1, -1.0, 0)
"""


def sampled_share(seconds=5):
    """Share of CPU samples outside torch's libraries while training (needs `perf`).

    Samples in the interpreter, the package's modules and their runtime count as outside;
    samples in torch's libraries, the C library (torch's allocations and copies) and the
    loader count as inside.
    """
    if shutil.which("perf") is None:
        print("  sampling: perf is not installed, skipped")
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "perf.data")
        proc = subprocess.Popen([sys.executable, "-c", SAMPLED], stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ))
        proc.stdout.readline()
        subprocess.run(["perf", "record", "-q", "-F", "999", "-p", str(proc.pid), "-o", out,
                        "--", "sleep", str(seconds)], capture_output=True)
        proc.kill()
        proc.wait()
        report = subprocess.run(["perf", "report", "-i", out, "--sort", "dso", "--stdio",
                                 "-g", "none"], capture_output=True, text=True).stdout
    shares = {}
    for line in report.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0].endswith("%"):
            shares[parts[1]] = float(parts[0][:-1])
    outside = sum(v for k, v in shares.items()
                  if k.startswith("libpython") or "cpython" in k or k in (
                      "libnanobind.so", "libkvx_runtime.so"))
    print(f"  sampled with perf: {outside:.1f} % of the training samples outside torch "
          f"(interpreter {sum(v for k, v in shares.items() if k.startswith('libpython')):.1f} %,"
          f" the package's modules and runtime "
          f"{sum(v for k, v in shares.items() if 'kelpnet' in k or k in ('libnanobind.so', 'libkvx_runtime.so')):.1f} %)")


def structures(T=1500, seed=3):
    """Chain a->b->c, fork d->(e, f), collider (g, h)->i, each with its own lag-1 link."""
    rng = np.random.default_rng(seed)
    names = list("abcdefghi")
    edges = {("a", "b"), ("b", "c"), ("d", "e"), ("d", "f"), ("g", "i"), ("h", "i")}
    x = np.zeros((T, len(names)))
    e = rng.normal(size=(T, len(names)))
    k = {name: i for i, name in enumerate(names)}
    for t in range(1, T):
        for name in names:
            x[t, k[name]] = 0.3 * x[t - 1, k[name]] + e[t, k[name]]
        for cause, effect in edges:
            x[t, k[effect]] += 0.8 * np.tanh(x[t - 1, k[cause]])
    return pd.DataFrame(x, columns=names), edges


def score(found, truth):
    hits = len(found & truth)
    precision = hits / len(found) if found else 0.0
    return precision, hits / len(truth)


def recovery():
    frame, truth = structures()
    names = list(frame.columns)
    torch.manual_seed(0)
    np.random.seed(0)
    start = time.perf_counter()
    est = Kelp(len(names), 1, dim_stats=10, mu2=0.5, max_iters=500, learning_rate=0.01,
               batch_size=100, block_size=20).fit(frame)
    kelp_seconds = time.perf_counter() - start
    graph = est.compute_weighted_graph()
    found = {(names[j], names[i]) for i in range(len(names)) for j in range(len(names))
             if i != j and graph[i, j] > 0.3}
    start = time.perf_counter()
    brindle = Brindle().fit(frame)
    brindle_seconds = time.perf_counter() - start
    A = brindle.A_pred
    found_b = {(names[j], names[i]) for i in range(len(names)) for j in range(len(names))
               if i != j and A[i, j] == 1}
    for label, edges, seconds in (("Kelp (weight > 0.3)", found, kelp_seconds),
                                  ("Brindle", found_b, brindle_seconds)):
        precision, recall = score(edges, truth)
        print(f"  {label:20s} precision {precision:.2f} recall {recall:.2f} "
              f"({seconds:.1f} s)")


if __name__ == "__main__":
    epoch_timing()
    print("Chain, fork and collider of 9 series, 1500 steps, nonlinear lag-1 links:")
    recovery()
