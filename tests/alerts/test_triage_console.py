"""The incident triage runner triage_console: task file and incident table,
host-name and description similarity, alert scoring, and the program run
against a small fake similarity index (the real index runs in
test_pipeline_end_to_end.py)."""
import datetime as dt
import importlib
import json
import math
import os
import pickle
import subprocess
import sys
import time

import pandas as pd
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="module")
def tc():
    return importlib.import_module(PIPELINE + ".triage_console")


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


# ---------------------------------------------------------------------------
# Task file


def test_task_file_lines(tc, tmp_path, capsys):
    fn = tmp_path / "tasks.txt"
    fn.write_bytes(b"INC1 dc01\r\n\r\n   \n\tINC2\tvrn01  \nINC1 dc01\n")
    assert tc.read_task_file(str(fn)) == [["INC1", "dc01"], ["INC2", "vrn01"], ["INC1", "dc01"]]
    assert capsys.readouterr().out == "INFO: Read 3 tasks from file %s\n" % fn
    fn.write_text("\n\n")
    assert tc.read_task_file(str(fn)) == []
    fn.write_text("INC1 dc01\n\nINC2 dc01 extra\n")
    with pytest.raises(RuntimeError) as e:
        tc.read_task_file(str(fn))
    assert str(e.value) == ("ERROR: expecting 2 entries on line 3 of file %s (but found 3)" % fn)


@pytest.mark.parametrize("token", [
    "../escape", "..", ".", "a/b", "/tmp/abs", "a\\b", ".hidden", "x..y", "dc:01", "a,b",
    "-rf", "a" * 129, "inc\u00e9"])
@pytest.mark.parametrize("column", [0, 1])
def test_task_file_refuses_path_like_tokens(tc, tmp_path, token, column):
    fn = tmp_path / "tasks.txt"
    pieces = ["INC1", "dc01"]
    pieces[column] = token
    fn.write_text("INC0 dc01\n" + " ".join(pieces) + "\n")
    with pytest.raises(ValueError) as e:
        tc.read_task_file(str(fn))
    assert "KORVEXTSLIBS0660E" in str(e.value) and "line 2" in str(e.value)
    assert repr(token) in str(e.value)


