import importlib
import os
import pathlib
import subprocess
import sys

import h5py
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
BASE = ["-i", "feats.h5", "-rd", "runs", "-ld", "logs", "-e", "5"]


@pytest.fixture(scope="module")
def rtc():
    return importlib.import_module(PIPELINE + ".recon_train_console")


@pytest.mark.parametrize("options, exp_id", [
    ("-nl 2 -H 64", "exp_lr0.0010_LS64x2noL2B10"),
    ("-exp t1_ -subsample_train 0.5 -lr 0.01 -H 32 -nl 3 -compress 10,2,10 -l2 0.001 -att 2 "
     "-AL -up_t 4 -B 20 -use_dev_partition",
     "t1_TrSubsamp0.50lr0.0100_LS32x3Compr10_2_10L20.0010AttAL2UsePrevt4B20_trOnDev"),
    ("-H 16 -nl 1 -dropout 0.9,1.0,0.8 -dropout_encdec -train_dev_suffixes _train,_dev2",
     "exp_lr0.0010_LS16x1noL2B10_trOnTrainDrOutEncDec0.9_1.0_0.8"),
    ("-H 16 -nl 1 -up -AL -att 0 -lr 0.00004 -l2 0", "exp_lr0.0000_LS16x1L20.0000UsePrevB10"),
    ("-H 8 -nl 2 -AL -att 2 -up_t 0 -compress 010,2", "exp_lr0.0010_LS8x2Compr10_2noL2AttAL2UsePrevB10"),
    # Fixed decimals, rounded: small learning rates share "lr0.0000".
    ("-H 16 -nl 1 -lr 0.00001 -l2 0.00015", "exp_lr0.0000_LS16x1L20.0001B10"),
    ("-H 16 -nl 1 -lr 1e-3 -subsample_train 0.555", "exp_TrSubsamp0.56lr0.0010_LS16x1noL2B10"),
    ("-H 16 -nl 1 -subsample_train 0.5 -seed 7", "exp_TrSubsamp0.50Seed7lr0.0010_LS16x1noL2B10"),
    ("-H 16 -nl 1 -seed 7", "exp_lr0.0010_LS16x1noL2B10"),
    # The train suffix without its first character, capitalised.
    ("-H 16 -nl 1 -train_dev_suffixes _TRAIN,_dev", "exp_lr0.0010_LS16x1noL2B10_trOnTrain"),
    ("-H 16 -nl 1 -train_dev_suffixes train,dev", "exp_lr0.0010_LS16x1noL2B10_trOnRain"),
    ("-H 16 -nl 1 -train_dev_suffixes ' _a , _b '", "exp_lr0.0010_LS16x1noL2B10_trOnA"),
    # The go value is no piece of the identifier.
    ("-H 16 -nl 1 -go 0", "exp_lr0.0010_LS16x1noL2B10"),
    ("-H 16 -nl 1 -go -1", "exp_lr0.0010_LS16x1noL2B10"),
])
def test_experiment_identifier(rtc, capsys, options, exp_id):
    import shlex
    s = rtc.parse_run_settings(BASE + shlex.split(options))
    assert s.exp_id == exp_id == s.log_id
    assert s.run_dir == "runs/%s/checkpoints" % exp_id
    assert s.tensorboard_dir == "logs/"


def test_run_settings_and_option_messages(rtc, capsys):
    s = rtc.parse_run_settings(BASE + ["-H", "16", "-nl", "1", "-use_dev_partition",
                                       "-train_dev_suffixes", "_a,_b", "-go", "0", "-tv", "7",
                                       "-dropout", "0.9, 0.8, 1", "-maxcpt", "3", "-m", "",
                                       "-ld", "logs/"])
    out = capsys.readouterr().out
    assert out == ("INFO: Using non-default go value of 0.000000\nINFO: Will train on DEV "
                   "partition!\nINFO: Will train/dev on _a/_b \n\n\nWARNING: capping -tv value "
                   "7 to 4 - max. supported by tflearn\n\n\n")
    assert (s.what_to_train_on, s.what_to_validate_on) == (("X_a", "Y_a"), ("X_b", "Y_b"))
    assert s.dropout_keep_probs == [0.9, 0.8, 1.0] and s.exp_id.endswith("_trOnADrOut0.9_ 0.8_ 1")
    assert (s.tensorboard_verbose, s.max_checkpoints, s.load_model_fn) == (4, 3, "")
    assert (s.go_value, s.num_epochs, s.batch_size, s.learning_rate) == (0.0, 5, 10, 0.001)
    assert s.tensorboard_dir == "logs/" and s.attention_heads is None
    s = rtc.parse_run_settings(BASE + ["-H", "4", "-nl", "1", "-tv", "-2", "-AL", "-att", "2"])
    assert (s.tensorboard_verbose, s.att_all_layers, s.attention_heads) == (-2, False, 2)


