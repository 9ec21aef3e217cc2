"""Item-set sequences and their matching."""
import importlib
import importlib.util


def __getattr__(name):
    # Submodules load on first access, so importing the package imports nothing else.
    if not name.startswith("__"):
        qualified = __name__ + "." + name
        if importlib.util.find_spec(qualified) is not None:
            return importlib.import_module(qualified)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