def test_result_path_stays_inside_the_output_directory(tc, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    assert tc.result_path(str(out), "INC1", "dc01") == str(out / "results_INC1_dc01.json")
    assert tc.result_path(str(out) + "/", "INC1", "dc.01") == str(out / "results_INC1_dc.01.json")
    for incident, dc in [("../x", "dc"), ("INC", "/etc"), ("a/b", "dc"), ("INC", ".."),
                         ("INC", "x\\y"), ("", "dc")]:
        with pytest.raises(ValueError, match="KORVEXTSLIBS0661E"):
            tc.result_path(str(out), incident, dc)


# ---------------------------------------------------------------------------
# Incident table and host names


@pytest.mark.parametrize("text, hosts, desc", [
    # A token with one or two dots is a host name, whatever else it holds: a
    # sentence's last word, a decimal number, an abbreviation, brackets.
    ("Disk full on db12.vrn01. Restart web01.tol05 app02.tol05  now, see v1.2 e.g. 1.5 "
     "10.0.0.1 (node.x1.vrn02) done.",
     ["db12.vrn01.", "web01.tol05", "app02.tol05", "v1.2", "e.g.", "1.5", "(node.x1.vrn02)",
      "done."],
     "Disk full on Restart  now, see 10.0.0.1"),
    ("web.tol05.x a.b (db01.vrn01) host.example.com. x..", ["web.tol05.x", "a.b", "(db01.vrn01)",
                                                             "x.."], "host.example.com."),
    ("no hosts here", [], "no hosts here"),
    ("db1.vrn01 db2.vrn01", ["db1.vrn01", "db2.vrn01"], ""),
    (" lead  . trail ", ["."], " lead  trail "),
    (float("nan"), [], ""),
])
def test_split_short_description(tc, text, hosts, desc):
    assert tc.split_short_description(text) == (hosts, desc)


def test_incident_table_from_xlsx(tc, corpus_module, tmp_path, capsys):
    rows = [
        {"Incident Number": "INC1", "Opened Date": dt.datetime(2024, 1, 1, 10),
         "Outage Start": dt.datetime(2024, 1, 1, 9, 30),
         "Incident Short Description": "Disk full on db12.vrn01 again"},
        {"Incident Number": "INC2", "Opened Date": None, "Outage Start": None,
         "Incident Short Description": "never opened"},
        {"Incident Number": 3, "Opened Date": dt.datetime(2024, 1, 2, 11), "Outage Start": None,
         "Incident Short Description": "Login failures"},
    ]
    fn = tmp_path / "inc.xlsx"
    corpus_module.write_incidents_xlsx(fn, rows)
    df = tc.build_incident_table(str(fn))
    out = capsys.readouterr().out
    assert out.startswith("INFO: Reading incident file %s\n2\n2\n" % fn)
    assert "WARN: 1 incident(s) without a readable \"Outage Start\"" in out
    assert list(df.columns) == [
        "Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
        "Incident Status", "Incident Short Description", "Incident Number",
        "Description w/o hostnames", "hostnames"]
    assert df["hostnames"].tolist() == [["db12.vrn01"], []]
    assert df["Description w/o hostnames"].tolist() == ["Disk full on again", "Login failures"]
    missing = tmp_path / "bad.xlsx"
    corpus_module.write_incidents_xlsx(missing, rows, columns=["Incident Number", "Opened Date"])
    with pytest.raises(KeyError):
        tc.build_incident_table(str(missing))


def test_host_name_parts_and_datacenters(tc, capsys):
    hosts = [["db12.vrn01", "web01tol05.ab-1.1234", "plain"], [], ["x.TOL05", "y.tol05", "z.tol05",
                                                                    "q.com", "r.vrn01b"]]
    assert tc.listify_hostname(0, hosts) == ["db", "12", "vrn", "01", "web", "01", "ab", "-1",
                                             "12", "34"]
    assert tc.listify_hostname(1, hosts) == []
    df = pd.DataFrame({"hostnames": hosts})
    capsys.readouterr()
    assert tc.obtain_datacenter(2, df, verbose=False) == ["TOL05", "tol05", "vrn01"]
    assert capsys.readouterr().out == "%s\n" % hosts[2]
    assert tc.obtain_datacenter(1, df) == []
    assert capsys.readouterr().out == "[]\n[]\n"
    assert tc.distance_hostnames(0, 0, hosts) == 1.0
    # Two incidents without host-name parts: 0.0, no division by zero.
    assert tc.distance_hostnames(1, 1, hosts) == 0.0
    with pytest.raises(IndexError):
        tc.listify_hostname(7, hosts)


# ---------------------------------------------------------------------------
# Description similarity


def test_unigram_bleu(tc, capsys):
    none = [[]] * 8
    bleu = tc.incident_descandhostnames_pairwise_bleu
    assert bleu([1], 0, ["a b", "a b c d"], none, verbose=False) == pytest.approx(math.exp(-1))
    assert bleu([1], 0, ["a a a", "a"], none, verbose=False) == pytest.approx(1 / 3)
    assert bleu([1, 2], 0, ["a c", "a b", "c d"], none, verbose=False) == pytest.approx(1.0)
    assert bleu([1], 0, ["Disks", "disk"], none, verbose=False) == pytest.approx(1.0)
    assert bleu([1], 0, ["db01 500", "db01 500"], none, verbose=False) == 0
    # The full stop of a sentence end is split off before the word test.
    assert bleu([1], 0, ["full. Restart now", "restart is full"], none, verbose=False) \
        == pytest.approx(2 / 3)
    # Host-name parts are compared as written and represent a word-less incident.
    hosts = [["db12.vrn01"], ["x.VRN01"], ["y.vrn01"]]
    assert bleu([2], 0, ["", "", ""], hosts, verbose=False) == pytest.approx(0.5)
    assert bleu([1], 0, ["", "", ""], hosts, verbose=False) == pytest.approx(0.25)
    capsys.readouterr()
    assert bleu([], 0, ["a b"], none) == 0
    assert capsys.readouterr().out == "[]\n['a', 'b']\n"
    only = tc.incident_desconly_pairwise_bleu
    assert only([1], 0, ["a b", "a b c d"]) == pytest.approx(math.exp(-1))
    # The description-only variant scores an empty group 0 instead of failing.
    capsys.readouterr()
    assert only([], 0, ["a b"]) == 0
    assert capsys.readouterr().out == "['a', 'b']\n"


def test_bleu_issues_no_warnings(tc):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tc.incident_desconly_pairwise_bleu([1], 0, ["a b c", "a x y"])
    assert caught == []
    # Importing the runner leaves the process's warning filters alone.
    assert not any(f[0] == "ignore" and f[2] is Warning for f in warnings.filters)


# ---------------------------------------------------------------------------
# Alert scoring


def utc(*a):
    return dt.datetime(*a, tzinfo=dt.timezone.utc).timestamp()


def test_find_incident_indices_reads_utc(tc, monkeypatch):
    s = pd.Series(pd.to_datetime(["2024-01-01 10:00:00", None, "2024-01-01 12:00:30"]))
    monkeypatch.setenv("TZ", "America/New_York")
    time.tzset()
    try:
        assert tc.find_incident_indices(s, utc(2024, 1, 1, 10), utc(2024, 1, 1, 12, 0, 30)) \
            == [0, 2]
        assert tc.find_incident_indices(s, utc(2024, 1, 1, 10, 0, 1), utc(2024, 1, 1, 12)) == []
        aware = pd.Series(pd.to_datetime(["2024-01-01 11:00+01:00"]))
        assert tc.find_incident_indices(aware, utc(2024, 1, 1, 10), utc(2024, 1, 1, 10)) == [0]
        assert tc.find_incident_indices(pd.Series([], dtype="datetime64[ns]"), 0, 1e12) == []
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


@pytest.fixture
def table():
    t0 = dt.datetime(2024, 1, 1, 10)
    df = pd.DataFrame({
        "Outage Start": [t0, t0 + dt.timedelta(minutes=30), pd.NaT, t0 + dt.timedelta(days=2)],
        "Description w/o hostnames": ["disk full", "disk full", "disk full", "other thing"],
        "hostnames": [[], [], [], []],
    })
    return df, utc(2024, 1, 1, 10)


def test_similarity_scores(tc, table):
    df, t = table
    args = (df["Outage Start"], df["hostnames"], df["Description w/o hostnames"])
    # Incident 1 is near t; incident 2 has no outage start (never near, no crash).
    assert tc.return_similarity_scores(0, [t], 3600, 3600, *args, verbose=False) == [1.0]
    assert tc.return_similarity_scores(0, [t + 86400 * 2], 60, 60, *args, verbose=False) == [0]
    assert tc.return_similarity_scores(0, [], 60, 60, *args, verbose=False) == []


def test_dropped_score_weights(tc, table, capsys):
    df, t = table
    far = t + 86400 * 10
    # Worked example: weights 0.8 and 0.4, scores 1.0 and 0 -> 0.8 / 1.2.
    assert tc.compute_dropped_score([(0.2, "p", t, t), (-0.6, "p", far, far)], 0, 3600, 3600, df,
                                    verbose=False) == pytest.approx(0.8 / 1.2)
    # A distance of 1.5 carries no weight (not -0.5).
    assert tc.compute_dropped_score([(0.5, "p", t, t), (1.5, "p", far, far)], 0, 3600, 3600, df,
                                    verbose=False) == pytest.approx(1.0)
    # Every window at distance >= 1: the plain mean, not a division by zero.
    assert tc.compute_dropped_score([(1.0, "p", t, t), (2.0, "p", far, far)], 0, 3600, 3600, df,
                                    verbose=False) == pytest.approx(0.5)
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="KORVEXTSLIBS0664E"):
        tc.compute_dropped_score([], 0, 3600, 3600, df, verbose=False)
    tc.compute_dropped_score([(0.25, "p", t, t)], 0, 3600, 3600, df)
    out = capsys.readouterr().out.splitlines()
    assert out[-6:] == ["Scores of various intervals", "[1.0]",
                        "Distances of corresponding intervals in the embedding space", "[0.75]",
                        "Weighted Similarity score after dropping", "1.0"]


