"""Stacked recurrent cell that can return the outputs of every layer."""
import os

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
import tensorflow as tf  # noqa: E402
from tf_keras.src.layers.rnn import legacy_cells  # noqa: E402


class MultiRNNCell(legacy_cells.MultiRNNCell):
    """Cells stacked on each other; the state is the tuple of the layers' states.

    Parameters
    ----------
    cells : list
        The recurrent cells, bottom first.
    state_is_tuple : bool
        Keep the layers' states as a tuple (only True is supported).
    output_is_tuple : bool
        Return the tuple of every layer's output instead of the top layer's.
    """

    def __init__(self, cells, state_is_tuple=True, output_is_tuple=False):
        if not state_is_tuple:
            raise ValueError("MultiRNNCell keeps its state as a tuple; state_is_tuple must be True")
        super().__init__(cells, state_is_tuple=True)
        self._output_is_tuple = bool(output_is_tuple)

    @property
    def output_size(self):
        if self._output_is_tuple:
            return tuple(cell.output_size for cell in self._cells)
        return self._cells[-1].output_size

    def call(self, inputs, state):
        cur, outputs, new_states = inputs, [], []
        for i, cell in enumerate(self._cells):
            with tf.compat.v1.variable_scope("cell_%d" % i):
                cur, new_state = cell(cur, state[i])
            outputs.append(cur)
            new_states.append(new_state)
        out = tuple(outputs) if self._output_is_tuple else cur
        return out, tuple(new_states)
