"""Clustering results."""
from korvex_ts_libs.deps.corvid._lazy import submodule_getattr

__getattr__ = submodule_getattr(__name__)
