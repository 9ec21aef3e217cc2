"""Submodules of the time-series package as package attributes on first access.

Every package of the layer takes its module-level ``__getattr__`` from here, so
importing a package imports none of its submodules.
"""
import importlib
import importlib.util


def submodule_getattr(package):
    """Return a module ``__getattr__`` that imports ``package.<name>`` on first access.

    Parameters
    ----------
    package : str
        Dotted name of the package (its ``__name__``).

    Returns
    -------
    callable
        ``__getattr__(name)``: the submodule, or ``AttributeError`` when there is none.
    """
    def __getattr__(name):
        if not name.startswith("__"):
            qualified = package + "." + name
            if importlib.util.find_spec(qualified) is not None:
                return importlib.import_module(qualified)
        raise AttributeError("module %r has no attribute %r" % (package, name))

    return __getattr__
