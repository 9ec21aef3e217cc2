"""The saved-pipeline file (save and load) and the model-type query."""
import gzip
import logging
import os
import pickle
import stat

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import korvex_ts_libs.utils.score as score_module
from korvex_ts_libs.sklearn.korvex_stage_chain import KorvexTSPipeline
from korvex_ts_libs.utils.messages.messages import Messages
from korvex_ts_libs.utils.score import Score
from score_fakes import BadText, Est, FlattenAutoEnsembler, RaisingFlag, Unpicklable

LOGGER = "korvex_ts_libs.utils.score"


def dir_entries(path):
    return sorted(os.listdir(path))


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def test_logger_level_is_warning():
    assert logging.getLogger(LOGGER).level == logging.WARNING


# ---------------------------------------------------------------------------
# save


def test_round_trip_of_a_fitted_pipeline(tmp_path):
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(30, 3)), rng.normal(size=30)
    model = Pipeline([("scale", StandardScaler()), ("reg", LinearRegression())]).fit(X, y)
    path = tmp_path / "model"
    assert Score.save(model, str(path)) is True
    assert dir_entries(tmp_path) == ["model"]

    raw = gzip.decompress(path.read_bytes())
    assert raw[:2] == bytes([0x80, pickle.HIGHEST_PROTOCOL])  # one pickle, highest protocol
    restored = Score.load(str(path))
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))


def test_save_verbose_line(tmp_path, capsys):
    obj = Est(a=1)
    path = str(tmp_path / "m.gz")
    assert Score.save(obj, path, verbose=1) is True
    assert capsys.readouterr().out == "Saved model  %s  to file  %s\n" % (obj, path)
    assert Score.save(file_path=path, pipeline_obj=obj) is True
    assert capsys.readouterr().out == ""


def test_save_replaces_existing_content(tmp_path):
    path = tmp_path / "m"
    assert Score.save(Est(v=1), str(path))
    assert Score.save(Est(v=2), str(path))
    assert Score.load(str(path)) == Est(v=2)
    assert dir_entries(tmp_path) == ["m"]


@pytest.mark.parametrize("case", ["missing_dir", "unpicklable_new", "is_directory", "bad_str"])
def test_save_failures_return_false_and_warn(tmp_path, caplog, case):
    obj, path = Est(v=1), tmp_path / "m"
    if case == "missing_dir":
        path = tmp_path / "no" / "such" / "m"
    elif case == "unpicklable_new":
        obj = Unpicklable()
    elif case == "is_directory":
        path.mkdir()

    verbose = False
    if case == "bad_str":
        obj, verbose = BadText(v=1), True
    before = dir_entries(tmp_path)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Score.save(obj, str(path), verbose) is False
    assert records(caplog, logging.WARNING) == ["Could not save pipeline"]
    if case == "bad_str":
        # The file was written before the progress line failed.
        assert Score.load(str(path)) == obj
    else:
        # Nothing created, nothing left behind.
        assert dir_entries(tmp_path) == before
    if case == "is_directory":
        assert path.is_dir()


def test_failed_save_leaves_existing_file_untouched(tmp_path):
    path = tmp_path / "m"
    assert Score.save(Est(v="good"), str(path))
    good = path.read_bytes()
    assert Score.save(Unpicklable(), str(path)) is False
    assert path.read_bytes() == good
    assert dir_entries(tmp_path) == ["m"]
    assert Score.load(str(path)) == Est(v="good")


def test_interrupt_passes_through_and_cleans_up(tmp_path):
    class Interrupting(Est):
        def __reduce__(self):
            raise KeyboardInterrupt

    path = tmp_path / "m"
    assert Score.save(Est(v=1), str(path))
    good = path.read_bytes()
    with pytest.raises(KeyboardInterrupt):
        Score.save(Interrupting(), str(path))
    assert path.read_bytes() == good
    assert dir_entries(tmp_path) == ["m"]


