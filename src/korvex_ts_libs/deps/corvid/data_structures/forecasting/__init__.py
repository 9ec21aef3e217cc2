"""Wrappers of forecasting models, algorithms, detectors and season selectors."""
from korvex_ts_libs.deps.corvid._lazy import submodule_getattr

__getattr__ = submodule_getattr(__name__)
