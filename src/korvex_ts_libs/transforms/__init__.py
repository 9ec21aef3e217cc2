"""Transformers of series tables: the imputer catalogue."""