@pytest.mark.parametrize("distances, expected", [
    # Windows at no finite distance (non-finite values, ranked last) are left out,
    # also from the plain mean of the windows at distance 1 or more.
    ([0.5, float("nan")], 1.0),
    ([float("nan"), 0.5], 0.0),
    ([1.5, float("nan")], 1.0),
    ([float("inf"), 2.0], 0.0),
    # No finite distance at all: the score is NaN.
    ([float("nan")], math.nan),
    ([float("nan"), float("-inf")], math.nan),
])
def test_dropped_score_leaves_out_rows_at_no_finite_distance(tc, table, distances, expected):
    df, t = table
    far = t + 86400 * 10
    # The first row's window has score 1.0 (incident 1 is near), the second's 0.
    rows = [(d, "p", when, when) for d, when in zip(distances, (t, far))]
    got = tc.compute_dropped_score(rows, 0, 3600, 3600, df, verbose=False)
    assert isinstance(got, float) and got == pytest.approx(expected, nan_ok=True)


# ---------------------------------------------------------------------------
# The program, against a fake similarity index

T_INC = dt.datetime(2024, 3, 5, 12, 0, 0)


class FakeIndex:
    """Stands in for SearchAndRankWindowedEmbeddings: alerts of datacenter
    "dc01" only; every drop but the second gets search rows."""
    made = []
    calls = []

    def __init__(self, **kw):
        FakeIndex.made.append(kw)
        self.dc = None

    def _setup_query_constraints(self, qc):
        self.dc = qc.split(":", 1)[1]
        if self.dc != "dc01":
            raise ValueError("ERROR: no alerts left after filtering! Check constraints?")

    def search_drop_each(self, time_of_interest, window_len, subsample_search=1,
                         adapt_window_len=True, alert_hit_list=None):
        FakeIndex.calls.append((time_of_interest, window_len, subsample_search, alert_hit_list))
        if alert_hit_list is not None and "a0" not in alert_hit_list:
            return {"all_window_alerts": ["a0", "a1", "a2", "a3"]}
        t = time_of_interest
        rows = [(0.1 * (k % 5), "{'datacenter': 'dc01'}", t - 7200 + k, t - 3600 + k)
                for k in range(12)]
        return {"all_window_alerts": ["a0", "a1", "a2", "a3"],
                "dropped_alert_0": {"id": "a0", "scores": rows},
                "dropped_alert_1": {"id": "a1", "scores": []},
                "dropped_alert_2": {"id": 7, "scores": rows[:3]},
                "dropped_alert_3": {"id": "a3", "scores": [(float("nan"),) + r[1:]
                                                           for r in rows[:2]]}}


