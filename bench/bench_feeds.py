"""Benchmark: the microservice-log dataset and the causal input adapters on 10^6 events.

1. Loading and bucketing: SockShopDataset(root) then create_train_dataframe over the whole
   span (JSON lines read in C++, one wide row per distinct time stamp), against a plain
   pandas baseline doing the same work: read_json(lines=True) per service, the same date
   selection, then groupby(["timestamp", "app"]).last().unstack() into the same wide table.
2. Aligning and windowing: timeStampedToTimeEquidistant.transform (nearest grid point,
   runs of padding cut at 2 * wlen) and timeEquidistantToWindowed.fit (tail padding, all-pad
   windows dropped) over 10^6 encoded events, against pandas resample(...).first() on the
   same grid and numpy's sliding_window_view, dropping all-pad windows the same way.

Each side runs in a fresh interpreter; the figures are wall time and peak resident memory
above the interpreter's size after its imports. Goals: time ratio <= 0.2 and memory ratio
<= 0.5 for part 1.

The generated dataset (about 250 MB) is cached in $KORVEX_BENCH_SOCKSHOP or
/tmp/korvex_bench_sockshop_1e6.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_feeds.py
"""
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

N_EVENTS = 1_000_000
HERE = pathlib.Path(__file__).resolve().parent
ROOT = os.environ.get("KORVEX_BENCH_SOCKSHOP", "/tmp/korvex_bench_sockshop_1e6")
START, END = (2020, 3, 1, 0, 0), (2021, 3, 1, 0, 0)


def rss_kb():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def load_ours(root):
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.datasets import SockShopDataset
    before = rss_kb()
    t = time.perf_counter()
    d = SockShopDataset(root)
    table = d.create_train_dataframe(START, END)
    return time.perf_counter() - t, before, table.shape


def load_pandas(root):
    import datetime

    import numpy as np
    import pandas as pd
    before = rss_kb()
    t = time.perf_counter()
    top = os.path.join(root, "training_cv")
    frames = []
    for entry in os.listdir(top):
        if ".DS_Store" in entry:
            continue
        path = os.path.join(top, entry, "logs.json")
        if os.path.getsize(path):
            frames.append(pd.read_json(path, lines=True, convert_dates=False))
    df = pd.concat(frames)
    date = pd.to_datetime(df["timestamp"] / 1000.0, unit="s")
    df = df[(date > datetime.datetime(*START)) & (date <= datetime.datetime(*END))]
    emb = pd.DataFrame(np.array(df["embeddings"].tolist()), index=df.index)
    emb["timestamp"] = df["timestamp"].to_numpy()
    emb["app"] = df["app"].to_numpy()
    wide = emb.groupby(["timestamp", "app"]).last().unstack("app").fillna(0.0)
    return time.perf_counter() - t, before, wide.shape


def events():
    import numpy as np
    rng = np.random.default_rng(0)
    stamps = np.cumsum(rng.exponential(30.0, size=N_EVENTS)).astype(np.int64)  # seconds
    codes = rng.integers(0, 50, size=(N_EVENTS, 6))
    return stamps, codes


def window_ours(_):
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as m
    stamps, codes = events()
    before = rss_kb()
    t = time.perf_counter()
    A, W = m.timeStampedToTimeEquidistant, m.timeEquidistantToWindowed
    pad = [50] * 6
    aligner = A(60, pad, bucket_assignment_func=A._min_distance_bucket_assignment_function, verbose=False)
    aligned, times, back = aligner.transform(codes, stamps, drop_n_consecutive_paddings=2 * 16)
    w = W(16, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False)
    windows = w.fit(aligned, zeroobj=pad, dropz=True)
    return time.perf_counter() - t, before, windows.shape


def window_pandas(_):
    import numpy as np
    import pandas as pd
    stamps, codes = events()
    before = rss_kb()
    t = time.perf_counter()
    frame = pd.DataFrame(codes, index=pd.to_datetime(stamps - stamps[0], unit="s"))
    grid = frame.resample("60s", origin="start").first().fillna(50).astype(np.int64)
    values = grid.to_numpy()
    padded = np.concatenate([values, np.full((15, values.shape[1]), 50)])
    windows = np.lib.stride_tricks.sliding_window_view(padded, 16, axis=0).transpose(0, 2, 1)
    windows = windows[~(windows == 50).all(axis=(1, 2))]  # all-pad windows dropped, as ours
    return time.perf_counter() - t, before, windows.shape


JOBS = {"load_ours": load_ours, "load_pandas": load_pandas,
        "window_ours": window_ours, "window_pandas": window_pandas}


def child(job):
    seconds, before, shape = JOBS[job](ROOT)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_mb": (peak - before) / 1024.0, "shape": list(shape)}))


def run(job):
    out = subprocess.run([sys.executable, __file__, "--child", job], capture_output=True, text=True,
                         env=dict(os.environ))
    if out.returncode != 0:
        print(out.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if not os.path.exists(os.path.join(ROOT, "training_cv")):
        sys.path.insert(0, str(HERE.parent / "tools"))
        from make_sockshop_fixture import make_fixture
        print("writing the dataset to %s ..." % ROOT, flush=True)
        make_fixture(ROOT, n_events=N_EVENTS, blank_lines=False)
    for ours, peer, title in (("load_ours", "load_pandas", "load + bucket 10^6 log records"),
                              ("window_ours", "window_pandas", "align + window 10^6 events")):
        a, b = run(ours), run(peer)
        if a is None or b is None:
            print("%s: a side failed" % title)
            continue
        print("%s: ours %.2f s, %.0f MB %s | pandas %.2f s, %.0f MB %s | time ratio %.3f, memory ratio %.3f"
              % (title, a["seconds"], a["peak_mb"], a["shape"], b["seconds"], b["peak_mb"], b["shape"],
                 a["seconds"] / b["seconds"], a["peak_mb"] / max(b["peak_mb"], 1e-9)), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
