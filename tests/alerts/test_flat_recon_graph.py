import importlib

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
DESCR = [("discrete", 3), ("discrete", 4)]


@pytest.fixture(scope="module")
def frg():
    return importlib.import_module(PIPELINE + ".flat_recon_graph")


@pytest.fixture(scope="module")
def tf(frg):
    return frg.tf


def op_types(graph):
    return [op.type for op in graph.get_operations()]


@pytest.mark.parametrize("descr", [(("discrete", 3),), []])
def test_constructor_needs_a_non_empty_list(frg, descr):
    with pytest.raises(AssertionError):
        frg.static_autoencoder_oh(descr)


def test_feed_list_is_one_hot_per_segment(frg):
    X = np.array([[0, 3, 9], [2, 1.9, 9]])  # third column ignored; 1.9 reads as 1
    feeds = frg.static_autoencoder_oh.create_input_feed_list(DESCR, X)
    np.testing.assert_array_equal(feeds[0], [[1, 0, 0], [0, 0, 1]])
    np.testing.assert_array_equal(feeds[1], [[0, 0, 0, 1], [0, 1, 0, 0]])
    assert all(f.dtype == np.float64 for f in feeds)
    assert frg.static_autoencoder_oh.create_input_feed_list([], X) == []


@pytest.mark.parametrize("descr, X, error, text", [
    (DESCR, np.array([[0, 4], [1, 0]]), RuntimeError,
     "ERROR: interpreting input data segment (dims 1:2) as discrete symbol seq.(range=0:4, "
     "but vocab is [0,3])"),
    (DESCR, np.array([[-1, 0], [2, 0]]), RuntimeError, "range=-1:2"),
    ([("vec", 3)], np.zeros((1, 1)), RuntimeError, "ERROR: unsupported keyword in inp_def (vec)"),
    ([("discrete", 3, 1)], np.zeros((1, 1)), ValueError, ""),
    (DESCR, np.zeros((2, 1)), AssertionError, ""),
    (DESCR, np.zeros((0, 2)), ValueError, ""),
])
def test_feed_list_refusals(frg, descr, X, error, text):
    with pytest.raises(error) as err:
        frg.static_autoencoder_oh.create_input_feed_list(descr, X)
    assert text in str(err.value)


def test_graph_bottleneck_is_first_smallest_layer_and_trains(frg, tf):
    ae = frg.static_autoencoder_oh(list(DESCR))
    model, graph = ae.get_model_graph([6, 2, 2, 6], dropoutp=0.0, tensorboard_dir="/dev/null")
    assert isinstance(graph, tf.Graph)
    (bottleneck,) = graph.get_collection(tf.GraphKeys.BOTTLENECK)
    assert bottleneck.shape.as_list() == [None, 2]
    # the first of the two smallest layers, the second dense layer, is the bottleneck
    assert "FullyConnected_1/" in bottleneck.name
    assert "Dropout" in " ".join(op.name for op in graph.get_operations())
    names = [p.name for p in graph.get_collection(tf.GraphKeys.INPUTS)]
    assert names == ["seg0_inputoh:0", "seg1_inputoh:0"]
    assert ae.inputs.shape.as_list() == [None, 7]
    X = np.array([[0, 1], [1, 2], [2, 3], [0, 0]] * 4)
    feed = ae.create_input_feed_list(DESCR, X)
    model.fit(feed, np.concatenate(feed, axis=1), n_epoch=2)
    with graph.as_default():
        out = model.session.run(bottleneck, feed_dict={model.inputs[0]: feed[0],
                                                       model.inputs[1]: feed[1]})
    assert out.shape == (16, 2) and out.dtype == np.float32


def test_graph_without_dropout_and_single_layer(frg, tf):
    ae = frg.static_autoencoder_oh([("discrete", 5)])
    _, graph = ae.get_model_graph([3], which_loss="mean_square")
    assert not any("Dropout" in op.name for op in graph.get_operations())
    assert any("MeanSquare/" in op.name for op in graph.get_operations())
    assert len(graph.get_collection(tf.GraphKeys.BOTTLENECK)) == 1


@pytest.mark.parametrize("descr, kwargs, error, text", [
    (DESCR, {"which_loss": "ce"}, ValueError, "ERROR: unknown loss requested (ce)"),
    ([("discrete", 3), ("vec", 2)], {}, RuntimeError,
     "This implementation does not allow vector input."),
    ([("discrete", 3, 1)], {}, ValueError, ""),
])
def test_graph_refusals(frg, descr, kwargs, error, text):
    ae = frg.static_autoencoder_oh(descr)
    with pytest.raises(error) as err:
        ae.get_model_graph([4, 2], **kwargs)
    assert text in str(err.value)
    assert ae.inputs is None


def test_empty_layer_list_fails_in_argmin(frg):
    with pytest.raises(ValueError):
        frg.static_autoencoder_oh(list(DESCR)).get_model_graph([])
