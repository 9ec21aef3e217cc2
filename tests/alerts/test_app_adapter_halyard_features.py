import importlib
import io
import json
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

from korvex_ts_libs.utils.messages.messages import AssertionTypeError, AssertionValueError

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"

# The encoder binds its tokenizer through lazy_import (a pinned dependency).
pytest.importorskip("lazy_import")

MODULE = PIPELINE + ".app_adapter_halyard_features"


@pytest.fixture(scope="module")
def mod():
    return importlib.import_module(MODULE)


@pytest.fixture(scope="module")
def Enc(mod):
    return mod.appAdapterHalyardFeatures


@pytest.fixture(scope="module")
def nltk_available():
    try:
        importlib.import_module("nltk.tokenize")
    except ImportError:
        pytest.skip("nltk is not installed")


def alert(**fields):
    base = {"id": "a", "service": ["svc"], "resource": "web01.api.eu.extra", "event": "down",
            "text": "disk full", "region": "eu", "datacenter": "dc1", "severity": "major"}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not None}


# Small dictionaries where every table has entries; codes are easy to read off.
MASTER = {
    "region": {"eu": 0, "us": 1}, "datacenter": {"dc1": 0}, "service": {"svc": 0, "db": 1},
    "event": {"down": 0, "up": 1}, "severity": {"major": 0, "minor": 1},
    "resource": [{"web": 0}, {"api": 0, "": 1}, {"api": 0}, {"eu": 0}, {"eu": 0}],
    "text": {"disk full": 0},
}


def test_import_loads_neither_tensorflow_nor_nltk():
    code = ("import sys, %s as m; m.appAdapterHalyardFeatures(); "
            "print('tensorflow' in sys.modules, 'nltk.tokenize.punkt' in sys.modules)" % MODULE)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


def test_constructor(Enc, mod):
    enc = Enc()
    assert (enc.feature_version, enc.verbose, enc.get_encoder_params()) == ("v4", True, None)
    assert list(enc.version_to_func_map) == ["v4", "v3", "v2", "v1"]
    assert enc.verbose_prefix == "appAdapterHalyardFeatures"
    assert isinstance(enc, mod.InputAdapterRawToEncoded)
    for bad in ("v5", 4):
        with pytest.raises(ValueError) as err:
            Enc(feature_version=bad)
        assert str(err.value) == ("ERROR: requested feature version %s is not supported "
                                  "(supported versions: v4,v3,v2,v1)" % bad)
    # A misspelt keyword is accepted (the base ignores it) and named in a warning.
    with pytest.warns(UserWarning, match="KORVEXTSLIBS0567W: .*keyword 'feature_versoin'"):
        enc = Enc(feature_versoin="v2")
    assert enc.feature_version == "v4" and not hasattr(enc, "feature_versoin")
    with pytest.warns(UserWarning) as caught:
        Enc("v2", False, None, 7, a=1, b=2)
    assert [str(w.message).split("'")[1] for w in caught] == ["a", "b"]


@pytest.mark.parametrize("text, tokens", [
    ("disk sda1 at 42", ["disk", "$NUM", "at", "$NUM"]),
    ("x\u00b2 a-b ½", ["$NUM", "a-b", "½"]),
    # Sentences end after ".", "!" or "?" and white space; each loses its full stop.
    ("Disk full. Restart now.", ["Disk", "full", ".", "Restart", "now", "."]),
    ("Down! Why?\tNo idea.\nRetry", ["Down", "!", "Why", "?", "No", "idea", ".", "Retry"]),
    ("v1.2 at 10.0.0.1.", ["$NUM", "at", "$NUM", "."]),
    ("", []),
])
def test_tokenizer(Enc, nltk_available, text, tokens):
    assert Enc.my_tokenize(text) == tokens


def test_text_symbols_hold_the_sentence_splits(Enc, nltk_available):
    alerts = [alert(text="Disk full. Restart now.")] * 11
    assert Enc.generate_lookup_dicts(alerts, "v1", verbose=False)["text"] == {
        "Disk full . Restart now .": 0}


def test_lookup(Enc):
    assert [Enc.encode_via_dict(s, {"a": 0, "b": 1}) for s in "bz"] == [1, 2]
    assert Enc.encode_via_dict("q", {}) == 0


