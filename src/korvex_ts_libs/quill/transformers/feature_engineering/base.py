"""Bases of the feature-engineering transformers."""
from sklearn.base import BaseEstimator
from sklearn.utils import TransformerTags


class DataTransformer(BaseEstimator):
    """A transformer over a series table; ``fit_transform`` is ``fit`` then ``transform``."""

    def fit_transform(self, X, y=None, **fit_params):
        """Fit to the table, then transform it.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The series table.
        y : ignored
            Passed to ``fit``.
        **fit_params : dict
            Further arguments of ``fit``.

        Returns
        -------
        object
            What ``transform(X)`` returns after ``fit(X, y)``.
        """
        return self.fit(X, y, **fit_params).transform(X)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.transformer_tags = TransformerTags()
        tags.target_tags.required = False
        # sparse tables are accepted and cut in their dense form
        tags.input_tags.sparse = True
        # a transformer that draws without a seed gives other results on every call
        tags.non_deterministic = getattr(self, "random_state", 0) is None
        return tags


class TargetTransformer:
    """Marks a transformer whose ``inverse_transform`` maps predictions back."""
