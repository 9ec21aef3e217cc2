"""The time-series package: forecasting and analytics front-end of the engine.

Importing this package, or anything under it, starts nothing. Submodules
such as ``forecasters`` become attributes of the package on first access,
and the engine loads at the first call of ``_get_context()``. When no
``jpype`` can be imported, importing the package registers a small stand-in
module ``jpype`` whose ``JClass`` gives the engine's enums by their full
class name.
"""
import importlib
import importlib.util
import sys
import types


def _get_context():
    """Return the one time-series context of the process."""
    from korvex_ts_libs.deps.corvid.data_structures.context import get_or_create
    return get_or_create()


# The builders are functions living in modules of the same name.
_FUNCTION_MODULES = ("chronoseq", "multi_chronoseq")


def __getattr__(name):
    # Submodules load on first access, so importing the package imports nothing else.
    if not name.startswith("__"):
        qualified = __name__ + "." + name
        if importlib.util.find_spec(qualified) is not None:
            module = importlib.import_module(qualified)
            if name in _FUNCTION_MODULES:
                function = getattr(module, name)
                globals()[name] = function
                return function
            return module
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


_JAVA_ROOT = "com.orbis.research.chronoseq."


def _jclass(name):
    """The engine enum of a full class name (``$`` for nesting).

    Parameters
    ----------
    name : str
        Full class name under the library root.

    Returns
    -------
    type
        The enum class.

    Raises
    ------
    TypeError
        For any name that is not one of the engine's enums.
    """
    from korvex_ts_libs.deps.corvid.data_structures import _class_tree
    if isinstance(name, str) and name.startswith(_JAVA_ROOT):
        path = name[len(_JAVA_ROOT):].replace("$", ".")
        if path in _class_tree.ENUMS:
            node = _get_context().packages.chronoseq
            for segment in path.split("."):
                node = getattr(node, segment)
            return node
    raise TypeError("JClass: %r is not a class this engine provides (only its enums: %s)"
                    % (name, ", ".join(_JAVA_ROOT + p for p in sorted(_class_tree.ENUMS))))


def _register_jpype_stand_in():
    if "jpype" in sys.modules:
        return
    try:
        if importlib.util.find_spec("jpype") is not None:
            return
    except (ImportError, ValueError):
        pass
    stand_in = types.ModuleType("jpype", "Stand-in for the JVM bridge: JClass gives engine enums.")
    stand_in.JClass = _jclass
    sys.modules["jpype"] = stand_in


_register_jpype_stand_in()
