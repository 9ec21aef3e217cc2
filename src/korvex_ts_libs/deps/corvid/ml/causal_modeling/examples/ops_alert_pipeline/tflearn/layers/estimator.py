"""The regression layer: target placeholder, loss and training operation."""
from .._base import GraphKeys, tf, v1

__all__ = ["regression", "TrainOp"]


class TrainOp:
    """What the model wrapper needs to train one regression layer."""

    def __init__(self, loss, total_loss, train_op, target, batch_size, shuffle):
        self.loss = loss
        self.total_loss = total_loss
        self.train_op = train_op
        self.target = target
        self.batch_size = batch_size
        self.shuffle = shuffle


def _mean_square(y_pred, y_true):
    return tf.reduce_mean(tf.square(y_pred - y_true))


def _softmax_crossentropy(y_pred, y_true):
    return tf.reduce_mean(tf.nn.softmax_cross_entropy_with_logits(labels=y_true, logits=y_pred))


_LOSSES = {
    "mean_square": _mean_square,
    "softmax_categorical_crossentropy": _softmax_crossentropy,
}
_OPTIMIZERS = {
    "adam": v1.train.AdamOptimizer,
    "sgd": v1.train.GradientDescentOptimizer,
    "rmsprop": v1.train.RMSPropOptimizer,
}


def _as_scalar(value, what):
    try:
        tensor = tf.convert_to_tensor(value)
    except (TypeError, ValueError) as exc:
        raise TypeError("%s did not return a tensor: %r" % (what, value)) from exc
    if tensor.shape.rank not in (None, 0):
        raise ValueError("%s must return a scalar tensor, got shape %s" % (what, tensor.shape))
    return tensor


def regression(incoming, placeholder=None, optimizer="adam", loss="mean_square",
               metric=None, learning_rate=0.001, batch_size=64, shuffle_batches=True,
               trainable_vars=None, name=None):
    """Output layer: the loss and the operation that minimises it.

    The loss is called once, here, as ``loss(incoming, placeholder)``; any
    error it raises propagates. Training minimises the loss plus the sum of
    the graph's regularisation losses (so a loss that already adds them
    counts them twice).

    Parameters
    ----------
    incoming : tf.Tensor
        The network output (predictions).
    placeholder : tf.Tensor or None
        Target tensor; None makes a placeholder shaped like ``incoming``.
    optimizer : str or tf.compat.v1.train.Optimizer
        "adam", "sgd", "rmsprop" or an optimiser object.
    loss : str or callable
        "mean_square", "softmax_categorical_crossentropy", or a callable of
        (predictions, targets) returning a scalar tensor.
    metric : None
        Accepted; no metric is computed.
    learning_rate : float
        Learning rate of a named optimiser.
    batch_size : int
        Default batch size of the model wrapper's ``fit``.
    shuffle_batches : bool
        Default shuffling of ``fit``.
    trainable_vars : list or None
        Variables to train; None trains every trainable variable.
    name : str or None
        Name scope of the layer.

    Returns
    -------
    tf.Tensor
        ``incoming``, now carrying the training operation in its graph.

    Raises
    ------
    ValueError, TypeError
        Unknown loss or optimiser name, or a loss that is not a scalar tensor.
    """
    graph = incoming.graph
    with tf.name_scope(name or "Regression"):
        if placeholder is None:
            placeholder = v1.placeholder(incoming.dtype, shape=incoming.shape, name="TargetsData")
        v1.add_to_collection(GraphKeys.TARGETS, placeholder)
        if isinstance(loss, str):
            if loss not in _LOSSES:
                raise ValueError("unknown loss %r; expected a callable or one of %s"
                                 % (loss, ", ".join(sorted(_LOSSES))))
            loss = _LOSSES[loss]
        if not callable(loss):
            raise TypeError("loss must be a callable or a loss name, got %r" % (loss,))
        loss_value = _as_scalar(loss(incoming, placeholder), "the loss")
        reg = [tf.convert_to_tensor(r)
               for r in graph.get_collection(v1.GraphKeys.REGULARIZATION_LOSSES)]
        total = loss_value + tf.add_n(reg) if reg else loss_value
        if isinstance(optimizer, str):
            if optimizer not in _OPTIMIZERS:
                raise ValueError("unknown optimizer %r; expected one of %s"
                                 % (optimizer, ", ".join(sorted(_OPTIMIZERS))))
            optimizer = _OPTIMIZERS[optimizer](learning_rate=learning_rate)
        variables = trainable_vars or graph.get_collection(v1.GraphKeys.TRAINABLE_VARIABLES)
        train_op = optimizer.minimize(total, var_list=variables)
    v1.add_to_collection(GraphKeys.TRAIN_OPS,
                         TrainOp(loss_value, total, train_op, placeholder, int(batch_size),
                                 bool(shuffle_batches)))
    return incoming
