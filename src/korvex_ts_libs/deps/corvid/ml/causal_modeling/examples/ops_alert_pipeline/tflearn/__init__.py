"""A small layer library over TensorFlow's version-1 graph interface.

Layers (``fully_connected``, ``dropout``, ``input_data``), the regression
layer that makes the training operation, the model wrapper ``DNN`` and the
feeding helper ``utils.feed_dict_builder``. Importing it loads TensorFlow
(with legacy Keras, when TensorFlow is not loaded yet) and registers the
collection keys ``INPUTS``, ``TARGETS``, ``LAYER_VARIABLES``, ``TRAIN_OPS`` and
``IS_TRAINING`` on ``tf.compat.v1.GraphKeys``.
"""
from . import layers, utils  # noqa: F401
from .layers.core import dropout, fully_connected, input_data  # noqa: F401
from .layers.estimator import regression  # noqa: F401
from .models.dnn import DNN  # noqa: F401
