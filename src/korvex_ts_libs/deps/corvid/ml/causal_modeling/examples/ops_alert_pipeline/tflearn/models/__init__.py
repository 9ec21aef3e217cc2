"""Model wrappers."""
from .dnn import DNN  # noqa: F401
