"""Benchmark: ranking quality of the incident triage runner on planted incidents.

A generated corpus (tools/make_alert_corpus.py, ``make_incident_scenario``) holds
three recurring incident types; before each occurrence three signature alerts
of its type arrive in the incident's datacenter among ten decoy alerts of other
services. Three, not more: the triage scores an alert by what the search loses
when that one alert is left out, and with four signature alerts the three left
keep the retrieval as it was even under the one-hot encoding (the "last"
column below then stays near the random order on most seeds). The model is
the one the README documents: the feature runner at a 10 s time resolution
with windows of 2 steps (-t 10 -win 2), trained 40 epochs with 32 cells, one
layer, learning rate 0.001, batches of 64 and the decoder fed its own previous
output (-up). Windows of 5 steps at 60 s trained without -up (this bench's
earlier setting) rank the planted alerts about as well as a random order: a
5-minute window mixes the alert it ends at with the unrelated alerts before
it, and a decoder fed the true previous symbol lets the encoder's state leave
most of the window out (bench/bench_triage_embeddings.py measures both; see
"The alert pipeline's window embeddings" in docs/architecture.md). Every step
runs through its program: features of the history alerts, training, packaging,
the similarity-index cache, then the triage of half of the planted occurrences. Those evaluated incidents' alert windows are
left out of the history (the cache holds past incidents only); their alerts
stay in the query pool.

Printed: stage times; how often the ten nearest database windows of each
evaluated incident's query window lie next to (within 1 h of) an incident of
the same type, against the share among all database windows (the search's own
quality, which bounds the triage); and per run of the triage (incident look-after 1 h and
the default 8 h) the mean reciprocal rank (MRR) of the first planted alert when
the alerts of a window are ranked by ascending score (a low score: leaving the
alert out lost the match with similar past incidents), the share of tasks whose
first-ranked alert is planted, the MRR of the reversed order, and the MRR a
random order gets in expectation on the same windows. Ties share their mean
rank; alerts without a score (null or NaN) go last. The last two columns score the same
windows the same way with one-hot codes in place of the trained model: "first"
is the index's one-hot baseline (operating mode 1: the one-hot codes of each
window's first step, at 2 steps of 10 s mostly an empty grid point), "last" the
one-hot codes of the alert each window ends at (built here, not by the index):
what the leave-one-alert-out scoring gets out of the scenario with an encoding
that tells the alert kinds apart, so a low MRR can be put down to the model or
to the scenario. Options: --seed (several give one run each), --signature-len,
and the model's settings: --window, --resolution, --cell-size, --layers,
--epochs, --learning-rate, --batch, --use-previous / --no-use-previous,
--compress.

No peer is compared. Run from the repository root:
    PYTHONPATH=src .venv/bin/python bench/bench_triage.py [--seed 11 12 13]
"""
import argparse
import contextlib
import datetime as dt
import glob
import importlib
import importlib.util
import io
import json
import math
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
N_ALERTS = 8000
WINDOW_HOURS = 1.0
SIGNATURE_LEN = 3
# The model's settings: window length (steps) and time resolution (seconds) of
# the feature runner and the packager, and the trainer's options.
SETTINGS = {"window": 2, "resolution": 10, "cell_size": 32, "layers": 1, "epochs": 40,
            "learning_rate": 0.001, "batch": 64, "use_previous": True, "compress": None}


