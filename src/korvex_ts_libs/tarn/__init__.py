"""Operators of the operator-composition library ``tarn`` over korvex_ts_libs classes."""
