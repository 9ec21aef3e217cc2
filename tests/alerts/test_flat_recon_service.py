import importlib
import json
import pickle
import sys

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
LAYERS = [16, 4, 16]


@pytest.fixture(scope="module")
def svc_mod():
    return importlib.import_module(PIPELINE + ".live_flat_recon_service")


@pytest.fixture(scope="module")
def trained(svc_mod, alerts, tmp_path_factory):
    """A tiny static autoencoder trained a few steps, its checkpoint and dictionaries."""
    tmp = tmp_path_factory.mktemp("static_ae")
    enc_mod = importlib.import_module(PIPELINE + ".app_adapter_halyard_features")
    enc = enc_mod.appAdapterHalyardFeatures(feature_version="v4", verbose=False)
    enc.fit(alerts[:400], count_floor=5)
    dicts_fn = str(tmp / "dicts.json")
    enc.save(dicts_fn)
    X, _, descr = enc.encode(alerts[:64])
    descr = [list(d) for d in descr]  # as read back from a JSON configuration
    ae = svc_mod.static_autoencoder_oh(descr)
    model, graph = ae.get_model_graph(LAYERS, tensorboard_dir="/dev/null")
    feed = ae.create_input_feed_list(descr, X)
    model.fit(feed, np.concatenate(feed, axis=1), n_epoch=1)
    modelfn = str(tmp / "model")
    model.save(modelfn)
    return {"modelfn": modelfn, "dicts_fn": dicts_fn, "descr": descr, "tmp": tmp, "enc": enc}


def make_server(svc_mod, trained, **kw):
    args = dict(modelfn=trained["modelfn"], layer_sizes=LAYERS, dropout_prob=None,
                l2_weight=0.001, dicts_fn=trained["dicts_fn"], fea_descr=trained["descr"],
                verbose=False, timefield="time")
    args.update(kw)
    return svc_mod.RuntimeStaticAEServer(**args)


@pytest.fixture(scope="module")
def server(svc_mod, trained):
    return make_server(svc_mod, trained)


def test_embeddings_follow_the_request_order(server, alerts):
    batch = [alerts[5], alerts[2], alerts[9]]  # out of time order
    emb, info, timeids = server.get_embeddings(batch)
    assert emb.shape == (3, 4) and emb.dtype == np.float32
    assert info.shape == (3, 2)
    assert list(info[:, 0]) == [a["id"] for a in batch]
    assert info[0, 1] == alerts[5]["time"]
    assert timeids == [0, 1, 2]
    single, _, _ = server.get_embeddings([alerts[2]])
    np.testing.assert_allclose(single[0], emb[1], rtol=1e-5)


@pytest.mark.parametrize("batch, error", [
    ([], IndexError),
    ([{"id": "x"}], KeyError),
    ([{"id": "x", "time": {}}], KeyError),
])
def test_requests_refused(server, batch, error):
    with pytest.raises(error):
        server.get_embeddings(batch)


def test_missing_time_fails_before_any_alert_is_encoded(server, alerts):
    bad = dict(alerts[1])
    del bad["event"]  # would fail the encoder, but the time check comes first
    with pytest.raises(KeyError):
        server.get_embeddings([bad, {"id": "y"}])


def test_descriptor_discrepancy_is_refused(svc_mod, trained, alerts, monkeypatch):
    """A model whose cardinalities are one larger than the dictionaries' loads, then refuses."""
    descr = [[k, c + 1] for k, c in trained["descr"]]
    ae = svc_mod.static_autoencoder_oh(descr)
    model, _ = ae.get_model_graph(LAYERS, tensorboard_dir="/dev/null")
    modelfn = str(trained["tmp"] / "wider")
    model.save(modelfn)
    srv = make_server(svc_mod, trained, modelfn=modelfn, fea_descr=descr)
    with pytest.raises(AssertionError, match=r"^ERROR: feature encoder discrepancy\?$"):
        srv.get_embeddings(alerts[:2])
    # The check holds when the interpreter runs without assertions (the
    # pipeline's assertion checks read sys.flags.optimize when they run).
    monkeypatch.setattr(sys, "flags", type("Flags", (), {"optimize": 1})())
    with pytest.raises(AssertionError, match=r"discrepancy"):
        srv.get_embeddings(alerts[:2])


