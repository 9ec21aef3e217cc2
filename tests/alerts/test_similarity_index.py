import copy
import importlib
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
T0 = 1_700_000_000
STEP = 60
CONFIG = dict(modelfn="m", num_layers=1, cell_size=4, seq_length=3, l2_weight=0.0, fea_dim=2,
              fea_descr=[["discrete", 3]], dicts_fn="d.json", time_resolution=60,
              timefield="time", encoder_version="v4", origin_info="made here")


@pytest.fixture(scope="module")
def asi():
    return importlib.import_module(PIPELINE + ".alert_similarity_index")


def sort_by_time(alerts):
    return sorted(alerts, key=lambda a: a["time"]["epoch_time"])


class FakeWindowed:
    """Stands in for the windowed service: one row per alert, its "vec"."""

    made = []

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr,
                 dicts_fn, time_resolution, timefield="createTime", timeparsestr="%Y",
                 verbose=True, encoder_version="v2"):
        self.kwargs = dict(locals())
        del self.kwargs["self"]
        FakeWindowed.made.append(self)

    def get_embeddings(self, alerts):
        alerts = sort_by_time(alerts)
        return (np.array([a["vec"] for a in alerts], dtype=np.float32).reshape(len(alerts), -1),
                np.array([a["id"] for a in alerts], dtype=object),
                np.array([a["time"]["epoch_time"] for a in alerts], dtype=float))

    def get_oh_encodings(self, alerts):
        # Per-step identifiers and times, [rows, 2], the last step being the row's alert.
        vecs, ids, times = self.get_embeddings(alerts)
        return (vecs.astype(np.float64) * 2, np.stack([ids, ids], 1),
                np.stack([times - STEP, times], 1))


class FakeStatic:
    """Stands in for the static service: rows in the order given, (id, time object) pairs."""

    def __init__(self, modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr,
                 verbose=True, encoder_version="v2", timefield="updateTime", idfield="id"):
        self.timefield, self.verbose = timefield, verbose

    def get_embeddings(self, alerts):
        vecs = np.array([a["vec"] for a in alerts], dtype=np.float32)
        info = np.empty((len(alerts), 2), dtype=object)
        for i, a in enumerate(alerts):
            info[i] = a["id"], a[self.timefield]
        return vecs, info, list(range(len(alerts)))


@pytest.fixture
def fakes(asi, monkeypatch):
    FakeWindowed.made = []
    monkeypatch.setattr(asi, "RuntimeWindowedAEServer", FakeWindowed, raising=False)
    monkeypatch.setattr(asi, "RuntimeStaticAEServer", FakeStatic, raising=False)


def make_alerts(n=240, seed=0, planted=None):
    """Alerts one minute apart in two datacenters, each with a random 4-vector.

    `planted` = (first position of the copy, first position of the pattern, length): the
    vectors of the pattern positions are repeated at the copy positions.
    """
    rng = np.random.default_rng(seed)
    vecs = rng.normal(size=(n, 4))
    if planted:
        copy_at, pattern_at, length = planted
        vecs[copy_at:copy_at + length] = vecs[pattern_at:pattern_at + length]
    return [{"id": "a%d" % i, "time": {"epoch_time": T0 + STEP * i},
             "datacenter": "dc%d" % (i % 2), "region": "r1", "vec": vecs[i].tolist()}
            for i in range(n)]


def ranked(found):
    """The search rows of each drop of a leave-one-alert-out result."""
    return {k: v["scores"] for k, v in found.items() if k.startswith("dropped_alert_")}


def write(path, alerts):
    path.write_text(json.dumps(alerts))
    return str(path)


def index(asi, path, **kw):
    kw.setdefault("verbose", False)
    kw.setdefault("timefield", "time")
    return asi.SearchAndRankWindowedEmbeddings(dict(CONFIG), path, **kw)


@pytest.fixture
def alertfn(tmp_path):
    return write(tmp_path / "alerts.json", make_alerts())


# --------------------------------------------------------------------------------------
# Module and constructor


def test_import_changes_no_process_setting_and_needs_mmd(tmp_path):
    src = os.path.join(os.path.dirname(__file__), "..", "..", "src")
    code = (
        "import sys, warnings, importlib\n"
        "importlib.import_module('%s')\n" % PIPELINE +
        "path = list(sys.path)\n"
        "m = importlib.import_module('%s.alert_similarity_index')\n" % PIPELINE +
        "assert sys.path == path, 'path changed'\n"
        "assert ('ignore', None, Warning, None, 0) not in warnings.filters, 'warnings off'\n"
        "assert (m.EXP_ONE_HOT_ENCODINGS, m.EXP_STATIC_EMBEDDINGS) == (1, 2)\n"
        "a = m.SearchAndRankWindowedEmbeddings.__init__.__defaults__[1]\n"
        "assert a == [0.1, 0.5]\n"
        "print('ok')\n")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(src))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.stdout == "ok\n", run.stderr
    missing = "import sys; sys.modules['mmd'] = None\nimport %s.alert_similarity_index" % PIPELINE
    run = subprocess.run([sys.executable, "-c", missing], env=env, capture_output=True,
                         text=True)
    assert run.returncode == 1
    assert "RuntimeError: KORVEXTSLIBS0640E: ERROR: the MMD support module 'mmd' could not be imported" in run.stderr
    assert "make native" in run.stderr


@pytest.mark.parametrize("kw, error, match", [
    (dict(emb_database_output_cache_file="o", emb_database_input_cache_file="i"), ValueError,
     r"^ERROR: only one of the cache file options can be set at a time \(input or output\)$"),
    (dict(mmd_lib_version="v1"), AttributeError, "_mmd_v1"),
    (dict(experimental_operating_mode=3, experimental_static_emb_config={"modelfn": "s"}),
     ValueError, "^ERROR: unknown experimental mode 3$"),
    (dict(experimental_operating_mode=2), ValueError, "needs experimental_static_emb_config"),
    (dict(experimental_static_emb_config={"modelfn": "s"}), ValueError,
     "experimental mode is None; the static embeddings are used only with mode 2"),
])
def test_refusals_come_before_any_service_or_file(asi, fakes, tmp_path, kw, error, match):
    with pytest.raises(error, match=match):
        index(asi, str(tmp_path / "missing.json"), **kw)
    assert FakeWindowed.made == []


@pytest.mark.parametrize("alerts, config, error", [
    (make_alerts(1), CONFIG, AssertionError),
    ([{"id": "x", "updateTime": {"epoch_time": 1}}] * 3, CONFIG, AssertionError),
    ([{"id": "x", "time": {"when": 1}}] * 3, CONFIG, AssertionError),
    (make_alerts(10), dict(CONFIG, verbose=True), TypeError),
    (make_alerts(10), {k: v for k, v in CONFIG.items() if k != "dicts_fn"}, TypeError),
])
def test_bad_alerts_or_configuration(asi, fakes, tmp_path, alerts, config, error):
    path = write(tmp_path / "a.json", alerts)
    with pytest.raises(error):
        asi.SearchAndRankWindowedEmbeddings(config, path, verbose=False, timefield="time")


