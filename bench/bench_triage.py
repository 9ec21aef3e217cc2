"""Benchmark: ranking quality of the incident triage runner on planted incidents.

A generated corpus (tools/make_alert_corpus.py, ``make_incident_scenario``) holds
three recurring incident types; before each occurrence three signature alerts
of its type arrive in the incident's datacenter among ten decoy alerts of other
services. Three, not more: the triage scores an alert by what the search loses
when that one alert is left out, and with four signature alerts the three left
keep the retrieval as it was even under the one-hot encoding (the "1-hot"
column below then stays near the random order on most seeds). The model trains 40
epochs with 32 cells: at 8 epochs and 16 cells its windows barely tell the
alert kinds apart. Every step runs through its program: features of the history
alerts, training, packaging, the similarity-index cache, then the triage of
half of the planted occurrences. Those evaluated incidents' alert windows are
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
rank; alerts without a score go last. The last column ("1-hot") scores the same
windows the same way with the index's one-hot baseline (operating mode 1: the
one-hot codes of the alert each window ends at) in place of the trained model:
what the leave-one-alert-out scoring gets out of the scenario with an encoding
that tells the alert kinds apart, so a low MRR can be put down to the model or
to the scenario. Options: --seed (several give one run each),
--epochs, --cell-size, --signature-len.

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

ROOT = pathlib.Path(__file__).resolve().parents[1]
PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
N_ALERTS = 8000
WINDOW_HOURS = 1.0
EPOCHS = 40
CELL_SIZE = 32
SIGNATURE_LEN = 3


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
    scored = [(s, a) for a, s in scores.items() if s is not None]
    unscored = [a for a, s in scores.items() if s is None]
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


def one_hot_bound(w, evaluated, planted, opened, after_hours):
    """MRR of the same leave-one-alert-out triage with the index's one-hot
    baseline (operating mode 1: each window is the one-hot codes of the alert it
    ends at, the fields the trained model sees) in place of the trained model:
    what the scoring gets out of this scenario with an encoding that tells the
    alert kinds apart."""
    asi = importlib.import_module(PIPELINE + ".alert_similarity_index")
    tc = importlib.import_module(PIPELINE + ".triage_console")
    config = importlib.import_module(PIPELINE + ".bundle_vectorizer").load_package_config(
        str(w / "pkg" / "config.json"))
    alerts = json.loads((w / "alerts.json").read_text())
    datacenters = sorted({a["datacenter"] for a in alerts})
    with contextlib.redirect_stdout(io.StringIO()):
        index = asi.SearchAndRankWindowedEmbeddings(
            embedding_mdl_config=config, alertfn=str(w / "history.json"), verbose=False,
            timefield="time", experimental_operating_mode=asi.EXP_ONE_HOT_ENCODINGS,
            staggered_filters=",".join("datacenter:" + d for d in datacenters))
        index.alerts_mastercopy = alerts  # queries come from the whole corpus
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


def main(argv=None):
    parser = argparse.ArgumentParser(description="Ranking quality of the incident triage runner.")
    parser.add_argument("--seed", type=int, nargs="+", default=[11],
                        help="corpus seeds, one run each (default: 11)")
    parser.add_argument("--epochs", type=int, default=EPOCHS,
                        help="training epochs (default: %d)" % EPOCHS)
    parser.add_argument("--cell-size", type=int, default=CELL_SIZE,
                        help="LSTM cell size (default: %d)" % CELL_SIZE)
    parser.add_argument("--signature-len", type=int, default=SIGNATURE_LEN,
                        help="signature alerts before each incident (default: %d)"
                        % SIGNATURE_LEN)
    args = parser.parse_args(argv)
    if importlib.util.find_spec("openpyxl") is None:
        print("skipped: the incidents spreadsheet needs openpyxl (pinned in pyproject.toml)")
        return
    for seed in args.seed:
        print("==== seed %d" % seed)
        with tempfile.TemporaryDirectory(prefix="bench_triage-") as scratch:
            bench(pathlib.Path(scratch), seed, args.epochs, args.cell_size, args.signature_len)


def bench(w, seed, epochs=EPOCHS, cell_size=CELL_SIZE, signature_len=SIGNATURE_LEN):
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

    print("== pipeline (seconds)")
    t, _ = run("halyard_features_cli_runner",
               ["-i", str(w / "history.fof"), "-o", str(w / "feats.h5"), "-t", "60", "-win", "5",
                "-v", "v4", "-tfield", "time", "-s"])
    print("  features            %6.1f" % t)
    t, _ = run("recon_train_console",
               ["-i", str(w / "feats.h5"), "-rd", str(w / "runs"), "-ld", str(w / "logs"),
                "-e", str(epochs), "-nl", "1", "-H", str(cell_size), "-B", "64", "-seed", "1",
                "-infofn_exploc", str(w / "where.txt")])
    print("  training (%d epochs) %*.1f" % (epochs, 7 - len(str(epochs)), t))
    where = dict(line.split("=", 1) for line in (w / "where.txt").read_text().splitlines())
    step = max(int(p.rsplit("-", 1)[1].split(".")[0])
               for p in glob.glob(os.path.join(where["Rundir"], "checkpoints-*.index")))
    t, _ = run("bundle_vectorizer",
               ["-packdir", str(w / "pkg"), "-feafn", str(w / "feats.h5"),
                "-modelfn", os.path.join(where["Rundir"], "checkpoints-%d" % step),
                "-num_layers", "1", "-cell_size", str(cell_size), "-l2_weight", "0",
                "-encoder_version", "v4", "-time_resolution", "60",
                "-dicts_fn", str(w / "feats.h5.dicts.json"), "-timefield", "time"])
    print("  packaging           %6.1f" % t)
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
    print("  %-10s %6s %8s %6s %6s %8s %8s %8s %8s" % (
        "look-after", "tasks", "alerts", "hits", "MRR", "hit@1", "reversed", "random",
        "1-hot"))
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
        print("  %-10s %6d %8d %6d %6.3f %8.3f %8.3f %8.3f %8.3f   (%.1f s, %.2f s a task)"
              % (after + " h", k, n_alerts, n_hits, sum(rr) / k, top / k, sum(rev) / k,
                 sum(rnd) / k, one_hot_bound(w, evaluated, planted, opened, float(after)),
                 t, t / k))


if __name__ == "__main__":
    main()
