"""Data structures of the time-series package: wrappers, series and the context."""
from korvex_ts_libs.deps.corvid._lazy import submodule_getattr

__getattr__ = submodule_getattr(__name__)