def test_construction(asi, fakes, alertfn, capsys):
    idx = index(asi, alertfn, verbose=True, mmd_lib_version="v3")
    out = capsys.readouterr().out
    svc = FakeWindowed.made[0]
    # Only the service's own parameters, verbose added; origin_info dropped.
    assert svc.kwargs == dict({k: v for k, v in CONFIG.items() if k != "origin_info"},
                              timeparsestr="%Y", verbose=True)
    assert idx.mmd_distance_routine is asi.SearchAndRankWindowedEmbeddings._mmd_v2
    assert idx._encoding_func == idx._get_embeddings and idx.static_embsrv is None
    assert idx.mmd_alphas is index(asi, alertfn).mmd_alphas  # the shared default list
    assert "INFO: Loaded 240 alerts from %s\n" % alertfn in out
    assert out.endswith("INFO: Processed 1 partitions, 240 total db vectors.\nINFO: Database ready.\n")
    assert list(idx.emb_db) == ["{'__ALL__': None}"]
    assert idx.alerts_for_db["{'__ALL__': None}"] is not idx.alerts_mastercopy
    assert idx.alerts_for_db["{'__ALL__': None}"] == idx.alerts_mastercopy
    assert idx.db_time_array["{'__ALL__': None}"].dtype == np.int64
    one_hot = index(asi, alertfn, experimental_operating_mode=asi.EXP_ONE_HOT_ENCODINGS)
    assert one_hot._encoding_func == one_hot._get_oh_encodings


@pytest.mark.parametrize("mode", [0, 3, -1, "1"])
def test_other_modes_without_static_configuration_use_the_windowed_embeddings(asi, fakes,
                                                                              alertfn, mode):
    idx = index(asi, alertfn, experimental_operating_mode=mode)
    assert idx._encoding_func == idx._get_embeddings and idx.static_embsrv is None
    found = ranked(idx.search_drop_each(END, LEN))
    assert found["dropped_alert_0"] and found == ranked(index(asi, alertfn).search_drop_each(END, LEN))


# --------------------------------------------------------------------------------------
# Query pool and window location


def test_query_pool(asi, fakes, tmp_path):
    alerts = make_alerts(12)[::-1]
    alerts[0]["datacenter"] = "tol05"
    idx = index(asi, write(tmp_path / "a.json", alerts))
    assert [a["id"] for a in idx.alerts_for_query] == ["a%d" % i for i in range(12)]
    np.testing.assert_array_equal(idx.sorted_query_alert_times, T0 + STEP * np.arange(12))
    idx._setup_query_constraints(" datacenter : dc1 , region: r1 ")
    assert [a["id"] for a in idx.alerts_for_query] == ["a%d" % i for i in (1, 3, 5, 7, 9)]
    idx._setup_query_constraints("datacenter:dc0,datacenter:tol05")  # the later value wins
    assert [a["id"] for a in idx.alerts_for_query] == ["a11"]
    idx._setup_query_constraints(None)
    assert len(idx.alerts_for_query) == 12 and idx.alerts_mastercopy[0]["datacenter"] == "tol05"
    for bad, error in [("a:b:c", ValueError), ("", ValueError), ("datacenter:dc1,", ValueError),
                       ("datacenter:", AssertionError)]:
        with pytest.raises(error):
            idx._setup_query_constraints(bad)
    with pytest.raises(ValueError, match=r"^ERROR: no alerts left after filtering! Check constraints\?$"):
        idx._setup_query_constraints("datacenter:nowhere")
    assert idx.alerts_for_query == [] and len(idx.sorted_query_alert_times) == 0


@pytest.mark.parametrize("times, end, length, tol, expected", [
    ([100, 200, 300, 400], 400, 300, 0.3, (0, 3)),
    ([100, 200, 300, 400], 350, 100, 0.3, (1, 2)),  # ties go to the lower index
    ([100, 200, 200, 300], 200, 100, None, (0, 1)),
    ([0, 210, 500], 210, 300, 0.3, (0, 1)),  # spans of 210 to 390 s fit 300 s at 30 %
    ([0, 209, 500], 209, 300, 0.3, (None, None)),
    ([0, 100, 490], 490, 300, 0.3, (1, 2)),
    ([0, 100, 491], 491, 300, 0.3, (None, None)),
    ([100, 200, 300], 300, 40, 0.3, (None, None)),  # start and end fall on one entry
    ([100, 200, 300, 1000], 1000, 900, None, (0, 3)),
    ([200, 0, 300], 300, 100, 0.3, (0, 2)),  # a zero time suspends the order check
])
def test_window_location(asi, fakes, alertfn, times, end, length, tol, expected):
    idx = index(asi, alertfn)
    got = idx._find_window_from_scratch(np.array(times, dtype=float), end, length, win_len_tol=tol)
    assert got == expected


def test_window_location_failures(asi, fakes, alertfn, capsys):
    idx = index(asi, alertfn, verbose=True)
    capsys.readouterr()
    with pytest.raises(RuntimeError, match=r"^ERROR: Alert ordering seems off. time1=100.000000 time0=200.000000$"):
        idx._find_window_from_scratch(np.array([200.0, 100.0, 300.0]), 300, 100)
    with pytest.raises(AssertionError):
        idx._find_window_from_scratch(np.array([1.0]), 1, 1)
    assert capsys.readouterr().out == "you got a problem\n"
    with pytest.raises(AssertionError):
        idx._find_window_from_scratch([1.0, 2.0], 2, 1)
    idx.has_shown_warn = False
    for _ in range(2):
        idx._find_window_from_scratch(np.array([100.0, 200.0, 300.0]), 300.7, 150, win_len_tol=0.3)
    assert capsys.readouterr().out == ("INFO: failed to find window within tolerance of 30.0% "
                                       "ending at 300.. continuing (will not show repeated "
                                       "warnings).\n")


# --------------------------------------------------------------------------------------
# Database build and projection


def test_partitions(asi, fakes, tmp_path, capsys):
    alerts = make_alerts(13)  # dc0: 7 alerts, dc1: 6
    for a in alerts[:4]:
        a["region"] = "small"
    path = write(tmp_path / "a.json", alerts)
    idx = index(asi, path, verbose=True,
                staggered_filters=" datacenter:dc0 , region:small,datacenter:,datacenter:dc0")
    out = capsys.readouterr().out
    keys = ["{'datacenter': 'dc0'}", "{'datacenter': ''}"]
    assert list(idx.emb_db) == keys and list(idx.db_time_array) == keys
    assert list(idx.db_alertid_array) == keys and list(idx.alerts_for_db) == keys
    assert "WARN: -- --> Partition size too small SKIPPING...\n" in out  # 4 alerts
    assert "INFO: -- --> Generating embeddings for this partition (size = 7)\n" in out
    assert "INFO: Processed 2 partitions, 20 total db vectors.\n" in out
    # An empty value keeps every alert whose field holds text; partitions share alerts.
    assert [a["id"] for a in idx.alerts_for_db[keys[1]]] == ["a%d" % i for i in range(13)]
    assert idx.alerts_for_db[keys[0]][0] is idx.alerts_for_db[keys[1]][0]
    assert list(idx.db_alertid_array[keys[0]]) == ["a%d" % i for i in range(0, 13, 2)]
    times = idx.db_time_array[keys[0]]
    assert times.dtype == np.int64 and list(times) == [T0 + STEP * i for i in range(0, 13, 2)]
    for filters, error in [("datacenter", ValueError), ("a:b:c", ValueError),
                           ("datacenter :dc0", KeyError), (":dc0", ValueError),
                           ("datacenter:dc0,", ValueError), (["datacenter:dc0"], TypeError)]:
        with pytest.raises(error, match="datacenter |<field>:<value>|None or text"):
            index(asi, path, staggered_filters=filters)


