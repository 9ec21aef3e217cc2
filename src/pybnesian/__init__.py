"""Partial-correlation independence test of continuous columns."""
from korvex_ts_libs.deps.pybnesian import LinearCorrelation

__all__ = ["LinearCorrelation"]
