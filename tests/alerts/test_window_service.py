import copy
import importlib

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
SEQ = 3
CELL = 4


@pytest.fixture(scope="module")
def svcmod():
    return importlib.import_module(PIPELINE + ".live_window_recon_service")


@pytest.fixture(scope="module")
def package(svcmod, alerts, tmp_path_factory):
    """A tiny model trained for one epoch on the corpus, with its encoder dictionaries."""
    fe = importlib.import_module(PIPELINE + ".app_adapter_halyard_features")
    srn = importlib.import_module(PIPELINE + ".seq_recon_net")
    root = tmp_path_factory.mktemp("pkg")
    enc = fe.appAdapterHalyardFeatures("v4", verbose=False)
    enc.fit(alerts[:400], count_floor=5)
    dicts = str(root / "feats.h5.dicts.json")
    enc.save(dicts)
    X, _, descr = enc.encode(alerts[:300])
    descr = [["discrete", c + 1] for _, c in descr]
    windows = X[: (len(X) // SEQ) * SEQ].reshape(-1, SEQ, X.shape[1])
    net = srn.seq_recon_net(SEQ, descr, l2_weight=0.001)
    model, _ = net.get_model_graph(cell_size=CELL, checkpoint_path=str(root / "ck"))
    feeds = srn.seq_recon_net.create_input_feed_list(descr, windows)
    model.fit(feeds * 3, None, n_epoch=1, batch_size=50)
    model.save(str(root / "model"))
    return dict(modelfn=str(root / "model"), num_layers=1, cell_size=CELL, seq_length=SEQ,
                l2_weight=0.001, fea_dim=len(descr), fea_descr=descr, dicts_fn=dicts,
                time_resolution=60, timefield="time", encoder_version="v4")


@pytest.fixture(scope="module")
def service(svcmod, package):
    return svcmod.RuntimeWindowedAEServer(**package, verbose=False)


def timed(alerts, seconds):
    """Copies of the first corpus alerts placed at the given times (ids a0, a1, ...)."""
    out = []
    for k, t in enumerate(seconds):
        a = copy.deepcopy(alerts[k])
        a["id"] = "a%d" % k
        a["time"] = {"epoch_time": 1_700_000_000 + t}
        out.append(a)
    return out


def test_embeddings_match_one_window_at_a_time(service, alerts):
    emb, ids, times = service.get_embeddings(alerts[:80])
    windows, none, step_ids, step_times = service._json_to_vec(alerts[:80])
    assert none is None and len(windows) > 3
    assert emb.dtype == np.float32 and emb.shape == (len(windows), CELL)
    one_by_one = np.concatenate([service._get_embeddings(service._get_feed(windows[i:i + 1]))
                                 for i in range(len(windows))])
    np.testing.assert_allclose(emb, one_by_one, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(ids, step_ids[:, -1])
    np.testing.assert_array_equal(times, step_times[:, -1])
    assert not (ids == "-1").any()
    # The baseline rows are the first step's one-hot codes, paired with the
    # last step's ids and times, as the embeddings are.
    oh, oh_ids, oh_times = service.get_oh_encodings(alerts[:80])
    widths = [c for _, c in service.X_descr]
    assert oh.shape == (len(windows), sum(widths)) and oh.dtype == np.float64
    starts = np.cumsum([0] + widths[:-1])
    assert (windows[:, 0] != windows[:, -1]).any()
    for w in range(len(windows)):
        assert (np.flatnonzero(oh[w]) == starts + windows[w, 0]).all()
    np.testing.assert_array_equal(oh_ids, ids)
    np.testing.assert_array_equal(oh_times, times)


def test_one_hot_of_an_empty_first_step_holds_the_pad_codes(service, alerts):
    # Alerts at 0 s, 60 s and 240 s: the one window covers 120 s, 180 s (both
    # empty) and 240 s; its first step is a pad step.
    batch = timed(alerts, (0, 60, 240))
    oh, ids, times = service.get_oh_encodings(batch)
    widths = np.array([c for _, c in service.X_descr])
    starts = np.cumsum(np.r_[0, widths[:-1]])
    assert list(ids) == ["a2"] and list(times) == [T0 + 240]
    assert (np.flatnonzero(oh[0]) == starts + widths - 1).all()


T0 = 1_700_000_000.0


@pytest.mark.parametrize("seconds, ids, times, step_ids", [
    ((0, 60, 120), ["a2"], [T0 + 120], [["a0", "a1", "a2"]]),
    ((0, 60, 240), ["a2"], [T0 + 240], [["-1", "-1", "a2"]]),
    # Two alerts on one grid point: the nearer one is kept, the other vanishes.
    ((0, 60, 65, 120), ["a3"], [T0 + 120], [["a0", "a1", "a3"]]),
    # Listed out of time order: the same windows as in time order.
    ((120, 0, 60), ["a0"], [T0 + 120], [["a1", "a2", "a0"]]),
    ((60, 0, 240), ["a2"], [T0 + 240], [["-1", "-1", "a2"]]),
])
def test_grid_and_windows(service, alerts, seconds, ids, times, step_ids):
    batch = timed(alerts, seconds)
    before = copy.deepcopy(batch)
    emb, got_ids, got_times = service.get_embeddings(batch)
    assert list(got_ids) == ids and list(got_times) == times and emb.shape == (len(ids), CELL)
    assert service._json_to_vec(batch)[2].tolist() == step_ids
    assert batch == before


def test_no_window_gives_empty_results(service, alerts):
    batch = timed(alerts, (0, 10, 20))
    emb, ids, times = service.get_embeddings(batch)
    assert emb.shape == (0, CELL) and ids.shape == (0,) and times.shape == (0,)
    oh, ids, times = service.get_oh_encodings(batch)
    assert oh.shape == (0, sum(c for _, c in service.X_descr)) and ids.shape == (0,)


def test_descriptor_that_does_not_fit_the_encoder_is_refused(service, alerts, monkeypatch):
    wrong = [[k, c - 1] for k, c in service.X_descr]
    monkeypatch.setattr(service, "X_descr", wrong)
    with pytest.raises(ValueError, match=r"ERROR: the model.s feature descriptor .* pad code"):
        service.get_embeddings(alerts[:20])
    monkeypatch.setattr(service, "X_descr", wrong[:-1])
    with pytest.raises(ValueError, match="ERROR: the model's feature descriptor"):
        service.get_oh_encodings(alerts[:20])


def test_output_probabilities_do_not_overflow(service, alerts, monkeypatch):
    windows = service._json_to_vec(alerts[:20])[0]
    probs = service._get_output_probs(service._get_feed(windows))
    assert probs.shape[:2] == (len(windows), SEQ)
    np.testing.assert_allclose(probs.sum(-1), 1.0)

    class Huge:
        def predict(self, feed):
            assert len(feed) == 3
            return np.array([[[1000.0, 0.0, 999.0]]])

    monkeypatch.setattr(service, "DNNmodel", Huge())
    probs = service._get_output_probs([np.zeros(1)])
    assert np.isfinite(probs).all()
    np.testing.assert_allclose(probs[0, 0], [1 / (1 + np.exp(-1)), 0, 1 / (1 + np.e)], atol=1e-12)


def test_construction_messages_and_refusals(svcmod, package, alerts, capsys):
    svc = svcmod.RuntimeWindowedAEServer(**package, verbose=True)
    out = capsys.readouterr().out
    assert "INFO: Feature encoder initialized.\n" in out
    assert "INFO: loading model from %s\n" % package["modelfn"] in out
    assert svc.seq_len == SEQ and svc.X_descr is package["fea_descr"]
    assert svc.timeparsestr == "%Y-%m-%dT%H:%M:%SZ"
    svc.get_embeddings(alerts[:20])
    assert "INFO: Windowing features...\n" in capsys.readouterr().out
    with pytest.raises(ValueError, match="^ERROR: requested feature version v9"):
        svcmod.RuntimeWindowedAEServer(**dict(package, encoder_version="v9"), verbose=False)
    with pytest.raises(KeyError, match="epoch_time"):
        bad = timed(alerts, (0, 60, 120))
        bad[1]["time"] = {}
        svc.get_embeddings(bad)


def test_packaged_model_serves_the_same_embeddings(svcmod, package, service, alerts, tmp_path):
    import json
    import pathlib

    import h5py
    bv = importlib.import_module(PIPELINE + ".bundle_vectorizer")
    feafn = tmp_path / "feats.h5"
    with h5py.File(feafn, "w") as f:
        f["X_train"] = np.zeros((4, SEQ, package["fea_dim"]), dtype=np.int64)
        f["X_train_descr"] = json.dumps(package["fea_descr"])
    assert bv.main(["-packdir", str(tmp_path / "pkg"), "-feafn", str(feafn),
                    "-modelfn", package["modelfn"], "-num_layers", "1", "-cell_size", str(CELL),
                    "-l2_weight", "0.001", "-encoder_version", "v4", "-time_resolution", "60",
                    "-dicts_fn", package["dicts_fn"], "-timefield", "time"]) == 0
    assert any(p.name.startswith("model.") for p in (tmp_path / "pkg").iterdir())
    config = bv.load_package_config(str(tmp_path / "pkg" / "config.json"))
    served = svcmod.RuntimeWindowedAEServer(**config, verbose=False)
    assert pathlib.Path(served.modelfn).parent == tmp_path / "pkg"
    got, expected = served.get_embeddings(alerts[:40]), service.get_embeddings(alerts[:40])
    np.testing.assert_allclose(got[0], expected[0], rtol=1e-6)
    np.testing.assert_array_equal(got[1], expected[1])


def test_two_layer_model_embeds_with_the_top_layer(svcmod, package, alerts, tmp_path):
    srn = importlib.import_module(PIPELINE + ".seq_recon_net")
    net = srn.seq_recon_net(SEQ, package["fea_descr"], l2_weight=0.001)
    model, _ = net.get_model_graph(num_layers=2, cell_size=CELL,
                                   checkpoint_path=str(tmp_path / "ck"))
    model.save(str(tmp_path / "two"))
    served = svcmod.RuntimeWindowedAEServer(**dict(package, modelfn=str(tmp_path / "two"),
                                                   num_layers=2), verbose=False)
    windows = served._json_to_vec(alerts[:40])[0]
    feed = served._get_feed(windows)
    emb = served._get_embeddings(feed)
    v1 = srn.tf.compat.v1
    with served.graph.as_default():
        from tflearn.utils import feed_dict_builder
        state = served.DNNmodel.session.run(
            v1.get_collection(v1.GraphKeys.HIDDEN_STATE),
            feed_dict=feed_dict_builder(feed, None, served.DNNmodel.inputs, None))[0]
    assert emb.shape == (len(windows), CELL)
    np.testing.assert_array_equal(emb, state[-1].h)
    assert not np.array_equal(emb, state[0].h)