def test_pickled_dictionaries_only_on_request(svc_mod, trained, alerts, tmp_path, capsys):
    # The dictionaries file in its older pickled form: refused by default, read
    # with allow_pickle (as plain data), giving the same embeddings.
    fn = tmp_path / "dicts.pkl"
    fn.write_bytes(pickle.dumps(trained["enc"].get_encoder_params()))
    with pytest.raises(ValueError, match="allow_pickle=True"):
        make_server(svc_mod, trained, dicts_fn=str(fn))
    srv = make_server(svc_mod, trained, dicts_fn=str(fn), allow_pickle=True)
    assert srv.dicts == trained["enc"].get_encoder_params()
    batch = alerts[:5]
    want = make_server(svc_mod, trained).get_embeddings(batch)[0]
    np.testing.assert_array_equal(srv.get_embeddings(batch)[0], want)

    class Evil:
        def __reduce__(self):
            return (print, ("side effect",))
    fn.write_bytes(pickle.dumps({"event": Evil()}))
    capsys.readouterr()
    with pytest.raises(pickle.UnpicklingError, match="refers to builtins.print"):
        make_server(svc_mod, trained, dicts_fn=str(fn), allow_pickle=True)
    assert "side effect" not in capsys.readouterr().out


def test_constructor_messages_and_attributes(svc_mod, trained, capsys):
    srv = make_server(svc_mod, trained, verbose=False, encoder_version="v1")
    out = capsys.readouterr().out.splitlines()
    assert out == ["INFO: loading model from " + trained["modelfn"]]
    assert srv.X_descr is trained["descr"] and srv.encoder_version == "v1"
    make_server(svc_mod, trained, verbose=True)
    out = capsys.readouterr().out
    assert "INFO: Read dictionaries from " + trained["dicts_fn"] in out
    assert "WARN: encoder_version v2 ignored" in out


def test_output_probabilities_do_not_overflow(server, alerts):
    X, _, _ = server._json_to_vec(alerts[:3])
    feed = server._get_feed(np.array(X))
    p = server._get_output_probs(feed)
    np.testing.assert_allclose(p.sum(axis=-1), 1.0, rtol=1e-6)
    server_predict = server.DNNmodel.predict
    try:
        server.DNNmodel.predict = lambda f: np.array([[1000.0, 999.0]])
        np.testing.assert_allclose(server._get_output_probs(feed),
                                   [[1 / (1 + np.exp(-1)), np.exp(-1) / (1 + np.exp(-1))]])
    finally:
        server.DNNmodel.predict = server_predict


def test_damaged_checkpoints_fail_with_the_restore_error(svc_mod, trained, damaged_copies, tmp_path,
                                                         capsys):
    # Each damaged file of the checkpoint (the variable index, the values)
    # fails with TensorFlow's own restore error, never a crash.
    import tensorflow as tf  # loaded with the service already
    for name in ("model.index", "model.data-00000-of-00001", "model.meta"):
        (tmp_path / name).write_bytes((trained["tmp"] / name).read_bytes())
    modelfn = str(tmp_path / "model")
    for suffix in (".index", ".data-00000-of-00001"):
        good = (tmp_path / ("model" + suffix)).read_bytes()
        failed = 0
        for raw in damaged_copies(good, 15, seed=len(suffix)):
            (tmp_path / ("model" + suffix)).write_bytes(raw)
            try:
                make_server(svc_mod, trained, modelfn=modelfn)
            except (tf.errors.OpError, ValueError):
                failed += 1
        (tmp_path / ("model" + suffix)).write_bytes(good)
        assert failed >= 12
    capsys.readouterr()
