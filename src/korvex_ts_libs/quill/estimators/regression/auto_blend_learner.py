"""Ensemble regressor (placeholder)."""
