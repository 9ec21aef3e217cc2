"""TensorFlow for the layer library, and the graph keys it uses."""
import os

# Legacy Keras keeps the version-1 recurrent cells and regularisers; the
# variable only matters if TensorFlow has not been imported yet.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
import tensorflow as tf  # noqa: E402

v1 = tf.compat.v1

# Collection keys the layer library fills and reads, registered on the
# version-1 graph keys so every user of the library finds them there.
_KEYS = {
    "INPUTS": "inputs",
    "TARGETS": "targets",
    "LAYER_VARIABLES": "layer_variables",
    "TRAIN_OPS": "trainops",
    "IS_TRAINING": "is_training",
}
for _name, _value in _KEYS.items():
    if not hasattr(v1.GraphKeys, _name):
        setattr(v1.GraphKeys, _name, _value)
GraphKeys = v1.GraphKeys


def training_flag(graph=None):
    """The graph's training flag: a boolean placeholder that is False unless fed.

    One flag per graph, made on first use; the model wrapper feeds True while
    it trains, so dropout acts only then.
    """
    graph = graph or v1.get_default_graph()
    found = graph.get_collection(GraphKeys.IS_TRAINING)
    if found:
        return found[0]
    with graph.as_default(), graph.name_scope(None):
        flag = v1.placeholder_with_default(False, shape=[], name="is_training")
    graph.add_to_collection(GraphKeys.IS_TRAINING, flag)
    return flag