@pytest.mark.parametrize("values, floor, expected", [
    (list("baabc"), 0, {"b": 0, "a": 1, "c": 2}),
    (list("baabc"), 1, {"b": 0, "a": 1}),
    ([], 0, {}),
])
def test_capped_dict(Enc, capsys, values, floor, expected):
    d = Enc.generate_capped_dict(values, floor)
    assert d == expected and list(d) == list(expected)
    assert capsys.readouterr().out == \
        "INFO: generate_capped_dict: created a dict with %d entries\n" % len(expected)
    for floor in (-1, None, "2"):
        with pytest.raises(AssertionValueError,
                           match="^KORVEXTSLIBS1408E: count_floor must be a number"):
            Enc.generate_capped_dict(values, floor)


def test_count_floor_is_strict(Enc):
    alerts = [alert(region="eu")] * 201 + [alert(region="us")] * 200
    d = Enc.generate_lookup_dicts(alerts, "v2", verbose=False)
    assert d["region"] == {"eu": 0}


def test_lookup_dicts_structure(Enc, nltk_available, capsys):
    alerts = [alert(resource="web01.api.eu.extra", text="one two three four five six seven"),
              alert(resource="nodots", timedelta="lt1m"),
              alert(resource="")] * 11
    v1 = Enc.generate_lookup_dicts(alerts, "v1", verbose=False)
    assert list(v1) == ["service", "event", "resource", "text"]
    assert capsys.readouterr().out.count("INFO") == 1          # v1 always reports "service"
    assert v1["resource"] == [{"web": 0, "nod": 1, "": 2}, {"api": 0}, {"api": 0}, {"eu": 0},
                              {"eu": 0}]
    assert "one two three four five six se" in v1["text"]
    v2 = Enc.generate_lookup_dicts(alerts, "v2", count_floor=0, verbose=False)
    # The first alert lacks the time difference: no dictionary for it, though
    # later alerts have the field.
    assert list(v2) == ["region", "datacenter", "service", "event", "severity", "resource",
                        "text"]
    assert Enc.generate_lookup_dicts(alerts, "v4", 0, False) == v2
    # A first alert with the field makes the dictionary, counted over the alerts
    # that have it; the others are no error.
    td = Enc.generate_lookup_dicts(alerts[1:], "v2", count_floor=0, verbose=False)
    assert list(td) == ["region", "datacenter", "service", "event", "severity", "timedelta",
                        "resource", "text"]
    assert td["timedelta"] == {"lt1m": 0}
    with pytest.raises(ValueError, match="^ERROR: unsupported encoder format v9$"):
        Enc.generate_lookup_dicts(alerts, "v9")


@pytest.mark.parametrize("version, resource, expected", [
    ("v3", "web01.api.eu.extra", [0, 0, 0, 0]),
    ("v4", "web01.api.eu.extra", [0, 0, 0, 0, 0, 0, 0]),
    ("v4", "nodots", [0, 0, 2, 2, 1, 1, 1]),
    ("v4", "web.", [0, 0, 0, 1, 1, 1, 1]),
    ("v3", "ab.cd", [0, 1, 2, 1]),
])
def test_resource_segments(Enc, version, resource, expected):
    master = dict(MASTER, resource=[{"web": 0, "ab": 1}, {"api": 0, "": 1}, {"api": 0},
                                    {"eu": 0}, {"eu": 0}])
    fn = getattr(Enc, "encode_one_halyard_alert_" + version)
    row, descr = fn(alert(resource=resource), master, None, 1)
    assert row == expected and len(descr) == len(expected)
    assert fn(alert(resource=resource), master) == expected


