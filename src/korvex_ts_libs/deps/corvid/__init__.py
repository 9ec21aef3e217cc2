"""The time-series package: forecasting and analytics front-end of the engine.

Importing this package, or anything under it, starts nothing. Submodules
such as ``forecasters`` become attributes of the package on first access,
and the engine context is made by the first call of ``_get_context()``.
"""
import importlib
import importlib.util


def _get_context():
    """Return the one time-series context of the process."""
    raise NotImplementedError(
        "The time-series engine is not built yet: no time-series context can be created.")


def __getattr__(name):
    # Submodules load on first access, so importing the package imports nothing else.
    if not name.startswith("__"):
        qualified = __name__ + "." + name
        if importlib.util.find_spec(qualified) is not None:
            return importlib.import_module(qualified)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