@pytest.mark.parametrize("options, kind, text", [
    ("-train_dev_suffixes _train", ValueError, "not enough values to unpack"),
    ("-train_dev_suffixes _a,_b,_c", ValueError, "too many values to unpack"),
    ("-dropout 0.9,0.8", ValueError, 'ERROR: Dropout keep probs must come in threes. ("0.9,0.8"'),
    ("-dropout 1,1,1 -att 2", NotImplementedError,
     "ERROR: Dropout not implemented for Attention EncDec!"),
    # Counts and sizes are checked on their texts before anything else.
    ("-B 2.5", ValueError, "ERROR: -B 2.5: the batch size must be a whole number of at least 1."),
    ("-B 0", ValueError, "ERROR: -B 0: the batch size must be"),
    ("-e 0", ValueError, "ERROR: -e 0: the number of training epochs must be a whole number of "
                         "at least 1."),
    ("-e -1", ValueError, "ERROR: -e -1: the number of training epochs must be"),
    ("-H 0", ValueError, "ERROR: -H 0: the cell size must be a whole number of at least 1."),
    ("-nl 0", ValueError, "ERROR: -nl 0: the number of layers must be"),
    ("-compress 10,0,10", ValueError, "ERROR: -compress 0: every compression layer size must be"),
    ("-maxcpt -1", ValueError, "ERROR: -maxcpt -1: the number of checkpoints to keep must be a "
                               "whole number of at least 0."),
    ("-seed x", ValueError, "ERROR: -seed x: the seed must be a whole number of at least 0."),
    ("-subsample_train -0.5", ValueError, "ERROR: -subsample_train -0.5: a subsample fraction "
                                          "must be a finite number of at least 0"),
    ("-subsample_dev x", ValueError, "ERROR: -subsample_dev x: a subsample fraction must be"),
    ("-subsample_train nan", ValueError, "ERROR: -subsample_train nan: a subsample fraction"),
    ("-subsample_dev inf", ValueError, "ERROR: -subsample_dev inf: a subsample fraction"),
    ("-lr x", ValueError, "KORVEXTSLIBS1419E: ERROR: -lr 'x': a number is needed."),
    ("-go x", ValueError, "ERROR: -go 'x': a number is needed."),
    ("-l2 abc", ValueError, "ERROR: -l2 'abc': a number is needed."),
    ("-dropout 1,x,1", ValueError, "ERROR: -dropout 'x': a number is needed."),
    ("-att x", ValueError, "ERROR: -att 'x': a whole number is needed."),
    ("-tv x", ValueError, "ERROR: -tv 'x': a whole number is needed."),
])
def test_option_errors(rtc, options, kind, text):
    with pytest.raises(kind, match=None) as e:
        rtc.parse_run_settings(BASE + ["-H", "4", "-nl", "1"] + options.split())
    assert text in str(e.value)


@pytest.fixture
def data(tmp_path, feature_file, monkeypatch):
    monkeypatch.chdir(tmp_path)
    feature_file(tmp_path / "feats.h5", counts=(24, 8, 2), W=4,
                 descr=(("discrete", 5), ("discrete", 3)), seed=1)
    return tmp_path


TINY = ["-i", "feats.h5", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "4",
        "-B", "8"]
EXP = "exp_lr0.0010_LS4x1noL2B8"


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


