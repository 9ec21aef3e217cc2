import importlib
import json
import os
import pathlib
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
APPEND = ["X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"]
INFO = {"train": "trainset_info", "dev": "devset_info", "test": "testset_info"}


@pytest.fixture(scope="module")
def tjc():
    return importlib.import_module(PIPELINE + ".trait_join_console")


def info(f, key):
    return json.loads(bytes(f[key][()]).decode("utf-8"))


def fof(tmp_path, *paths):
    path = tmp_path / "fof.txt"
    path.write_text("".join(str(p) + "\n" for p in paths))
    return str(path)


def test_pool_appends_windows_joins_identifiers_and_copies_the_rest(tjc, tmp_path, feature_file,
                                                                    capsys):
    a = feature_file(tmp_path / "a.h5", counts=(5, 3, 2), seed=1)
    b = feature_file(tmp_path / "b.h5", counts=(3, 2, 1), seed=2)
    skipped = tmp_path / "nodev.h5"
    feature_file(skipped, counts=(4, 0, 0), seed=3)   # no X_dev, no Y_test
    pool = tmp_path / "pool.h5"
    assert tjc.main(["-i", fof(tmp_path, skipped, tmp_path / "a.h5", tmp_path / "b.h5"),
                     "-o", str(pool)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out == ["WARN: Skipping %s due to missing key X_dev" % skipped,
                   "INFO: Processing input file %s" % (tmp_path / "a.h5"),
                   "INFO: Processing input file %s" % (tmp_path / "b.h5"),
                   "INFO: Created a pool file with X_train shape=(8, 4, 2)"]
    with h5py.File(pool, "r") as f, h5py.File(tmp_path / "a.h5", "r") as fa, \
            h5py.File(tmp_path / "b.h5", "r") as fb:
        for key in APPEND:
            part = key[2:]
            np.testing.assert_array_equal(f[key][()], np.concatenate([a[part], b[part]]))
            assert f[key].maxshape == (None, 4, 2) and f[key].dtype == np.int64
        for part, key in INFO.items():
            rows = info(f, key)
            assert len(rows) == len(a[part]) + len(b[part])
            assert rows == info(fa, key) + info(fb, key) and rows[-1][0].startswith("b-")
        # The identifier datasets hold the JSON writer's default text, as the extractor's do.
        assert f["trainset_info"].dtype == np.uint8
        assert bytes(f["trainset_info"][()]) == json.dumps(info(f, "trainset_info")).encode()
        # Everything else comes from the first merged input (a, not the skipped file).
        np.testing.assert_array_equal(f["devset_simid"][()], [5, 6, 7])
        assert json.loads(f["X_train_descr"][()]) == [["discrete", 5], ["discrete", 3]]
        assert f["X_train_descr"].dtype.kind == "O"
    assert json.loads((tmp_path / "pool.h5.dicts.json").read_text()) == {
        "event": {"up": 0, "down": 1}}
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_pool_trains_like_a_feature_file(tjc, tmp_path, feature_file, capsys):
    """A pool of two files is itself a valid merge input."""
    feature_file(tmp_path / "a.h5", seed=1)
    feature_file(tmp_path / "b.h5", seed=2)
    assert tjc.main(["-i", fof(tmp_path, tmp_path / "a.h5", tmp_path / "b.h5"),
                     "-o", str(tmp_path / "p1.h5")]) == 0
    assert tjc.main(["-i", fof(tmp_path, tmp_path / "p1.h5", tmp_path / "a.h5"),
                     "-o", str(tmp_path / "p2.h5")]) == 0
    with h5py.File(tmp_path / "p2.h5", "r") as f:
        assert f["X_train"].shape == (15, 4, 2) and len(info(f, "trainset_info")) == 15


def _other_descr(path, fn):
    fn(path, descr=(("discrete", 5), ("discrete", 4)), seed=9)


def _other_dicts(path, fn):
    fn(path, seed=9, dicts={"event": {"down": 0, "up": 1}})


def _longer_windows(path, fn):
    fn(path, W=5, seed=9)


def _pickled_info(path, fn):
    fn(path, seed=9)
    with h5py.File(path, "a") as f:
        del f["trainset_info"]
        f["trainset_info"] = np.frombuffer(pickle.dumps(np.zeros((5, 4))), dtype=np.uint8)


def _short_info(path, fn):
    fn(path, seed=9)
    with h5py.File(path, "a") as f:
        del f["devset_info"]
        f["devset_info"] = np.frombuffer(json.dumps([["x"] * 4]).encode(), dtype=np.uint8)


def _missing_info(path, fn):
    fn(path, seed=9)
    with h5py.File(path, "a") as f:
        del f["testset_info"]


@pytest.mark.parametrize("spoil, text", [
    (_other_descr, "the feature descriptor of \"{b}\" ([['discrete', 5], ['discrete', 4]]) "
                   "differs from that of \"{a}\""),
    (_other_dicts, "the encoder dictionaries beside \"{b}\" differ from those beside \"{a}\""),
    (_longer_windows, "\"X_train\" of \"{b}\" has the shape (5, 5, 2), which does not fit the "
                      "shape (5, 4, 2) of \"{a}\""),
    (_pickled_info, "KORVEXTSLIBS1352E: ERROR: \"trainset_info\" of \"{b}\" holds its "
                    "identifiers in the older pickled form"),
    (_short_info, "\"devset_info\" of \"{b}\" holds 1 identifier rows for the 3 windows"),
    (_missing_info, "\"{b}\" lacks \"testset_info\" while \"{a}\" has it"),
])
def test_inputs_that_cannot_be_pooled_are_refused_before_writing(tjc, tmp_path, feature_file,
                                                                 capsys, spoil, text):
    a, b = tmp_path / "a.h5", tmp_path / "b.h5"
    feature_file(a, seed=1)
    spoil(b, feature_file)
    pool = tmp_path / "pool.h5"
    pool.write_bytes(b"earlier pool")
    assert tjc.main(["-i", fof(tmp_path, a, b), "-o", str(pool)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("trait_join_console: ValueError: ")
    assert text.format(a=a, b=b) in err
    assert pool.read_bytes() == b"earlier pool"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["a.h5", "a.h5.dicts.json", "b.h5", "b.h5.dicts.json", "fof.txt", "pool.h5"])


def _part_form(path, fn, seed=9):
    """A feature file whose identifier datasets are the pickled identifier arrays."""
    fn(path, seed=seed)
    rows = {}
    with h5py.File(path, "a") as f:
        for key in INFO.values():
            rows[key] = info(f, key)
            ids = np.array(rows[key], dtype=str).reshape(len(rows[key]), 4)
            del f[key]
            f[key] = np.frombuffer(pickle.dumps(ids), dtype=np.uint8)
    return rows


def test_identifier_datasets_in_the_pickled_form_merge_on_request(tjc, tmp_path, feature_file,
                                                                  capsys):
    a, b = tmp_path / "a.h5", tmp_path / "b.h5"
    feature_file(a, seed=1)
    rows = _part_form(b, feature_file)
    pool = tmp_path / "pool.h5"
    assert tjc.main(["-i", fof(tmp_path, a, b), "-o", str(pool)]) == 1
    assert "KORVEXTSLIBS1352E" in capsys.readouterr().err and not pool.exists()
    assert tjc.main(["-i", fof(tmp_path, a, b), "-o", str(pool), "-P"]) == 0
    with h5py.File(pool, "r") as f, h5py.File(a, "r") as fa:
        for key in INFO.values():
            assert info(f, key) == info(fa, key) + rows[key]    # stored as JSON text again
    # A pickle that names anything but plain data is refused, and nothing it names runs.

    class Evil:
        def __reduce__(self):
            return (print, ("side effect",))
    with h5py.File(b, "a") as f:
        del f["devset_info"]
        f["devset_info"] = np.frombuffer(pickle.dumps([Evil()]), dtype=np.uint8)
    capsys.readouterr()
    assert tjc.main(["-i", fof(tmp_path, a, b), "-o", str(pool), "--allowPickle"]) == 1
    out, err = capsys.readouterr()
    assert "side effect" not in out
    assert ("KORVEXTSLIBS1354E: ERROR: \"devset_info\" of \"%s\" is not a readable plain-data "
            "pickle" % b) in err and "refers to builtins.print" in err


def test_damaged_identifier_datasets_are_refused_clearly(tjc, tmp_path, feature_file,
                                                         damaged_copies, bounded_memory, capsys):
    a, b = tmp_path / "a.h5", tmp_path / "b.h5"
    feature_file(a, seed=1)
    rows = _part_form(b, feature_file)
    ids = np.array(rows["trainset_info"], dtype=str)
    forms = [json.dumps(ids.tolist()).encode(), pickle.dumps(ids)]
    outcomes = {}
    with bounded_memory():
        for n, form in enumerate(forms):
            for raw in damaged_copies(form, 40, seed=10 + n):
                with h5py.File(b, "a") as f:
                    del f["trainset_info"]
                    f["trainset_info"] = np.frombuffer(raw, dtype=np.uint8)
                try:
                    tjc.merge_feature_files([str(a), str(b)], str(tmp_path / "pool.h5"),
                                            allow_pickle=True)
                    outcome = "merged"
                except ValueError as e:
                    outcome = str(e)[:17]
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
    capsys.readouterr()
    assert set(outcomes) <= {"merged", "KORVEXTSLIBS0625E", "KORVEXTSLIBS0626E",
                             "KORVEXTSLIBS1353E", "KORVEXTSLIBS1354E"}, outcomes
    assert outcomes.get("KORVEXTSLIBS1354E", 0) > 10 and outcomes.get("KORVEXTSLIBS0625E", 0) > 10


def test_file_of_files_problems(tjc, tmp_path, feature_file, capsys):
    feature_file(tmp_path / "a.h5")
    feature_file(tmp_path / "nodev.h5", counts=(4, 0, 2))
    pool = tmp_path / "pool.h5"
    cases = [
        ("%s\n\n%s\n" % (tmp_path / "a.h5", tmp_path / "a.h5"),
         "line 2 of the file of files \"%s\" is empty" % (tmp_path / "fof.txt")),
        ("%s\n" % (tmp_path / "nodev.h5"),
         "none of the 1 listed feature files holds all of X_train, X_dev"),
        ("", "none of the 0 listed feature files"),
        ("%s\n" % (tmp_path / "missing.h5"), "missing.h5"),
    ]
    for listing, text in cases:
        (tmp_path / "fof.txt").write_text(listing)
        assert tjc.main(["-i", str(tmp_path / "fof.txt"), "-o", str(pool)]) == 1, listing
        assert text in capsys.readouterr().err
        assert not pool.exists()


def test_input_without_dictionaries_file_gives_a_pool_without_one(tjc, tmp_path, feature_file,
                                                                  capsys):
    feature_file(tmp_path / "a.h5", seed=1)
    feature_file(tmp_path / "b.h5", seed=2, dicts=False)
    pool = tmp_path / "pool.h5"
    assert tjc.main(["-i", fof(tmp_path, tmp_path / "a.h5", tmp_path / "b.h5"),
                     "-o", str(pool)]) == 0
    out = capsys.readouterr().out
    assert ("\nWARN: \"%s\" has no encoder dictionaries file beside it" % (tmp_path / "b.h5")) in out
    assert pool.exists() and not (tmp_path / "pool.h5.dicts.json").exists()


@pytest.mark.parametrize("output, text", [
    ("a.h5", 'the output "a.h5" is the input "a.h5"'),
    ("sub/../a.h5", 'the output "sub/../a.h5" is the input "a.h5"'),
    ("link.h5", 'the output "link.h5" is the input "b.h5"'),
    ("fof.txt", 'the output "fof.txt" is the input "fof.txt"'),
    ("c", 'the output "c.dicts.json" is the input "c.dicts.json"'),   # the pool's dictionaries
])
def test_an_output_that_is_an_input_is_refused(tjc, tmp_path, feature_file, monkeypatch,
                                               file_tree, capsys, output, text):
    monkeypatch.chdir(tmp_path)
    feature_file(tmp_path / "a.h5", seed=1)
    feature_file(tmp_path / "b.h5", seed=2)
    feature_file(tmp_path / "c.dicts.json", seed=3, dicts=False)   # a feature file so named
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.h5").symlink_to("b.h5")
    listed = ["a.h5", "b.h5"] + (["c.dicts.json"] if output == "c" else [])
    (tmp_path / "fof.txt").write_text("".join(p + "\n" for p in listed))
    before = file_tree(tmp_path)
    with pytest.raises(SystemExit) as stop:
        tjc.main(["-i", "fof.txt", "-o", output])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and err.startswith("usage: trait_join_console")
    assert "trait_join_console: error: KORVEXTSLIBS1660E: ERROR: " + text in err
    assert file_tree(tmp_path) == before
    # The library function refuses it too (it reads no file of files).
    if output != "fof.txt":
        with pytest.raises(ValueError) as e:
            tjc.merge_feature_files(listed, output)
        assert "KORVEXTSLIBS1660E: ERROR: " + text in str(e.value)
        assert file_tree(tmp_path) == before


@pytest.mark.parametrize("what, output, text", [
    ("node", "pool", 'KORVEXTSLIBS1665E: ERROR: the output "pool" is not a regular file'),
    ("folder", "pool", 'KORVEXTSLIBS1666E: ERROR: the output "pool" is a folder'),
])
def test_an_output_no_file_may_replace_is_refused(tjc, tmp_path, feature_file, monkeypatch,
                                                  special_file, capsys, what, output, text):
    monkeypatch.chdir(tmp_path)
    feature_file(tmp_path / "a.h5", seed=1)
    feature_file(tmp_path / "b.h5", seed=2)
    (tmp_path / "fof.txt").write_text("a.h5\nb.h5\n")
    special_file(what, output)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(SystemExit) as stop:
        tjc.main(["-i", "fof.txt", "-o", output])
    err = capsys.readouterr().err
    assert stop.value.code == 2 and "trait_join_console: error: " + text in err
    # The library function refuses it too, before it reads a feature file.
    with pytest.raises(ValueError) as e:
        tjc.merge_feature_files(["a.h5", "missing.h5"], output)
    assert str(e.value).startswith(text) and isinstance(e.value, OSError)
    assert sorted(os.listdir(tmp_path)) == before          # no "pool.dicts.json"
    assert special_file.intact(what, output)


def test_a_malformed_dictionaries_file_is_named(tjc, tmp_path, feature_file, monkeypatch):
    monkeypatch.chdir(tmp_path)
    feature_file(tmp_path / "a.h5", seed=1)
    (tmp_path / "a.h5.dicts.json").write_text('{"event": {"up": 0 "down": 1}}')
    (tmp_path / "fof.txt").write_text("a.h5\n")
    with pytest.raises(json.JSONDecodeError) as e:
        tjc.merge_feature_files(["a.h5"], "pool.h5")
    assert str(e.value) == ('KORVEXTSLIBS1668E: ERROR: the file "a.h5.dicts.json" is not valid '
                            'JSON: Expecting \',\' delimiter: line 1 column 20 (char 19)')
    assert not (tmp_path / "pool.h5").exists()


def test_a_full_disk_keeps_earlier_outputs(tmp_path, feature_file, run_with_file_limit,
                                           file_tree):
    feature_file(tmp_path / "a.h5", counts=(300, 60, 60), W=8, seed=1)
    feature_file(tmp_path / "b.h5", counts=(200, 40, 40), W=8, seed=2)
    (tmp_path / "fof.txt").write_text("a.h5\nb.h5\n")
    argv = ["-i", "fof.txt", "-o", "pool.h5"]
    first = run_with_file_limit("trait_join_console", argv, 1 << 30, tmp_path)
    assert first.returncode == 0, first.stderr
    size = os.path.getsize(tmp_path / "pool.h5")
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    before = file_tree(tmp_path)
    # the dictionaries file first, then small, mid-file and just short of the pool's size
    for limit, output in [(10, "pool.h5.dicts.json"), (65536, "pool.h5"),
                          (size // 2, "pool.h5"), (size - 1, "pool.h5")]:
        done = run_with_file_limit("trait_join_console", argv, limit, tmp_path)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == (
            'trait_join_console: OSError: KORVEXTSLIBS1662E: ERROR: could not write "%s": '
            'File too large. Nothing of it was kept: a file or directory of that name stays as '
            'it was.' % output), limit
        assert file_tree(tmp_path) == before, limit


def test_library_call_and_module_lists(tjc, tmp_path, feature_file, capsys):
    feature_file(tmp_path / "a.h5")
    tjc.merge_feature_files([str(tmp_path / "a.h5")], str(tmp_path / "one.h5"))
    with h5py.File(tmp_path / "one.h5", "r") as f, h5py.File(tmp_path / "a.h5", "r") as g:
        for key in APPEND:
            np.testing.assert_array_equal(f[key][()], g[key][()])
        assert info(f, "testset_info") == info(g, "testset_info")
    assert tjc.append_keys == APPEND
    assert tjc.collateral_keys == ["trainset_info", "devset_info", "testset_info"]


def test_importing_runs_nothing_help_and_usage(tjc, tmp_path, capsys):
    root = pathlib.Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", "import " + PIPELINE + ".trait_join_console"],
                          cwd=tmp_path, capture_output=True, text=True,
                          env={"PYTHONPATH": str(root / "src"), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0 and done.stdout == "" and list(tmp_path.iterdir()) == []
    with pytest.raises(SystemExit) as e:
        tjc.main(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    assert "Merge multiple fea files" in out and "-o <outfn>, --o <outfn>" in out
    for argv in (["-i", "fof.txt"], ["-i", "x", "-o", "y", "--bogus"]):
        with pytest.raises(SystemExit) as e:
            tjc.main(argv)
        assert e.value.code == 2
    import tomllib
    scripts = tomllib.loads((root / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts["trait_join_console"].split(":")
    assert importlib.import_module(module) is tjc and getattr(tjc, func) is tjc.main


# Damaged feature files (anywhere in the HDF5 structure, or a dataset declaring
# a shape its file never stored), merged in a child process whose memory is
# capped: each merge succeeds or fails with h5py's own error (open, object or
# read errors) or the merge's ValueError (a dataset declaring more than its
# file stores is refused before it is read); a failed merge keeps the pool
# file that was there, and nothing crashes or runs out of memory.
DAMAGED_FEATURE_FILES = """
    import contextlib, io, json, os, sys, tempfile
    import h5py, numpy as np
    from fuzzing import cap_memory, damaged_copies, outcome
    import importlib
    tjc = importlib.import_module(
        "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.trait_join_console")

    folder = tempfile.mkdtemp()
    rng = np.random.default_rng(0)
    def write(path):
        with h5py.File(path, "w") as f:
            for part, n in zip(("train", "dev", "test"), (5, 3, 2)):
                X = rng.integers(0, 3, size=(n, 4, 2)).astype(np.int64)
                f["X_" + part], f["Y_" + part] = X, X
                rows = json.dumps([["%s-%d" % (part, i)] * 4 for i in range(n)]).encode()
                f[part + "set_info"] = np.frombuffer(rows, dtype=np.uint8)
            f["X_train_descr"] = json.dumps([["discrete", 4], ["discrete", 4]])
    a, b, pool = (os.path.join(folder, name) for name in ("a.h5", "b.h5", "pool.h5"))
    write(a)
    write(b)
    good = open(b, "rb").read()
    with contextlib.redirect_stdout(io.StringIO()):
        tjc.merge_feature_files([a, b], pool)
    kept = open(pool, "rb").read()
    huge = os.path.join(folder, "huge.h5")
    write(huge)
    with h5py.File(huge, "a") as f:
        del f["Y_test"]
        f.create_dataset("Y_test", shape=(10 ** 9, 4, 2), dtype=np.int64, chunks=(1000, 4, 2))
    files = list(damaged_copies(good, 300, seed=1)) + [open(huge, "rb").read()]
    cap_memory()
    seen = {}
    for raw in files:
        with open(b, "wb") as f:
            f.write(raw)
        with contextlib.redirect_stdout(io.StringIO()):
            got = outcome(lambda: tjc.merge_feature_files([a, b], pool),
                          (ValueError, OSError, RuntimeError, KeyError))
        if got != "ok" and open(pool, "rb").read() != kept:
            got = "the pool was replaced by a refused merge"
        if got == "ok":  # keep the first pool as the one to compare with
            with open(pool, "wb") as f:
                f.write(kept)
        seen[got] = seen.get(got, 0) + 1
    print(json.dumps({"seen": seen, "huge": got}))
"""


def test_damaged_feature_files_fail_clearly_within_bounded_memory(capped_run):
    got = capped_run(DAMAGED_FEATURE_FILES)
    assert set(got["seen"]) <= {"ok", "ValueError", "OSError", "RuntimeError", "KeyError"}, got
    assert got["seen"].get("ok", 0) < 150 and got["huge"] == "ValueError", got
