"""Measurements behind the triage bench's model settings: does the window
autoencoder learn, and do its states tell the incident types apart?

For each seed the corpus of bench/bench_triage.py is built and the model is
trained and packaged through the programs with the given settings (the same
options as bench_triage.py). Then, from the packaged model:

1. Reconstruction on the feature file's test windows (the newest tenth, held
   out of training): the share of symbols (window step x segment) and of whole
   windows the model reproduces with the decoder fed its own previous output
   (as the service's graph runs) and fed the true previous symbol (as training
   without -up runs), beside the most frequent symbol of each step and segment
   of the training windows; "alert steps" counts only the steps that hold an
   alert, where predicting the pad code cannot help.
2. Nearest-neighbour purity of the windows the service cuts from the whole
   corpus (per datacenter, as the index's partitions): for each window that
   ends at a planted signature alert, the share of its ten nearest windows
   (Euclidean; windows of its own incident left out) that end at a signature
   alert of an incident of the same type. Measured for every state the model
   has (each layer's h and c, the bottleneck of -compress; the served
   embedding is checked to be the top layer's h) and for the one-hot codes of
   each window's last step (the index's baseline), against all windows of the
   corpus and against the windows that end at planted alerts (signature or
   decoy) only. "chance" is the share of same-type signature windows among the
   candidates; "med d2" the median squared distance of two windows (the
   similarity index's MMD kernels exp(-alpha d2), alphas 0.1 and 0.5, separate
   windows well where d2 is of order 1 / alpha).
3. With --triage, the bench's own triage run (MRR beside reversed, random and
   one-hot) follows.

TensorFlow's threads follow TF_NUM_INTRAOP_THREADS / TF_NUM_INTEROP_THREADS.
Run from the repository root:
    PYTHONPATH=src .venv/bin/python bench/bench_triage_embeddings.py --seed 11 [--epochs 80 ...]
"""
import argparse
import contextlib
import importlib
import importlib.util
import io
import pathlib
import re
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_triage as bt  # noqa: E402

PLANTED = re.compile(r"alert-([pd])(\d+)-\d+$")


def service(w):
    """The windowed embedding service of the package in w/pkg, as the index makes it."""
    lw = importlib.import_module(bt.PIPELINE + ".live_window_recon_service")
    bv = importlib.import_module(bt.PIPELINE + ".bundle_vectorizer")
    config = bv.load_package_config(str(w / "pkg" / "config.json"))
    params = ("modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
              "fea_descr", "dicts_fn", "time_resolution", "timefield", "encoder_version")
    with contextlib.redirect_stdout(io.StringIO()):
        return lw.RuntimeWindowedAEServer(**{k: config[k] for k in params if k in config},
                                          verbose=False)


def trained_model(svc, settings, mode):
    """The packaged checkpoint in a graph of `mode` built as the trainer built
    it: with the -compress layers, which the package does not record (the
    service's graph leaves them out, so its decoder starts from the
    uncompressed state)."""
    layers = [int(x) for x in str(settings["compress"]).split(",")] \
        if settings["compress"] else None
    with contextlib.redirect_stdout(io.StringIO()):
        net = type(svc.ae)(svc.seq_len, svc.X_descr, seq2seq_model="basic_rnn", verbose=False,
                           hidden_state_ae_layers=layers)
        model, graph = net.get_model_graph(mode=mode, num_layers=svc.num_layers,
                                           cell_size=svc.cell_size, tensorboard_dir="/dev/null",
                                           checkpoint_path="/dev/null")
        with graph.as_default():
            model.load(svc.modelfn)
    return model, graph


def reconstruction(w, svc, settings):
    """(symbol accuracy, window accuracy, alert-step accuracy) of the model and
    of the most frequent symbol, on the test windows."""
    import h5py
    with h5py.File(w / "feats.h5", "r") as f:
        train, test = f["X_train"][()], f["X_test"][()]
    descr = svc.X_descr
    feed = svc._get_feed(test)
    bounds = np.cumsum([0] + [c for _, c in descr])

    def symbols(mode):
        model, graph = trained_model(svc, settings, mode)
        with graph.as_default():
            logits = np.asarray(model.predict(feed + feed + feed))
        return np.stack([logits[..., bounds[s]:bounds[s + 1]].argmax(-1)
                         for s in range(len(descr))], axis=-1)
    # As the service's graph runs (the decoder fed its own previous output),
    # and as training without -up runs (fed the true previous symbol).
    pred, teacher = symbols("predict"), symbols("train")
    # The most frequent symbol of every step and segment of the training windows.
    common = np.stack([[np.bincount(train[:, t, s], minlength=descr[s][1]).argmax()
                        for s in range(len(descr))] for t in range(train.shape[1])])
    base = np.broadcast_to(common, test.shape)
    pad = np.array([c - 1 for _, c in descr])
    alert = (test != pad).any(-1)

    def scores(p):
        ok = p == test
        return ok.mean(), ok.all(axis=(1, 2)).mean(), ok[alert].mean()
    return scores(pred), scores(teacher), scores(base), test.shape[0]


def states(svc, settings, windows):
    """Every state of the encoder for the windows: name -> [W, width]."""
    import tensorflow as tf
    v1 = tf.compat.v1
    model, graph = trained_model(svc, settings, "predict")
    with graph.as_default():
        # The encoder's inputs are the first placeholders of the model.
        feed = dict(zip(model.inputs, svc._get_feed(windows)))
        hidden = v1.get_collection(v1.GraphKeys.HIDDEN_STATE)[0]
        bottleneck = v1.get_collection(v1.GraphKeys.BOTTLENECK_FEATURES)
        got = model.session.run([hidden, bottleneck], feed_dict=feed)
    out = {}
    layers = [got[0]] if hasattr(got[0], "h") else list(got[0])
    for i, pair in enumerate(layers):
        out["layer %d h" % i] = pair.h
        out["layer %d c" % i] = pair.c
    for i, b in enumerate(got[1]):
        out["bottleneck %d" % i] = b
    return out