def test_training_run_checkpoints_logs_and_continuation(rtc, data, capsys):
    assert rtc.main(TINY + ["-infofn_exploc", "where.txt"]) == 0
    out = capsys.readouterr().out
    run_dir = "runs/%s/checkpoints" % EXP
    assert out.startswith("INFO: Logging checkpoint and tensorboard location info to file: "
                          "where.txt\nINFO: Loading data from feats.h5\n")
    assert ('INFO: Creating run dir: "%s"\n' % run_dir) in out
    assert ("\n=================================\nINFO: Starting training. Parameters as follows:\n"
            "Cellsize=4\nNumLayers=1\nBatchsize=8\nNum epochs=1\nLearning rate=0.001000\n\n\n"
            ) in out
    assert out.endswith("INFO: Training completed. Locations:\nModel dir = %s\nLog dir = logs/\n"
                        % run_dir)
    # 24 windows in batches of 8: three steps. The checkpoint is named by the run directory,
    # a hyphen and the step: it lies in the experiment directory, beside the run directory.
    assert tree(data / "runs") == [EXP, EXP + "/checkpoint", EXP + "/checkpoints",
                                   EXP + "/checkpoints-3.data-00000-of-00001",
                                   EXP + "/checkpoints-3.index", EXP + "/checkpoints-3.meta"]
    logs = tree(data / "logs")
    assert logs[0] == EXP and logs[1].startswith(EXP + "/events.out.tfevents.")
    where = (data / "where.txt").read_text()
    assert where == "Rundir=%s\nLogdir=logs/%s\n" % (run_dir, EXP)

    # The run directory of the location-info file, a hyphen and the step name the checkpoint
    # to continue from; continuing keeps the earlier checkpoint and numbers on from it.
    rundir = where.splitlines()[0].partition("=")[2]
    assert rtc.main(TINY + ["-m", rundir + "-3", "-maxcpt", "5"]) == 0
    out = capsys.readouterr().out
    assert ('INFO: Using existing dir "%s"\n' % run_dir) in out
    assert "INFO: loading pre-existing model from %s-3\n" % run_dir in out
    assert "Starting point=%s-3\nWill only keep most recent 5 checkpoints (per " \
           "option)\n" % run_dir in out
    names = os.listdir(data / "runs" / EXP)
    assert "checkpoints-3.index" in names and "checkpoints-6.index" in names
    # With one checkpoint kept, the older one of this run goes, the state file names the last.
    assert rtc.main(TINY + ["-m", rundir + "-6", "-e", "2", "-maxcpt", "1"]) == 0
    names = sorted(n for n in os.listdir(data / "runs" / EXP) if n.endswith(".index"))
    assert names == ["checkpoints-12.index", "checkpoints-3.index", "checkpoints-6.index"]
    state = (data / "runs" / EXP / "checkpoint").read_text()
    assert state.count("checkpoints-12") == 2 and "checkpoints-9" not in state


def test_checkpoints_of_the_older_layout_are_found(rtc, data, capsys):
    # Earlier versions wrote checkpoints inside the run directory.
    assert rtc.main(TINY) == 0
    folder = data / "runs" / EXP
    for f in folder.glob("checkpoints-3.*"):
        f.rename(folder / "checkpoints" / f.name)
    capsys.readouterr()
    assert rtc.main(TINY + ["-m", "runs/%s/checkpoints-3" % EXP]) == 0
    assert "INFO: loading pre-existing model from runs/%s/checkpoints-3\n" % EXP \
        in capsys.readouterr().out
    assert (folder / "checkpoints-6.index").exists()


def test_subsampling_is_reported_and_bounds_training(rtc, data, capsys):
    s = rtc.parse_run_settings(TINY + ["-subsample_train", "0.5", "-subsample_dev", "2",
                                       "-seed", "11", "-B", "4"])
    # A fraction above 1 keeps every window: accepted, with a warning.
    assert capsys.readouterr().out == ("WARN: -subsample_dev 2: a subsample fraction above 1 "
                                       "keeps every window, in random order.\n")
    model = rtc.train(s)
    out = capsys.readouterr().out
    assert ("INFO Randomly subsampled DEV set from 8 to 16 samples (fraction 2.000)\n"
            "INFO Randomly subsampled TRAIN set from 24 to 12 samples (fraction 0.500)\n") in out
    assert model.step == 3      # 12 windows in batches of 4
    assert (data / (s.run_dir + "-3.index")).exists()


def _bad_symbol(path):
    with h5py.File(path, "a") as f:
        x = f["X_dev"][()]
        x[0, 0, 1] = 3
        f["X_dev"][...] = x


def _short_dev_windows(path):
    with h5py.File(path, "a") as f:
        del f["X_dev"]
        f["X_dev"] = f["X_train"][:3, :3, :]