def test_projection(asi, fakes, tmp_path):
    path = write(tmp_path / "a.json", make_alerts(60))
    idx = index(asi, path, staggered_filters="datacenter:dc0,datacenter:dc1", pca_dim=2)
    rows = np.vstack([np.array([a["vec"] for a in make_alerts(60)[k::2]]) for k in (0, 1)])
    from sklearn.decomposition import PCA
    full = PCA(n_components=4).fit(rows)
    got = np.vstack(list(idx.emb_db.values()))
    assert got.shape == (60, 2)
    # The kept components are the leading ones of the full projection.
    np.testing.assert_allclose(np.abs(got), np.abs(full.transform(rows)[:, :2]), atol=1e-5)
    q = idx._get_embeddings(make_alerts(60)[:3])[0]
    raw = np.array([a["vec"] for a in make_alerts(60)[:3]], dtype=np.float32)
    np.testing.assert_array_equal(q, idx.pca.transform(raw)[:, :2])
    for dim in (0, 4, 5):
        with pytest.raises(ValueError, match=r"from 1 to one less than the width of the "
                                             r"embeddings \(4 here\); got %d" % dim):
            index(asi, path, pca_dim=dim)
    with pytest.raises(ValueError, match="nothing to project with pca_dim=2"):
        index(asi, path, staggered_filters="datacenter:nowhere", pca_dim=2)


# --------------------------------------------------------------------------------------
# Cache file


def test_cache_round_trip(asi, fakes, tmp_path, capsys):
    path = write(tmp_path / "a.json", make_alerts(80))
    cache = str(tmp_path / "db.cache")
    built = index(asi, path, staggered_filters="datacenter:dc0,region:r1", pca_dim=3,
                  emb_database_output_cache_file=cache, verbose=True)
    assert ("INFO: Saved database file in %s. This file can be used with next instantiation\n"
            % cache) in capsys.readouterr().out
    assert sorted(os.listdir(tmp_path)) == ["a.json", "db.cache"]  # no temporary file left
    # Plain arrays and JSON: readable without unpickling.
    with np.load(cache, allow_pickle=False) as z:
        assert "__meta__" in z.files and "emb_db/0" in z.files
    loaded = index(asi, path, emb_database_input_cache_file=cache, staggered_filters="x:y",
                   verbose=True, pca_dim=1)
    out = capsys.readouterr().out
    assert "WARN: Option staggered_filters is ignored when loading from cache!\n" in out
    assert out.endswith("INFO: Loaded database cache from %s\n" % cache)
    assert list(loaded.emb_db) == list(built.emb_db)
    for name in ("emb_db", "db_time_array", "db_alertid_array"):
        for k in built.emb_db:
            a, b = getattr(built, name)[k], getattr(loaded, name)[k]
            assert a.dtype == b.dtype and a.shape == b.shape
            np.testing.assert_array_equal(a, b)
    assert loaded.pca_dim == 3 and loaded.info_db is None and loaded.timeids_db is None
    rows = np.random.default_rng(1).normal(size=(5, 4)).astype(np.float32)
    np.testing.assert_array_equal(loaded.pca.transform(rows), built.pca.transform(rows))
    assert loaded.alerts_for_db == built.alerts_for_db
    # Alerts in two partitions are one object again.
    k0, k1 = list(loaded.alerts_for_db)
    assert loaded.alerts_for_db[k0][0] is loaded.alerts_for_db[k1][0]
    # Searches over the loaded index give the same rows.
    assert (loaded.search_drop_each(T0 + STEP * 70, 600)
            .keys() == built.search_drop_each(T0 + STEP * 70, 600).keys())


def test_cache_without_projection_and_with_other_identifiers(asi, fakes, tmp_path):
    path = write(tmp_path / "a.json", make_alerts(20))
    cache = str(tmp_path / "c")
    built = index(asi, path, emb_database_output_cache_file=cache)
    assert not os.path.exists(cache + ".npz")
    built.db_alertid_array["{'__ALL__': None}"] = np.arange(20)  # numeric ids
    built.info_db = {"made": [1, 2]}
    built._dump_emb_db(cache)
    loaded = index(asi, path, emb_database_input_cache_file=cache, pca_dim=2)
    assert loaded.pca is None and loaded.pca_dim is None
    assert loaded.db_alertid_array["{'__ALL__': None}"].dtype == np.arange(1).dtype
    assert loaded.info_db == {"made": [1, 2]}
    # No partition at all: empty tables go and come back.
    empty = index(asi, path, staggered_filters="datacenter:none",
                  emb_database_output_cache_file=str(tmp_path / "e"))
    again = index(asi, path, emb_database_input_cache_file=str(tmp_path / "e"))
    assert again.emb_db == {} and again.alerts_for_db == {} and empty.emb_db == {}
    assert again.search_drop_each(T0 + STEP * 15, 600)["dropped_alert_0"]["scores"] == []


class Boom:
    def __reduce__(self):
        return (os.mkdir, ("/tmp/should-not-exist-%d" % os.getpid(),))


def test_cache_loading_runs_no_code_and_refuses_other_files(asi, fakes, tmp_path):
    path = write(tmp_path / "a.json", make_alerts(20))
    evil = tmp_path / "evil.pkl"
    evil.write_bytes(pickle.dumps({"emb_db": Boom()}))
    with pytest.raises(ValueError, match="pickled"):
        index(asi, path, emb_database_input_cache_file=str(evil))
    assert not os.path.exists("/tmp/should-not-exist-%d" % os.getpid())
    plain = tmp_path / "plain.npz"
    np.savez(plain, x=np.zeros(2))
    with pytest.raises(ValueError, match="not a similarity-index cache"):
        index(asi, path, emb_database_input_cache_file=str(plain))
    meta = {"format": "korvex-similarity-cache", "version": 1, "emb_db": None}
    with open(plain, "wb") as f:
        np.savez(f, __meta__=np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8))
    with pytest.raises(AssertionError):
        index(asi, path, emb_database_input_cache_file=str(plain))
    with pytest.raises(FileNotFoundError):
        index(asi, path, emb_database_input_cache_file=str(tmp_path / "none"))
    # Something that cannot be stored as plain data is refused, and nothing is left behind.
    idx = index(asi, path)
    idx.info_db = {"x": object()}
    with pytest.raises(ValueError, match="cannot store the database"):
        idx._dump_emb_db(str(tmp_path / "bad"))
    assert not os.path.exists(tmp_path / "bad")


