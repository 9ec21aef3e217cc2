"""Core layers: input placeholders, fully connected layers and dropout."""
import numpy as np

from .._base import GraphKeys, tf, training_flag, v1

__all__ = ["input_data", "fully_connected", "dropout"]

_ACTIVATIONS = {
    "linear": lambda x: x,
    "relu": tf.nn.relu,
    "tanh": tf.tanh,
    "sigmoid": tf.sigmoid,
    "softmax": tf.nn.softmax,
    "elu": tf.nn.elu,
}


def _activation(activation):
    if callable(activation):
        return activation
    try:
        return _ACTIVATIONS[activation]
    except (KeyError, TypeError):
        raise ValueError(
            "unknown activation %r; expected a callable or one of %s"
            % (activation, ", ".join(sorted(_ACTIVATIONS)))
        ) from None


def input_data(shape, dtype=tf.float32, name="InputData"):
    """Make an input placeholder and add it to the graph's inputs.

    Parameters
    ----------
    shape : list
        Shape with None for the batch axis.
    dtype : tf.DType
        Element type.
    name : str
        Placeholder name.

    Returns
    -------
    tf.Tensor
        The placeholder.
    """
    ph = v1.placeholder(dtype, shape=shape, name=name)
    v1.add_to_collection(GraphKeys.INPUTS, ph)
    return ph


def fully_connected(incoming, n_units, activation="linear", bias=True,
                    regularizer=None, weight_decay=0.001, trainable=True,
                    reuse=False, scope=None, name="FullyConnected"):
    """Dense layer ``activation(x @ W + b)`` with stable variable names.

    The variables are ``<scope>/W`` and ``<scope>/b``; with ``reuse`` true the
    layer takes the existing variables of ``scope``. A regulariser of the
    enclosing variable scope applies to ``W`` as for any variable made there.

    Parameters
    ----------
    incoming : tf.Tensor, or a list or tuple of them
        Input [batch, ...]; inputs of more than two axes are flattened. A list
        or tuple of tensors [batch, width_i] (a stacked cell's outputs of every
        layer) is joined along its last axis first.
    n_units : int
        Number of output units.
    activation : str or callable
        "linear", "relu", "tanh", "sigmoid", "softmax", "elu" or a callable.
    bias : bool
        Whether to add a bias.
    regularizer : str or None
        "L2" adds ``weight_decay * sum(W**2) / 2`` to the graph's
        regularisation losses, which the regression layer adds to the loss.
    weight_decay : float
        Factor of the L2 penalty.
    trainable : bool
        Whether the variables are trained.
    reuse : bool
        Reuse the variables of ``scope`` (which must then be given).
    scope : str or None
        Variable scope; None makes a unique one from ``name``.
    name : str
        Default scope name.

    Returns
    -------
    tf.Tensor
        Output [batch, n_units].

    Raises
    ------
    ValueError
        Unknown activation or regulariser, or an input width not known when
        the graph is built.
    """
    act = _activation(activation)
    if regularizer not in (None, "L2"):
        raise ValueError("unknown regularizer %r; expected None or 'L2'" % (regularizer,))
    if isinstance(incoming, (list, tuple)):
        x = tf.concat([tf.convert_to_tensor(part) for part in incoming], axis=-1)
    else:
        x = tf.convert_to_tensor(incoming)
    shape = x.shape.as_list()
    if len(shape) > 2:
        width = int(np.prod(shape[1:]))
        x = tf.reshape(x, [-1, width])
    else:
        width = shape[-1]
    if width is None:
        raise ValueError("fully_connected needs an input width known when the graph is built")
    with v1.variable_scope(scope, default_name=name, values=[x], reuse=reuse or None) as vs:
        W = v1.get_variable("W", shape=[width, int(n_units)], dtype=x.dtype,
                            initializer=v1.glorot_uniform_initializer(), trainable=trainable)
        out = tf.matmul(x, W)
        variables = [W]
        if bias:
            b = v1.get_variable("b", shape=[int(n_units)], dtype=x.dtype,
                                initializer=v1.zeros_initializer(), trainable=trainable)
            out = tf.nn.bias_add(out, b)
            variables.append(b)
        if not vs.reuse:
            for var in variables:
                v1.add_to_collection(GraphKeys.LAYER_VARIABLES + "/" + vs.name, var)
            if regularizer == "L2":
                v1.add_to_collection(v1.GraphKeys.REGULARIZATION_LOSSES,
                                     tf.multiply(float(weight_decay), tf.nn.l2_loss(W),
                                                 name="L2-Loss"))
        return act(out)


def dropout(incoming, keep_prob, noise_shape=None, name="Dropout"):
    """Dropout that acts only while the model wrapper trains.

    Parameters
    ----------
    incoming : tf.Tensor
        Input tensor.
    keep_prob : float
        Probability of keeping an element, in (0, 1].
    noise_shape : list or None
        Shape of the keep mask, broadcast over the input.
    name : str
        Name scope.

    Returns
    -------
    tf.Tensor
        Same shape as the input; the input itself outside training.

    Raises
    ------
    ValueError
        ``keep_prob`` outside (0, 1].
    """
    keep_prob = float(keep_prob)
    if not 0.0 < keep_prob <= 1.0:
        raise ValueError("keep_prob must be in (0, 1], got %r" % keep_prob)
    x = tf.convert_to_tensor(incoming)
    if keep_prob == 1.0:
        return tf.identity(x, name=name)
    with tf.name_scope(name):
        flag = training_flag(x.graph)
        return tf.cond(flag,
                       lambda: tf.nn.dropout(x, rate=1.0 - keep_prob, noise_shape=noise_shape),
                       lambda: tf.identity(x))