def _no_dev(path):
    with h5py.File(path, "a") as f:
        del f["X_dev"], f["Y_dev"]


def _flat_train(path):
    with h5py.File(path, "a") as f:
        del f["X_train"]
        f["X_train"] = f["Y_train"][:, :, 0]


def _unwritten_targets(path):
    # a shape the file never stored: unwritten chunks read back as fill values
    with h5py.File(path, "a") as f:
        del f["Y_train"]
        f.create_dataset("Y_train", shape=(10 ** 9, 4, 2), dtype="int64", chunks=(1000, 4, 2))


@pytest.mark.parametrize("spoil, options, kind, text, dirs, reported", [
    # Failures while the data are read come before any directory is made.
    (_unwritten_targets, "", "ValueError",
     'KORVEXTSLIBS1455E: ERROR: the dataset "Y_train" of "feats.h5" declares the shape '
     "(1000000000, 4, 2)", False, False),
    (_short_dev_windows, "", "ValueError",
     "the validation tensor \"X_dev\" has the shape (3, 3, 2), which does not fit the "
     "training tensors' (24, 4, 2)", False, False),
    (_no_dev, "", "KeyError", "X_dev", False, False),
    (_flat_train, "", "RuntimeError",
     "ERROR: input data expected to be a 3d-tensor (found (24, 4)).", False, False),
    # Later ones keep the directories: the model type is refused by the graph build.
    (None, "-att 2", "NotImplementedError", "Unknown seq2seq model requested attention_rnn",
     True, False),
    (None, "-dropout 1,1,1", "NotImplementedError",
     "Unknown seq2seq model requested basic_rnn_with_vardropout", True, False),
    (None, "-m runs/nothing-3", "ValueError", "not a valid checkpoint", True, False),
    # An empty set is refused when it is fed, after the report.
    (None, "-subsample_dev 0.1", "ValueError",
     "subsampling the dev set with the fraction 0.1 keeps none of its 8 windows", True,
     True),
    (_bad_symbol, "", "RuntimeError", "ERROR: interpreting input data segment ", True, True),
])
def test_failed_runs_keep_what_was_made_before(rtc, data, capsys, spoil, options, kind, text,
                                               dirs, reported):
    if spoil:
        spoil(data / "feats.h5")
    argv = TINY + options.split() + ["-infofn_exploc", "where.txt"]
    assert rtc.main(argv) == 1
    captured = capsys.readouterr()
    last = captured.err.splitlines()[-1]
    assert last.startswith("recon_train_console: %s: " % kind) and text in last
    exp = rtc.parse_run_settings(argv).exp_id
    made = sorted(["logs/" + p for p in tree(data / "logs")] +
                  ["runs/" + p for p in tree(data / "runs")])
    assert made == (["logs/" + exp, "runs/" + exp, "runs/%s/checkpoints" % exp] if dirs else [])
    # The location-info file is written before the data are read.
    assert (data / "where.txt").read_text() == "Rundir=runs/%s/checkpoints\nLogdir=logs/%s\n" % (
        exp, exp)
    assert ("Starting training" in captured.out) == reported


@pytest.mark.parametrize("options, text", [
    ("-H 0", "ERROR: -H 0: the cell size must be a whole number of at least 1."),
    ("-e 0", "ERROR: -e 0: the number of training epochs must be"),
    ("-e -1", "ERROR: -e -1: the number of training epochs must be"),
    ("-B 0", "ERROR: -B 0: the batch size must be"),
    ("-nl 0", "ERROR: -nl 0: the number of layers must be"),
    ("-subsample_train nan", "ERROR: -subsample_train nan: a subsample fraction must be"),
    ("-subsample_dev -0.5", "ERROR: -subsample_dev -0.5: a subsample fraction must be"),
    ("-train_dev_suffixes _a", "not enough values to unpack"),
    ("-dropout 1,1,1 -att 2", "ERROR: Dropout not implemented for Attention EncDec!"),
])
def test_bad_option_values_exit_2_with_usage_before_anything(rtc, data, capsys, options, text):
    # Later options override the tiny run's, so the run would otherwise train.
    with pytest.raises(SystemExit) as e:
        rtc.main(TINY + options.split() + ["-infofn_exploc", "where.txt"])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: recon_train_console ")
    assert err.splitlines()[-1].startswith("recon_train_console: error: ") and text in err
    assert tree(data / "runs") == [] and tree(data / "logs") == []
    assert not (data / "where.txt").exists()