@pytest.fixture
def program(tc, corpus_module, tmp_path, monkeypatch):
    monkeypatch.setattr(tc, "SearchAndRankWindowedEmbeddings", FakeIndex, raising=False)
    FakeIndex.made.clear()
    FakeIndex.calls.clear()
    rows = [
        {"Incident Number": "INC1", "Opened Date": T_INC,
         "Outage Start": T_INC - dt.timedelta(hours=1),
         "Incident Short Description": "Disk failure on db12.vrn01"},
        {"Incident Number": "INC2", "Opened Date": T_INC - dt.timedelta(hours=1, minutes=30),
         "Outage Start": T_INC - dt.timedelta(hours=2),
         "Incident Short Description": "Disk failure on db12.vrn01"},
        {"Incident Number": "INC3", "Opened Date": T_INC + dt.timedelta(days=3),
         "Outage Start": None, "Incident Short Description": "Unrelated"},
    ]
    corpus_module.write_incidents_xlsx(tmp_path / "inc.xlsx", rows)
    pack = tmp_path / "pack"
    pack.mkdir()
    (pack / "config.json").write_text(json.dumps({"modelfn": "ck-1", "dicts_fn": "d.json",
                                                  "seq_length": 5, "timefield": "time",
                                                  "origin_info": "x"}))
    work = tmp_path / "work"
    work.mkdir()

    def run(tasks, *extra, outdir=None):
        (work / "tasks.txt").write_text(tasks)
        argv = ["-taskfn", str(work / "tasks.txt"), "-outdir", str(outdir or work / "out"),
                "-incfn", str(tmp_path / "inc.xlsx"), "-alertfn", str(tmp_path / "alerts.json"),
                "-cachefn", str(tmp_path / "cache.bin"), "-packdir", str(pack),
                "-alert_winlen", "2.5"] + list(extra)
        return tc.main(argv)
    run.work = work
    return run


def test_program_writes_one_result_per_task(program, capsys):
    assert program("INC1 dc01\nINC3 dc01\n") == 0
    out = capsys.readouterr().out
    res = program.work / "out" / "results_INC1_dc01.json"
    text = res.read_text()
    r = json.loads(text)
    assert list(r) == ["alert_scores", "incident_id", "alert_window_hours", "inc_before_hours",
                       "inc_after_hours", "time_of_incident", "datacenter", "cachefile",
                       "configfn", "alertfn"]
    assert text.startswith('{\n     "alert_scores": {\n          "a0": ') and not text.endswith("\n")
    assert r["time_of_incident"] == utc(2024, 3, 5, 12)
    assert r["alert_window_hours"] == 2.5 and r["inc_before_hours"] == 1.0
    assert r["configfn"].endswith("pack/config.json")
    # INC2 started within the interval of every retrieved window and has the
    # same words: full similarity. The drop without rows has no score (null).
    # A drop whose windows all lie at no finite distance scores NaN.
    scores = r["alert_scores"]
    assert scores == {"a0": pytest.approx(1.0), "a1": None, "7": pytest.approx(1.0),
                      "a3": pytest.approx(math.nan, nan_ok=True)}
    assert '          "a3": NaN\n' in text
    assert "WARN: ignoring alert drop (index 1)" in out and out.count("Less than 10 entries") == 4
    assert "WARN: no window of alert drop (index 3) lies at a finite distance; score NaN" in out
    assert 'WARN: 2 of 4 alerts could not be scored (null or NaN in "alert_scores").' in out
    assert "INFO: Incident INC1 time = time.struct_time(tm_year=2024, tm_mon=3, tm_mday=5, " \
           "tm_hour=12" in out and "(1709640000.0s)" in out
    # The index reads the package's time field; config paths resolved against
    # config.json.
    (kw,) = FakeIndex.made
    assert sorted(kw) == sorted([
        "embedding_mdl_config", "alertfn", "verbose", "mmd_alphas", "query_constraints",
        "emb_database_input_cache_file", "pca_dim", "mmd_lib_version",
        "experimental_operating_mode", "experimental_static_emb_config", "timefield",
        "allow_pickle"])
    assert kw["timefield"] == "time" and kw["allow_pickle"] is False
    assert kw["mmd_alphas"] == [0.1, 0.5] and kw["query_constraints"] is None
    assert kw["embedding_mdl_config"]["modelfn"] == str(program.work.parent / "pack" / "ck-1")
    assert FakeIndex.calls[0][1:] == (9000.0, 1, None)
    assert "INFO: 2 of 2 tasks written, 0 skipped." in out


