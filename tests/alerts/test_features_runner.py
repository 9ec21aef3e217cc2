import contextlib
import copy
import importlib
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def hfr():
    return importlib.import_module(PIPELINE + ".halyard_features_cli_runner")


# ---------------------------------------------------------------------------
# filter_alerts

SMALL = [
    {"id": "a", "datacenter": "tol05", "severity": "major", "service": ["checkout"]},
    {"id": "b", "datacenter": "tol05b", "severity": "minor", "service": ["search", "auth"]},
    {"id": "c", "datacenter": "ams1", "severity": "major", "service": ["checkout"]},
    {"id": "d", "datacenter": "TOL05", "severity": "Major", "service": []},
]


@pytest.mark.parametrize("constraints, ids", [
    ({}, "abcd"),                                            # no entry: everything
    ({"datacenter": "tol05"}, "ab"),                         # substring, case-sensitive
    ({"datacenter": ""}, "abcd"),                            # empty text is in every text
    ({"datacenter": "tol05", "severity": "major"}, "a"),     # entries AND-connected
    ({"severity": "ajo"}, "acd"),                            # anywhere in the value
    ({"service": "checkout"}, "ac"),                         # list field: element test
    ({"service": "check"}, ""),                              # ... not a substring of an element
    ({"datacenter": "nowhere"}, ""),
])
def test_filter_selects_the_callers_own_alerts(hfr, constraints, ids, capsys):
    alerts = copy.deepcopy(SMALL)
    before = copy.deepcopy(alerts)
    kept = hfr.filter_alerts(alerts, constraints, verbose=False)
    assert "".join(a["id"] for a in kept) == ids
    assert all(any(k is a for a in alerts) for k in kept)
    assert alerts == before and capsys.readouterr().out == ""


def test_filter_without_constraints_copies_and_is_silent(hfr, capsys):
    kept = hfr.filter_alerts(SMALL, None)
    assert kept == SMALL and kept is not SMALL
    assert all(k is not a and k["service"] is not a["service"] for k, a in zip(kept, SMALL))
    assert capsys.readouterr().out == ""


def test_filter_report_counts_values_and_list_elements(hfr, capsys):
    alerts = [{"id": i, "dc": dc, "service": svc} for i, (dc, svc) in enumerate([
        ("x2", ["s1"]), ("x1", ["s2", "s1"]), ("x1", ["s2"]), ("x3", [["nested"], "s3"]),
        ("x1", ["s1"])])]
    kept = hfr.filter_alerts(alerts, {"dc": "x", "service": "s"}, verbose=False)
    assert kept == []    # "s" is no element of any list
    hfr.filter_alerts(alerts, {"dc": "x"})
    out = capsys.readouterr().out
    assert out == ("INFO: Filtered alerts using constraints={'dc': 'x'}\n --> got 5 out of 5\n"
                   "INFO: --> after filtering the field dc has unique values x1, x2, x3. "
                   "Check if that is ok.\n")
    # A list field counts its elements; a value that cannot be counted (a nested
    # list) is left out instead of failing the report.
    hfr.filter_alerts(alerts, {"service": "s1"})
    assert capsys.readouterr().out.splitlines()[-1] == (
        "INFO: --> after filtering the field service has unique values s1, s2. "
        "Check if that is ok.")
    # Ties keep the order of first appearance; only the 1000 most frequent are listed.
    many = [{"id": i, "v": "v%04d" % (i % 1001 if i < 1500 else 7)} for i in range(1600)]
    hfr.filter_alerts(many, {"v": "v"})
    line = capsys.readouterr().out.splitlines()[-1]
    listed = line.split(" has unique values ")[1][:-len(". Check if that is ok.")].split(", ")
    assert len(listed) == 1000 and listed[0] == "v0007" and listed[1:4] == ["v0000", "v0001",
                                                                            "v0002"]
    assert "v1000" not in listed


def test_filter_report_for_no_alerts(hfr, capsys):
    assert hfr.filter_alerts([], {"datacenter": "x"}) == []
    assert capsys.readouterr().out == (
        "INFO: Filtered alerts using constraints={'datacenter': 'x'}\n --> got 0 out of 0\n"
        "INFO: --> after filtering the field datacenter has unique values . "
        "Check if that is ok.\n")


def test_filter_errors(hfr, capsys):
    # A missing field fails even when an earlier entry already rejected the alert.
    with pytest.raises(KeyError, match="region"):
        hfr.filter_alerts(SMALL, {"datacenter": "nowhere", "region": "x"})
    with pytest.raises(TypeError, match="KORVEXTSLIBS0600E.*'severity' of alert 'n'"):
        hfr.filter_alerts([{"id": "n", "severity": 3}], {"severity": "3"})
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# partition_features

