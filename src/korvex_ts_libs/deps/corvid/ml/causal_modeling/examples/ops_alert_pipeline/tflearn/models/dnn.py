"""The model wrapper: a session over a built graph, with fit, predict, save and load."""
import glob
import math
import os
import re
import shutil
import tempfile

import numpy as np

from korvex_ts_libs.utils.messages.messages import Messages

from .._base import GraphKeys, tf, training_flag, v1
from ..utils import feed_dict_builder, n_rows


def _checkpoint_files(name):
    """The files of the checkpoint ``name``: its base name followed by an extension."""
    return glob.glob(glob.escape(name) + ".*")


def _cause(error):
    """The system's words for a failed write ("File too large"), without the file name
    TensorFlow puts before them ("<file>; File too large", on a line of its message)."""
    text = (getattr(error, "strerror", None) or str(getattr(error, "message", error))).strip()
    named = [line for line in text.splitlines() if "; " in line]
    if named:
        return named[-1].rpartition("; ")[2].strip()
    return text.splitlines()[0] if text else repr(error)


# What TensorFlow's file writers raise when a write fails (a failed status of OUT_OF_RANGE,
# as for a file past its size limit, arrives as an IndexError).
_WRITE_ERRORS = (OSError, IndexError, tf.errors.OpError)


def stored_checkpoint(name):
    """The checkpoint ``name`` as stored: ``name`` itself when its files exist; otherwise,
    for ``<dir>/<base>-<step>``, the same checkpoint in the older layout, inside the
    directory ``<dir>/<base>`` (``<dir>/<base>/<base>-<step>``), when its files are there."""
    name = os.fspath(name)
    found = re.fullmatch(r"(.*)-\d+", os.path.basename(name))
    if _checkpoint_files(name) or not found:
        return name
    older = os.path.join(os.path.dirname(name), found.group(1), os.path.basename(name))
    return older if _checkpoint_files(older) else name