def test_skipped_tasks_do_not_end_the_run_but_all_skipped_fails(program, capsys):
    # A datacenter without alerts: the task is skipped, the run goes on.
    assert program("INC1 dc99\nINC1 dc01\n") == 0
    out = capsys.readouterr().out
    assert "Exception=ERROR: no alerts left after filtering! Check constraints?" in out
    assert "WARN: No alerts of datacenter dc99 in the alert pool for incident INC1." in out
    assert "INFO: 1 of 2 tasks written, 1 skipped." in out
    assert sorted(os.listdir(program.work / "out")) == ["results_INC1_dc01.json"]
    # Every task skipped: exit status 1 and nothing written.
    assert program("INC1 dc99\n", outdir=program.work / "out2") == 1
    captured = capsys.readouterr()
    assert "every one of the 1 tasks was skipped" in captured.err
    assert os.listdir(program.work / "out2") == []
    # No tasks at all is no failure.
    assert program("\n", outdir=program.work / "out3") == 0


def test_unknown_incident_ends_the_run(program, tmp_path, capsys):
    profile = tmp_path / "prof.out"
    assert program("INC1 dc01\nNOPE dc01\nINC2 dc01\n", "-profile", str(profile)) == 1
    captured = capsys.readouterr()
    assert "RuntimeError: ERROR: Incident id  NOPE not found in %s." % (tmp_path / "inc.xlsx") \
        in captured.err
    # The earlier task's file stays; the later task is not processed; no statistics.
    assert os.listdir(program.work / "out") == ["results_INC1_dc01.json"]
    assert "Task number 2" not in captured.out and len(FakeIndex.calls) == 1
    assert not profile.exists()


@pytest.mark.parametrize("tasks", [
    "../../escaped dc01\n", "INC1 ../../escaped\n", "/tmp/abs dc01\n", "INC1 /etc\n",
    "INC1 sub/dir\n", "a\\b dc01\n", "INC1 ..\n", "INC1 dc01\nINC1 ../dc01\n"])
def test_path_like_task_tokens_write_nothing_outside(program, tmp_path, tasks, capsys):
    before = tree(tmp_path)
    assert program(tasks) == 1
    assert "KORVEXTSLIBS0660E" in capsys.readouterr().err
    after = tree(tmp_path)
    # Only the task file was (re)written; no directory was even created.
    assert set(after) - set(before) <= {"work/tasks.txt"}
    assert not (program.work / "out").exists()


def test_result_written_over_a_link_never_follows_it(program, tmp_path):
    out = program.work / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    os.symlink(victim, out / "results_INC1_dc01.json")
    assert program("INC1 dc01\n") == 0
    assert victim.read_text() == "keep"
    assert not os.path.islink(out / "results_INC1_dc01.json")
    assert [p for p in os.listdir(out) if p.startswith(".")] == []


@pytest.mark.parametrize("extra, output, clash", [
    # a task file in the output directory, named as the result of its task
    (["-taskfn", "{out}/results_INC1_dc01.json"], "{out}/results_INC1_dc01.json",
     "{out}/results_INC1_dc01.json"),
    (["-profile", "{tmp}/inc.xlsx"], "{tmp}/inc.xlsx", "{tmp}/inc.xlsx"),
    (["-profile", "{tmp}/pack/../cache.bin"], "{tmp}/pack/../cache.bin", "{tmp}/cache.bin"),
    (["-profile", "{tmp}/pack/config.json"], "{tmp}/pack/config.json", "{tmp}/pack/config.json"),
])
def test_an_output_that_is_an_input_is_refused(program, tmp_path, file_tree, capsys, extra,
                                               output, clash):
    out = program.work / "out"
    out.mkdir()
    (out / "results_INC1_dc01.json").write_text("INC1 dc01\n")
    (tmp_path / "cache.bin").write_text("cache")
    fill = dict(out=out, tmp=tmp_path)
    before = file_tree(tmp_path)
    with pytest.raises(SystemExit) as e:
        program("INC1 dc01\n", *[x.format(**fill) for x in extra])
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: triage_console")
    assert ('triage_console: error: KORVEXTSLIBS1660E: ERROR: the output "%s" is the input "%s"'
            % (output.format(**fill), clash.format(**fill))) in err
    after = file_tree(tmp_path)
    assert after.pop("work/tasks.txt") and {k: v for k, v in before.items()
                                            if k != "work/tasks.txt"} == after
    assert FakeIndex.made == []