def test_a_location_info_file_that_is_an_input_is_refused(rtc, data, capsys, file_tree):
    assert rtc.main(TINY) == 0
    checkpoint = "runs/%s/checkpoints-3" % EXP
    before = file_tree(data)
    for info, extra, clash in [("feats.h5", [], "feats.h5"),
                               ("./runs/../feats.h5", [], "feats.h5"),
                               (checkpoint + ".index", ["-m", checkpoint], checkpoint + ".index")]:
        with pytest.raises(SystemExit) as e:
            rtc.main(TINY + extra + ["-infofn_exploc", info])
        err = capsys.readouterr().err
        assert e.value.code == 2 and err.startswith("usage: recon_train_console ")
        assert ('recon_train_console: error: KORVEXTSLIBS1660E: ERROR: the output "%s" is the '
                'input "%s"' % (info, clash)) in err
        assert file_tree(data) == before


@pytest.mark.parametrize("what, info, text", [
    ("node", "where.txt", 'KORVEXTSLIBS1665E: ERROR: the output "where.txt" is not a regular '
     'file'),
    (None, "nodir/where.txt", 'KORVEXTSLIBS1667E: ERROR: the output "nodir/where.txt" cannot be '
     'written: "nodir" is not an existing folder.'),
])
def test_a_location_info_file_no_file_may_replace_is_refused(rtc, data, capsys, special_file,
                                                             what, info, text):
    if what:
        special_file(what, info)
    before = sorted(os.listdir(data))
    with pytest.raises(SystemExit) as e:
        rtc.main(TINY + ["-infofn_exploc", info])
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: recon_train_console ")
    assert "recon_train_console: error: " + text in err
    assert sorted(os.listdir(data)) == before          # no run or log folder made
    assert what is None or special_file.intact(what, info)


def test_a_full_disk_keeps_earlier_outputs(data, run_with_file_limit, file_tree):
    # A first run leaves a checkpoint and a log; the second continues from it.
    first = run_with_file_limit("recon_train_console", TINY, 1 << 30, data)
    assert first.returncode == 0, first.stderr[-3000:]
    meta = os.path.getsize(data / "runs" / EXP / "checkpoints-3.meta")
    (data / "where.txt").write_text("earlier\n")
    before = file_tree(data)
    again = TINY + ["-m", "runs/%s/checkpoints-3" % EXP, "-infofn_exploc", "where.txt"]
    checkpoint = ("KORVEXTSLIBS1663E: ERROR: could not write the checkpoint \"runs/%s/"
                  "checkpoints-6\": File too large. Its files were removed; the earlier "
                  "checkpoints stay as they were." % EXP)
    for limit, error in [
            (10, 'KORVEXTSLIBS1662E: ERROR: could not write "where.txt": File too large. '
                 "Nothing of it was kept: a file or directory of that name stays as it was."),
            (100, 'KORVEXTSLIBS1664E: ERROR: could not write the training log in "logs/%s": '
                  "File too large." % EXP),
            (5000, checkpoint),             # the variables
            (meta - 1, checkpoint)]:        # the graph, just short of its size
        done = run_with_file_limit("recon_train_console", again, limit, data)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == "recon_train_console: OSError: " + error, limit
        after = file_tree(data)
        # Only a new log of the failed run is added; nothing else changes, nothing is left.
        added = sorted(set(after) - set(before))
        assert all(name.startswith("logs/%s/events.out.tfevents." % EXP) for name in added)
        # The location-info file is written whole (past the smallest limit) or not at all.
        where = after.pop("where.txt")
        assert where == (b"earlier\n" if limit == 10 else
                         b"Rundir=runs/%s/checkpoints\nLogdir=logs/%s\n" % (EXP.encode(),
                                                                            EXP.encode()))
        assert {k: after[k] for k in before if k != "where.txt"} == {
            k: v for k, v in before.items() if k != "where.txt"}, limit


