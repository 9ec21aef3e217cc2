import importlib

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="module")
def tflearn():
    importlib.import_module(PIPELINE)      # puts the pipeline's directory on the path
    return importlib.import_module("tflearn")


@pytest.fixture(scope="module")
def tf(tflearn):
    return tflearn._base.tf


def dense_net(tf, tflearn, loss="mean_square", keep=None):
    graph = tf.Graph()
    with graph.as_default():
        x = tflearn.input_data([None, 3], name="x")
        h = tflearn.dropout(x, keep) if keep is not None else x
        y = tflearn.fully_connected(h, 2, activation="linear", regularizer="L2", scope="out")
        net = tflearn.regression(y, loss=loss, learning_rate=0.05)
    return graph, net


def test_regression_raises_loss_errors(tf, tflearn):
    def broken(y_pred, y_true):
        raise KeyError("no such target")
    with pytest.raises(KeyError, match="no such target"):
        dense_net(tf, tflearn, loss=broken)
    with pytest.raises(ValueError, match="scalar"):
        dense_net(tf, tflearn, loss=lambda p, t: p - t)
    with pytest.raises(ValueError, match="unknown loss"):
        dense_net(tf, tflearn, loss="hinge")


def test_fit_predict_and_stable_names(tf, tflearn):
    graph, net = dense_net(tf, tflearn)
    names = sorted(v.name for v in graph.get_collection(tf.compat.v1.GraphKeys.GLOBAL_VARIABLES)
                   if v.name.startswith("out/") and "Adam" not in v.name)
    assert names == ["out/W:0", "out/b:0"]
    model = tflearn.DNN(net)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(64, 3)).astype(np.float32)
    Y = X[:, :2] * 2.0
    model.fit([X], [Y], n_epoch=30, batch_size=16)
    assert model.loss_history[-1] < 0.1 * model.loss_history[0]
    assert model.predict([X]).shape == (64, 2)
    with pytest.raises(ValueError, match="different numbers of rows"):
        model.fit([X], [Y[:10]], n_epoch=1)
    X[0, 0] = np.nan
    with pytest.raises(FloatingPointError):
        model.fit([X], [Y], n_epoch=1, shuffle=False)


def test_training_writes_checkpoints_only(tf, tflearn, tmp_path):
    # TensorBoard settings are accepted but nothing is logged, so no run writes into a
    # log directory shared with other runs (the default one included).
    graph, net = dense_net(tf, tflearn)
    model = tflearn.DNN(net, tensorboard_verbose=3, tensorboard_dir=str(tmp_path / "tb"),
                        checkpoint_path=str(tmp_path / "ck" / "m"))
    X = np.ones((8, 3), dtype=np.float32)
    model.fit([X], [X[:, :2]], n_epoch=2, batch_size=8)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ck"]
    assert sorted(p.name for p in (tmp_path / "ck").iterdir() if p.name != "checkpoint") == [
        "m-1.data-00000-of-00001", "m-1.index", "m-1.meta", "m-2.data-00000-of-00001",
        "m-2.index", "m-2.meta"]


def test_dropout_acts_only_in_training(tf, tflearn):
    graph = tf.Graph()
    with graph.as_default():
        x = tf.ones([1000])
        y = tflearn.dropout(x, 0.5)
        flag = tflearn._base.training_flag()
        with tf.compat.v1.Session() as sess:
            assert (sess.run(y) == 1.0).all()
            trained = sess.run(y, feed_dict={flag: True})
    assert set(np.unique(trained)) == {0.0, 2.0}
    with pytest.raises(ValueError):
        tflearn.dropout(x, 0.0)


def test_feed_dict_builder(tf, tflearn):
    graph = tf.Graph()
    with graph.as_default():
        a = tf.compat.v1.placeholder(tf.float32, name="a")
        b = tf.compat.v1.placeholder(tf.float32, name="b")
    build = tflearn.utils.feed_dict_builder
    assert build([1], None, [a, b], None) == {a: 1}
    assert build({"b": 2}, [3], [a, b], [a]) == {b: 2, a: 3}
    with pytest.raises(ValueError):
        build([1, 2, 3], None, [a, b], None)
