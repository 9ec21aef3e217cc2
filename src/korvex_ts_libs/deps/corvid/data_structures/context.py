"""The process's time-series context: the engine's class tree and the bridge."""
import contextlib
import threading

_lock = threading.Lock()
_context = None


class TSContext:
    """The time-series context.

    Attributes
    ----------
    packages : object
        The class tree; ``packages.chronoseq.<package>...<Class>``.
    java_bridge : module
        Conversions between Python values and engine values.
    """

    def __init__(self):
        from korvex_ts_libs.deps.corvid import _engine, java_bridge
        from korvex_ts_libs.deps.corvid.data_structures._class_tree import Packages
        self._engine = _engine
        self.packages = Packages(_engine)
        self.java_bridge = java_bridge

    def __repr__(self):
        return "<time-series context>"


def get_or_create():
    """Return the one context of the process, making it on first use.

    Returns
    -------
    TSContext
        The same object on every call (or the context set by `use_context`).
    """
    context = _context
    if context is None:
        with _lock:
            context = _context
            if context is None:
                context = _set(TSContext())
    return context


def _set(context):
    global _context
    _context = context
    return context


@contextlib.contextmanager
def use_context(context):
    """Make `context` the process context inside a ``with`` block, then restore the old one.

    Parameters
    ----------
    context : object
        Any object with ``packages`` and ``java_bridge``.
    """
    global _context
    with _lock:
        previous = _context
        _context = context
    try:
        yield context
    finally:
        with _lock:
            _context = previous