@pytest.mark.parametrize("n, rd, rt, train, dev, test", [
    (100, 0.1, 0.1, (0, 80), (80, 90), (90, 100)),
    (95, 0.1, 0.1, (0, 77), (77, 86), (86, 95)),     # 0.1 * 95 truncates to 9
    (100, 0.57, 0.0, (0, 44), (44, 100), (100, 100)),  # 0.57 * 100 is just below 57
    (10, 0.0, 1.0, (0, 0), (0, 0), (0, 10)),
    (10, 0.0, 0.0, (0, 10), (10, 10), (10, 10)),
    (10, 0.3, 0.0, (0, 7), (7, 10), (10, 10)),
    (0, 0.1, 0.1, (0, 0), (0, 0), (0, 0)),
])
def test_partition_positions_and_copies(hfr, n, rd, rt, train, dev, test, capsys):
    F = np.arange(n * 3 * 2, dtype=np.int64).reshape(n, 3, 2)
    D = hfr.partition_features(F, rd, rt)
    assert list(D) == ["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test",
                       "trainset_simid", "devset_simid", "testset_simid"]
    for part, (lo, hi) in zip(["train", "dev", "test"], [train, dev, test]):
        X, Y, pos = D["X_" + part], D["Y_" + part], D[part + "set_simid"]
        assert pos.dtype == np.int64 and list(pos) == list(range(lo, hi))
        assert X.shape == Y.shape == (hi - lo, 3, 2)
        np.testing.assert_array_equal(X, F[lo:hi])
        np.testing.assert_array_equal(Y, F[lo:hi])
        assert not np.shares_memory(X, F) and not np.shares_memory(X, Y)
    assert capsys.readouterr().out == "INFO: Partitions: |train| = %d, |dev| = %d, |test| = %d " \
        "samples.\n" % (train[1] - train[0], dev[1] - dev[0], test[1] - test[0])


def test_partition_refuses_bad_fractions(hfr):
    F = np.zeros((10, 2, 1), dtype=np.int64)
    for rd, rt in [(0.6, 0.5), (-0.1, 0.1), (0.1, 1.5), (float("nan"), 0.1)]:
        with pytest.raises(ValueError, match="KORVEXTSLIBS0606E"):
            hfr.partition_features(F, rd, rt, verbose=False)


def test_info_codec_round_trip(hfr, tmp_path):
    ids = np.array([["alert-1", "-1"], ["\u00e9t\u00e9", "alert-2"]])
    with h5py.File(tmp_path / "f.h5", "w") as f:
        hfr.write_info(f, "trainset_info", ids)
        hfr.write_info(f, "devset_info", np.zeros((0, 2), dtype=np.int64))
        hfr.write_info(f, "testset_info", np.array([[7, -1]]))
        # numpy scalars inside plain lists (float32 ones among them) are written as numbers
        hfr.write_info(f, "scores", [[np.float32(0.5), np.int64(3)]])
    with h5py.File(tmp_path / "f.h5", "r") as f:
        data = f["trainset_info"]
        assert data.dtype == np.uint8 and data.ndim == 1
        assert bytes(data[()]) == json.dumps(ids.tolist()).encode("utf-8")
        assert hfr.read_info(f, "trainset_info") == ids.tolist()
        assert hfr.read_info(f, "devset_info") == []
        assert hfr.read_info(f, "testset_info") == [[7, -1]]
        assert hfr.read_info(f, "scores") == [[0.5, 3]]


def test_identifier_datasets_in_the_pickled_form(hfr, tmp_path):
    # The older form: the identifier array pickled whole; read on request, as plain data.
    ids = np.array([["alert-1", "-1"], ["b", "c"]])
    with h5py.File(tmp_path / "f.h5", "w") as f:
        f["trainset_info"] = np.frombuffer(pickle.dumps(ids), dtype=np.uint8)
        f["devset_info"] = np.frombuffer(pickle.dumps(np.zeros((0, 2), dtype=np.int64)), dtype=np.uint8)
        f["testset_info"] = np.frombuffer(pickle.dumps({"a": 1}), dtype=np.uint8)
        f["words"] = np.frombuffer(b'{"a": 1}', dtype=np.uint8)
    with h5py.File(tmp_path / "f.h5", "r") as f:
        with pytest.raises(ValueError, match="KORVEXTSLIBS1352E: .*\"trainset_info\" of .*f.h5"):
            hfr.read_info(f, "trainset_info")
        assert hfr.read_info(f, "trainset_info", allow_pickle=True) == ids.tolist()
        assert hfr.read_info(f, "devset_info", allow_pickle=True) == []
        with pytest.raises(ValueError, match="KORVEXTSLIBS1353E: .* holds a pickled dict"):
            hfr.read_info(f, "testset_info", allow_pickle=True)
        with pytest.raises(ValueError, match="KORVEXTSLIBS0625E: .*a JSON dict"):
            hfr.read_info(f, "words")
    with h5py.File(tmp_path / "f.h5", "a") as f:  # a length the file never stored
        f.create_dataset("unwritten", shape=(10 ** 12,), dtype=np.uint8, chunks=(4096,))
        with pytest.raises(ValueError, match=r'KORVEXTSLIBS1455E: .*"unwritten" of .*f.h5" declares '
                                             r"the shape \(1000000000000,\)"):
            hfr.read_info(f, "unwritten")