@pytest.mark.parametrize("what, extra, output, text", [
    ("node", [], "{out}/results_INC1_dc01.json", 'KORVEXTSLIBS1665E: ERROR: the output "{out}/'
     'results_INC1_dc01.json" is not a regular file'),
    ("folder", [], "{out}/results_INC1_dc01.json", 'KORVEXTSLIBS1666E: ERROR: the output "{out}/'
     'results_INC1_dc01.json" is a folder'),
    ("node", ["-profile", "{tmp}/prof.out"], "{tmp}/prof.out", 'KORVEXTSLIBS1665E: ERROR: the '
     'output "{tmp}/prof.out" is not a regular file'),
    (None, ["-profile", "{tmp}/nodir/prof.out"], None, 'KORVEXTSLIBS1667E: ERROR: the output '
     '"{tmp}/nodir/prof.out" cannot be written: "{tmp}/nodir" is not an existing folder.'),
])
def test_an_output_no_file_may_replace_is_refused(program, tmp_path, special_file, capsys, what,
                                                  extra, output, text):
    out = program.work / "out"
    out.mkdir()
    fill = dict(out=out, tmp=tmp_path)
    if what:
        special_file(what, output.format(**fill))
    (program.work / "tasks.txt").write_text("INC1 dc01\n")
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(SystemExit) as e:
        program("INC1 dc01\n", *[x.format(**fill) for x in extra])
    err = capsys.readouterr().err
    assert e.value.code == 2 and "triage_console: error: " + text.format(**fill) in err
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before and FakeIndex.made == []
    assert what is None or special_file.intact(what, output.format(**fill))


def test_a_profile_in_the_output_directory_it_makes_is_written(program):
    profile = program.work / "out" / "prof.out"
    assert program("INC1 dc01\n", "-profile", str(profile)) == 0
    assert sorted(os.listdir(program.work / "out")) == ["prof.out", "results_INC1_dc01.json"]


# The stand-in index of the child processes below: alert "a0" scored from two windows.
CHILD_INDEX = """
class FakeIndex:
    def __init__(self, **kw):
        pass
    def _setup_query_constraints(self, qc):
        pass
    def search_drop_each(self, t, window_len, subsample_search=1, adapt_window_len=True,
                         alert_hit_list=None):
        rows = [(0.1, "{'datacenter': 'dc01'}", t - 7200, t - 3600)] * 2
        return {"all_window_alerts": ["a0"], "dropped_alert_0": {"id": "a0", "scores": rows}}
program.SearchAndRankWindowedEmbeddings = FakeIndex
"""


