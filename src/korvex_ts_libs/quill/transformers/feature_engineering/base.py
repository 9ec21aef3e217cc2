"""Bases of the feature-engineering transformers."""
from sklearn.base import BaseEstimator


class DataTransformer(BaseEstimator):
    """A transformer over a series table; ``fit_transform`` is ``fit`` then ``transform``."""

    def fit_transform(self, X, y=None, **fit_params):
        return self.fit(X, y, **fit_params).transform(X)


class TargetTransformer:
    """Marks a transformer whose ``inverse_transform`` maps predictions back."""
