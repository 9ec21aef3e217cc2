"""The whole alert pipeline on a generated corpus with planted incidents:
feature extraction -> merge -> training -> packaging -> similarity-index cache
-> triage, each step through its program."""
import datetime as dt
import glob
import importlib
import json
import os
import subprocess
import sys

import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


def program(name):
    return importlib.import_module(PIPELINE + "." + name).main


def test_features_merge_train_package_index_triage(corpus_module, tmp_path, capsys):
    alerts, incidents, planted = corpus_module.make_incident_scenario(
        n_alerts=1500, seed=5, occurrences=2, n_unrelated=4, signature_len=3, decoys=5)
    w = tmp_path
    (w / "alerts.json").write_text(json.dumps(alerts))
    corpus_module.write_incidents_xlsx(w / "incidents.xlsx", incidents)

    # Features of two halves, the second with the first's dictionaries, then pooled.
    half = len(alerts) // 2
    for name, part, extra in (("a", alerts[:half], []),
                              ("b", alerts[half:], ["-LD", str(w / "a.h5.dicts.json")])):
        (w / (name + ".json")).write_text(json.dumps(part))
        (w / (name + ".fof")).write_text(str(w / (name + ".json")) + "\n")
        assert program("halyard_features_cli_runner")(
            ["-i", str(w / (name + ".fof")), "-o", str(w / (name + ".h5")), "-t", "60",
             "-win", "4", "-v", "v4", "-tfield", "time", "-s"] + extra) == 0
    (w / "pool.fof").write_text("%s\n%s\n" % (w / "a.h5", w / "b.h5"))
    assert program("trait_join_console")(["-i", str(w / "pool.fof"), "-o", str(w / "pool.h5")]) == 0

    assert program("recon_train_console")(
        ["-i", str(w / "pool.h5"), "-rd", str(w / "runs"), "-ld", str(w / "logs"), "-e", "1",
         "-nl", "1", "-H", "4", "-B", "64", "-seed", "1",
         "-infofn_exploc", str(w / "where.txt")]) == 0
    where = dict(line.split("=", 1) for line in (w / "where.txt").read_text().splitlines())
    run_dir = where["Rundir"]
    steps = max(int(p.rsplit("-", 1)[1].split(".")[0])
                for p in glob.glob(os.path.join(run_dir, "checkpoints-*.index")))
    assert program("bundle_vectorizer")(
        ["-packdir", str(w / "pkg"), "-feafn", str(w / "pool.h5"),
         "-modelfn", os.path.join(run_dir, "checkpoints-%d" % steps), "-num_layers", "1",
         "-cell_size", "4", "-l2_weight", "0", "-encoder_version", "v4",
         "-time_resolution", "60", "-dicts_fn", str(w / "a.h5.dicts.json"),
         "-timefield", "time"]) == 0

    datacenters = sorted({a["datacenter"] for a in alerts})
    assert program("alert_similarity_index")(
        ["-i", str(w / "alerts.json"), "-o", str(w / "cache"), "-config",
         str(w / "pkg" / "config.json"), "-filters",
         ",".join("datacenter:" + dc for dc in datacenters), "-tfield", "time", "-s"]) == 0
    capsys.readouterr()

    # Triage every planted incident, as the console program does.
    (w / "tasks.txt").write_text("".join("%s %s\n" % (inc, p["datacenter"])
                                         for inc, p in planted.items()))
    (w / "gt.json").write_text(json.dumps({inc: p["alerts"] for inc, p in planted.items()}))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; from %s.triage_console import main; "
         "sys.exit(main())" % PIPELINE,
         "-taskfn", str(w / "tasks.txt"), "-outdir", str(w / "out"),
         "-incfn", str(w / "incidents.xlsx"), "-alertfn", str(w / "alerts.json"),
         "-cachefn", str(w / "cache"), "-packdir", str(w / "pkg"), "-alert_winlen", "1",
         "-incident_hr_after", "1", "-gt_file", str(w / "gt.json")],
        capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "INFO: %d of %d tasks written, 0 skipped." % (len(planted), len(planted)) \
        in proc.stdout
    opened = {row["Incident Number"]: row["Opened Date"] for row in incidents}
    for inc, p in planted.items():
        result = json.loads((w / "out" / ("results_%s_%s.json" % (inc, p["datacenter"])))
                            .read_text())
        scores = result["alert_scores"]
        # Every planted alert of the incident is in its window and ranked.
        assert set(p["alerts"]) <= set(scores)
        assert all(s is None or 0.0 <= s <= 1.0 for s in scores.values())
        assert any(scores[a] is not None for a in p["alerts"])
        assert result["time_of_incident"] == \
            opened[inc].replace(tzinfo=dt.timezone.utc).timestamp()
        assert result["datacenter"] == p["datacenter"] and result["alert_window_hours"] == 1.0
    assert sorted(os.listdir(w / "out")) == sorted(
        "results_%s_%s.json" % (inc, p["datacenter"]) for inc, p in planted.items())