def test_save_keeps_permissions_and_symlinks(tmp_path):
    path = tmp_path / "m"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    assert Score.save(Est(v=1), str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640

    link = tmp_path / "link"
    link.symlink_to(path)
    assert Score.save(Est(v=2), str(link))
    assert link.is_symlink()
    assert Score.load(str(path)) == Est(v=2)

    umask = os.umask(0)
    os.umask(umask)
    fresh = tmp_path / "fresh"
    assert Score.save(Est(), str(fresh))
    assert stat.S_IMODE(os.stat(fresh).st_mode) == 0o666 & ~umask


def test_save_accepts_path_objects(tmp_path):
    path = tmp_path / "m"
    assert Score.save(Est(v=3), path) is True
    assert Score.load(path) == Est(v=3)


# ---------------------------------------------------------------------------
# load


def expected_text(message_id, path):
    return Messages.get_message(str(path), message_id=message_id)


def test_load_missing_path_prints_then_fails(tmp_path, capsys, caplog):
    path = str(tmp_path / "absent")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(Exception) as info:
            Score.load(path, verbose=True)
    assert type(info.value) is Exception
    assert str(info.value) == expected_text("KORVEXTSLIBS0003E", path)
    assert capsys.readouterr().out == "Loading Model(s) from location  %s\n" % path
    assert records(caplog, logging.ERROR) == [str(info.value)]


def test_load_directory_fails(tmp_path):
    with pytest.raises(Exception, match="KORVEXTSLIBS0003E"):
        Score.load(str(tmp_path))


@pytest.mark.parametrize("content", [
    b"",                                              # empty file
    pickle.dumps(Est(v=1)),                           # not compressed
    gzip.compress(b"this is not a pickle"),           # compressed, not a pickle
    gzip.compress(pickle.dumps(Est(v=1)))[:-12],      # truncated stream
])
def test_load_unreadable_file(tmp_path, caplog, content):
    path = tmp_path / "m"
    path.write_bytes(content)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(Exception) as info:
            Score.load(str(path))
    assert type(info.value) is Exception
    # the catalogue text, then why (the gzip stream or its content)
    assert str(info.value).startswith(expected_text("KORVEXTSLIBS0001E", path) + " KORVEXTSLIBS031")
    assert records(caplog, logging.ERROR) == [str(info.value)]
    # The read failure stays attached as the error being handled.
    assert info.value.__context__ is not None


def test_load_none_fails(tmp_path):
    path = tmp_path / "m"
    path.write_bytes(gzip.compress(pickle.dumps(None)))
    with pytest.raises(Exception) as info:
        Score.load(str(path))
    assert str(info.value) == expected_text("KORVEXTSLIBS0002E", path)


def test_load_reads_only_the_first_object(tmp_path):
    path = tmp_path / "m"
    path.write_bytes(gzip.compress(pickle.dumps(Est(v=1)) + pickle.dumps(Est(v=2))))
    assert Score.load(str(path)) == Est(v=1)


def test_load_documents_that_it_trusts_its_file():
    doc = Score.load.__doc__
    assert "trust" in doc and "unpickl" in doc


def test_context_of_read_failure_is_the_caught_error(tmp_path):
    path = tmp_path / "m"
    path.write_bytes(b"plain bytes, no gzip")
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(Exception) as info:
            Score.load(str(path))
    assert isinstance(info.value.__context__, gzip.BadGzipFile)


# ---------------------------------------------------------------------------
# model type


def korvex_regressor(short_name, flag):
    return Est(short_name=short_name, is_exogenous_pipeline_=flag)


@pytest.mark.parametrize("pipeline, expected", [
    (Pipeline([("w", Est()), ("m", FlattenAutoEnsembler(is_exogenous_pipeline_=True))]),
     "exogenous"),
    (Est(is_exogenous_pipeline_=False), "non-exogenous"),
    (Est(is_exogenous_pipeline_=0), "non-exogenous"),
    (Est(is_exogenous_pipeline_=[1]), "exogenous"),
    # The flag alone decides, whatever the last step would be named.
    (KorvexTSPipeline([("w", korvex_regressor("SVR", True))]), "exogenous"),
    (KorvexTSPipeline([("w", korvex_regressor("RandomForest", False))]), "non-exogenous"),
    (KorvexTSPipeline([("a", Est()), ("w", korvex_regressor("SVM", True))]), "exogenous"),
    (Est(), "non-exogenous"),                 # no flag (the trend-to-residual forecaster)
    (RaisingFlag(), "non-exogenous"),         # a failing read counts as absent
])
def test_model_type(pipeline, expected):
    assert Score.get_model_type(pipeline) == expected


def test_model_type_flag_on_the_pipeline_wins():
    p = KorvexTSPipeline([("w", korvex_regressor("SVR", True))])
    p.is_exogenous_pipeline_ = False
    assert Score.get_model_type(p) == "non-exogenous"


def test_model_type_derived_time_series_pipeline_has_no_naming():
    class Derived(KorvexTSPipeline):
        pass

    assert Score.get_model_type(Derived([("w", korvex_regressor("SVR", True))])) == "non-exogenous"


def test_model_type_uses_the_naming_in_module_globals(monkeypatch):
    calls = []

    class Naming:
        @classmethod
        def get_names_from_korvex_estimator(cls, korvex_est):
            calls.append(korvex_est)
            return result

    monkeypatch.setattr(score_module, "Fit_toolkit", Naming)
    last = Est()
    p = KorvexTSPipeline([("a", Est()), ("w", last)])
    result = ("ExogenousAnything", "x")
    assert Score.get_model_type(p) == "exogenous" and calls == [last]
    result = ("exogenousLowerCase", "x")
    assert Score.get_model_type(p) == "non-exogenous"
    for bad, kind, text in [(("a",), ValueError, "not enough values to unpack"),
                            (("a", "b", "c"), ValueError, "too many values to unpack"),
                            (None, TypeError, "cannot unpack non-iterable")]:
        result = bad
        with pytest.raises(kind, match=text):
            Score.get_model_type(p)


def test_model_type_plain_pipeline_from_a_subclass():
    last = korvex_regressor("SVR", True)
    plain = Pipeline([("w", last)])

    class Shallow(Score):
        @classmethod
        def get_estimator(cls, pipeline_obj):
            return pipeline_obj

    assert Shallow.get_model_type(plain) == "exogenous"
    assert Score.get_model_type(plain) == "exogenous"  # via the last step's own flag
    assert Shallow.get_model_type(Pipeline([("w", korvex_regressor("RandomForestX", True))])) \
        == "exogenous"