def test_stacked_all_layer_run_with_encoder_dropout_trains(rtc, data, capsys):
    # -AL with two layers feeds every layer's outputs to the decoder; -dropout_encdec is
    # accepted and builds nothing, with a warning.
    with pytest.warns(UserWarning, match="apply_encoder_dropout=True is accepted and left unused"):
        assert rtc.main(TINY + ["-nl", "2", "-AL", "-dropout_encdec", "-up"]) == 0
    experiment = data / "runs" / "exp_lr0.0010_LS4x2noL2UsePrevB8"
    assert "INFO: Training completed." in capsys.readouterr().out
    assert (experiment / "checkpoints-3.index").exists()


def test_importing_runs_nothing_help_and_usage(rtc, tmp_path, capsys):
    root = pathlib.Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", "import " + PIPELINE + ".recon_train_console"],
                          cwd=tmp_path, capture_output=True, text=True,
                          env={"PYTHONPATH": str(root / "src"), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0 and done.stdout == "" and list(tmp_path.iterdir()) == []
    with pytest.raises(SystemExit) as e:
        rtc.main(["--help"])
    assert e.value.code == 0
    out = " ".join(capsys.readouterr().out.split())
    assert "Encoder-Decoder Autoencoder Trainer." in out
    assert ("preprocessed data file in h5 format. Must contain following keys: {X_train_descr, "
            "X_train,Y_train,X_dev,Y_dev}") in out
    assert "Initial value to start off the decoder [-1.0]" in out
    for argv in (["-i", "x", "-rd", "r", "-ld", "l", "-e", "1", "-nl", "1"],
                 BASE + ["-H", "4", "-nl", "1", "--bogus"], BASE + ["-H", "4", "-nl"]):
        with pytest.raises(SystemExit) as e:
            rtc.main(argv)
        assert e.value.code == 2
    import tomllib
    scripts = tomllib.loads((root / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts["recon_train_console"].split(":")
    assert importlib.import_module(module) is rtc and getattr(rtc, func) is rtc.main
    assert rtc.DEFAULT_GO_VALUE == -1


def test_extracted_files_merge_and_train(rtc, alerts, tmp_path, monkeypatch, capsys):
    """Feature files of the extraction program, pooled by the merge program, trained on."""
    import json

    hfr = importlib.import_module(PIPELINE + ".halyard_features_cli_runner")
    tjc = importlib.import_module(PIPELINE + ".trait_join_console")
    monkeypatch.chdir(tmp_path)

    def extract(name, part, *extra):
        (tmp_path / (name + ".json")).write_text(json.dumps(part))
        (tmp_path / (name + ".fof")).write_text(name + ".json\n")
        assert hfr.main(["-i", name + ".fof", "-o", name + ".h5", "-t", "60", "-win", "4",
                         "-v", "v4", "-tfield", "time", "-s"] + list(extra)) == 0

    extract("a", alerts[:600])
    extract("b", alerts[600:], "-LD", "a.h5.dicts.json")   # same dictionaries as a
    extract("c", alerts[600:])                             # dictionaries of its own
    capsys.readouterr()

    (tmp_path / "bad.fof").write_text("a.h5\nc.h5\n")
    assert tjc.main(["-i", "bad.fof", "-o", "pool.h5"]) == 1
    assert "cannot be pooled" in capsys.readouterr().err and not (tmp_path / "pool.h5").exists()

    (tmp_path / "pool.fof").write_text("a.h5\nb.h5\n")
    assert tjc.main(["-i", "pool.fof", "-o", "pool.h5"]) == 0
    out = capsys.readouterr().out
    assert "WARN: \"b.h5\" has no encoder dictionaries file beside it" in out
    with h5py.File("pool.h5", "r") as f, h5py.File("a.h5", "r") as fa, h5py.File("b.h5", "r") as fb:
        n = len(fa["X_train"]) + len(fb["X_train"])
        segments = len(json.loads(fa["X_train_descr"][()]))
        assert f["X_train"].shape == (n, 4, segments)
        assert len(hfr.read_info(f, "trainset_info")) == n
        assert f["X_train_descr"][()] == fa["X_train_descr"][()]

    assert rtc.main(["-i", "pool.h5", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1",
                     "-H", "4", "-B", "64", "-subsample_train", "0.25", "-seed", "1"]) == 0
    exp = "exp_TrSubsamp0.25Seed1lr0.0010_LS4x1noL2B64"
    steps = -(-int(0.25 * n) // 64)
    assert (tmp_path / "runs" / exp / ("checkpoints-%d.index" % steps)).exists()