def windows_of_corpus(svc, alerts):
    """The service's windows of the corpus, datacenter by datacenter: (windows,
    last-step ids)."""
    wins, ids = [], []
    for dc in sorted({a["datacenter"] for a in alerts}):
        part = [a for a in alerts if a["datacenter"] == dc]
        with contextlib.redirect_stdout(io.StringIO()):
            x, _, step_ids, _ = svc._json_to_vec(part)
        wins.append(np.asarray(x))
        ids += [str(i) for i in np.asarray(step_ids)[:, -1]]
    return np.concatenate(wins), ids


def purity(vectors, ids, kind_of, pool):
    """Mean share of same-type signature windows among the ten nearest of each
    signature window, and the chance share. `pool`: the candidate rows."""
    marks = [PLANTED.match(i) for i in ids]
    incident = np.array([int(m.group(2)) if m else -1 for m in marks])
    sig_kind = np.array([kind_of[int(m.group(2))] if m and m.group(1) == "p" else ""
                         for m in marks])
    queries = np.flatnonzero(sig_kind != "")
    pool = np.asarray(pool)
    x = np.asarray(vectors, dtype=np.float64)
    got, chance = [], []
    for q in queries:
        cand = pool[incident[pool] != incident[q]]
        d = ((x[cand] - x[q]) ** 2).sum(1)
        near = cand[np.argsort(d, kind="stable")[:10]]
        got.append(np.mean(sig_kind[near] == sig_kind[q]))
        chance.append(np.mean(sig_kind[cand] == sig_kind[q]))
    return np.mean(got), np.mean(chance)


def measure(w, seed, settings, triage):
    alerts, incidents, planted, opened, evaluated = bt.scenario(w, seed)
    bt.train_and_package(w, settings)
    svc = service(w)
    model, teacher, base, n = reconstruction(w, svc, settings)
    print("== reconstruction of %d held-out windows   symbols  windows  alert steps" % n)
    print("  model (own previous output)      %8.3f %8.3f %12.3f" % model)
    print("  model (true previous symbol)     %8.3f %8.3f %12.3f" % teacher)
    print("  most frequent symbol             %8.3f %8.3f %12.3f" % base)

    # Planted alert ids carry the incident's position n (number INC000100 + n).
    tribe = {r["Incident Number"]: r["Incident Tribe"] for r in incidents}
    kind_of = {int(n[3:]) - 100: tribe[n] for n in planted}
    windows, ids = windows_of_corpus(svc, alerts)
    vectors = states(svc, settings, windows)
    # The service's own matrix for the first datacenter's alerts is the top
    # layer's h of that datacenter's windows (the first rows).
    first_dc = sorted({a["datacenter"] for a in alerts})[0]
    with contextlib.redirect_stdout(io.StringIO()):
        served = np.asarray(svc.get_embeddings(
            [a for a in alerts if a["datacenter"] == first_dc])[0])
    top = vectors["layer %d h" % (settings["layers"] - 1)]
    print("== the served embedding equals the top layer's h: %s"
          % np.allclose(top[:len(served)], served, atol=1e-5))
    rows = dict(vectors)
    rows["one-hot last step"] = np.concatenate(svc._get_feed(windows), axis=-1)[:, -1, :]
    everything = np.arange(len(ids))
    planted_rows = np.array([i for i, a in enumerate(ids) if PLANTED.match(a)])
    print("== nearest-neighbour purity of %d signature windows among %d windows"
          " (%d at planted alerts)" % (sum(1 for a in ids if a.startswith("alert-p")),
                                       len(ids), len(planted_rows)))
    print("  %-22s %6s %10s %8s %10s %8s %8s" % ("state", "width", "all", "chance", "planted",
                                                 "chance", "med d2"))
    pairs = np.random.default_rng(0).integers(len(ids), size=(2000, 2))
    for name, v in rows.items():
        p_all, c_all = purity(v, ids, kind_of, everything)
        p_pl, c_pl = purity(v, ids, kind_of, planted_rows)
        d2 = np.median(((v[pairs[:, 0]] - v[pairs[:, 1]]) ** 2).sum(1))
        print("  %-22s %6d %10.3f %8.3f %10.3f %8.3f %8.2f" % (name, v.shape[1], p_all, c_all,
                                                             p_pl, c_pl, d2))
    if triage:
        bt.score(w, alerts, incidents, planted, opened, evaluated)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, nargs="+", default=[11])
    parser.add_argument("--triage", action="store_true", help="also run the bench's triage")
    bt.setting_options(parser)
    args = parser.parse_args(argv)
    if importlib.util.find_spec("openpyxl") is None:
        print("skipped: the incidents spreadsheet needs openpyxl (pinned in pyproject.toml)")
        return
    settings = bt.settings_of(args)
    print("settings: %s" % ", ".join("%s %s" % kv for kv in settings.items()))
    for seed in args.seed:
        print("==== seed %d" % seed)
        with tempfile.TemporaryDirectory(prefix="bench_triage_emb-") as scratch:
            measure(pathlib.Path(scratch), seed, settings, args.triage)


if __name__ == "__main__":
    main()