class DNN:
    """Trainable wrapper around the network of a regression layer.

    The wrapper belongs to the graph of ``network``: ``inputs`` are the
    graph's input placeholders in collection order, ``targets`` its target
    placeholders, ``session`` holds the variables (initialised here).

    Parameters
    ----------
    network : tf.Tensor
        The regression layer's output.
    tensorboard_verbose : int
        Accepted; the logs hold the epoch losses whatever its value.
    tensorboard_dir : str
        Base directory of the training logs: ``fit`` with a ``run_id`` writes
        the epoch losses as TensorBoard scalars under ``<dir>/<run_id>``.
    checkpoint_path : str or None
        Path prefix of the checkpoints written after every epoch of ``fit``
        (``<path>-<step>``: its ``.index``, ``.data-*`` and ``.meta`` graph
        files); None writes none.
    max_checkpoints : int or None
        Number of checkpoints kept; 0 or None keeps all.
    session : tf.compat.v1.Session or None
        Session to use; None opens one on the network's graph.
    """

    def __init__(self, network, tensorboard_verbose=0, tensorboard_dir="/tmp/tflearn_logs/",
                 checkpoint_path=None, max_checkpoints=None, session=None):
        self.net = network
        self.graph = network.graph
        self.tensorboard_verbose = tensorboard_verbose
        self.tensorboard_dir = tensorboard_dir
        self.checkpoint_path = checkpoint_path
        self.max_checkpoints = max_checkpoints
        self.inputs = self.graph.get_collection(GraphKeys.INPUTS)
        self.targets = self.graph.get_collection(GraphKeys.TARGETS)
        self.train_ops = self.graph.get_collection(GraphKeys.TRAIN_OPS)
        self.loss_history = []
        self.val_loss_history = []
        self.step = 0
        self._checkpoints = []      # the checkpoints this wrapper wrote, oldest first
        with self.graph.as_default():
            self._is_training = training_flag(self.graph)
            self.saver = v1.train.Saver(max_to_keep=max_checkpoints or None)
            self.session = session or v1.Session(graph=self.graph)
            self.session.run(v1.global_variables_initializer())

    def _train_op(self):
        if not self.train_ops:
            raise RuntimeError("the network has no regression layer to train")
        return self.train_ops[0]

    def fit(self, X_inputs, Y_targets, n_epoch=10, validation_set=None, show_metric=False,
            batch_size=None, shuffle=None, snapshot_epoch=True, run_id=None):
        """Train for ``n_epoch`` passes over the data.

        Parameters
        ----------
        X_inputs : list of arrays
            Input feed list (placeholder order).
        Y_targets : list of arrays or None
            Target feed list; None when the loss reads no target.
        n_epoch : int
            Number of passes.
        validation_set : tuple (X, Y), list of arrays or None
            Data whose loss is recorded after every epoch (a list is an input
            feed list without targets).
        show_metric : bool
            Print the epoch losses.
        batch_size : int or None
            Rows per step; None takes the regression layer's.
        shuffle : bool or None
            Shuffle rows every epoch; None takes the regression layer's.
        snapshot_epoch : bool
            Write a checkpoint after every epoch when a checkpoint path is set.
        run_id : str or None
            Name of the run: the epoch losses ("Loss", "Loss/validation") are
            written as TensorBoard scalars under ``tensorboard_dir/run_id``,
            and printed lines begin with it. None writes no logs.

        Raises
        ------
        FloatingPointError
            The training loss became NaN or infinite.
        ValueError
            Fed arrays with different numbers of rows.
        """
        op = self._train_op()
        feed = feed_dict_builder(X_inputs, Y_targets, self.inputs, self.targets)
        arrays = {k: np.asarray(v) for k, v in feed.items()}
        n = n_rows(arrays)
        batch = int(batch_size or op.batch_size)
        shuffle = op.shuffle if shuffle is None else shuffle
        rng = np.random.default_rng(self.step)
        writer = self._log_writer(run_id)
        try:
            self._epochs(op, arrays, n, batch, shuffle, rng, int(n_epoch), validation_set,
                         show_metric, snapshot_epoch, run_id, writer)
        except BaseException:
            if writer is not None:
                try:
                    writer.close()
                except _WRITE_ERRORS:
                    pass    # the error of the run is the one reported
            raise
        if writer is not None:
            self._logging(run_id, writer.close)

    def _log_writer(self, run_id):
        if not run_id or not self.tensorboard_dir:
            return None
        with self.graph.as_default():
            return self._logging(run_id, lambda: v1.summary.FileWriter(
                os.path.join(self.tensorboard_dir, str(run_id))))

    def _logging(self, run_id, write):
        """``write()``, whose failure to write is reported with the log directory."""
        try:
            return write()
        except _WRITE_ERRORS as e:
            folder = os.path.join(self.tensorboard_dir, str(run_id))
            raise OSError(Messages.get_message(folder, _cause(e),
                                               message_id="KORVEXTSLIBS1664E")) from e

    def _epochs(self, op, arrays, n, batch, shuffle, rng, n_epoch, validation_set, show_metric,
                snapshot_epoch, run_id, writer):
        for epoch in range(n_epoch):
            order = rng.permutation(n) if shuffle else np.arange(n)
            total, seen = 0.0, 0
            for start in range(0, n, batch):
                rows = order[start:start + batch]
                batch_feed = {k: v[rows] for k, v in arrays.items()}
                batch_feed[self._is_training] = True
                _, loss = self.session.run([op.train_op, op.loss], feed_dict=batch_feed)
                if not math.isfinite(loss):
                    raise FloatingPointError(
                        "training loss is %r at step %d (epoch %d)" % (loss, self.step + 1, epoch))
                self.step += 1
                total += float(loss) * len(rows)
                seen += len(rows)
            self.loss_history.append(total / max(seen, 1))
            if validation_set is not None:
                if isinstance(validation_set, tuple) and len(validation_set) == 2:
                    val_x, val_y = validation_set
                else:
                    val_x, val_y = validation_set, None
                self.val_loss_history.append(self._loss_on(val_x, val_y))
            if writer is not None:
                values = [v1.Summary.Value(tag="Loss", simple_value=self.loss_history[-1])]
                if validation_set is not None:
                    values.append(v1.Summary.Value(tag="Loss/validation",
                                                   simple_value=self.val_loss_history[-1]))
                summary = v1.Summary(value=values)
                self._logging(run_id, lambda: (writer.add_summary(summary, self.step),
                                               writer.flush()))
            if show_metric:
                line = "Epoch %d: loss %.5f" % (epoch + 1, self.loss_history[-1])
                if validation_set is not None:
                    line += " val_loss %.5f" % self.val_loss_history[-1]
                print(("%s | " % run_id if run_id else "") + line)
            if snapshot_epoch and self.checkpoint_path:
                self._save(self.checkpoint_path, self.step)

    def _loss_on(self, X, Y=None):
        op = self._train_op()
        feed = feed_dict_builder(X, Y, self.inputs, self.targets)
        return float(self.session.run(op.loss, feed_dict=feed))

    def predict(self, X):
        """Run the network on an input feed list and return its output array."""
        feed = feed_dict_builder(X, None, self.inputs, None)
        return self.session.run(self.net, feed_dict=feed)

    def _save(self, path, step=None):
        """Write the checkpoint ``<path>-<step>`` (``path`` without a step) whole or not at all.

        Its files are written in a scratch directory beside it and renamed into place once
        all of them, and the checkpoint state file ("checkpoint"), are written; then the
        oldest checkpoints beyond ``max_checkpoints`` are removed. A write that fails (a
        full disk) leaves the earlier checkpoints and the state file as they were, and no
        file of the new one.
        """
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        name = path if step is None else "%s-%d" % (path, step)
        kept = [c for c in self._checkpoints if c != name] + [name]
        dropped = kept[:-self.max_checkpoints] if self.max_checkpoints else []
        kept = kept[len(dropped):]
        before = set(os.listdir(folder))
        scratch = None
        try:
            scratch = tempfile.mkdtemp(dir=folder, prefix=".%s.saving-" % os.path.basename(name))
            with self.graph.as_default():
                self.saver.save(self.session, os.path.join(scratch, os.path.basename(path)),
                                global_step=step, write_state=False)
                v1.train.update_checkpoint_state(folder, name, all_model_checkpoint_paths=kept)
            for written in sorted(os.listdir(scratch)):
                os.replace(os.path.join(scratch, written), os.path.join(folder, written))
        except _WRITE_ERRORS as e:
            # what a failed state write leaves ("checkpoint.tmp<hex>")
            for left in set(os.listdir(folder)) - before:
                if left.startswith("checkpoint.tmp"):
                    os.unlink(os.path.join(folder, left))
            raise OSError(Messages.get_message(name, _cause(e),
                                               message_id="KORVEXTSLIBS1663E")) from e
        finally:
            if scratch is not None:
                shutil.rmtree(scratch, ignore_errors=True)
        self._checkpoints = kept
        for old in dropped:
            for path_of_old in _checkpoint_files(old):
                os.unlink(path_of_old)
        return name

    def save(self, model_file):
        """Write the variables and the graph to the checkpoint ``model_file`` (``.meta``)."""
        self._save(model_file)

    def load(self, model_file):
        """Restore the variables from the checkpoint ``model_file``.

        A checkpoint named ``<path>-<step>`` also sets the step counter, so
        training continues the numbering of its checkpoints instead of
        writing over the earlier ones. A checkpoint of the older layout, inside
        the directory ``<path>``, is found under the same name
        (``stored_checkpoint``).
        """
        model_file = stored_checkpoint(model_file)
        with self.graph.as_default():
            self.saver.restore(self.session, model_file)
        found = re.search(r"-(\d+)$", str(model_file))
        if found:
            self.step = int(found.group(1))