def test_damaged_identifier_datasets_fail_clearly(hfr, tmp_path, damaged_copies, bounded_memory):
    ids = np.array([["alert-%d" % k, "-1", "x"] for k in range(6)])
    forms = [json.dumps(ids.tolist()).encode(), pickle.dumps(ids), pickle.dumps(ids.tolist())]
    outcomes = {}
    with h5py.File(tmp_path / "f.h5", "w") as f, bounded_memory():
        for n, form in enumerate(forms):
            for k, raw in enumerate(damaged_copies(form, 150, seed=n)):
                key = "d%d_%d" % (n, k)
                f[key] = np.frombuffer(raw, dtype=np.uint8)
                try:
                    got = hfr.read_info(f, key, allow_pickle=True)
                    assert isinstance(got, list)
                    outcome = "read"
                except ValueError as e:
                    outcome = str(e)[:17]
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
    assert set(outcomes) <= {"read", "KORVEXTSLIBS0625E", "KORVEXTSLIBS1353E",
                             "KORVEXTSLIBS1354E"}, outcomes
    assert outcomes.get("KORVEXTSLIBS1354E", 0) > 50 and outcomes.get("KORVEXTSLIBS0625E", 0) > 50


def test_damaged_pickled_alert_files_fail_clearly(hfr, alerts, dicts_fn, tmp_path, damaged_copies,
                                                   bounded_memory):
    made = small_alerts(alerts, [0, 60, 120])
    path = tmp_path / "a.pkl"
    (tmp_path / "fof.txt").write_text("%s\n" % path)
    kinds = {}
    with bounded_memory():
        for raw in damaged_copies(pickle.dumps(made), 120, seed=4):
            path.write_bytes(raw)
            rc, out, err = run_main(hfr, ["-i", tmp_path / "fof.txt", "-o", tmp_path / "f.h5",
                                          "-t", 60, "-win", 2, "-v", "v4", "-tfield", "time",
                                          "-LD", dicts_fn, "-P", "-s"])
            kind = "ok" if rc == 0 else err.splitlines()[-1].split(":")[1].strip()
            kinds[kind] = kinds.get(kind, 0) + 1
    # The reader's refusal, the program's check of what it read, or a field the
    # encoder needs that the damage removed; never a crash or a memory failure.
    assert set(kinds) <= {"ok", "UnpicklingError", "ValueError", "KeyError", "TypeError",
                          "RuntimeError"}, kinds
    assert kinds.get("UnpicklingError", 0) > 60


# ---------------------------------------------------------------------------
# The program

def write_alert_files(where, *lists, names=None):
    names = names or ["alerts%d.json" % i for i in range(len(lists))]
    for name, alerts in zip(names, lists):
        (where / name).write_text(json.dumps(alerts))
    (where / "fof.txt").write_text("".join("%s\n" % (where / n) for n in names))
    return where / "fof.txt"


