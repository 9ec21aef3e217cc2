"""Benchmark: HDF5 files written through the runtime's sink.

The merge program and the feature runner write their HDF5 files through the runtime's
sink (write_hdf5_beside), which hands HDF5 a file object instead of letting it write the
file itself, so that a full disk never reaches the library. This measures what that costs:

1. The same datasets (created, then grown three times by resizing, as the merge grows a
   pool) written through the sink and with h5py's own file driver (the peer), in the same
   run: the ratio is the sink's cost.
2. For scale, the merge program pooling four feature files.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_pool_writes.py
"""
import importlib
import json
import os
import pathlib
import tempfile
import time

import h5py
import numpy as np

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
INPUTS, WINDOWS, W, S = 4, 50_000, 10, 7


def feature_file(path, seed):
    rng = np.random.default_rng(seed)
    with h5py.File(path, "w") as f:
        for part, n in {"train": WINDOWS, "dev": WINDOWS // 10, "test": WINDOWS // 10}.items():
            X = rng.integers(0, 20, size=(n, W, S), dtype=np.int64)
            f["X_" + part] = f["Y_" + part] = X
            ids = [[str(i)] * W for i in range(n)]
            f[part + "set_info"] = np.frombuffer(json.dumps(ids).encode(), dtype=np.uint8)
        f["X_train_descr"] = json.dumps([["discrete", 20]] * S)


def plain(path, datasets, resized):
    with h5py.File(path, "w") as f:
        for key, data in datasets.items():
            ds = f.create_dataset(key, data=data, maxshape=(None,))
            n = len(data)
            for i in range(resized):
                ds.resize(n * (i + 2), axis=0)
                ds[n * (i + 1):] = data


def best(fn, repeats=3):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    probe = importlib.import_module("korvex_ts_libs._testing.runtime_probe")
    tjc = importlib.import_module(PIPELINE + ".trait_join_console")
    rng = np.random.default_rng(0)
    datasets = {"X_%d" % k: rng.integers(0, 20, size=5_000_000, dtype=np.int64)
                for k in range(6)}
    with tempfile.TemporaryDirectory() as where:
        where = pathlib.Path(where)
        sink = best(lambda: probe.write_hdf5(str(where / "sink.h5"), datasets, 3))
        peer = best(lambda: plain(where / "plain.h5", datasets, 3))
        size = os.path.getsize(where / "sink.h5") / 1e6
        print("== the same datasets, %.0f MB" % size)
        print("  through the sink          %6.2f s" % sink)
        print("  h5py's own driver         %6.2f s" % peer)
        print("  ratio sink / h5py         %6.2f" % (sink / peer))
        paths = [str(where / ("f%d.h5" % i)) for i in range(INPUTS)]
        for i, path in enumerate(paths):
            feature_file(path, i)
        merge = best(lambda: tjc.merge_feature_files(paths, str(where / "pool.h5")), 1)
        print("== merge program, %d feature files -> %.0f MB pool: %.2f s"
              % (INPUTS, os.path.getsize(where / "pool.h5") / 1e6, merge))


if __name__ == "__main__":
    main()
