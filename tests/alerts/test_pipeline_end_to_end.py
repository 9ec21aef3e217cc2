"""The whole alert pipeline on a generated corpus with planted incidents:
feature extraction -> merge -> training -> packaging -> similarity-index cache
-> triage, each step run through its console-script launcher, the way a user
runs it. The launchers are the ones the set-up writes into the virtual
environment's bin directory (beside ``sys.executable``); PYTHONPATH points
them at the source tree these tests import, so a checkout tests its own code."""
import datetime as dt
import glob
import json
import os
import pathlib
import subprocess
import sys

import pytest

import korvex_ts_libs

BIN = pathlib.Path(sys.executable).parent
SRC = pathlib.Path(korvex_ts_libs.__file__).resolve().parents[1]
PROGRAMS = ("halyard_features_cli_runner", "trait_join_console", "recon_train_console",
            "bundle_vectorizer", "alert_similarity_index", "triage_console")


def launcher(name):
    path = BIN / name
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail("the console-script launcher %s is missing: run `make deps` (it writes one "
                    "launcher per [project.scripts] entry into %s)" % (path, BIN))
    return str(path)


def launch(name, *args, timeout=240):
    """Runs a program through its launcher with the tested source tree first on
    the module path; returns the finished process."""
    path = os.pathsep.join(p for p in (str(SRC), os.environ.get("PYTHONPATH")) if p)
    return subprocess.run([launcher(name), *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=path), timeout=timeout)


def ok(name, *args):
    proc = launch(name, *args)
    assert proc.returncode == 0, "%s exited %d:\n%s\n%s" % (
        name, proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    return proc


@pytest.mark.parametrize("name", PROGRAMS)
def test_launcher_help_and_missing_option(name):
    helped = launch(name, "--help")
    assert helped.returncode == 0, helped.stderr[-2000:]
    assert helped.stdout.startswith("usage: " + name), helped.stdout[:200]
    # Every program has required options: none given is a usage error, before any work.
    bare = launch(name)
    assert bare.returncode == 2, (bare.returncode, bare.stderr[-2000:])
    assert bare.stderr.startswith("usage: " + name) and "required" in bare.stderr
    assert bare.stdout == ""


def test_features_merge_train_package_index_triage(corpus_module, tmp_path):
    alerts, incidents, planted = corpus_module.make_incident_scenario(
        n_alerts=1500, seed=5, occurrences=2, n_unrelated=4, signature_len=3, decoys=5)
    w = tmp_path
    (w / "alerts.json").write_text(json.dumps(alerts))
    corpus_module.write_incidents_xlsx(w / "incidents.xlsx", incidents)

    # Features of two halves, the second with the first's dictionaries, then pooled.
    half = len(alerts) // 2
    for name, part, extra in (("a", alerts[:half], []),
                              ("b", alerts[half:], ["-LD", w / "a.h5.dicts.json"])):
        (w / (name + ".json")).write_text(json.dumps(part))
        (w / (name + ".fof")).write_text(str(w / (name + ".json")) + "\n")
        ok("halyard_features_cli_runner", "-i", w / (name + ".fof"), "-o", w / (name + ".h5"),
           "-t", "60", "-win", "4", "-v", "v4", "-tfield", "time", "-s", *extra)
    (w / "pool.fof").write_text("%s\n%s\n" % (w / "a.h5", w / "b.h5"))
    ok("trait_join_console", "-i", w / "pool.fof", "-o", w / "pool.h5")

    ok("recon_train_console", "-i", w / "pool.h5", "-rd", w / "runs", "-ld", w / "logs",
       "-e", "1", "-nl", "1", "-H", "4", "-B", "64", "-seed", "1",
       "-infofn_exploc", w / "where.txt")
    where = dict(line.split("=", 1) for line in (w / "where.txt").read_text().splitlines())
    run_dir = where["Rundir"]
    steps = max(int(p.rsplit("-", 1)[1].split(".")[0])
                for p in glob.glob(glob.escape(run_dir) + "-*.index"))
    ok("bundle_vectorizer", "-packdir", w / "pkg", "-feafn", w / "pool.h5",
       "-modelfn", "%s-%d" % (run_dir, steps), "-num_layers", "1",
       "-cell_size", "4", "-l2_weight", "0", "-encoder_version", "v4",
       "-time_resolution", "60", "-dicts_fn", w / "a.h5.dicts.json", "-timefield", "time")

    datacenters = sorted({a["datacenter"] for a in alerts})
    built = ok("alert_similarity_index", "-i", w / "alerts.json", "-o", w / "cache", "-config",
               w / "pkg" / "config.json", "-filters",
               ",".join("datacenter:" + dc for dc in datacenters), "-tfield", "time")
    assert built.stdout.rstrip().endswith("INFO: Completed.")
    assert "partition %d/%d" % (len(datacenters), len(datacenters)) in built.stderr
    assert (w / "cache").is_file()

    # Triage every planted incident.
    (w / "tasks.txt").write_text("".join("%s %s\n" % (inc, p["datacenter"])
                                         for inc, p in planted.items()))
    (w / "gt.json").write_text(json.dumps({inc: p["alerts"] for inc, p in planted.items()}))
    proc = ok("triage_console", "-taskfn", w / "tasks.txt", "-outdir", w / "out",
              "-incfn", w / "incidents.xlsx", "-alertfn", w / "alerts.json",
              "-cachefn", w / "cache", "-packdir", w / "pkg", "-alert_winlen", "1",
              "-incident_hr_after", "1", "-gt_file", w / "gt.json")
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