def test_a_full_disk_keeps_earlier_results(program, tmp_path, run_with_file_limit, file_tree):
    program.work.joinpath("tasks.txt").write_text("INC1 dc01\n")
    argv = ["-taskfn", "work/tasks.txt", "-outdir", "work/out", "-incfn", "inc.xlsx",
            "-alertfn", "alerts.json", "-cachefn", "cache.bin", "-packdir", "pack",
            "-alert_winlen", "2.5"]
    first = run_with_file_limit("triage_console", argv, 1 << 30, tmp_path, CHILD_INDEX)
    assert first.returncode == 0, first.stderr[-3000:]
    out = program.work / "out"
    size = os.path.getsize(out / "results_INC1_dc01.json")
    (out / "results_INC1_dc01.json").write_text("earlier result")
    before = file_tree(tmp_path)
    for limit in (10, size // 2, size - 1):
        done = run_with_file_limit("triage_console", argv, limit, tmp_path, CHILD_INDEX)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == (
            'triage_console: OSError: KORVEXTSLIBS1662E: ERROR: could not write '
            '"work/out/results_INC1_dc01.json": File too large. Nothing of it was kept: a file '
            'or directory of that name stays as it was.'), limit
        assert file_tree(tmp_path) == before, limit
    # The profile: written whole, once the results are, or not at all.
    (tmp_path / "prof.out").write_text("earlier profile")
    before = file_tree(tmp_path)
    done = run_with_file_limit("triage_console", argv + ["-profile", "prof.out"], size + 100,
                               tmp_path, CHILD_INDEX)
    assert done.returncode == 1, done.stderr[-3000:]
    assert done.stderr.splitlines()[-1].startswith(
        'triage_console: OSError: KORVEXTSLIBS1662E: ERROR: could not write "prof.out": File '
        'too large.')
    after = file_tree(tmp_path)
    assert after.pop("work/out/results_INC1_dc01.json") != before.pop(
        "work/out/results_INC1_dc01.json")
    assert after == before


def test_ground_truth_is_json(program, tmp_path, capsys):
    gt = tmp_path / "gt.json"
    gt.write_text(json.dumps([["INC1", "x", "a0"], ["INC1", None, "a2"], ["INC9", 0, "b"]]))
    assert program("INC1 dc01\n", "-gt_file", str(gt)) == 0
    assert "INFO: Loaded 3 entries from ground-truth file" in capsys.readouterr().out
    assert FakeIndex.calls[-1][3] == ["a0", "a2"]
    gt.write_text(json.dumps({"INC1": ["a1"]}))
    assert program("INC1 dc01\n", "-gt_file", str(gt), outdir=program.work / "o2") == 1
    assert "BAILING" not in capsys.readouterr().out  # the fake bails silently
    gt.write_bytes(b"not json")
    assert program("INC1 dc01\n", "-gt_file", str(gt)) == 1
    assert "KORVEXTSLIBS0662E" in capsys.readouterr().err


def test_pickled_inputs_are_read_only_with_allow_pickle(program, tmp_path, capsys):
    # The earlier ground-truth form: a pickled list of entries (tuples too).
    gt = tmp_path / "gt.pkl"
    gt.write_bytes(pickle.dumps([("INC1", object.__name__, "a0"), ["INC1", 1, "a2"]], protocol=4))
    assert program("INC1 dc01\n", "-gt_file", str(gt)) == 1
    assert "KORVEXTSLIBS1501E" in capsys.readouterr().err and FakeIndex.made == []
    assert program("INC1 dc01\n", "-gt_file", str(gt), "-P") == 0
    assert "INFO: Loaded 2 entries from ground-truth file" in capsys.readouterr().out
    assert FakeIndex.calls[-1][3] == ["a0", "a2"]
    assert FakeIndex.made[-1]["allow_pickle"] is True
    # Anything but plain data is refused, and nothing it names is run.
    gt.write_bytes(pickle.dumps([["INC1", 0, "a0"], os.getcwd], protocol=4))
    assert program("INC1 dc01\n", "-gt_file", str(gt), "--allowPickle") == 1
    assert "UnpicklingError" in capsys.readouterr().err


@pytest.mark.parametrize("extra, text", [
    (["-mmdlibv", "v1"], "NotImplementedError: ERROR: torch-two-sample not supported"),
    (["-experimental_baseline_mode", "2"], "KORVEXTSLIBS0668E"),
])
def test_option_errors(program, capsys, extra, text):
    assert program("INC1 dc01\n", *extra) == 1
    assert text in capsys.readouterr().err


@pytest.mark.parametrize("extra, text", [
    (["-mmdlibv", "V2"], "Unknown mmd version requested"),
    (["-subsample_search", "0"], "KORVEXTSLIBS0665E: ERROR: option -subsample_search"),
    (["-subsample_search", "2.5"], "KORVEXTSLIBS0665E: ERROR: option -subsample_search must be "
                                   "a whole number other than 0"),
    (["-incident_hr_before", "-1"], "KORVEXTSLIBS0665E: ERROR: option -incident_hr_before"),
    (["-incident_hr_after", "soon"], "KORVEXTSLIBS0665E: ERROR: option -incident_hr_after"),
    (["-pca_dim", "x"], "KORVEXTSLIBS0665E: ERROR: option -pca_dim"),
    (["-mmd_alphas", "0.1,,0.5"], "KORVEXTSLIBS0665E: ERROR: option -mmd_alphas"),
    (["-mmd_alphas", "0.1,nan"], "KORVEXTSLIBS0665E: ERROR: option -mmd_alphas"),
])
def test_option_values_are_usage_errors(program, capsys, extra, text):
    """Checked before the task file is read or the output folder made: exit 2, usage line."""
    with pytest.raises(SystemExit) as info:
        program("INC1 dc01\n", *extra, outdir=program.work / "never")
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: triage_console") and "triage_console: error: " + text in err
    assert not (program.work / "never").exists()


def test_options_and_console_script(program, capsys):
    assert program("INC1 dc01\n", "-pca_dim", "4", "-mmd_alphas", " 0.2 , 1 ",
                   "-incident_hr_after", "0.5") == 0
    out = capsys.readouterr().out
    assert "INFO: PCA dimension to project embeddings is 4" in out
    assert "INFO: Using MMD alphas = [0.2, 1.0]" in out
    assert FakeIndex.made[-1]["pca_dim"] == 4
    # Profiling: statistics of the search and scoring calls, written at the end.
    stats = program.work / "prof.out"
    assert program("INC1 dc01\n", "-profile", str(stats), "-pca_dim", "0",
                   "-experimental_baseline_mode", "1") == 0
    out = capsys.readouterr().out
    assert "INFO: Profiling ACTIVE. Will dump stats in %s" % stats in out
    assert out.rstrip().splitlines()[-2] == "INFO: Profile stats dumped in %s" % stats
    assert "PCA dimension" not in out and FakeIndex.made[-1]["pca_dim"] is None
    assert FakeIndex.made[-1]["experimental_operating_mode"] == 1
    import pstats
    assert any("search_drop_each" in str(k) for k in pstats.Stats(str(stats)).stats)
    # Another mode passes on to the index, which then runs its windowed
    # embeddings; a subsampling factor below 1 goes to the search as given.
    assert program("INC1 dc01\n", "-pca_dim", "3", "-experimental_baseline_mode", "3",
                   "-subsample_search", "-1") == 0
    out = capsys.readouterr().out
    assert "INFO: Switching to experimental mode!\n" in out and "--> Will use" not in out
    assert "PCA dimension" not in out and FakeIndex.made[-1]["pca_dim"] is None
    assert FakeIndex.made[-1]["experimental_operating_mode"] == 3
    assert FakeIndex.calls[-1][2] == -1
    with pytest.raises(SystemExit) as e:
        program("INC1 dc01\n", "-bogus", "1")
    assert e.value.code == 2
    # As a console script: the help, and neither it nor the import loads TensorFlow.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = ("import sys\nfrom %s.triage_console import main\ntry:\n    main()\n"
            "except SystemExit as e:\n    print('tf', 'tensorflow' in sys.modules)\n"
            "    sys.exit(e.code)" % PIPELINE)
    proc = subprocess.run([sys.executable, "-c", code, "-h"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0 and "Runner of Incident-Ticket Search'n'Rank" in proc.stdout
    assert proc.stdout.endswith("tf False\n")


# The triage inputs damaged (the incidents workbook as an archive and in its
# sheet's XML, the ground-truth file, the task file), read in a child process whose memory is
# capped: a workbook is read or fails with its reader's own error (the archive,
# its compression, its XML, a lost column), ground truth is read or refused as
# a ValueError; never a crash or a memory failure.
DAMAGED_TRIAGE_INPUTS = """
    import contextlib, datetime as dt, importlib, importlib.util, io, json, os, sys, tempfile, zipfile, zlib
    from xml.etree.ElementTree import ParseError
    from fuzzing import cap_memory, damaged_copies, outcome

    spec = importlib.util.spec_from_file_location("make_alert_corpus", sys.argv[1])
    corpus = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(corpus)
    tc = importlib.import_module(
        "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.triage_console")
    folder = tempfile.mkdtemp()
    xlsx = os.path.join(folder, "inc.xlsx")
    corpus.write_incidents_xlsx(xlsx, [
        {"Incident Number": "INC%d" % i, "Opened Date": dt.datetime(2024, 1, 1, 10),
         "Outage Start": dt.datetime(2024, 1, 1, 9, 30),
         "Incident Short Description": "Disk full on db12.vrn01 again"} for i in range(5)])
    workbook = open(xlsx, "rb").read()
    members = {n: zipfile.ZipFile(io.BytesIO(workbook)).read(n)
               for n in zipfile.ZipFile(io.BytesIO(workbook)).namelist()}
    def with_sheet(raw):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members.items():
                z.writestr(name, raw if name == "xl/worksheets/sheet1.xml" else data)
        return out.getvalue()
    books = list(damaged_copies(workbook, 150, seed=1)) + [
        with_sheet(raw) for raw in damaged_copies(members["xl/worksheets/sheet1.xml"], 100, seed=2)]
    gt = json.dumps([["INC1", "x", "a0"], ["INC1", None, "a2"], ["INC9", 0, "b"]]).encode()
    truths = list(damaged_copies(gt, 200, seed=3)) + [b"[" * 100000 + b"]" * 100000]
    tasks = list(damaged_copies(b"INC1 dc01\\nINC2 vrn01\\n\\nINC3 tol05\\n", 200, seed=4))
    cap_memory()
    out = {}
    for name, files, target, read, kinds in (
            ("xlsx", books, xlsx, tc.build_incident_table,
             (zipfile.BadZipFile, zlib.error, ParseError, EOFError, ValueError, KeyError, IndexError,
              TypeError)),
            ("gt", truths, os.path.join(folder, "gt.json"), tc.load_ground_truth, (ValueError,)),
            ("tasks", tasks, os.path.join(folder, "tasks.txt"), tc.read_task_file, (ValueError, RuntimeError))):
        seen = {}
        for raw in files:
            with open(target, "wb") as f:
                f.write(raw)
            with contextlib.redirect_stdout(io.StringIO()):
                got = outcome(lambda: read(target), kinds)
            seen[got] = seen.get(got, 0) + 1
        out[name] = seen
    print(json.dumps(out))
"""


def test_damaged_triage_inputs_fail_clearly_within_bounded_memory(capped_run):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    got = capped_run(DAMAGED_TRIAGE_INPUTS, os.path.join(root, "tools", "make_alert_corpus.py"))
    assert set(got["xlsx"]) <= {"ok", "BadZipFile", "error", "ParseError", "EOFError", "ValueError",
                                "KeyError", "IndexError", "TypeError"}, got
    assert set(got["gt"]) <= {"ok", "ValueError"}, got
    # a task line of other than two tokens: the runtime error; tokens that are not plain names
    # or text that is not UTF-8: a ValueError
    assert set(got["tasks"]) <= {"ok", "ValueError", "RuntimeError"}, got
    assert got["xlsx"].get("ok", 0) < 50 and got["gt"]["ValueError"] > 50
