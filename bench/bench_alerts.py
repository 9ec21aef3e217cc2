"""Benchmark: the alert feature encoder and the sequence autoencoder on the CPU.

1. Import times: the encoder module (must not load TensorFlow) and the model module.
2. Encoder: fit on a generated corpus (tools/make_alert_corpus.py), then encode
   throughput in alerts per second for every feature version.
3. One-hot feeds: create_input_feed_list throughput in windows per second.
4. Sequence autoencoder: windows of 10 encoded v4 alerts, LSTM cell 32, batch 64:
   training throughput in sequences per second (after one warm-up epoch), prediction
   throughput, and the loss before and after training.

No peer is compared: the figures are absolute. Needs nltk and lazy-import (pinned in
pyproject.toml); TensorFlow runs with one intra-op thread per core it finds.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_alerts.py
"""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
N_ALERTS = 20000
WLEN = 10


def corpus(n, seed=0):
    spec = importlib.util.spec_from_file_location("make_alert_corpus",
                                                  ROOT / "tools" / "make_alert_corpus.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.make_alerts(n, seed)


def import_seconds(name):
    code = ("import sys, time; t = time.perf_counter(); import %s; "
            "print(time.perf_counter() - t, 'tensorflow' in sys.modules)" % name)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, tf_loaded = out.stdout.split()
    return float(seconds), tf_loaded == "True"


def main():
    for needed in ("lazy_import", "nltk"):
        if importlib.util.find_spec(needed) is None:
            print("skipped: the alert encoder needs %s (pinned in pyproject.toml)" % needed)
            return
    print("== imports (fresh interpreter)")
    for short in ("app_adapter_halyard_features", "seq_recon_net"):
        seconds, tf_loaded = import_seconds(PIPELINE + "." + short)
        print("  %-30s %6.2f s   TensorFlow loaded: %s" % (short, seconds, tf_loaded))

    from korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline import (
        app_adapter_halyard_features as ahf, seq_recon_net as srn)

    alerts = corpus(N_ALERTS)
    print("== encoder, %d alerts" % len(alerts))
    encoded = {}
    for version in ("v1", "v2", "v3", "v4"):
        enc = ahf.appAdapterHalyardFeatures(version, verbose=False)
        start = time.perf_counter()
        enc.fit(alerts)
        fit_s = time.perf_counter() - start
        start = time.perf_counter()
        X, _, descr = enc.encode(alerts)
        enc_s = time.perf_counter() - start
        encoded[version] = (X, descr)
        print("  %s fit %6.2f s   encode %9.0f alerts/s   %2d segments, one-hot width %d"
              % (version, fit_s, len(alerts) / enc_s, X.shape[1], sum(c for _, c in descr)))

    X, descr = encoded["v4"]
    n = (len(X) // WLEN) * WLEN
    windows = X[:n].reshape(-1, WLEN, X.shape[1])
    start = time.perf_counter()
    for _ in range(3):
        feeds = srn.seq_recon_net.create_input_feed_list(descr, windows)
    feed_s = (time.perf_counter() - start) / 3
    print("== one-hot feeds: %d windows of %d steps: %.0f windows/s"
          % (len(windows), WLEN, len(windows) / feed_s))

    print("== sequence autoencoder, cell 32, batch 64, %d windows" % len(windows))
    net = srn.seq_recon_net(WLEN, descr, l2_weight=0.0001)
    ckpt = tempfile.mkdtemp(prefix="bench_alerts_")
    model, _ = net.get_model_graph(cell_size=32, learning_rate=0.005,
                                   checkpoint_path=ckpt + "/s2s")
    model.fit(feeds * 3, None, n_epoch=1, batch_size=64)        # warm-up, builds kernels
    epochs = 3
    start = time.perf_counter()
    model.fit(feeds * 3, None, n_epoch=epochs, batch_size=64)
    train_s = time.perf_counter() - start
    start = time.perf_counter()
    model.predict(feeds * 3)
    pred_s = time.perf_counter() - start
    print("  training   %8.0f sequences/s" % (epochs * len(windows) / train_s))
    print("  prediction %8.0f sequences/s" % (len(windows) / pred_s))
    print("  loss by epoch: %s" % ", ".join("%.3f" % v for v in model.loss_history))


if __name__ == "__main__":
    main()
