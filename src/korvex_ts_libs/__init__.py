"""korvex_ts_libs: time-series forecasting and causal modelling with native C++ modules."""
