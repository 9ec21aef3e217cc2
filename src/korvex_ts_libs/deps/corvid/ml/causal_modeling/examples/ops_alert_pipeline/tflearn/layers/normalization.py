"""Normalisation layers: none are offered; the module exists for wildcard imports."""
__all__ = []
