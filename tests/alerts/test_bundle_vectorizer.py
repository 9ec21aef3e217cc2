import importlib
import json
import os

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


def argv(src, packdir, *extra, **over):
    opts = dict(packdir=str(packdir), feafn=str(src / "feats.h5"), modelfn=str(src / "ck-39"),
                num_layers="2", cell_size="16", l2_weight="0", encoder_version="v4",
                time_resolution="60", dicts_fn=str(src / "feats.h5.dicts.json"), timefield="time")
    opts.update(over)
    return [x for k, v in opts.items() for x in ("-" + k, v)] + list(extra)


def listing(path):
    return sorted(p.name for p in path.iterdir())


def test_package_contents_and_config(bv, inputs, tmp_path, capsys):
    pkg = tmp_path / "out" / "pkg"
    assert bv.main(argv(inputs, str(pkg) + "/")) == 0
    out = capsys.readouterr().out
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
        "modelfn": "ck-39", "num_layers": 2, "cell_size": 16, "seq_length": 5,
        "l2_weight": 0.0, "fea_dim": 2, "encoder_version": "v4", "timefield": "time",
        "fea_descr": DESCR, "time_resolution": 60, "dicts_fn": "feats.h5.dicts.json",
        "origin_info": "Original model location: %s; Original dictsfn location: %s; "
                       "Original feature file location: %s; "
                       % (inputs / "ck-39", inputs / "feats.h5.dicts.json", inputs / "feats.h5")}
    assert text == json.dumps(expected, indent=4)
    assert "\\u00e9" in text and '"l2_weight": 0.0' in text
    # Paths are resolved against the configuration file, wherever the reader runs.
    config = bv.load_package_config(str(pkg / "config.json"))
    assert config["modelfn"] == str(pkg / "ck-39") and "origin_info" not in config
    assert config["dicts_fn"] == str(pkg / "feats.h5.dicts.json")


def test_occupied_directory_refused_without_force_replaced_with_it(bv, inputs, tmp_path, capsys):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "old.txt").write_text("old")
    assert bv.main(argv(inputs, pkg)) == 1
    err = capsys.readouterr().err
    assert ('ERROR: Package directory "%s" already exists and is not empty. (Use "-f" to force)'
            % pkg) in err
    assert listing(pkg) == ["old.txt"]
    assert bv.main(argv(inputs, pkg, "--force")) == 0
    out = capsys.readouterr().out
    assert 'WARN: Package directory "%s" already exists and is not empty. REMOVING! (-f)' % pkg in out
    assert "old.txt" not in listing(pkg) and "config.json" in listing(pkg)
    # An empty directory is reused silently.
    empty = tmp_path / "empty"
    empty.mkdir()
    assert bv.main(argv(inputs, empty)) == 0
    assert "WARN" not in capsys.readouterr().out and "config.json" in listing(empty)


@pytest.mark.parametrize("target", ["home", "inputs", "above_inputs", "home_parent"])
def test_dangerous_force_targets_are_refused(bv, inputs, tmp_path, monkeypatch, capsys, target):
    home = tmp_path / "home"
    home.mkdir()
    (home / "precious").write_text("keep")
    monkeypatch.setenv("HOME", str(home))
    packdir = {"home": home, "inputs": inputs, "above_inputs": tmp_path,
               "home_parent": tmp_path}[target]
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    assert bv.main(argv(inputs, packdir, "-f")) == 1
    captured = capsys.readouterr()
    assert "ERROR: refusing to remove \"%s\" with force" % packdir in captured.err
    assert "REMOVING" not in captured.out
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("over, text", [
    (dict(modelfn="ck-7"), "no checkpoint file matches"),
    (dict(dicts_fn="missing.json"), "No such file"),
    (dict(num_layers="1.0"), "invalid literal for int()"),
    (dict(feafn="nope.h5"), "nope.h5"),
])
def test_failures_leave_nothing_behind(bv, inputs, tmp_path, capsys, over, text):
    over = {k: str(inputs / v) if k != "num_layers" else v for k, v in over.items()}
    pkg = tmp_path / "out" / "pkg"
    assert bv.main(argv(inputs, pkg, **over)) == 1
    captured = capsys.readouterr()
    assert text in captured.err and "completed" not in captured.out
    assert not pkg.exists()
    assert not (tmp_path / "out").exists() or listing(tmp_path / "out") == []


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