def earlier_form_cache(built, path):
    """Writes the index's database as the earlier cache form: one pickled mapping."""
    mapping = {"emb_db": built.emb_db, "pca": built.pca,
               "db_alertid_array": built.db_alertid_array,
               "db_time_array": built.db_time_array, "alerts_for_db": built.alerts_for_db,
               "info_db": None, "timeids_db": None, "pca_dim": built.pca_dim}
    with open(path, "wb") as f:
        pickle.dump(mapping, f, protocol=4)
    return str(path)


@pytest.mark.parametrize("pca_dim", [None, 3])
def test_pickled_cache_of_the_earlier_form_loads_on_request(asi, fakes, tmp_path, pca_dim):
    path = write(tmp_path / "a.json", make_alerts(80))
    npz = str(tmp_path / "db.cache")
    built = index(asi, path, staggered_filters="datacenter:dc0,datacenter:dc1", pca_dim=pca_dim,
                  emb_database_output_cache_file=npz)
    old = earlier_form_cache(built, tmp_path / "db.pkl")
    with pytest.raises(ValueError, match="KORVEXTSLIBS1500E.*allow_pickle=True.*"
                                         "-P/--allowPickle"):
        index(asi, path, emb_database_input_cache_file=old)
    loaded = index(asi, path, emb_database_input_cache_file=old, allow_pickle=True)
    via_npz = index(asi, path, emb_database_input_cache_file=npz)
    assert list(loaded.emb_db) == list(via_npz.emb_db)
    for name in ("emb_db", "db_time_array", "db_alertid_array"):
        for k in via_npz.emb_db:
            np.testing.assert_array_equal(getattr(loaded, name)[k], getattr(via_npz, name)[k])
    assert loaded.alerts_for_db == via_npz.alerts_for_db and loaded.pca_dim == pca_dim
    assert (loaded.pca is None) == (pca_dim is None)
    for t in (T0 + STEP * 70, T0 + STEP * 40):
        a, b = loaded.search_drop_each(t, 600), via_npz.search_drop_each(t, 600)
        assert a.keys() == b.keys()
        for key in a:
            if key.startswith("dropped_alert_"):
                assert a[key]["scores"] == b[key]["scores"]


def test_pickled_cache_is_read_as_plain_data_only(asi, fakes, tmp_path):
    path = write(tmp_path / "a.json", make_alerts(20))
    idx = index(asi, path, allow_pickle=True)
    before = idx.emb_db
    evil = tmp_path / "evil.pkl"
    evil.write_bytes(pickle.dumps({"emb_db": Boom(), "db_alertid_array": {},
                                   "db_time_array": {}}, protocol=4))
    with pytest.raises(pickle.UnpicklingError):
        idx._load_emb_db_fom_cache_file(str(evil))
    assert not os.path.exists("/tmp/should-not-exist-%d" % os.getpid())
    # The reader's checks of the mapping: the required keys, a mapping, a PCA.
    cases = [({"emb_db": {}, "db_time_array": {}}, AssertionError, None),
             ([1, 2], ValueError, "not a mapping"),
             ({"emb_db": {}, "db_alertid_array": {}, "db_time_array": {}, "pca": [1.0],
               "pca_dim": 1}, ValueError, "not a fitted PCA")]
    for mapping, error, match in cases:
        evil.write_bytes(pickle.dumps(mapping, protocol=4))
        with pytest.raises(error, match=match):
            idx._load_emb_db_fom_cache_file(str(evil))
        assert idx.emb_db is before
    evil.write_bytes(pickle.dumps({"emb_db": {}, "db_alertid_array": {}, "db_time_array": {},
                                   "pca": None}, protocol=4))
    with pytest.raises(KeyError, match="pca_dim"):
        idx._load_emb_db_fom_cache_file(str(evil))


def npy_member(shape, data, descr="<f8"):
    import io
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue() + data


def test_cache_sizes_are_checked_against_the_file(asi, fakes, tmp_path):
    import zipfile
    path = write(tmp_path / "a.json", make_alerts(20))
    idx = index(asi, path)
    meta = {"format": "korvex-similarity-cache", "version": 1,
            "emb_db": {"keys": ["k"], "objects": {}},
            "db_alertid_array": {"keys": ["k"], "objects": {}},
            "db_time_array": {"keys": ["k"], "objects": {}}}
    cases = [
        # An array header declaring 10**11 values over 80 bytes of data.
        ({"emb_db/0.npy": npy_member((10 ** 11,), bytes(80))}, "declares \\(100000000000,\\)"),
        ({"emb_db/0.npy": npy_member((10 ** 6, 10 ** 6), bytes(8))}, "more than the"),
        # An identifier table whose declared shape is not that of its values.
        ({"emb_db/0.npy": npy_member((1,), bytes(8))}, "declared shape"),
    ]
    for members, match in cases:
        fn = tmp_path / "bad.cache"
        m = dict(meta)
        if match == "declared shape":
            m["db_alertid_array"] = {"keys": ["k"], "objects": {
                "0": {"shape": [10 ** 11], "values": ["a"]}}}
        with zipfile.ZipFile(fn, "w") as z:
            z.writestr("__meta__.npy", npy_member(
                (len(json.dumps(m)),), json.dumps(m).encode(), descr="|u1"))
            for name, data in members.items():
                z.writestr(name, data)
            for name in ("db_alertid_array/0.npy", "db_time_array/0.npy"):
                if name not in members:
                    z.writestr(name, npy_member((1,), bytes(8)))
        with pytest.raises(ValueError, match="not a similarity-index cache.*" + match):
            idx._load_emb_db_fom_cache_file(str(fn))
        assert idx.emb_db == {"{'__ALL__': None}": idx.emb_db["{'__ALL__': None}"]}