def corpus_tool():
    spec = importlib.util.spec_from_file_location("make_alert_corpus",
                                                  ROOT / "tools" / "make_alert_corpus.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(name, argv):
    """A program's main(argv), its log kept out of the benchmark's output."""
    main = importlib.import_module(PIPELINE + "." + name).main
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out, \
            contextlib.redirect_stderr(io.StringIO()) as err:
        status = main(argv)
    if status != 0:
        sys.exit("%s failed (%s):\n%s%s" % (name, status, out.getvalue()[-2000:], err.getvalue()))
    return time.perf_counter() - t, out.getvalue()


def expected_random_rr(n, hits):
    """E[1 / rank of the first hit] over random orders of n items with `hits` hits."""
    return sum(math.comb(n - r, hits - 1) / math.comb(n, hits) / r
               for r in range(1, n - hits + 2))


def first_hit_rank(scores, hits, reverse=False):
    scored = [(s, a) for a, s in scores.items() if s is not None and math.isfinite(s)]
    unscored = [a for a, s in scores.items() if s is None or not math.isfinite(s)]
    scored.sort(key=lambda x: -x[0] if reverse else x[0])
    for pos, (s, a) in enumerate(scored):
        if a in hits:
            tied = [i for i, (t, _) in enumerate(scored) if t == s]
            return (min(tied) + max(tied)) / 2 + 1
    for pos, a in enumerate(unscored):
        if a in hits:
            return len(scored) + (len(unscored) + 1) / 2
    return math.inf


def retrieval(w, incidents, evaluated, planted, opened):
    """Share of the ten nearest windows next to a same-type incident."""
    asi = importlib.import_module(PIPELINE + ".alert_similarity_index")
    config = importlib.import_module(PIPELINE + ".bundle_vectorizer").load_package_config(
        str(w / "pkg" / "config.json"))
    with contextlib.redirect_stdout(io.StringIO()):
        index = asi.SearchAndRankWindowedEmbeddings(
            embedding_mdl_config=config, alertfn=str(w / "alerts.json"), verbose=False,
            emb_database_input_cache_file=str(w / "cache"), timefield="time")
    tribe = {r["Incident Number"]: r["Incident Tribe"] for r in incidents}
    starts = {r["Incident Number"]: (r["Outage Start"] - dt.datetime(1970, 1, 1)).total_seconds()
              for r in incidents if r["Outage Start"] is not None}
    top, every = [], []
    for inc in evaluated:
        with contextlib.redirect_stdout(io.StringIO()):
            index._setup_query_constraints("datacenter:" + planted[inc]["datacenter"])
            rows = index.search_drop_each(opened[inc], window_len=3600.0 * WINDOW_HOURS)
        rows = rows.get("dropped_alert_0", {}).get("scores", [])

        def same(start):
            return any(tribe[j] == tribe[inc] for j, o in starts.items()
                       if j != inc and start - 3600 <= o <= start + 3600)
        if rows:
            top.append(sum(same(r[2]) for r in rows[:10]) / len(rows[:10]))
            every.append(sum(same(r[2]) for r in rows) / len(rows))
    print("== search: ten nearest windows next to a same-type incident: %.3f "
          "(all windows: %.3f)" % (sum(top) / max(len(top), 1), sum(every) / max(len(every), 1)))


def one_hot_indexes(w):
    """Two one-hot indexes over the history, queries from the whole corpus:
    {"first": the index's one-hot baseline (operating mode 1: each window is the
    one-hot codes of its first step), "last": the one-hot codes of the alert
    each window ends at, the fields the trained model sees}."""
    asi = importlib.import_module(PIPELINE + ".alert_similarity_index")
    config = importlib.import_module(PIPELINE + ".bundle_vectorizer").load_package_config(
        str(w / "pkg" / "config.json"))
    alerts = json.loads((w / "alerts.json").read_text())
    datacenters = sorted({a["datacenter"] for a in alerts})

    class LastStep(asi.SearchAndRankWindowedEmbeddings):
        def _get_oh_encodings(self, query_alerts):
            svc = self.embsrv
            windows, _, ids, times = svc._json_to_vec(query_alerts)
            width = sum(c for _, c in svc.X_descr)
            oh = (np.concatenate(svc._get_feed(windows), axis=-1)[:, -1, :] if len(windows)
                  else np.zeros((0, width)))
            return oh, ids[:, -1], times[:, -1]

    indexes = {}
    for name, cls in (("first", asi.SearchAndRankWindowedEmbeddings), ("last", LastStep)):
        with contextlib.redirect_stdout(io.StringIO()):
            index = cls(
                embedding_mdl_config=config, alertfn=str(w / "history.json"), verbose=False,
                timefield="time", experimental_operating_mode=asi.EXP_ONE_HOT_ENCODINGS,
                staggered_filters=",".join("datacenter:" + d for d in datacenters))
        index.alerts_mastercopy = alerts  # queries come from the whole corpus
        indexes[name] = index
    return indexes


def one_hot_bound(w, index, evaluated, planted, opened, after_hours):
    """MRR of the same leave-one-alert-out triage with a one-hot index (see
    one_hot_indexes) in place of the trained model: with "last", what the
    scoring gets out of this scenario with an encoding that tells the alert
    kinds apart."""
    tc = importlib.import_module(PIPELINE + ".triage_console")
    with contextlib.redirect_stdout(io.StringIO()):
        table = tc.build_incident_table(str(w / "incidents.xlsx"))
    numbers = list(table["Incident Number"])
    rr = []
    for inc in evaluated:
        with contextlib.redirect_stdout(io.StringIO()):
            index._setup_query_constraints("datacenter:" + planted[inc]["datacenter"])
            found = index.search_drop_each(opened[inc], window_len=3600.0 * WINDOW_HOURS)
            scores = {}
            for j, alert in enumerate(found.get("all_window_alerts", [])):
                rows = found["dropped_alert_%d" % j]["scores"][:10]
                scores[alert] = tc.compute_dropped_score(
                    rows, numbers.index(inc), 3600.0, 3600.0 * after_hours, table,
                    verbose=False) if rows else None
        hits = set(planted[inc]["alerts"]) & set(scores)
        rr.append(1 / first_hit_rank(scores, hits) if hits else 0.0)
    return sum(rr) / len(rr)


def setting_options(parser):
    """The model's settings as command-line options (defaults: SETTINGS)."""
    d = SETTINGS
    parser.add_argument("--window", type=int, default=d["window"],
                        help="window length in time steps (default: %d)" % d["window"])
    parser.add_argument("--resolution", type=int, default=d["resolution"],
                        help="time resolution in seconds (default: %d)" % d["resolution"])
    parser.add_argument("--cell-size", type=int, default=d["cell_size"],
                        help="LSTM cell size (default: %d)" % d["cell_size"])
    parser.add_argument("--layers", type=int, default=d["layers"],
                        help="recurrent layers (default: %d)" % d["layers"])
    parser.add_argument("--epochs", type=int, default=d["epochs"],
                        help="training epochs (default: %d)" % d["epochs"])
    parser.add_argument("--learning-rate", type=float, default=d["learning_rate"],
                        help="learning rate (default: %g)" % d["learning_rate"])
    parser.add_argument("--batch", type=int, default=d["batch"],
                        help="batch size (default: %d)" % d["batch"])
    parser.add_argument("--use-previous", action=argparse.BooleanOptionalAction,
                        default=d["use_previous"],
                        help="train the decoder on its own previous output (the trainer's -up)"
                        " (default: %s)" % ("on" if d["use_previous"] else "off"))
    parser.add_argument("--compress", default=d["compress"],
                        help="the trainer's -compress layer sizes, e.g. 8 (default: none)")


def settings_of(args):
    return {k: getattr(args, k) for k in SETTINGS}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Ranking quality of the incident triage runner.")
    parser.add_argument("--seed", type=int, nargs="+", default=[11],
                        help="corpus seeds, one run each (default: 11)")
    parser.add_argument("--signature-len", type=int, default=SIGNATURE_LEN,
                        help="signature alerts before each incident (default: %d)"
                        % SIGNATURE_LEN)
    setting_options(parser)
    args = parser.parse_args(argv)
    if importlib.util.find_spec("openpyxl") is None:
        print("skipped: the incidents spreadsheet needs openpyxl (pinned in pyproject.toml)")
        return
    settings = settings_of(args)
    print("settings: %s" % ", ".join("%s %s" % kv for kv in settings.items()))
    for seed in args.seed:
        print("==== seed %d" % seed)
        with tempfile.TemporaryDirectory(prefix="bench_triage-") as scratch:
            bench(pathlib.Path(scratch), seed, settings, args.signature_len)


def scenario(w, seed, signature_len=SIGNATURE_LEN):
    """The corpus, its incidents and history written into `w`; returns
    (alerts, incidents, planted, opened, evaluated)."""
    tool = corpus_tool()
    alerts, incidents, planted = tool.make_incident_scenario(
        n_alerts=N_ALERTS, seed=seed, occurrences=10, n_unrelated=30,
        signature_len=signature_len, decoys=10,
        window_hours=WINDOW_HOURS)
    opened = {r["Incident Number"]: (r["Opened Date"] - dt.datetime(1970, 1, 1)).total_seconds()
              for r in incidents}
    evaluated = sorted(planted)[::2]
    history = [a for a in alerts
               if not any(opened[i] - 2 * 3600 * WINDOW_HOURS <= a["time"]["epoch_time"]
                          <= opened[i] + 600 for i in evaluated)]
    (w / "alerts.json").write_text(json.dumps(alerts))
    (w / "history.json").write_text(json.dumps(history))
    (w / "history.fof").write_text(str(w / "history.json") + "\n")
    tool.write_incidents_xlsx(w / "incidents.xlsx", incidents)
    print("== corpus: %d alerts (%d in the history), %d incidents, %d planted, %d evaluated"
          % (len(alerts), len(history), len(incidents), len(planted), len(evaluated)))
    return alerts, incidents, planted, opened, evaluated


def train_and_package(w, settings):
    """Features of the history, training and packaging through their programs;
    the package lands in w/pkg. Prints the stage times."""
    s = settings
    print("== pipeline (seconds)")
    t, _ = run("halyard_features_cli_runner",
               ["-i", str(w / "history.fof"), "-o", str(w / "feats.h5"),
                "-t", str(s["resolution"]), "-win", str(s["window"]),
                "-v", "v4", "-tfield", "time", "-s"])
    print("  features            %6.1f" % t)
    argv = ["-i", str(w / "feats.h5"), "-rd", str(w / "runs"), "-ld", str(w / "logs"),
            "-e", str(s["epochs"]), "-nl", str(s["layers"]), "-H", str(s["cell_size"]),
            "-B", str(s["batch"]), "-lr", repr(s["learning_rate"]), "-seed", "1",
            "-infofn_exploc", str(w / "where.txt")]
    if s["use_previous"]:
        argv.append("-up")
    if s["compress"]:
        argv += ["-compress", str(s["compress"])]
    t, _ = run("recon_train_console", argv)
    print("  training (%d epochs) %*.1f" % (s["epochs"], 7 - len(str(s["epochs"])), t))
    where = dict(line.split("=", 1) for line in (w / "where.txt").read_text().splitlines())
    step = max(int(p.rsplit("-", 1)[1].split(".")[0])
               for p in glob.glob(glob.escape(where["Rundir"]) + "-*.index"))
    t, _ = run("bundle_vectorizer",
               ["-packdir", str(w / "pkg"), "-feafn", str(w / "feats.h5"),
                "-modelfn", "%s-%d" % (where["Rundir"], step),
                "-num_layers", str(s["layers"]), "-cell_size", str(s["cell_size"]),
                "-l2_weight", "0", "-encoder_version", "v4",
                "-time_resolution", str(s["resolution"]),
                "-dicts_fn", str(w / "feats.h5.dicts.json"), "-timefield", "time"])
    print("  packaging           %6.1f" % t)


def bench(w, seed, settings=SETTINGS, signature_len=SIGNATURE_LEN):
    """One seed through the whole chain (see score)."""
    alerts, incidents, planted, opened, evaluated = scenario(w, seed, signature_len)
    train_and_package(w, settings)
    return score(w, alerts, incidents, planted, opened, evaluated)


def score(w, alerts, incidents, planted, opened, evaluated):
    """The index cache of the packaged model, the search's retrieval and the
    triage runs; returns {look-after hours: (MRR, reversed, random, first, last)}."""
    datacenters = sorted({a["datacenter"] for a in alerts})
    t, _ = run("alert_similarity_index",
               ["-i", str(w / "history.json"), "-o", str(w / "cache"),
                "-config", str(w / "pkg" / "config.json"),
                "-filters", ",".join("datacenter:" + d for d in datacenters),
                "-tfield", "time", "-s"])
    print("  index cache         %6.1f" % t)

    retrieval(w, incidents, evaluated, planted, opened)

    (w / "tasks.txt").write_text("".join("%s %s\n" % (i, planted[i]["datacenter"])
                                         for i in evaluated))
    print("== triage of %d planted incidents (window %.0f h)" % (len(evaluated), WINDOW_HOURS))
    print("  %-10s %6s %8s %6s %6s %8s %8s %8s %8s %8s" % (
        "look-after", "tasks", "alerts", "hits", "MRR", "hit@1", "reversed", "random",
        "first", "last"))
    one_hot = one_hot_indexes(w)
    found = {}
    for after in ("1", "8"):
        out = w / ("out_after" + after)
        t, _ = run("triage_console",
                   ["-taskfn", str(w / "tasks.txt"), "-outdir", str(out),
                    "-incfn", str(w / "incidents.xlsx"), "-alertfn", str(w / "alerts.json"),
                    "-cachefn", str(w / "cache"), "-packdir", str(w / "pkg"),
                    "-alert_winlen", str(WINDOW_HOURS), "-incident_hr_after", after])
        rr, rev, rnd, top, n_alerts, n_hits = [], [], [], 0, 0, 0
        for inc in evaluated:
            fn = out / ("results_%s_%s.json" % (inc, planted[inc]["datacenter"]))
            if not fn.exists():
                rr.append(0.0), rev.append(0.0), rnd.append(0.0)
                continue
            scores = json.loads(fn.read_text())["alert_scores"]
            hits = set(planted[inc]["alerts"]) & set(scores)
            n_alerts += len(scores)
            n_hits += len(hits)
            rank = first_hit_rank(scores, hits)
            rr.append(1 / rank)
            top += rank == 1
            rev.append(1 / first_hit_rank(scores, hits, reverse=True))
            rnd.append(expected_random_rr(len(scores), len(hits)) if hits else 0.0)
        k = len(evaluated)
        bound, last = (one_hot_bound(w, one_hot[name], evaluated, planted, opened, float(after))
                       for name in ("first", "last"))
        found[after] = (sum(rr) / k, sum(rev) / k, sum(rnd) / k, bound, last)
        print("  %-10s %6d %8d %6d %6.3f %8.3f %8.3f %8.3f %8.3f %8.3f   (%.1f s, %.2f s a task)"
              % (after + " h", k, n_alerts, n_hits, sum(rr) / k, top / k, sum(rev) / k,
                 sum(rnd) / k, bound, last, t, t / k))
    return found


if __name__ == "__main__":
    main()
