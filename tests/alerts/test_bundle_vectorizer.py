import importlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
DESCR = [["discrete", 13], ["discr\u00e9te", 31]]
CKPT = ["ck-39.index", "ck-39.meta", "ck-39.data-00000-of-00001"]


@pytest.fixture(scope="module")
def bv():
    return importlib.import_module(PIPELINE + ".bundle_vectorizer")


@pytest.fixture
def inputs(tmp_path):
    src = tmp_path / "runs"
    src.mkdir()
    with h5py.File(src / "feats.h5", "w") as f:
        f["X_train"] = np.zeros((7, 5, 2), dtype=np.int64)
        f["X_train_descr"] = json.dumps(DESCR)
    for name in CKPT + ["ck-390.index"]:
        (src / name).write_text(name)
    (src / "feats.h5.dicts.json").write_text("{}")
    os.utime(src / "ck-39.meta", (1_000_000, 1_000_000))
    return src


def start_packager(cwd, *args):
    """The packager as a program, in its own interpreter, importing this package."""
    src = pathlib.Path(importlib.import_module("korvex_ts_libs").__file__).parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(src)] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])))
    code = "import sys; from %s.bundle_vectorizer import main; sys.exit(main())" % PIPELINE
    return subprocess.Popen([sys.executable, "-c", code, *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_packager(cwd, *args):
    proc = start_packager(cwd, *args)
    stdout, stderr = proc.communicate(timeout=300)
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


def argv(src, packdir, *extra, **over):
    opts = dict(packdir=str(packdir), feafn=str(src / "feats.h5"), modelfn=str(src / "ck-39"),
                num_layers="2", cell_size="16", l2_weight="0", encoder_version="v4",
                time_resolution="60", dicts_fn=str(src / "feats.h5.dicts.json"), timefield="time")
    opts.update(over)
    return [x for k, v in opts.items() for x in ("-" + k, v)] + list(extra)


def listing(path):
    return sorted(p.name for p in path.iterdir())


def progress_lines(err):
    """The progress lines of a run, without the byte counts that a slow copy adds."""
    lines = err.splitlines()
    assert all(line.startswith("bundle_vectorizer: ") for line in lines)
    return [line for line in lines if not line.startswith("bundle_vectorizer: copied ")]


def test_package_contents_and_config(bv, inputs, tmp_path, capsys):
    pkg = tmp_path / "out" / "pkg"
    assert bv.main(argv(inputs, str(pkg) + "/")) == 0
    out, err = capsys.readouterr()
    # Progress goes to stderr, one line per step; stdout holds only the packager's messages.
    steps = progress_lines(err)
    assert steps[:-1] == ["bundle_vectorizer: copying 3 checkpoint files, 0.0 MB",
                          "bundle_vectorizer: copying the dictionaries file, 0.0 MB",
                          "bundle_vectorizer: writing config.json"]
    assert steps[-1].startswith("bundle_vectorizer: package ready in ")
    assert "bundle_vectorizer" not in out
    assert "INFO: Creating target directory:  %s/\n" % pkg in out
    assert "INFO: Reading feature file:  %s\n" % (inputs / "feats.h5") in out
    assert "INFO: Determined seq_len=5, fea_dim=2, and descr=%s\n" % DESCR in out
    assert "INFO:\t\t%s --> %s/\n" % (inputs / "ck-39.index", pkg) in out
    assert "INFO:\t\tfeats.h5.dicts.json --> %s/\n" % pkg in out
    assert out.endswith("INFO: Packaging completed successfully. Package directory: %s/\n" % pkg)
    # Only the checkpoint's own files: ck-390.index shares the prefix but not the name.
    assert listing(pkg) == sorted(CKPT + ["feats.h5.dicts.json", "config.json"])
    assert listing(tmp_path / "out") == ["pkg"]
    assert os.stat(pkg / "ck-39.meta").st_mtime == 1_000_000
    text = (pkg / "config.json").read_text()
    expected = {
        "modelfn": "./pkg/ck-39", "num_layers": 2, "cell_size": 16, "seq_length": 5,
        "l2_weight": 0.0, "fea_dim": 2, "encoder_version": "v4", "timefield": "time",
        "fea_descr": DESCR, "time_resolution": 60, "dicts_fn": "./pkg/feats.h5.dicts.json",
        "origin_info": "Original model location: %s; Original dictsfn location: %s; "
                       "Original feature file location: %s; "
                       % (inputs / "ck-39", inputs / "feats.h5.dicts.json", inputs / "feats.h5")}
    assert text == json.dumps(expected, indent=4)
    assert "\\u00e9" in text and '"l2_weight": 0.0' in text
    # Paths are resolved within the package wherever the reader runs.
    config = bv.load_package_config(str(pkg / "config.json"))
    assert config["modelfn"] == str(pkg / "ck-39") and "origin_info" not in config
    assert config["dicts_fn"] == str(pkg / "feats.h5.dicts.json")
    # The library function prints its messages but no progress.
    bv.assemble_config_and_package_all(str(tmp_path / "quiet"), str(inputs / "feats.h5"),
                                       str(inputs / "ck-39"), 2, 16, 0.0, "v4", 60,
                                       str(inputs / "feats.h5.dicts.json"), "time")
    out, err = capsys.readouterr()
    assert err == "" and "INFO: Copying model files..." in out
    assert listing(tmp_path / "quiet") == listing(pkg)


@pytest.mark.parametrize("stored", ["part", "here", "absolute"])
def test_config_paths_are_read_in_every_stored_form(bv, inputs, tmp_path, monkeypatch, stored):
    pkg = tmp_path / "out" / "pkg"
    assert bv.main(argv(inputs, pkg)) == 0
    config = json.loads((pkg / "config.json").read_text())
    paths = {"part": ("./pkg/ck-39", "./pkg/feats.h5.dicts.json"),   # what this program writes
             "here": ("ck-39", "feats.h5.dicts.json"),              # relative to config.json
             "absolute": (str(pkg / "ck-39"), str(pkg / "feats.h5.dicts.json"))}[stored]
    config["modelfn"], config["dicts_fn"] = paths
    (pkg / "config.json").write_text(json.dumps(config))
    for cwd, expected in ((tmp_path, pkg), (pkg, pkg), (tmp_path / "out", None)):
        monkeypatch.chdir(cwd)
        read = bv.load_package_config(str(pkg / "config.json"))
        if expected is None and stored == "part":
            # From the directory holding the package the stored paths serve as they stand.
            assert (read["modelfn"], read["dicts_fn"]) == paths
        else:
            assert os.path.abspath(read["modelfn"]) == str(pkg / "ck-39")
            assert os.path.abspath(read["dicts_fn"]) == str(pkg / "feats.h5.dicts.json")


def write_package(bv, inputs, pkg):
    assert bv.main(argv(inputs, pkg)) == 0
    return sorted(CKPT + ["config.json", "feats.h5.dicts.json"])


def test_occupied_directory_refused_without_force_replaced_with_it(bv, inputs, tmp_path, capsys):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "old.txt").write_text("old")
    assert bv.main(argv(inputs, pkg)) == 1
    err = capsys.readouterr().err
    assert ('ERROR: Package directory "%s" already exists and is not empty. (Use "-f" to force)'
            % pkg) in err
    assert listing(pkg) == ["old.txt"]
    # A package this program wrote is replaced with force.
    (pkg / "old.txt").unlink()
    files = write_package(bv, inputs, pkg)
    (pkg / "ck-39.index").write_text("stale")
    capsys.readouterr()
    assert bv.main(argv(inputs, pkg, "--force")) == 0
    out = capsys.readouterr().out
    assert 'WARN: Package directory "%s" already exists and is not empty. REMOVING! (-f)' % pkg in out
    assert listing(pkg) == files and (pkg / "ck-39.index").read_text() == "ck-39.index"
    # An empty directory is reused silently.
    empty = tmp_path / "empty"
    empty.mkdir()
    assert bv.main(argv(inputs, empty)) == 0
    assert "WARN" not in capsys.readouterr().out and "config.json" in listing(empty)


@pytest.mark.parametrize("target", ["home", "home_parent"])
def test_dangerous_force_targets_are_refused(bv, inputs, tmp_path, monkeypatch, capsys, target):
    home = tmp_path / "users" / "me"
    home.mkdir(parents=True)
    (home / "precious").write_text("keep")
    monkeypatch.setenv("HOME", str(home))
    packdir = {"home": home, "home_parent": tmp_path / "users"}[target]
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    assert bv.main(argv(inputs, packdir, "-f")) == 1
    captured = capsys.readouterr()
    assert "ERROR: refusing to remove \"%s\" with force" % packdir in captured.err
    assert "REMOVING" not in captured.out
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("target, force, clash", [
    ("runs", True, "runs/feats.h5"),                # the folder of the inputs
    (".", True, "runs/feats.h5"),                   # a folder above them
    ("runs/../runs/", False, "runs/feats.h5"),
    ("runs/feats.h5", False, "runs/feats.h5"),      # an input file itself
    ("old/checkpoints", True, "old/checkpoints/checkpoints-7.index"),  # the older layout
])
def test_a_package_directory_holding_an_input_is_refused(bv, inputs, tmp_path, monkeypatch,
                                                         file_tree, capsys, target, force, clash):
    monkeypatch.chdir(tmp_path)
    old = tmp_path / "old" / "checkpoints"
    old.mkdir(parents=True)
    (old / "checkpoints-7.index").write_text("older layout")
    modelfn = "old/checkpoints-7" if target.startswith("old") else "runs/ck-39"
    before = file_tree(tmp_path)
    with pytest.raises(SystemExit) as e:
        bv.main(argv(pathlib.Path("runs"), target, *(["-f"] if force else []), modelfn=modelfn))
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: bundle_vectorizer")
    assert ('bundle_vectorizer: error: KORVEXTSLIBS1661E: ERROR: the output directory "%s" is '
            'or holds the input "%s"' % (target, clash)) in err
    assert file_tree(tmp_path) == before


@pytest.mark.parametrize("force", [False, True])
def test_a_package_directory_where_a_device_stands_is_refused(bv, inputs, tmp_path, monkeypatch,
                                                              special_file, capsys, force):
    monkeypatch.chdir(tmp_path)
    special_file("node", "pkg")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(SystemExit) as e:
        bv.main(argv(pathlib.Path("runs"), "pkg", *(["-f"] if force else [])))
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: bundle_vectorizer")
    assert ('bundle_vectorizer: error: KORVEXTSLIBS1665E: ERROR: the output "pkg" is not a '
            'regular file') in err
    assert sorted(os.listdir(tmp_path)) == before and special_file.intact("node", "pkg")


def test_checkpoints_of_the_trainers_older_layout_are_found(bv, inputs, tmp_path):
    # "<run dir>-<step>" names a checkpoint that earlier trainers wrote inside the run dir.
    older = tmp_path / "exp" / "checkpoints"
    older.mkdir(parents=True)
    files = [name.replace("ck-", "checkpoints-") for name in CKPT]
    for name in files:
        (older / name).write_text(name)
    pkg = tmp_path / "pkg"
    assert bv.main(argv(inputs, pkg, modelfn=str(tmp_path / "exp" / "checkpoints-39"))) == 0
    assert listing(pkg) == sorted(files + ["config.json", "feats.h5.dicts.json"])
    assert json.loads((pkg / "config.json").read_text())["modelfn"] == "./pkg/checkpoints-39"


def test_a_full_disk_keeps_an_earlier_package(inputs, tmp_path, run_with_file_limit, file_tree):
    (inputs / "ck-39.data-00000-of-00001").write_bytes(os.urandom(300_000))
    args = argv(inputs, "out/pkg")
    first = run_with_file_limit("bundle_vectorizer", args, 1 << 30, tmp_path)
    assert first.returncode == 0, first.stderr
    before = file_tree(tmp_path)
    for limit in (10, 100_000, 299_999):      # small, mid-file, just short of the largest file
        done = run_with_file_limit("bundle_vectorizer", args + ["--force"], limit, tmp_path)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == (
            'bundle_vectorizer: OSError: KORVEXTSLIBS1662E: ERROR: could not write "out/pkg": '
            'File too large. Nothing of it was kept: a file or directory of that name stays as '
            'it was.'), limit
        assert file_tree(tmp_path) == before, limit


def _data_folder(pkg):
    (pkg / "series.csv").write_text("t,v\n0,1\n")
    (pkg / "config.json").write_text('{"source": "sensors"}')


def _extra_file(pkg):
    (pkg / "notes.txt").write_text("mine")


def _subfolder(pkg):
    (pkg / "ck-39.d").mkdir()
    (pkg / "ck-39.d" / "x").write_text("x")


def _no_config(pkg):
    (pkg / "config.json").unlink()


def _not_json(pkg):
    (pkg / "config.json").write_text("not json")


@pytest.mark.parametrize("spoil, text", [
    (_data_folder, 'its "config.json" is not a model package\'s configuration'),
    (_extra_file, 'it holds "notes.txt", which is no file of its model package'),
    (_subfolder, 'it holds "ck-39.d", which is no file of its model package'),
    (_no_config, 'it holds no "config.json" of a model package'),
    (_not_json, 'its "config.json" is not a model package\'s configuration'),
])
def test_force_removes_only_a_package_this_program_wrote(bv, inputs, tmp_path, capsys, spoil,
                                                         text):
    pkg = tmp_path / "pkg"
    if spoil is _data_folder:
        pkg.mkdir()
    else:
        write_package(bv, inputs, pkg)
    spoil(pkg)
    before = {p.relative_to(tmp_path): p.read_bytes() if p.is_file() else None
              for p in tmp_path.rglob("*")}
    capsys.readouterr()
    assert bv.main(argv(inputs, pkg, "-f")) == 1
    captured = capsys.readouterr()
    assert ('ERROR: refusing to remove "%s" with force: %s' % (pkg, text)) in captured.err
    assert "REMOVING" not in captured.out
    assert {p.relative_to(tmp_path): p.read_bytes() if p.is_file() else None
            for p in tmp_path.rglob("*")} == before


@pytest.mark.parametrize("content, why", [
    (b"\x80\x04}\x94.", "invalid start byte"),
    (b"service: 1", "Expecting value"),
    (b"[1, 2]", "it holds a JSON list, not an object"),
])
def test_dictionaries_that_are_not_json_are_refused(bv, inputs, tmp_path, capsys, content, why):
    dicts = inputs / "feats.h5.dicts.json"
    pkg = tmp_path / "out" / "pkg"
    files = write_package(bv, inputs, pkg)
    config = (pkg / "config.json").read_bytes()
    dicts.write_bytes(content)
    capsys.readouterr()
    for extra in ([], ["-f"]):
        target = pkg if extra else tmp_path / "out" / "new"
        assert bv.main(argv(inputs, target, *extra)) == 1
        captured = capsys.readouterr()
        assert ('ERROR: the dictionaries file "%s" is not the alert encoder\'s JSON dictionaries'
                % dicts) in captured.err and why in captured.err
        assert "completed" not in captured.out
    # Nothing new, nothing lost: the earlier package is as it was.
    assert listing(tmp_path / "out") == ["pkg"]
    assert listing(pkg) == files and (pkg / "config.json").read_bytes() == config


@pytest.mark.parametrize("over, text", [
    (dict(modelfn="ck-7"), "no checkpoint file matches"),
    (dict(dicts_fn="missing.json"), "No such file"),
    (dict(feafn="nope.h5"), "nope.h5"),
])
def test_failures_leave_nothing_behind(bv, inputs, tmp_path, capsys, over, text):
    over = {k: str(inputs / v) for k, v in over.items()}
    pkg = tmp_path / "out" / "pkg"
    assert bv.main(argv(inputs, pkg, **over)) == 1
    captured = capsys.readouterr()
    assert text in captured.err and "completed" not in captured.out
    assert not pkg.exists()
    assert not (tmp_path / "out").exists() or listing(tmp_path / "out") == []


def test_unfinished_builds_of_earlier_runs_are_removed(bv, inputs, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    stale = [".pkg.building-999999999-ab12",        # its process is gone
             ".pkg.building-k3j_x9a1"]              # the form without a process number
    kept = [".pkg.building-%d-zz" % os.getpid(),    # a run that is still going
            ".other.building-1-x", "pkg.building-1-x", ".pkg.building-"]
    for name in stale + kept:
        (out / name).mkdir()
        (out / name / "ck-39.index").write_text("x")
    (out / ".pkg.building-1-file").write_text("not a directory")
    assert bv.main(argv(inputs, out / "pkg")) == 0
    assert listing(out) == sorted(kept + [".pkg.building-1-file", "pkg"])
    err = capsys.readouterr().err
    for name in stale:
        assert 'bundle_vectorizer: removing "%s", the unfinished build of an earlier run' % name \
            in err


def test_sigterm_while_packaging_removes_the_temporary_directory(inputs, tmp_path):
    # The dictionaries file is a pipe nobody writes to: the run waits there, with its
    # temporary directory made and the checkpoint copied into it, until the signal.
    fifo = inputs / "waiting.dicts.json"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    proc = start_packager(tmp_path, *argv(inputs, "out/pkg", dicts_fn=str(fifo)))
    try:
        deadline = time.monotonic() + 120
        while not any((out / name).glob("ck-39.index") for name in
                      (os.listdir(out) if out.exists() else [])):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 128 + signal.SIGTERM, stderr
    assert "completed" not in stdout
    assert listing(out) == []


@pytest.mark.parametrize("over, text", [
    (dict(num_layers="1.0"), "ERROR: -num_layers 1.0: the number of layers must be a whole "
                             "number of at least 1."),
    (dict(cell_size="0"), "ERROR: -cell_size 0: the cell size must be"),
    (dict(time_resolution="-60"), "ERROR: -time_resolution -60: the duration of one time step"),
    (dict(l2_weight="nan"), "ERROR: -l2_weight nan: the L2 penalty must be a finite number."),
    (dict(l2_weight="x"), "ERROR: -l2_weight x: the L2 penalty must be a finite number."),
])
def test_bad_numbers_exit_2_with_usage_before_anything(bv, inputs, tmp_path, capsys, over, text):
    with pytest.raises(SystemExit) as e:
        bv.main(argv(inputs, tmp_path / "out" / "pkg", **over))
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: bundle_vectorizer ") and text in err.splitlines()[-1]
    assert not (tmp_path / "out").exists()


def test_help_and_missing_options(bv, capsys):
    with pytest.raises(SystemExit) as e:
        bv.main(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    assert "Autoencoder Model Packager" in out and "-packdir <dir>, --packdir <dir>" in out
    with pytest.raises(SystemExit) as e:
        bv.main(["-packdir", "x"])
    assert e.value.code == 2


def test_console_script_entry(bv):
    import pathlib
    import tomllib
    root = pathlib.Path(__file__).resolve().parents[2]
    scripts = tomllib.loads((root / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts["bundle_vectorizer"].split(":")
    assert importlib.import_module(module) is bv and getattr(bv, func) is bv.main


# --- End to end: the offline chain on the generated corpus, then the packager twice.

SEQ, CELL = 4, 8


@pytest.fixture(scope="module")
def trained(alerts, tmp_path_factory):
    """What the offline runners leave for the packager: encoder dictionaries, a feature file
    of tail-padded windows over the aligned corpus and a checkpoint of a model trained on it."""
    fe = importlib.import_module(PIPELINE + ".app_adapter_halyard_features")
    srn = importlib.import_module(PIPELINE + ".seq_recon_net")
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import causal_feed_shims as shims
    runs = tmp_path_factory.mktemp("runs")
    enc = fe.appAdapterHalyardFeatures("v4", verbose=False)
    enc.fit(alerts, count_floor=5)
    feafn = runs / "feats.h5"
    dicts = runs / "feats.h5.dicts.json"
    enc.save(str(dicts))
    codes, _, descr = enc.encode(alerts)
    pad = [c for _, c in descr]
    aligner = shims.timeStampedToTimeEquidistant(60, pad, verbose=False)
    grid, _, _ = aligner.transform(codes, [a["time"]["epoch_time"] for a in alerts],
                                   drop_n_consecutive_paddings=2 * SEQ)
    W = shims.timeEquidistantToWindowed
    windows = W(SEQ, padding_mode=W.PADDING_MODE_TAILPADDING, verbose=False).fit(
        grid, zeroobj=pad, dropz=True)
    model_descr = [["discrete", c + 1] for c in pad]
    with h5py.File(feafn, "w") as f:
        f["X_train"] = windows
        f["X_train_descr"] = json.dumps(model_descr)
    net = srn.seq_recon_net(SEQ, model_descr, l2_weight=0.001)
    model, _ = net.get_model_graph(cell_size=CELL, learning_rate=0.01,
                                   checkpoint_path=str(runs / "checkpoints"))
    feeds = srn.seq_recon_net.create_input_feed_list(model_descr, windows)
    model.fit(feeds * 3, None, n_epoch=2, batch_size=128)
    return dict(feafn=feafn, dicts=dicts, modelfn=runs / ("checkpoints-%d" % model.step))




def test_packager_twice_over_its_own_output(bv, trained, alerts, tmp_path):
    svcmod = importlib.import_module(PIPELINE + ".live_window_recon_service")
    pkg = tmp_path / "out" / "pkg"
    args = ["-packdir", "out/pkg", "-feafn", str(trained["feafn"]),
            "-modelfn", str(trained["modelfn"]), "-num_layers", "1", "-cell_size", str(CELL),
            "-l2_weight", "0.001", "-encoder_version", "v4", "-time_resolution", "60",
            "-dicts_fn", str(trained["dicts"]), "-timefield", "time"]
    batch = alerts[:300]

    def serve(**paths):
        config = dict(bv.load_package_config(str(pkg / "config.json")), **paths)
        return svcmod.RuntimeWindowedAEServer(**config, verbose=False).get_embeddings(batch)

    first = run_packager(tmp_path, *args)
    assert first.returncode == 0, first.stderr
    files = {p.name: p.read_bytes() for p in pkg.iterdir()}
    checkpoint = sorted(p.name for p in trained["modelfn"].parent.glob(trained["modelfn"].name + ".*"))
    assert sorted(files) == sorted(checkpoint + ["config.json", "feats.h5.dicts.json"])
    assert any(name.endswith(".meta") for name in files)     # the checkpoint's graph too
    served = serve()
    # From the directory holding the package, config.json serves with its paths as they stand.
    raw = json.loads((pkg / "config.json").read_text())
    raw.pop("origin_info")
    cwd = os.getcwd()
    try:
        os.chdir(tmp_path / "out")
        as_stored = svcmod.RuntimeWindowedAEServer(**raw, verbose=False).get_embeddings(batch)
    finally:
        os.chdir(cwd)
    np.testing.assert_array_equal(as_stored[0], served[0])
    assert len(served[0]) > 50
    # The package serves what the trained checkpoint serves.
    direct = serve(modelfn=str(trained["modelfn"]), dicts_fn=str(trained["dicts"]))
    np.testing.assert_allclose(served[0], direct[0], rtol=1e-6)

    second = run_packager(tmp_path, *args, "--force")
    assert second.returncode == 0, second.stderr
    assert second.stdout.startswith('WARN: Package directory "out/pkg" already exists and is not '
                                    'empty. REMOVING! (-f)\n')
    assert second.stdout.endswith("INFO: Packaging completed successfully. "
                                  "Package directory: out/pkg\n")
    assert "bundle_vectorizer: removing the old package directory" in progress_lines(second.stderr)
    assert "removing" not in first.stderr
    assert {p.name: p.read_bytes() for p in pkg.iterdir()} == files
    assert listing(tmp_path / "out") == ["pkg"]
    again = serve()
    np.testing.assert_array_equal(again[0], served[0])
    np.testing.assert_array_equal(again[1], served[1])
    np.testing.assert_array_equal(again[2], served[2])


@pytest.mark.parametrize("layers, settings, options", [
    (2, dict(att_look_at_all_layers=True), ["-AL"]),
    (1, dict(hidden_state_ae_layers=[3, 2]), ["-compress", "3,2"]),
    (1, dict(go_value=-2.0), ["-go", "-2"]),
])
def test_package_records_the_graph_its_model_was_trained_with(bv, trained, alerts, tmp_path,
                                                              layers, settings, options):
    srn = importlib.import_module(PIPELINE + ".seq_recon_net")
    svcmod = importlib.import_module(PIPELINE + ".live_window_recon_service")
    with h5py.File(trained["feafn"], "r") as f:
        windows = f["X_train"][:200]
        descr = json.loads(f["X_train_descr"][()])
    keywords = dict(settings)
    keywords["hidden_state_ae_layers"] = settings.get("hidden_state_ae_layers")
    net = srn.seq_recon_net(SEQ, descr, l2_weight=0.001, **keywords)
    model, graph = net.get_model_graph(num_layers=layers, cell_size=CELL, learning_rate=0.01,
                                       checkpoint_path=str(tmp_path / "checkpoints"))
    # Seeded starting weights: the training, and with it every difference below, is the
    # same on every run.
    rng = np.random.default_rng(5)
    with graph.as_default():
        for variable in graph.get_collection(srn.tf.compat.v1.GraphKeys.TRAINABLE_VARIABLES):
            variable.load(rng.normal(0.0, 0.3, variable.shape.as_list()).astype(np.float32),
                          model.session)
    feed = srn.seq_recon_net.create_input_feed_list(descr, windows)
    model.fit(feed * 3, None, n_epoch=1, batch_size=64)
    modelfn = tmp_path / ("checkpoints-%d" % model.step)
    # What the trained model gives, on the prediction graph built with its settings.
    ref_net = srn.seq_recon_net(SEQ, descr, l2_weight=0.001, **keywords)
    ref, graph = ref_net.get_model_graph(mode="predict", num_layers=layers, cell_size=CELL,
                                         tensorboard_dir="/dev/null", checkpoint_path="/dev/null")
    with graph.as_default():
        ref.load(str(modelfn))
    out = np.asarray(ref.predict(feed * 3), dtype=np.float64)
    expected = np.exp(out) / np.exp(out).sum(-1, keepdims=True)

    pkg = tmp_path / "pkg"
    assert bv.main(["-packdir", str(pkg), "-feafn", str(trained["feafn"]),
                    "-modelfn", str(modelfn), "-num_layers", str(layers), "-cell_size", str(CELL),
                    "-l2_weight", "0.001", "-encoder_version", "v4", "-time_resolution", "60",
                    "-dicts_fn", str(trained["dicts"]), "-timefield", "time"] + options) == 0
    raw = json.loads((pkg / "config.json").read_text())
    # The twelve keys every package holds, then only the settings that are not the defaults.
    assert list(raw)[12:] == list(settings) and [raw[k] for k in settings] == list(settings.values())
    config = bv.load_package_config(str(pkg / "config.json"))
    served = svcmod.RuntimeWindowedAEServer(**config, verbose=False)
    np.testing.assert_allclose(served._get_output_probs(feed), expected, rtol=1e-5, atol=1e-6)
    # Served without them (a package of the twelve keys only), the graph is another one.
    twelve_keys = {k: v for k, v in config.items() if k not in settings}
    if "att_look_at_all_layers" in settings:
        # The decoder's projection reads every layer: the trained weights fit no other graph.
        with pytest.raises(srn.tf.errors.InvalidArgumentError):
            svcmod.RuntimeWindowedAEServer(**twelve_keys, verbose=False)._get_output_probs(feed)
    else:
        other = svcmod.RuntimeWindowedAEServer(**twelve_keys, verbose=False)._get_output_probs(feed)
        assert np.abs(other - expected).max() > 1e-3


def test_graph_options_of_the_packager_are_checked(bv, inputs, tmp_path, capsys):
    for extra, text in [(["-compress", "3,x"], "-compress 3,x: every compression layer size"),
                        (["-compress", "0"], "must be a whole number of at least 1"),
                        (["-go", "nan"], "ERROR: -go nan: the go value must be a finite number")]:
        with pytest.raises(SystemExit) as e:
            bv.main(argv(inputs, tmp_path / "out" / "pkg", *extra))
        assert e.value.code == 2 and text in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


CONFIG = {"modelfn": "./pkg/ck-39", "dicts_fn": "./pkg/feats.h5.dicts.json", "num_layers": 2,
          "cell_size": 16, "l2_weight": 0.0, "encoder_version": "v4", "time_resolution": 60,
          "timefield": "time", "origin_info": "Original model location: x"}


@pytest.mark.parametrize("content", [
    b"[1, 2]", b'{"modelfn": 5, "dicts_fn": "d"}', b'{"modelfn": "m"}', b"null",
    b"[" * 100000 + b"]" * 100000, b'{"modelfn": "\xff"}', b"",
], ids=["list", "number path", "no dicts_fn", "null", "deep", "not UTF-8", "empty"])
def test_configurations_that_cannot_serve_are_refused(bv, tmp_path, content):
    path = tmp_path / "config.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=r"KORVEXTSLIBS1452E: ERROR: \".*config.json\" is not a "
                                         r"package configuration"):
        bv.load_package_config(str(path))


def test_damaged_configurations_read_or_fail_clearly(bv, tmp_path, damaged_copies):
    path = tmp_path / "pkg" / "config.json"
    path.parent.mkdir()
    seen = set()
    for raw in damaged_copies(json.dumps(CONFIG, indent=4).encode(), 300, seed=5):
        path.write_bytes(raw)
        try:
            read = bv.load_package_config(str(path))
        except ValueError as e:
            assert "KORVEXTSLIBS1452E" in str(e)
            seen.add("refused")
        else:
            assert isinstance(read["modelfn"], str) and isinstance(read["dicts_fn"], str)
            seen.add("read")
    assert "refused" in seen
