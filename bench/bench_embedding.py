"""Benchmark: the windowed embedding service (RuntimeWindowedAEServer.get_embeddings) on the CPU.

A model is trained briefly on a generated corpus (tools/make_alert_corpus.py; windows of 10
steps, LSTM cell 32, feature version v4), packaged with bundle_vectorizer and served from its
"config.json", as the similarity index would. Requests are lists of corpus alerts placed on
consecutive grid points, so a list of n + 9 alerts gives exactly n windows.

1. Latency of one window: one call with 10 alerts, split into the conversion (encode, align,
   window) and the model run.
2. Throughput for batches of 1, 64 and 1024 windows per call, in windows per second.
3. A slice of the corpus as it comes (bursts and gaps), for the windows its alerts give.

Every figure is the median of several calls after warm-up calls. No peer is compared: the
figures are absolute. TensorFlow runs with its default threads.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_embedding.py
"""
import copy
import pathlib
import statistics
import tempfile
import time

import numpy as np

from bench_alerts import corpus  # the generated alert corpus, as the alert bench builds it

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
WLEN, CELL, RESOLUTION = 10, 32, 60
T0 = 1_700_000_000


def package(alerts, folder):
    """Dictionaries, a feature file and a briefly trained checkpoint, packaged."""
    import h5py
    import json
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as shims
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline import (
        app_adapter_halyard_features as ahf, bundle_vectorizer as bv, seq_recon_net as srn)
    runs = folder / "runs"
    runs.mkdir()
    enc = ahf.appAdapterHalyardFeatures("v4", verbose=False)
    enc.fit(alerts, count_floor=20)
    dicts = runs / "feats.h5.dicts.json"
    enc.save(str(dicts))
    codes, _, descr = enc.encode(alerts)
    pad = [c for _, c in descr]
    grid, _, _ = shims.timeStampedToTimeEquidistant(RESOLUTION, pad, verbose=False).transform(
        codes, [a["time"]["epoch_time"] for a in alerts], drop_n_consecutive_paddings=2 * WLEN)
    W = shims.timeEquidistantToWindowed
    windows = W(WLEN, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False).fit(
        grid, zeroobj=pad, dropz=True)
    model_descr = [["discrete", c + 1] for c in pad]
    with h5py.File(runs / "feats.h5", "w") as f:
        f["X_train"] = windows
        f["X_train_descr"] = json.dumps(model_descr)
    net = srn.seq_recon_net(WLEN, model_descr, l2_weight=0.0001)
    model, _ = net.get_model_graph(cell_size=CELL, learning_rate=0.005,
                                   checkpoint_path=str(runs / "checkpoints"))
    feeds = srn.seq_recon_net.create_input_feed_list(model_descr, windows)
    model.fit(feeds * 3, None, n_epoch=1, batch_size=64)
    bv.assemble_config_and_package_all(str(folder / "pkg"), str(runs / "feats.h5"),
                                       str(runs / ("checkpoints-%d" % model.step)), 1, CELL,
                                       0.0001, "v4", RESOLUTION, str(dicts), "time")
    return bv.load_package_config(str(folder / "pkg" / "config.json")), len(windows)


def on_grid(alerts, n_windows):
    """n_windows + WLEN - 1 alerts on consecutive grid points: exactly n_windows windows."""
    out = []
    for k in range(n_windows + WLEN - 1):
        a = copy.deepcopy(alerts[k % len(alerts)])
        a["id"] = "q%06d" % k
        a["time"] = {"epoch_time": T0 + k * RESOLUTION}
        out.append(a)
    return out


def median_seconds(fn, runs, warmup=3):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    import os
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline import (
        live_window_recon_service as lw)
    alerts = corpus(20000)
    with tempfile.TemporaryDirectory(prefix="bench_embedding_") as tmp:
        start = time.perf_counter()
        config, n_train = package(alerts, pathlib.Path(tmp))
        print("== package: %d training windows, trained and packaged in %.1f s"
              % (n_train, time.perf_counter() - start))
        start = time.perf_counter()
        service = lw.RuntimeWindowedAEServer(**config, verbose=False)
        print("== service from config.json: built and restored in %.2f s"
              % (time.perf_counter() - start))

        def parts(batch, runs, warmup=3):
            """Median seconds of the whole call and of its three stages."""
            windows = service._json_to_vec(batch)[0]
            feed = service._get_feed(windows)
            return [median_seconds(fn, runs, warmup) for fn in (
                lambda: service.get_embeddings(batch), lambda: service._json_to_vec(batch),
                lambda: service._get_feed(windows), lambda: service._get_embeddings(feed))]

        one = on_grid(alerts, 1)
        assert len(service.get_embeddings(one)[1]) == 1
        whole, convert, feed, model = parts(one, 100, warmup=20)
        print("== latency of one window (%d alerts, median of 100 calls)" % WLEN)
        print("  get_embeddings   %7.2f ms" % (whole * 1e3))
        print("  conversion       %7.2f ms   (encode, align, window)" % (convert * 1e3))
        print("  one-hot feed     %7.2f ms" % (feed * 1e3))
        print("  model run        %7.2f ms   (session run of the encoder)" % (model * 1e3))

        print("== throughput (medians; the stages' shares of a call)")
        print("  %8s %6s %11s %12s %10s %11s %6s %6s"
              % ("windows", "calls", "per call", "per window", "windows/s", "conversion", "feed",
                 "model"))
        for n in (1, 64, 1024):
            batch = on_grid(alerts, n)
            emb, ids, _ = service.get_embeddings(batch)
            assert emb.shape == (n, CELL) and len(ids) == n
            runs = {1: 50, 64: 20, 1024: 9}[n]
            whole, convert, feed, model = parts(batch, runs)
            print("  %8d %6d %8.2f ms %9.1f us %10.0f %10.0f%% %5.0f%% %5.0f%%"
                  % (n, runs, whole * 1e3, whole / n * 1e6, n / whole, 100 * convert / whole,
                     100 * feed / whole, 100 * model / whole))

        batch = alerts[:2000]
        n = len(service.get_embeddings(batch)[1])
        per_call = median_seconds(lambda: service.get_embeddings(batch), 7)
        print("== corpus slice: 2000 alerts as generated give %d windows: %.1f ms a call, "
              "%.0f windows/s, %.0f alerts/s" % (n, per_call * 1e3, n / per_call, 2000 / per_call))


if __name__ == "__main__":
    main()