def test_v1_and_v2_vectors(Enc, nltk_available):
    row, descr = Enc.encode_one_halyard_alert_v1(alert(service=["db", "x"], text="disk  full"),
                                                 MASTER, generate_descr=True)
    assert row == [1, 0, 0, 0, 0, 0, 0, 0]
    assert descr == [("discrete", 3), ("discrete", 2), ("discrete", 3), ("discrete", 2),
                     ("discrete", 2), ("discrete", 2), ("discrete", 3), ("discrete", 2)]
    row = Enc.encode_one_halyard_alert_v2(alert(region="mars", timedelta="x"), MASTER)
    assert row == [2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]       # no timedelta table: 11 segments
    with_td = dict(MASTER, timedelta={"x": 0, "y": 1})
    assert Enc.encode_one_halyard_alert_v2(alert(timedelta="y"), with_td)[5] == 1
    # An alert without the field takes the time difference's null code.
    row, descr = Enc.encode_one_halyard_alert_v2(alert(), with_td, generate_descr=True)
    assert len(row) == len(descr) == 12 and row[5] == 2 and descr[5] == ("discrete", 3)


@pytest.mark.parametrize("version, fields, master, kind, text", [
    ("v2", {"datacenter": None, "event": None}, MASTER, RuntimeError,
     "ERROR: the key 'datacenter' (needed for format v2) not found in the alert object"),
    ("v2", {"resource": None}, MASTER, AssertionValueError,
     "KORVEXTSLIBS0564E: the alert has no 'resource' field, which feature version v2"),
    ("v3", {"event": None}, MASTER, RuntimeError, "(needed for format v3)"),
    ("v4", {"severity": None}, MASTER, RuntimeError, "'severity' (needed for format v2)"),
    ("v4", {}, dict(MASTER, severity={}), AssertionValueError,
     "KORVEXTSLIBS0563E: the 'severity' dictionary"),
    ("v4", {}, {k: v for k, v in MASTER.items() if k != "severity"}, KeyError, None),
    ("v1", {"service": None}, {k: v for k, v in MASTER.items() if k != "text"}, KeyError, None),
    # v1 checks the dictionary before the field.
    ("v1", {"service": None}, dict(MASTER, service={}), AssertionValueError, "'service' dictionary"),
    ("v1", {"service": None}, MASTER, AssertionValueError, "no 'service' field"),
    ("v1", {"event": None}, MASTER, AssertionValueError, "no 'event' field, which feature version v1"),
    ("v2", {"text": None}, MASTER, AssertionValueError, "no 'text' field"),
    ("v2", {}, dict(MASTER, text={}), AssertionValueError, "'text' dictionary"),
    ("v3", {}, dict(MASTER, resource=MASTER["resource"][:4]), AssertionValueError,
     "KORVEXTSLIBS0565E: .* exactly five dictionaries .* it holds 4"),
])
def test_per_alert_failures(Enc, version, fields, master, kind, text):
    fn = getattr(Enc, "encode_one_halyard_alert_" + version)
    with pytest.raises(kind) as err:
        fn(alert(**fields), master)
    if text:
        assert re.search(text, str(err.value)) or text in str(err.value)
    if kind is AssertionValueError:
        assert isinstance(err.value, AssertionError) and isinstance(err.value, ValueError)
    assert Enc.encode_one_halyard_alert_v3(alert(severity=None), MASTER) == [0, 0, 0, 0]


def test_encode_batch(Enc, capsys):
    enc = Enc("v4", encoder_dicts=MASTER)
    X, ids, descr = enc.encode([alert(id="x"), alert(id="x", event="??"), alert(id="z")])
    assert X.dtype == np.int64 and X.shape == (3, 7) and ids.tolist() == ["x", "x", "z"]
    assert X[1, 0] == descr[0][1] - 1                         # unknown symbol: the null code
    assert capsys.readouterr().out == "appAdapterHalyardFeatures (INFO): Processed 3 original alerts\n"
    # Assertion checks: AssertionErrors that are also the ValueError or TypeError
    # callers may catch.
    for bad, kind, text in [([], AssertionValueError, "KORVEXTSLIBS1407E: alerts is an empty list"),
                            ((alert(),), AssertionTypeError, "KORVEXTSLIBS1406E: .*got tuple"),
                            (None, AssertionTypeError, "KORVEXTSLIBS1406E: .*got NoneType"),
                            ("x", AssertionTypeError, "KORVEXTSLIBS1406E: .*got str"),
                            ([alert(), None], AssertionTypeError,
                             "KORVEXTSLIBS1406E: .*list holding NoneType")]:
        with pytest.raises(kind, match="^" + text):
            enc.encode(bad)
        if kind is AssertionTypeError:  # fit takes the same lists (an empty one is judged by its own checks)
            with pytest.raises(AssertionTypeError, match="^" + text):
                Enc("v4", verbose=False).fit(bad)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        Enc("v4", verbose=False).encode([alert()])