def run_main(hfr, argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = hfr.main([str(a) for a in argv])
    return rc, out.getvalue(), err.getvalue()


def read_h5(path):
    with h5py.File(path, "r") as f:
        got = {k: f[k][()] for k in f}
        assert not f.attrs and all(isinstance(f[k], h5py.Dataset) for k in f)
    for key in ("trainset_info", "devset_info", "testset_info"):
        got[key] = json.loads(bytes(got[key]).decode("utf-8"))
    return got


@pytest.fixture(scope="module")
def corpus_run(hfr, alerts, tmp_path_factory):
    """One run of the program over the corpus, split into two files listed newest first."""
    where = tmp_path_factory.mktemp("corpus")
    fof = write_alert_files(where, alerts[600:], alerts[:600])
    rc, out, err = run_main(hfr, ["-i", fof, "-o", where / "feat.h5", "-t", 60, "-win", 4,
                                  "-v", "v4", "-tfield", "time", "-s"])
    assert rc == 0, err
    return where, out


def test_corpus_feature_file(hfr, alerts, corpus_run):
    where, out = corpus_run
    assert sorted(p.name for p in where.iterdir()) == [
        "alerts0.json", "alerts1.json", "feat.h5", "feat.h5.dicts.json", "fof.txt"]
    # Silent: only the lines the program always prints.
    assert out == ("INFO: Read 600 alerts from %s/alerts0.json\n"
                   "INFO: Read 600 alerts from %s/alerts1.json\n"
                   "INFO: Total alerts: 1200\n" % (where, where)
                   + out[out.index("INFO: Partitions"):])
    D = read_h5(where / "feat.h5")
    assert set(D) == {"X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test",
                      "trainset_simid", "devset_simid", "testset_simid", "X_train_descr",
                      "trainset_info", "devset_info", "testset_info"}
    # The descriptor: the encoder's, one pad symbol more per segment.
    fe = importlib.import_module(PIPELINE + ".app_adapter_halyard_features") \
        .appAdapterHalyardFeatures(feature_version="v4", verbose=False)
    fe.load(str(where / "feat.h5.dicts.json"))
    codes, ids, descr = fe.encode(alerts)
    descr_json = D["X_train_descr"]
    assert json.loads(descr_json) == [[k, int(c) + 1] for k, c in descr]
    assert isinstance(descr_json, bytes) and b", " in descr_json
    pad = np.array([int(c) for _, c in descr])
    # Shapes, Y equal to X, positions 0..N-1 in time order.
    X = np.concatenate([D["X_train"], D["X_dev"], D["X_test"]])
    n = len(X)
    assert X.dtype == np.int64 and X.shape[1:] == (4, len(descr))
    assert [len(D["X_dev"]), len(D["X_test"])] == [int(0.1 * n)] * 2
    for part in ("train", "dev", "test"):
        np.testing.assert_array_equal(D["X_" + part], D["Y_" + part])
        assert len(D[part + "set_info"]) == len(D["X_" + part])
    np.testing.assert_array_equal(
        np.concatenate([D["trainset_simid"], D["devset_simid"], D["testset_simid"]]),
        np.arange(n))
    assert (X >= 0).all() and (X <= pad).all()
    # Every step's identifier names the alert whose codes it holds; pad steps hold the
    # pad code; each kept alert (one per grid point) starts one window, in time order
    # across the partitions.
    info = D["trainset_info"] + D["devset_info"] + D["testset_info"]
    by_id = {i: c for i, c in zip(ids.tolist(), codes)}
    time_of = {a["id"]: a["time"]["epoch_time"] for a in alerts}
    firsts = []
    for window, row in zip(X, info):
        assert len(row) == 4
        for step, ident in zip(window, row):
            np.testing.assert_array_equal(step, pad if ident == "-1" else by_id[ident])
        if row[0] != "-1":
            firsts.append(time_of[row[0]])
    assert all(a < b for a, b in zip(firsts, firsts[1:])) and len(firsts) > len(alerts) / 2


@pytest.fixture(scope="module")
def dicts_fn(corpus_run):
    return corpus_run[0] / "feat.h5.dicts.json"


def small_alerts(alerts, times, ids=None, field="time"):
    """Corpus alerts re-timed (seconds after the first, or v1 texts)."""
    made = []
    for k, t in enumerate(times):
        a = copy.deepcopy(alerts[k])
        a.pop("time")
        a["id"] = ids[k] if ids else "abcdefghij"[k]
        a[field] = t if isinstance(t, str) else {"epoch_time": 1_600_000_000 + t}
        made.append(a)
    return made


def run_small(hfr, tmp_path, made, *opts, dicts=None, win=3, t=60, version="v4"):
    fof = write_alert_files(tmp_path, made)
    argv = ["-i", fof, "-o", tmp_path / "f.h5", "-t", t, "-win", win, "-v", version,
            "-tfield", "time"] + list(opts)
    if dicts:
        argv += ["-LD", dicts]
    rc, out, err = run_main(hfr, argv)
    assert rc == 0, err
    return read_h5(tmp_path / "f.h5"), out


def test_worked_example_windows_and_empty_partitions(hfr, alerts, dicts_fn, tmp_path):
    made = small_alerts(alerts, [240, 0, 60])       # c, a, b: sorted by time
    made[0]["id"], made[1]["id"], made[2]["id"] = "c", "a", "b"
    D, out = run_small(hfr, tmp_path, made, "-r", "0,0", dicts=dicts_fn)
    assert D["trainset_info"] == [["a", "b", "-1"], ["b", "-1", "-1"], ["-1", "-1", "c"],
                                  ["-1", "c", "-1"], ["c", "-1", "-1"]]
    S = D["X_train"].shape[2]
    for part in ("dev", "test"):     # empty partitions keep the window shape
        assert D["X_" + part].shape == D["Y_" + part].shape == (0, 3, S)
        assert D[part + "set_simid"].shape == (0,) and D[part + "set_info"] == []
    assert not (tmp_path / "f.h5.dicts.json").exists()     # -LD: no dictionaries written
    assert "INFO: Ratio dev=0.000000 / test=0.000000\n" in out
    assert out.endswith("INFO: Saving...\nINFO: New data saved in %s (keys=X_train,Y_train,"
                        "X_dev,Y_dev,X_test,Y_test,trainset_simid,devset_simid,testset_simid,"
                        "X_train_descr,trainset_info,devset_info,testset_info)\n"
                        % (tmp_path / "f.h5"))


def test_gaps_dropz_and_output_windows(hfr, alerts, dicts_fn, tmp_path):
    # A silence of 100 grid steps keeps 2 * win - 1 pad rows.
    made = small_alerts(alerts, [0, 60, 6060, 6120])
    D, _ = run_small(hfr, tmp_path, made, "-r", "0,0", dicts=dicts_fn)
    assert len(D["X_train"]) == 2 + 5 + 2
    D, out = run_small(hfr, tmp_path, made, "-r", "0,0", "-dropz", dicts=dicts_fn)
    assert len(D["X_train"]) == 2 + 5 + 2 - 3    # windows wholly inside the gap
    assert "timeEquidistantToWindowed (INFO): Dropped 3 (33.3%) windows due to all-pad.\n" in out
    assert not any(all(i == "-1" for i in row) for row in D["trainset_info"])
    # -owin is announced (even with -s) and changes no array: every Y is a copy of its X.
    plain, _ = run_small(hfr, tmp_path, made, "-r", "0,0.5", "-s", dicts=dicts_fn)
    for owin in (3, 5, 10**12):
        D, out = run_small(hfr, tmp_path, made, "-r", "0,0.5", "-owin", owin, "-s",
                           dicts=dicts_fn)
        assert out.startswith("INFO: Setting the output window length to %d\n" % owin) == (
            owin != 3)
        assert list(D) == list(plain)
        for key in D:
            np.testing.assert_array_equal(D[key], plain[key])
        for part in ("train", "test"):
            np.testing.assert_array_equal(D["Y_" + part], D["X_" + part])
            assert D["X_" + part].shape[1] == 3


def test_v1_times_are_utc_and_zones_respected(hfr, alerts, dicts_fn, tmp_path, monkeypatch):
    # Clocks in London moved from 01:00 to 02:00 on 2021-03-28: read as local time,
    # these two alerts two hours apart would land on neighbouring hourly rows.
    monkeypatch.setenv("TZ", "Europe/London")
    time.tzset()
    try:
        made = small_alerts(alerts, ["2021-03-28T00:30:00Z", "2021-03-28T02:30:00Z"])
        D, _ = run_small(hfr, tmp_path, made, "-r", "0,0", dicts=dicts_fn, t=3600,
                         version="v1")
        assert D["trainset_info"][0] == ["a", "-1", "b"]
        # An explicit offset is honoured: 00:30+01:00 comes before 00:00Z.
        made = small_alerts(alerts, ["2021-01-01T00:00:00+0000", "2021-01-01T00:30:00+0100"])
        D, _ = run_small(hfr, tmp_path, made, "-r", "0,0", "-tpstr", "%Y-%m-%dT%H:%M:%S%z",
                         dicts=dicts_fn, t=1800, version="v1")
        assert D["trainset_info"][0] == ["b", "a", "-1"]
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


def test_filtering_and_reading_pickles(hfr, alerts, dicts_fn, tmp_path):
    made = small_alerts(alerts, [0, 60, 120, 180])
    for a, dc in zip(made, ["tol05", "ams1", "tol05b", "tol05"]):
        a["datacenter"] = dc
    (tmp_path / "old.pkl").write_bytes(pickle.dumps(made[2:]))
    fof = write_alert_files(tmp_path, made[:2])
    fof.write_text(fof.read_text() + "%s\n" % (tmp_path / "old.pkl"))
    rc, out, err = run_main(hfr, ["-i", fof, "-o", tmp_path / "f.h5", "-t", 60, "-win", 2,
                                  "-v", "v4", "-tfield", "time", "-LD", dicts_fn, "-P",
                                  "-C", " datacenter : tol05 ,datacenter:tol", "-s"])
    assert rc == 0, err
    assert ("INFO: User-supplied constraints: {'datacenter': 'tol'}\nINFO: Now filtering "
            "alerts...\nINFO: Filtered alerts using constraints={'datacenter': 'tol'}\n"
            " --> got 3 out of 4\n") in out
    assert "INFO: Read 2 alerts from %s\n" % (tmp_path / "old.pkl") in out
    D = read_h5(tmp_path / "f.h5")
    kept = {i for row in D["trainset_info"] + D["devset_info"] + D["testset_info"] for i in row}
    assert kept == {"a", "c", "d", "-1"}


class _Payload:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


OPTION_CASES = {"format", "owin", "owin text", "timeres text", "timeres zero", "win",
                "ratios sum", "ratios count", "constraint comma", "constraint colons",
                "constraint empty", "dicts missing", "win huge", "win beyond int64"}
# Bad option values: usage errors (exit status 2), as the parser's own.
USAGE_CASES = OPTION_CASES - {"dicts missing"}


@pytest.mark.parametrize("case, opts, needle", [
    ("format", ["-v", "V4"], "ERROR: unknown input format..."),
    ("owin", ["-owin", "2"], "KORVEXTSLIBS0607E"),
    ("timeres text", ["-t", "abc"], "KORVEXTSLIBS0608E: ERROR: -t/--timeRes must be"),
    ("timeres zero", ["-t", "0"], "KORVEXTSLIBS0608E"),
    ("win", ["-win", "2.5"], "KORVEXTSLIBS0608E: ERROR: -win/--win"),
    ("win huge", ["-win", str(10**12)], "KORVEXTSLIBS1350E: ERROR: -win/--win 1000000000000 is "
                                         "too long"),
    ("owin text", ["-owin", "4.5"], "KORVEXTSLIBS0608E: ERROR: -owin/--owin must be a whole "
                                    "number"),
    ("win beyond int64", ["-win", str(10**30)], "KORVEXTSLIBS1350E"),
    ("ratios sum", ["-r", "0.6,0.5"], "KORVEXTSLIBS0609E"),
    ("ratios count", ["-r", "0.1"], "KORVEXTSLIBS0609E"),
    ("constraint comma", ["-C", "datacenter:x,"], "KORVEXTSLIBS0603E"),
    ("constraint colons", ["-C", "a:b:c"], "KORVEXTSLIBS0603E"),
    ("constraint empty", ["-C", " :x"], "KORVEXTSLIBS0603E"),
    ("dicts missing", ["-LD", "{d}/nowhere.json"], "ERROR: loading dicts requested but file "
                                                   "{d}/nowhere.json does not exist."),
    ("pickle", ["+pkl"], "KORVEXTSLIBS0601E"),
    ("pickled class", ["+evil", "-P"], "UnpicklingError: a plain-data pickle may hold only "
                                       "containers, numbers, texts, numpy arrays and pandas "
                                       "frames; it refers to posix.mkdir"),
    ("suffix", ["+txt"], "ERROR: donno how to handle this file type: {d}/a.JSON"),
    ("not a list", ["+dict"], "KORVEXTSLIBS0602E"),
    ("time field", ["-tfield", "updateTime"], "KORVEXTSLIBS0605E: ERROR: alert 'a' has no "
                                              "field 'updateTime'"),
    ("time value", ["+badtime"], "KORVEXTSLIBS0612E: ERROR: the time field 'time' of alert 'a' "
                                 "holds {{'epoch_time': 'soon'}}"),
    ("v1 text", ["-v", "v1"], "KORVEXTSLIBS0613E"),
    ("nothing left", ["-C", "datacenter:nowhere"], "KORVEXTSLIBS0604E"),
    ("missing field", ["-C", "nofield:x"], "KeyError: 'nofield'"),
])
def test_errors_leave_no_file(hfr, alerts, dicts_fn, tmp_path, case, opts, needle):
    made = small_alerts(alerts, [0, 60, 120])
    fof = write_alert_files(tmp_path, made)
    extra = {"+pkl": (tmp_path / "a.pkl", pickle.dumps(made)),
             "+evil": (tmp_path / "a.pkl", pickle.dumps([_Payload(str(tmp_path / "pwned"))])),
             "+txt": (tmp_path / "a.JSON", b"[]"),
             "+dict": (tmp_path / "a.json", b'{"alerts": []}'),
             "+badtime": (tmp_path / "a.json",
                          json.dumps([dict(made[0], time={"epoch_time": "soon"})]).encode())}
    for flag in [o for o in opts if o in extra]:
        path, data = extra[flag]
        path.write_bytes(data)
        fof.write_text(str(path) + "\n")
    flags = [o for o in opts if o == "-P"]
    pairs = [o.format(d=tmp_path) for o in opts if o not in extra and o != "-P"]
    base = {"-i": fof, "-o": tmp_path / "f.h5", "-t": 60, "-win": 3, "-v": "v4",
            "-tfield": "time", "-LD": dicts_fn}
    base.update(zip(pairs[::2], pairs[1::2]))
    argv = [x for kv in base.items() for x in kv] + flags
    before = sorted(p.name for p in tmp_path.iterdir())
    if case in USAGE_CASES:
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
                pytest.raises(SystemExit) as stop:
            hfr.main([str(a) for a in argv])
        out, err = out.getvalue(), err.getvalue()
        assert stop.value.code == 2 and err.startswith("usage: halyard_features_cli_runner")
        assert err.splitlines()[-1].startswith("halyard_features_cli_runner: error: ")
    else:
        rc, out, err = run_main(hfr, argv)
        assert rc == 1
        assert err.splitlines()[-1].startswith("halyard_features_cli_runner: ")
    assert needle.format(d=tmp_path) in err
    # Options are all checked before the first alert file is read.
    if case in OPTION_CASES:
        assert "INFO: Read " not in out
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert not (tmp_path / "pwned").exists()


def test_windows_beyond_memory_are_a_usage_error(hfr, alerts, dicts_fn, tmp_path, capsys):
    # A window length one window fits into memory, but not the windows of
    # every time step of these alerts.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    win = memory // 200
    made = small_alerts(alerts, [60 * k for k in range(100)], ids=[str(k) for k in range(100)])
    fof = write_alert_files(tmp_path, made)
    with pytest.raises(SystemExit) as stop:
        hfr.main([str(a) for a in ["-i", fof, "-o", tmp_path / "f.h5", "-t", 60, "-win", win,
                                   "-v", "v4", "-tfield", "time", "-LD", dicts_fn, "-s"]])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and err.startswith("usage: halyard_features_cli_runner")
    assert ("KORVEXTSLIBS1351E: ERROR: windows of %d steps over the 100 time steps of these "
            "alerts, 7 segments each" % win) in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["alerts0.json", "fof.txt"]


@pytest.mark.parametrize("output, with_dicts", [
    ("alerts0.json", True),              # the alert file it reads
    ("sub/../alerts0.json", True),
    ("link.json", True),                 # a link to the alert file
    ("fof.txt", True),                   # the file of files
    ("dicts.json", True),                # the -LD dictionaries
    ("alerts0.json", False),
    ("x", False),                        # its dictionaries file "x.dicts.json" is an input
])
def test_an_output_that_is_an_input_is_refused(hfr, alerts, dicts_fn, tmp_path, monkeypatch,
                                               file_tree, output, with_dicts, capsys):
    monkeypatch.chdir(tmp_path)
    made = small_alerts(alerts, [0, 60, 120])
    (tmp_path / "alerts0.json").write_text(json.dumps(made))
    (tmp_path / "fof.txt").write_text("alerts0.json\n" + ("x.dicts.json\n" if output == "x"
                                                            else ""))
    (tmp_path / "x.dicts.json").write_text(json.dumps(made))
    (tmp_path / "link.json").symlink_to("alerts0.json")
    (tmp_path / "dicts.json").write_bytes(pathlib.Path(dicts_fn).read_bytes())
    before = file_tree(tmp_path)
    argv = ["-i", "fof.txt", "-o", output, "-t", "60", "-win", "3", "-v", "v4", "-tfield",
            "time"] + (["-LD", "dicts.json"] if with_dicts else [])
    with pytest.raises(SystemExit) as stop:
        hfr.main(argv)
    err = capsys.readouterr().err
    assert stop.value.code == 2 and err.startswith("usage: halyard_features_cli_runner")
    assert ('halyard_features_cli_runner: error: KORVEXTSLIBS1660E: ERROR: the output "%s" is '
            'the input ' % (output if output != "x" else "x.dicts.json")) in err
    assert file_tree(tmp_path) == before


@pytest.mark.parametrize("what, output, text", [
    ("node", "out.h5", 'KORVEXTSLIBS1665E: ERROR: the output "out.h5" is not a regular file'),
    ("fifo", "out.h5", 'KORVEXTSLIBS1665E: ERROR: the output "out.h5" is not a regular file'),
    ("folder", "sub", 'KORVEXTSLIBS1666E: ERROR: the output "sub" is a folder'),
    (None, "nodir/out.h5", 'KORVEXTSLIBS1667E: ERROR: the output "nodir/out.h5" cannot be '
     'written: "nodir" is not an existing folder.'),
])
def test_an_output_no_file_may_replace_is_a_usage_error(hfr, alerts, tmp_path, monkeypatch,
                                                        special_file, capsys, what, output,
                                                        text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "alerts0.json").write_text(json.dumps(small_alerts(alerts, [0, 60, 120])))
    (tmp_path / "fof.txt").write_text("alerts0.json\n")
    if what:
        special_file(what, output)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(SystemExit) as stop:
        hfr.main(["-i", "fof.txt", "-o", output, "-t", "60", "-win", "3", "-v", "v4", "-tfield",
                  "time"])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and err.startswith("usage: halyard_features_cli_runner")
    assert "halyard_features_cli_runner: error: " + text in err
    # nothing beside it: no "<output>.dicts.json", no temporary file
    assert sorted(os.listdir(tmp_path)) == before
    assert what is None or special_file.intact(what, output)


def test_a_malformed_alert_file_is_named(hfr, alerts, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    text = json.dumps(small_alerts(alerts, [0, 60]))[:-1] + ', {"id": "c",}]'
    (tmp_path / "alerts0.json").write_text(text)
    (tmp_path / "fof.txt").write_text("alerts0.json\n")
    with pytest.raises(json.JSONDecodeError) as decoder:
        json.loads(text)
    rc, _, err = run_main(hfr, ["-i", "fof.txt", "-o", "f.h5", "-t", 60, "-win", 3, "-v", "v4",
                                "-tfield", "time"])
    assert rc == 1 and err.splitlines()[-1] == (
        'halyard_features_cli_runner: JSONDecodeError: KORVEXTSLIBS1668E: ERROR: the file '
        '"alerts0.json" is not valid JSON: %s' % decoder.value)
    assert sorted(os.listdir(tmp_path)) == ["alerts0.json", "fof.txt"]


def test_a_full_disk_keeps_earlier_outputs(alerts, tmp_path, run_with_file_limit, file_tree):
    (tmp_path / "alerts.json").write_text(json.dumps(alerts))
    (tmp_path / "fof.txt").write_text("alerts.json\n")
    argv = ["-i", "fof.txt", "-o", "f.h5", "-t", "60", "-win", "4", "-v", "v4", "-tfield",
            "time", "-s"]
    first = run_with_file_limit("halyard_features_cli_runner", argv, 1 << 30, tmp_path)
    assert first.returncode == 0, first.stderr
    size = os.path.getsize(tmp_path / "f.h5")
    (tmp_path / "f.h5").write_bytes(b"earlier features")
    before = file_tree(tmp_path)
    # the dictionaries file first, then small, mid-file and just short of the feature file's size
    for limit, output in [(100, "f.h5.dicts.json"), (4096, "f.h5"), (size // 2, "f.h5"),
                          (size - 1, "f.h5")]:
        done = run_with_file_limit("halyard_features_cli_runner", argv, limit, tmp_path)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == (
            'halyard_features_cli_runner: OSError: KORVEXTSLIBS1662E: ERROR: could not write '
            '"%s": File too large. Nothing of it was kept: a file or directory of that name '
            'stays as it was.' % output), limit
        assert file_tree(tmp_path) == before, limit


def test_failed_run_keeps_earlier_outputs(hfr, alerts, dicts_fn, tmp_path):
    made = small_alerts(alerts, [0, 60, 120])
    D, _ = run_small(hfr, tmp_path, made, dicts=dicts_fn)
    before = (tmp_path / "f.h5").read_bytes()
    broken = copy.deepcopy(made)
    del broken[1]["event"]        # the encoder needs every field of its version
    fof = write_alert_files(tmp_path, broken)
    rc, _, err = run_main(hfr, ["-i", fof, "-o", tmp_path / "f.h5", "-t", 60, "-win", 3,
                                "-v", "v4", "-tfield", "time", "-LD", dicts_fn])
    assert rc == 1 and err
    assert (tmp_path / "f.h5").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["alerts0.json", "f.h5", "fof.txt"]
    # A successful run replaces an existing file with other keys completely.
    with h5py.File(tmp_path / "f.h5", "w") as f:
        f["stale"] = np.zeros(3)
    D, _ = run_small(hfr, tmp_path, made, dicts=dicts_fn)
    assert "stale" not in D


def test_usage_and_help_through_the_command_line(hfr, tmp_path):
    with pytest.raises(SystemExit) as stop:
        run_main(hfr, ["-o", tmp_path / "f.h5", "-t", 60, "-win", 3, "-v", "v4"])
    assert stop.value.code == 2
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"))
    code = ("import sys, warnings; filters = list(warnings.filters); path = list(sys.path); "
            "from %s.halyard_features_cli_runner import main; "
            "assert ('ignore', None, Warning, None, 0) not in warnings.filters; "
            "assert '../' not in sys.path and len(set(sys.path) - set(path)) <= 1; "
            "sys.exit(main())" % PIPELINE)
    done = subprocess.run([sys.executable, "-c", code, "--help"], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Extract windowed features from Halyard json file list." in done.stdout
    assert "-tpstr <str>, --tpstr <str>" in done.stdout and "-P, --allowPickle" in done.stdout
    done = subprocess.run([sys.executable, "-c", code, "-i", "x", "--bogus"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "usage: halyard_features_cli_runner" in done.stderr
    done = subprocess.run([sys.executable, "-c", code, "-i", tmp_path / "none.txt", "-o",
                           tmp_path / "f.h5", "-t", "60", "-win", "3", "-v", "v4"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "FileNotFoundError" in done.stderr
    assert list(tmp_path.iterdir()) == []
