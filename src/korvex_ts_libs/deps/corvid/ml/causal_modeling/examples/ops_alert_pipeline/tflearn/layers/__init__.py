"""Layers of the model-wrapper library."""
from .core import dropout, fully_connected, input_data  # noqa: F401
from .estimator import regression  # noqa: F401