def test_assertion_checks_run_under_python_O():
    code = ("import %s as m\n" % MODULE +
            "from korvex_ts_libs.utils.messages.messages import AssertionValueError as A\n"
            "enc = m.appAdapterHalyardFeatures('v4', verbose=False, encoder_dicts={'event': {}})\n"
            "for call in (lambda: enc.encode([]), lambda: enc.encode([{'id': 1, 'event': 'x'}]),\n"
            "             lambda: m.appAdapterHalyardFeatures.generate_capped_dict([], -1)):\n"
            "    try:\n"
            "        call()\n"
            "    except A as e:\n"
            "        print(str(e)[:17])\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.stdout.split() == ["KORVEXTSLIBS1407E", "KORVEXTSLIBS0563E", "KORVEXTSLIBS1408E"], \
        out.stderr


def test_training_alerts_without_time_difference_encode(Enc, alerts, nltk_available):
    # The first alert decides the layout; training alerts that lack the field
    # still encode, with the null code, and the layout keeps its 12 segments.
    training = [dict(a) for a in alerts]
    for a in training[1::3]:
        del a["timedelta"]
    enc = Enc("v2", verbose=False)
    dicts = enc.fit(training)
    X, _, descr = enc.encode(training)
    assert X.shape == (len(training), 12) and len(descr) == 12
    assert (X[1::3, 5] == len(dicts["timedelta"])).all()
    assert (X[0::3, 5] < len(dicts["timedelta"])).any()
    # Without the field in the first alert: 11 segments, whatever the others hold.
    training[0].pop("timedelta")
    enc.fit(training)
    assert enc.encode(training)[0].shape == (len(training), 11)


def test_fit_on_corpus_and_small_training_sets(Enc, alerts, nltk_available):
    enc = Enc("v2", verbose=False)
    dicts = enc.fit(alerts)
    assert dicts is enc.get_encoder_params()
    X, ids, descr = enc.encode(alerts)
    assert X.shape == (len(alerts), 12)
    assert (X < np.array([c for _, c in descr])).all() and (X >= 0).all()
    # Too few alerts for the count floor: fit refuses and keeps the earlier dictionaries.
    with pytest.raises(ValueError, match="region, datacenter, service, severity came out empty"):
        enc.fit(alerts[:150])
    assert enc.get_encoder_params() is dicts
    small = Enc("v4", verbose=False)
    small.fit(alerts[:150], count_floor=5)
    assert small.encode(alerts[:150])[0].shape == (150, 7)


def test_save_load_round_trip(Enc, tmp_path, capsys):
    enc = Enc("v4", verbose=True, encoder_dicts=MASTER)
    with pytest.raises(RuntimeError, match=r"^appAdapterHalyardFeatures \(ERROR\): Save request "
                                           r"failed\. Encoder parameters not set\.$"):
        Enc().save(str(tmp_path / "none.json"))
    path = str(tmp_path / "enc.dicts.json")
    enc.save(path)
    text = open(path).read()
    assert text == json.dumps(MASTER, indent=4) and not text.endswith("\n")
    back = Enc("v4")
    back.load(path)
    assert back.get_encoder_params() == MASTER and list(back.get_encoder_params()) == list(MASTER)
    buf = io.StringIO()
    enc.save(buf)
    enc.save(buf)
    assert buf.getvalue() == text + text
    Enc(encoder_dicts={}).save(str(tmp_path / "empty.json"))
    assert open(tmp_path / "empty.json").read() == "{}"
    for bad in (3, b"x.json", tmp_path / "p.json"):
        with pytest.raises(ValueError, match="unsupported handle type"):
            enc.save(bad)
        with pytest.raises(ValueError, match="unsupported handle type"):
            enc.load(bad)


def test_numeric_symbols_are_refused_on_save(Enc, tmp_path):
    enc = Enc("v3", encoder_dicts=dict(MASTER, event={404: 0}))
    with pytest.raises(ValueError, match=r"'event' dictionary holds the symbol 404"):
        enc.save(str(tmp_path / "n.json"))
    assert not (tmp_path / "n.json").exists()


def test_obsolete_form_only_on_request(Enc, tmp_path, capsys):
    path = str(tmp_path / "enc.pkl")
    with open(path, "wb") as fh:
        pickle.dump(dict(MASTER, event={404: 0}), fh)
    enc = Enc("v3", verbose=True)
    with pytest.raises(ValueError, match="allow_pickle=True"):
        enc.load(path)
    assert enc.get_encoder_params() is None
    enc.load(path, allow_pickle=True)
    assert enc.get_encoder_params()["event"] == {404: 0}
    assert capsys.readouterr().out == "WARN: Pickle encoder dict format is obsolete!\n"

    class Evil:
        def __reduce__(self):
            return (print, ("side effect",))
    with open(path, "wb") as fh:
        pickle.dump({"event": Evil()}, fh)
    with pytest.raises(pickle.UnpicklingError, match="refers to builtins.print"):
        enc.load(path, allow_pickle=True)
    assert capsys.readouterr().out == ""
    with pytest.raises(FileNotFoundError):
        enc.load(str(tmp_path / "missing.json"))
    # Text that is not JSON is named by its file, read from a path or an open file.
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    named = ('KORVEXTSLIBS1668E: ERROR: the file "%s" is not valid JSON: Expecting property name '
             'enclosed in double quotes: line 1 column 2 (char 1)' % bad)
    with pytest.raises(json.JSONDecodeError) as e:
        enc.load(str(bad))
    assert str(e.value) == named
    with open(bad, "rb") as fh, pytest.raises(json.JSONDecodeError) as e:
        enc.load(fh)
    assert str(e.value) == named
    # JSON nested deeper than the reader goes, from a path or a handle
    (tmp_path / "deep.json").write_text("[" * 100000 + "]" * 100000)
    for source in (str(tmp_path / "deep.json"), io.StringIO("{\"a\": " * 50000 + "1" + "}" * 50000)):
        with pytest.raises(ValueError, match="KORVEXTSLIBS1457E: .* nested deeper than the JSON reader"):
            enc.load(source)
    assert enc.get_encoder_params()["event"] == {404: 0}


@pytest.mark.parametrize("name, allow_pickle, write", [
    ("d.json", False, lambda d: json.dumps(d, indent=4).encode()),
    ("d.pkl", True, pickle.dumps),
])
def test_damaged_dictionaries_files_fail_clearly(Enc, tmp_path, damaged_copies, bounded_memory,
                                                 name, allow_pickle, write):
    enc = Enc("v4", verbose=False, encoder_dicts=MASTER)
    path = tmp_path / name
    refused = 0
    with bounded_memory():
        for raw in damaged_copies(write(MASTER), 300, seed=len(name)):
            path.write_bytes(raw)
            try:
                enc.load(str(path), allow_pickle=allow_pickle)
            except (ValueError, pickle.UnpicklingError):   # JSON, UTF-8 and pickle errors
                assert enc.get_encoder_params() is MASTER   # kept when a load fails
                refused += 1
            enc.encoder_dicts = MASTER
    assert refused > 150


def test_encoded_alerts_train_the_sequence_autoencoder(Enc, alerts, tmp_path):
    srn = importlib.import_module(PIPELINE + ".seq_recon_net").seq_recon_net
    enc = Enc("v4", verbose=False)
    enc.fit(alerts)
    X, _, descr = enc.encode(alerts)
    windows = X[: (len(X) // 5) * 5].reshape(-1, 5, X.shape[1])
    feeds = srn.create_input_feed_list(descr, windows)
    model, _ = srn(5, descr).get_model_graph(cell_size=24, learning_rate=0.03,
                                             checkpoint_path=str(tmp_path / "s2s"))
    model.fit(feeds * 3, None, n_epoch=8, batch_size=16)
    # A perfect reconstruction still costs about ln(segments): the excess over
    # that floor must shrink clearly.
    floor = np.log(len(descr))
    first, last = model.loss_history[0], model.loss_history[-1]
    assert last - floor < 0.75 * (first - floor)