def test_damaged_caches_load_whole_or_fail_clearly(asi, fakes, tmp_path):
    import tracemalloc
    path = write(tmp_path / "a.json", make_alerts(80))
    good = tmp_path / "good.cache"
    built = index(asi, path, staggered_filters="datacenter:dc0,datacenter:dc1", pca_dim=3,
                  emb_database_output_cache_file=str(good))
    built.db_alertid_array["{'datacenter': 'dc0'}"] = np.arange(40)
    built._dump_emb_db(str(good))
    raw = good.read_bytes()
    rng = np.random.default_rng(0)
    variants = [raw[:n] for n in range(0, len(raw), max(1, len(raw) // 150))]
    variants += [raw[:-n] for n in (1, 2, 22, 23, 46)]
    for at in rng.integers(0, len(raw), size=300):
        b = bytearray(raw)
        b[at] ^= 1 << int(rng.integers(0, 8))
        variants.append(bytes(b))
    # Digits of every array header changed, which changes the declared shapes.
    for at in [i for i in range(len(raw) - 8) if raw[i:i + 8] == b"'shape':"]:
        for digit in b"19":
            b = bytearray(raw)
            b[at + 10:at + 14] = bytes([digit]) * 4
            variants.append(bytes(b))
    idx = index(asi, path)
    loaded = failed = 0
    for data in variants:
        fn = tmp_path / "damaged.cache"
        fn.write_bytes(data)
        tracemalloc.start()
        try:
            idx._load_emb_db_fom_cache_file(str(fn))
        except ValueError as e:
            assert "is not a similarity-index cache" in str(e)
            failed += 1
        else:
            loaded += 1
            assert list(idx.emb_db) == list(built.emb_db)
            for k in built.emb_db:
                np.testing.assert_array_equal(idx.emb_db[k], built.emb_db[k])
                np.testing.assert_array_equal(idx.db_alertid_array[k], built.db_alertid_array[k])
            assert idx.alerts_for_db == built.alerts_for_db
        finally:
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
        assert peak < 50 * len(raw) + (1 << 20), peak
    assert failed > 100 and loaded > 0


# --------------------------------------------------------------------------------------
# Searches

PLANT = (200, 60, 12)  # positions 200..211 repeat the vectors of 60..71
END = T0 + STEP * 211
LEN = STEP * 11
ALL = "{'__ALL__': None}"


@pytest.fixture
def planted(tmp_path):
    return write(tmp_path / "planted.json", make_alerts(240, seed=5, planted=PLANT))


def brute_force(query, window, alphas=(0.1, 0.5)):
    k = lambda P, Q, g: np.exp(-g * ((P[:, None] - Q[None]) ** 2).sum(-1)).mean()
    return sum(k(query, query, g) + k(window, window, g) - 2 * k(query, window, g)
               for g in alphas)


def test_leave_one_out_finds_the_planted_window(asi, fakes, planted, capsys):
    idx = index(asi, planted, verbose=True)
    capsys.readouterr()
    res = idx.search_drop_each(END, LEN)
    out = capsys.readouterr().out
    ids = ["a%d" % i for i in range(200, 212)]
    assert list(res) == ["all_window_alerts"] + ["dropped_alert_%d" % j for j in range(12)]
    assert res["all_window_alerts"] == ids
    assert "INFO: Adjusting window_len to 660.0 (0.18 hrs), to match query length found, per " \
           "user option.\n" in out
    assert "INFO: removing alert 12 (index 211) of total 12 from query\n" in out
    assert "INFO: Query created with size (11, 4)\n" in out
    db = idx.emb_db[ALL].astype(np.float64)
    for j in range(12):
        rec = res["dropped_alert_%d" % j]
        assert list(rec) == ["id", "query_embedding", "query_info", "query_timeids", "scores"]
        assert rec["id"] == ids[j] and list(rec["query_info"]) == ids[:j] + ids[j + 1:]
        scores = rec["scores"]
        assert [type(x) for x in scores[0]] == [float, str, int, int]
        assert [r[0] for r in scores] == sorted(r[0] for r in scores)
        # The best window is the planted copy (for an inner drop: at the edges the copy
        # shifted by one is as close), at the right distance.
        planted_row = [r for r in scores if r[2:] == (T0 + STEP * 60, T0 + STEP * 71)][0]
        assert 0 < j < 11 and scores[0] == planted_row or j in (0, 11)
        q = rec["query_embedding"].astype(np.float64)
        assert abs(planted_row[0] - brute_force(q, db[60:72])) < 1e-12
        # No window starting or ending inside the query's span is listed.
        for _, _, start, end in scores:
            assert not (T0 + STEP * 200 <= end <= END or T0 + STEP * 200 <= end - LEN <= END)
    json.dumps({k: v["scores"] for k, v in res.items() if k != "all_window_alerts"})
    # The single-query search ranks the same rows for the same drop.
    rows, info = idx.search(END, LEN, 3)
    assert info == {"all_window_alerts": ids, "dropped_alert": "a203"}
    assert rows == res["dropped_alert_3"]["scores"]
    assert idx.search(END, LEN, None, topk=2)[0] == idx.search(END, LEN, None)[0][:2]


def test_subsampling_and_partitions(asi, fakes, planted, capsys):
    idx = index(asi, planted, staggered_filters="datacenter:dc0,datacenter:dc1", verbose=True)
    capsys.readouterr()
    res = idx.search_drop_each(END, LEN, subsample_search=10)
    assert "WARN: running search with subsampling factor 10\n" in capsys.readouterr().out
    rows = res["dropped_alert_0"]["scores"]
    assert {r[1] for r in rows} == {"{'datacenter': 'dc0'}", "{'datacenter': 'dc1'}"}
    # 120 rows a partition: every tenth row may end a window.
    ends = {(r[1], (r[3] - T0) // STEP // 2) for r in rows}
    assert all(pos % 10 == 0 for _, pos in ends)
    full = idx.search_drop_each(END, LEN)["dropped_alert_0"]["scores"]
    assert set(rows) < set(full)


@pytest.mark.parametrize("call, out", [
    (lambda idx: idx.search_drop_each(T0 - 10_000, LEN), ""),
    (lambda idx: idx.search_drop_each(END, STEP * 2, adapt_window_len=False),
     "WARN: Insufficient number of alerts found within the requested window (2)\n"),
    # 7 minutes of alerts where 13 were asked for: outside the tolerance.
    (lambda idx: idx.search_drop_each(T0 + STEP * 239 + 400, 800, adapt_window_len=True), ""),
])
def test_no_query_window(asi, fakes, planted, capsys, call, out):
    idx = index(asi, planted)
    assert call(idx) == {} and capsys.readouterr().out == out


def test_hit_list(asi, fakes, planted, capsys):
    idx = index(asi, planted, verbose=True)
    capsys.readouterr()
    res = idx.search_drop_each(END, LEN, alert_hit_list=["a1", "a2"])
    assert list(res) == ["all_window_alerts"]
    assert capsys.readouterr().out.endswith(
        "WARNING: none of the window alerts are hits...BAILING OUT as per option.\n")
    res = idx.search_drop_each(END, LEN, alert_hit_list={"a205"})
    assert len(res) == 13
    assert "INFO: There are 1 hits within the window of 12 alerts. Proceeding.\n" in \
        capsys.readouterr().out


@pytest.mark.parametrize("value", [0, 1.5, None, "2", True])
def test_subsampling_factor_that_is_no_whole_number_or_0_is_refused(asi, fakes, planted, value):
    idx = index(asi, planted)
    with pytest.raises(ValueError, match="subsample_search must be a whole number other than 0"):
        idx.search_drop_each(END, LEN, subsample_search=value)
    with pytest.raises(ValueError, match="subsample_search"):
        idx.search(END, LEN, None, subsample_search=value)


@pytest.mark.parametrize("value", [-1, -50])
def test_subsampling_factor_below_one_acts_as_one(asi, fakes, planted, capsys, value):
    idx = index(asi, planted, staggered_filters="datacenter:dc0,datacenter:dc1")
    found = ranked(idx.search_drop_each(END, LEN, subsample_search=value))
    assert found["dropped_alert_0"] and found == ranked(idx.search_drop_each(END, LEN))
    assert idx.search(END, LEN, 2, subsample_search=value) == idx.search(END, LEN, 2)
    idx.verbose = True
    capsys.readouterr()
    idx.search(END, LEN, None, subsample_search=value)
    assert "WARN: running search with subsampling factor %d\n" % value in capsys.readouterr().out


def test_unusable_drops(asi, fakes, planted, capsys, monkeypatch):
    idx = index(asi, planted)
    encode = idx._get_embeddings

    def picky(alerts):
        ids = {a["id"] for a in alerts}
        if "a205" not in ids:
            raise ValueError("an alert the encoder refuses")
        if "a206" not in ids:
            return encode(alerts[:1])
        return encode(alerts)

    monkeypatch.setattr(idx, "_encoding_func", picky)
    res = idx.search_drop_each(END, LEN)
    out = capsys.readouterr().out
    assert ("KORVEXTSLIBS0644E: ERROR: the query without alert a205 could not be encoded (an "
            "alert the encoder refuses). Ignoring this drop.\n") in out
    assert out.count("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.") == 1
    for j in (5, 6):
        rec = res["dropped_alert_%d" % j]
        assert rec == {"id": "a%d" % (200 + j), "query_embedding": None, "query_info": None,
                       "query_timeids": None, "scores": []}
    assert res["dropped_alert_7"]["scores"][0][1:] == (ALL, T0 + STEP * 60, T0 + STEP * 71)
    monkeypatch.setattr(idx, "_encoding_func", lambda alerts: encode(alerts[:1]))
    assert idx.search_drop_each(END, LEN) == {}
    assert capsys.readouterr().out.endswith("WARN: No queries found for this task - nothing to do!\n")


def test_wrong_width_and_routine(asi, fakes, planted, tmp_path, monkeypatch):
    idx = index(asi, planted)
    wide = lambda alerts: (np.ones((len(alerts), 5)), None, None)
    encode, idx._encoding_func = idx._encoding_func, wide
    with pytest.raises(RuntimeError, match=r"^ERROR: Query vs. DB encoding dimensions \(5 vs. 4\) "
                                           r"differ! \(wrong cache\?\)$"):
        idx.search_drop_each(END, LEN)
    idx._encoding_func = encode
    idx.mmd_distance_routine = print
    with pytest.raises(RuntimeError, match="^ERROR: Unknown mmd_distance_routine$"):
        idx.search_drop_each(END, LEN)
    with pytest.raises(RuntimeError, match="^ERROR: unknown mmd routine$"):
        idx.search(END, LEN, None)
    # A projected cache read by an index whose service has another width.
    cache = str(tmp_path / "c")
    index(asi, planted, pca_dim=2, emb_database_output_cache_file=cache)
    other = index(asi, planted, emb_database_input_cache_file=cache)
    monkeypatch.setattr(other.embsrv, "get_embeddings", wide)
    with pytest.raises(RuntimeError, match=r"dimensions \(5 vs. 4\)"):
        other.search_drop_each(END, LEN)


def test_single_query_search_edges(asi, fakes, planted, capsys):
    idx = index(asi, planted)
    three = STEP * 2
    assert idx.search(END, three, None, adapt_window_len=False)[0] != []
    assert idx.search(END, three, 0, adapt_window_len=False) == ([], {})
    assert "(2)" in capsys.readouterr().out
    with pytest.raises(ValueError, match="not in list"):
        idx.search(END, LEN, 12)
    rows, info = idx.search(END, LEN, None, alert_hit_list=[])
    assert rows == [] and list(info) == ["all_window_alerts"]


def test_mmd_routine(asi):
    route = asi.SearchAndRankWindowedEmbeddings._mmd_v2
    A, B = np.eye(3), np.ones((2, 3))
    d = route([A, B], [A], [0.1, 0.5])
    assert d.shape == (2, 1) and d[0, 0] == 0.0
    assert abs(d[1, 0] - brute_force(B, A)) < 1e-12
    for x, y in [((A,), [A]), ([], [A]), ([A[0]], [A]), ([A], [])]:
        with pytest.raises(AssertionError):
            route(x, y, [0.1])


# --------------------------------------------------------------------------------------
# Baseline encodings


def test_one_hot_and_static_baselines(asi, fakes, tmp_path):
    alerts = make_alerts(240, seed=5, planted=PLANT)
    path = write(tmp_path / "shuffled.json", alerts[::-1])
    one_hot = index(asi, path, experimental_operating_mode=asi.EXP_ONE_HOT_ENCODINGS)
    assert one_hot.db_time_array[ALL].shape == (240,)
    best = one_hot.search_drop_each(END, LEN)["dropped_alert_3"]["scores"][0]
    assert best[1:] == (ALL, T0 + STEP * 60, T0 + STEP * 71)
    static = index(asi, path, experimental_operating_mode=asi.EXP_STATIC_EMBEDDINGS,
                   experimental_static_emb_config={"modelfn": "s", "layer_sizes": [3],
                                                   "dropout_prob": None, "l2_weight": 0,
                                                   "dicts_fn": "d", "fea_descr": []})
    assert static.static_embsrv.timefield == "time"
    # Rows in time order with their ids and epoch times, not their positions.
    np.testing.assert_array_equal(static.db_time_array[ALL], T0 + STEP * np.arange(240))
    assert list(static.db_alertid_array[ALL][:2]) == ["a0", "a1"]
    res = static.search_drop_each(END, LEN)
    assert res["dropped_alert_4"]["scores"][0][1:] == (ALL, T0 + STEP * 60, T0 + STEP * 71)
    assert list(res["dropped_alert_4"]["query_info"][:2]) == ["a200", "a201"]


# --------------------------------------------------------------------------------------
# Cache-builder program


@pytest.fixture
def package_config(tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "config.json").write_text(json.dumps(CONFIG, indent=4))
    return pkg / "config.json"


def test_program_builds_a_cache(asi, fakes, planted, package_config, tmp_path, capsys):
    cache = tmp_path / "out.cache"
    argv = ["-i", planted, "-o", str(cache), "-config", str(package_config),
            "-filters", "datacenter:dc0,datacenter:none,datacenter:dc1", "-tfield", "time",
            "-mmd_alphas", " 0.2 , 1 ", "-pca_dim", " 3 "]
    assert asi.main(argv) == 0
    out, err = capsys.readouterr()
    assert out.endswith("INFO: Completed.\n") and "INFO: Saved database file in" in out
    # Progress goes to stderr, one line as each partition starts and ends.
    assert "alert_similarity_index:" not in out
    progress = [line.split(" (elapsed ")[0] for line in err.splitlines()
                if line.startswith("alert_similarity_index: ")]
    assert progress == [
        "alert_similarity_index: building the index of " + planted,
        "alert_similarity_index: partition 1/3 {'datacenter': 'dc0'}: embedding 120 alerts",
        "alert_similarity_index: partition 1/3 {'datacenter': 'dc0'}: 120 rows embedded, "
        "120 in all",
        "alert_similarity_index: partition 2/3 {'datacenter': 'none'}: 0 alerts, too few: "
        "skipped",
        "alert_similarity_index: partition 3/3 {'datacenter': 'dc1'}: embedding 120 alerts",
        "alert_similarity_index: partition 3/3 {'datacenter': 'dc1'}: 120 rows embedded, "
        "240 in all",
        "alert_similarity_index: projecting 240 rows to 3 components",
        "alert_similarity_index: writing the cache file",
        "alert_similarity_index: cache written to %s" % cache,
    ]
    assert all(line.endswith(" s)") for line in err.splitlines()[1:])
    svc = FakeWindowed.made[0]
    assert svc.kwargs["modelfn"] == str(package_config.parent / "m") and svc.kwargs["verbose"]
    idx = index(asi, planted, emb_database_input_cache_file=str(cache))
    assert list(idx.emb_db) == ["{'datacenter': 'dc0'}", "{'datacenter': 'dc1'}"]
    assert idx.pca_dim == 3 and idx.emb_db["{'datacenter': 'dc0'}"].shape == (120, 3)
    # An index built by a library caller reports nothing on stderr.
    index(asi, planted, staggered_filters="datacenter:dc0")
    assert capsys.readouterr().err == ""
    assert asi.main(argv[:10] + ["-s"]) == 0
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("extra, text", [
    (["-tfield", "updateTime"], "AssertionError"),
    (["-i", "/nonexistent/alerts.json"], "FileNotFoundError"),
])
def test_program_failures(asi, fakes, planted, package_config, tmp_path, capsys, extra, text):
    cache = tmp_path / "out.cache"
    argv = ["-i", planted, "-o", str(cache), "-config", str(package_config), "-filters",
            "datacenter:dc0", "-tfield", "time"] + extra
    assert asi.main(argv) == 1
    assert text in capsys.readouterr().err
    assert not cache.exists() and FakeWindowed.made[:1] == FakeWindowed.made


@pytest.mark.parametrize("extra, text", [
    (["-mmd_alphas", "nan"], "1100E: -mmd_alphas takes comma-separated kernel parameters, "
                             "each a finite number of at least 0 (for example '0.1,0.5'); "
                             "'nan' is not one."),
    (["-mmd_alphas", "0.1,"], "1100E"),
    (["-mmd_alphas", "0.1,-inf"], "'-inf' is not one"),
    (["-mmd_alphas", "0.1;0.5"], "'0.1;0.5' is not one"),
    (["-pca_dim", "2.5"], "1101E: pca_dim must be a whole number from 1 to one less than the "
                          "width of the embeddings; got '2.5'."),
    (["-pca_dim", "0"], "got '0'"),
    (["-filters", "datacenter::dc0"], "1102E: The filter item 'datacenter::dc0' is not "
                                      "<field>:<value>"),
    (["-filters", "datacenter:dc0,"], "The filter item '' is not"),
    (["-filters", ":dc0"], "The filter item ':dc0' is not"),
    (["-filters", "datacenter:dc0,nokey:x"], "1103E: The filter item 'nokey:x' names the field "
                                             "'nokey', which alert 0 of the 240 alerts in"),
])
def test_program_refuses_bad_values_before_building(asi, fakes, planted, package_config,
                                                     tmp_path, capsys, extra, text):
    cache = tmp_path / "out.cache"
    argv = ["-i", planted, "-o", str(cache), "-config", str(package_config), "-filters",
            "datacenter:dc0", "-tfield", "time"] + extra
    with pytest.raises(SystemExit) as e:
        asi.main(argv)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: alert_similarity_index") and text in err
    assert not cache.exists() and FakeWindowed.made == []


def test_program_refuses_a_projection_wider_than_the_embeddings(asi, fakes, planted,
                                                                package_config, tmp_path,
                                                                capsys):
    cache = tmp_path / "out.cache"
    argv = ["-i", planted, "-o", str(cache), "-config", str(package_config), "-filters",
            "datacenter:dc0", "-tfield", "time", "-pca_dim", "4", "-s"]
    with pytest.raises(SystemExit) as e:
        asi.main(argv)
    assert e.value.code == 2 and not cache.exists()
    err = capsys.readouterr().err
    assert err.startswith("usage: alert_similarity_index")
    assert "width of the embeddings (4 here); got 4." in err


@pytest.mark.parametrize("output, clash", [
    ("planted.json", "planted.json"),                # the alert file
    ("sub/../planted.json", "planted.json"),
    ("pkg/config.json", "pkg/config.json"),          # the package configuration
    ("link.json", "pkg/config.json"),                # a link to it
    ("pkg/m.index", "pkg/m.index"),                  # a file of the model's checkpoint
    ("pkg/d.json", "pkg/d.json"),                    # the dictionaries file
])
def test_program_refuses_a_cache_file_that_is_an_input(asi, fakes, planted, package_config,
                                                       tmp_path, monkeypatch, file_tree, capsys,
                                                       output, clash):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / "pkg" / "m.index").write_text("checkpoint")
    (tmp_path / "pkg" / "d.json").write_text("{}")
    (tmp_path / "link.json").symlink_to("pkg/config.json")
    before = file_tree(tmp_path)
    with pytest.raises(SystemExit) as e:
        asi.main(["-i", "planted.json", "-o", output, "-config", "pkg/config.json",
                  "-filters", "datacenter:dc0", "-tfield", "time"])
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: alert_similarity_index")
    expected = os.path.abspath(clash) if clash.startswith("pkg/") and clash != "pkg/config.json" \
        else clash
    assert ('alert_similarity_index: error: KORVEXTSLIBS1660E: ERROR: the output "%s" is the '
            'input "%s"' % (output, expected)) in err
    assert file_tree(tmp_path) == before and FakeWindowed.made == []


@pytest.mark.parametrize("what, output, text", [
    ("node", "out.cache", 'KORVEXTSLIBS1665E: ERROR: the output "out.cache" is not a regular '
     'file'),
    ("fifo", "out.cache", 'KORVEXTSLIBS1665E: ERROR: the output "out.cache" is not a regular '
     'file'),
    ("folder", "sub", 'KORVEXTSLIBS1666E: ERROR: the output "sub" is a folder'),
])
def test_program_refuses_a_cache_file_no_file_may_replace(asi, fakes, planted, package_config,
                                                          tmp_path, monkeypatch, special_file,
                                                          capsys, what, output, text):
    monkeypatch.chdir(tmp_path)
    special_file(what, output)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(SystemExit) as e:
        asi.main(["-i", "planted.json", "-o", output, "-config", "pkg/config.json",
                  "-filters", "datacenter:dc0", "-tfield", "time"])
    err = capsys.readouterr().err
    assert e.value.code == 2 and "alert_similarity_index: error: " + text in err
    assert sorted(os.listdir(tmp_path)) == before and FakeWindowed.made == []
    assert special_file.intact(what, output)


def test_program_names_a_malformed_alert_file(asi, fakes, package_config, tmp_path,
                                              monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "alerts.json").write_text('[{"id": 1, "time": {"epoch_time": 3}}\n{"id": 2}]')
    assert asi.main(["-i", "alerts.json", "-o", "out.cache", "-config", "pkg/config.json",
                     "-filters", "datacenter:dc0", "-tfield", "time"]) == 1
    assert capsys.readouterr().err.splitlines()[-1] == (
        'alert_similarity_index: JSONDecodeError: KORVEXTSLIBS1668E: ERROR: the file '
        '"alerts.json" is not valid JSON: Expecting \',\' delimiter: line 2 column 1 (char 38)')
    assert not (tmp_path / "out.cache").exists()


# The stand-in windowed service of the child processes below: one row per alert, its "vec".
CHILD_SERVICE = """
import numpy as np
class FakeWindowed:
    def __init__(self, **kw):
        pass
    def get_embeddings(self, alerts):
        alerts = sorted(alerts, key=lambda a: a["time"]["epoch_time"])
        return (np.array([a["vec"] for a in alerts], dtype=np.float32),
                np.array([a["id"] for a in alerts], dtype=object),
                np.array([a["time"]["epoch_time"] for a in alerts], dtype=float))
program.RuntimeWindowedAEServer = FakeWindowed
"""


def test_program_keeps_an_earlier_cache_on_a_full_disk(planted, package_config, tmp_path,
                                                       run_with_file_limit, file_tree):
    argv = ["-i", planted, "-o", "out.cache", "-config", str(package_config), "-filters",
            "datacenter:dc0,datacenter:dc1", "-tfield", "time", "-s"]
    first = run_with_file_limit("alert_similarity_index", argv, 1 << 30, tmp_path,
                                CHILD_SERVICE)
    assert first.returncode == 0, first.stderr[-3000:]
    size = os.path.getsize(tmp_path / "out.cache")
    (tmp_path / "out.cache").write_text("earlier cache")
    before = file_tree(tmp_path)
    for limit in (10, size // 2, size - 1):
        done = run_with_file_limit("alert_similarity_index", argv, limit, tmp_path,
                                   CHILD_SERVICE)
        assert done.returncode == 1, (limit, done.stderr[-3000:])
        assert done.stderr.splitlines()[-1] == (
            'alert_similarity_index: OSError: KORVEXTSLIBS1662E: ERROR: could not write '
            '"out.cache": File too large. Nothing of it was kept: a file or directory of that '
            'name stays as it was.'), limit
        assert file_tree(tmp_path) == before, limit


def test_program_command_line(asi, capsys):
    with pytest.raises(SystemExit) as e:
        asi.main(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    assert "Generate an alert cache file for Vesk search & rank runtime." in out
    assert "-i <json>, --inFile <json>" in out and "-s, --silent" in out
    with pytest.raises(SystemExit) as e:
        asi.main(["-i", "x.json", "-o", "c"])
    assert e.value.code == 2
    import pathlib
    import tomllib
    root = pathlib.Path(__file__).resolve().parents[2]
    scripts = tomllib.loads((root / "pyproject.toml").read_text())["project"]["scripts"]
    module, func = scripts["alert_similarity_index"].split(":")
    assert importlib.import_module(module) is asi and getattr(asi, func) is asi.main


# --------------------------------------------------------------------------------------
# End to end: a tiny trained model, packaged, behind the real windowed service


@pytest.fixture(scope="module")
def real_package(alerts, tmp_path_factory):
    fe = importlib.import_module(PIPELINE + ".app_adapter_halyard_features")
    srn = importlib.import_module(PIPELINE + ".seq_recon_net")
    bv = importlib.import_module(PIPELINE + ".bundle_vectorizer")
    import h5py
    root = tmp_path_factory.mktemp("real")
    enc = fe.appAdapterHalyardFeatures("v4", verbose=False)
    enc.fit(alerts[:400], count_floor=5)
    enc.save(str(root / "feats.h5.dicts.json"))
    X, _, descr = enc.encode(alerts[:300])
    descr = [["discrete", c + 1] for _, c in descr]
    windows = X[: (len(X) // 3) * 3].reshape(-1, 3, X.shape[1])
    net = srn.seq_recon_net(3, descr, l2_weight=0.001)
    model, _ = net.get_model_graph(cell_size=4, checkpoint_path=str(root / "ck"))
    model.fit(srn.seq_recon_net.create_input_feed_list(descr, windows) * 3, None, n_epoch=1,
              batch_size=50)
    model.save(str(root / "model"))
    with h5py.File(root / "feats.h5", "w") as f:
        f["X_train"] = np.zeros((2, 3, len(descr)), dtype=np.int64)
        f["X_train_descr"] = json.dumps(descr)
    assert bv.main(["-packdir", str(root / "pkg"), "-feafn", str(root / "feats.h5"),
                    "-modelfn", str(root / "model"), "-num_layers", "1", "-cell_size", "4",
                    "-l2_weight", "0.001", "-encoder_version", "v4", "-time_resolution", "60",
                    "-dicts_fn", str(root / "feats.h5.dicts.json"), "-timefield", "time"]) == 0
    alertfn = root / "alerts.json"
    alertfn.write_text(json.dumps(alerts[:600]))
    return root / "pkg" / "config.json", str(alertfn)


def test_packaged_model_end_to_end(asi, real_package, tmp_path, capsys):
    config, alertfn = real_package
    cache = tmp_path / "db.cache"
    assert asi.main(["-i", alertfn, "-o", str(cache), "-config", str(config), "-filters",
                     "datacenter:dub,datacenter:bom1", "-tfield", "time", "-s"]) == 0
    bv = importlib.import_module(PIPELINE + ".bundle_vectorizer")
    cfg = bv.load_package_config(str(config))
    idx = asi.SearchAndRankWindowedEmbeddings(cfg, alertfn, verbose=False, timefield="time",
                                              emb_database_input_cache_file=str(cache))
    assert list(idx.emb_db) == ["{'datacenter': 'dub'}", "{'datacenter': 'bom1'}"]
    assert idx.emb_db["{'datacenter': 'dub'}"].shape[1] == 4
    times = idx.sorted_query_alert_times
    idx._setup_query_constraints("datacenter:dub1")
    end = float(idx.sorted_query_alert_times[-40])
    res = idx.search_drop_each(end, 3 * 3600)
    assert res["all_window_alerts"] and len(res) == len(res["all_window_alerts"]) + 1
    scores = [r for k, v in res.items() if k != "all_window_alerts" for r in v["scores"]]
    assert scores and all(isinstance(r[0], float) and r[0] >= 0 for r in scores)
    json.dumps({k: v["scores"] for k, v in res.items() if k != "all_window_alerts"})
    # The one-hot baseline over the same alerts, built in place.
    one_hot = asi.SearchAndRankWindowedEmbeddings(cfg, alertfn, verbose=False, timefield="time",
                                                  experimental_operating_mode=1)
    width = sum(c for _, c in cfg["fea_descr"])
    assert one_hot.emb_db["{'__ALL__': None}"].shape[1] == width
    assert one_hot.db_time_array["{'__ALL__': None}"].ndim == 1
    assert len(times) == 600


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_damaged_windows_rank_last(asi, fakes, planted, bad):
    # A database row with a NaN or an infinite value: every window that holds it gets the
    # distance NaN and is ranked after all measured windows, never first.
    idx = index(asi, planted)
    db = idx.emb_db[ALL] = idx.emb_db[ALL].astype(np.float64)
    db[61, 1] = bad  # inside the planted pattern
    res = idx.search_drop_each(END, LEN)
    for j in range(12):
        scores = res["dropped_alert_%d" % j]["scores"]
        damaged = [np.isnan(r[0]) for r in scores]
        assert any(damaged) and damaged == sorted(damaged)
        assert all(not (r[2] <= T0 + STEP * 61 <= r[3]) for r in scores if not np.isnan(r[0]))
    rows, _ = idx.search(END, LEN, None)
    assert not np.isnan(rows[0][0]) and np.isnan(rows[-1][0])
