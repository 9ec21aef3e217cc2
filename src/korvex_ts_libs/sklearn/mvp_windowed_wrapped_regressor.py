"""A regressor for windowed samples: wraps any scikit-learn regressor,
flattens windowed samples and fits one regressor per target when the target
has several columns."""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.linear_model import LinearRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.utils.validation import check_is_fitted


def _flat(X):
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        return X.reshape(-1, 1)
    if X.ndim > 2:
        return X.reshape(X.shape[0], -1)
    return X


class KorvexWindowedWrappedRegressor(RegressorMixin, BaseEstimator):
    """Regressor over windowed samples.

    Parameters
    ----------
    regressor : estimator or None, default None
        Cloned at every ``fit``; ``LinearRegression()`` when None. With a target
        of several columns it is wrapped in ``MultiOutputRegressor``.
    n_jobs : int or None, default None
        Jobs of the ``MultiOutputRegressor`` over the target columns.

    Attributes
    ----------
    regressor_ : estimator
        The fitted regressor.
    n_features_in_ : int
        Number of features after flattening the windows.
    """

    def __init__(self, regressor=None, n_jobs=None):
        self.regressor = regressor
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Fit the regressor on the samples ``X`` (windows are flattened) and
        targets ``y`` (one or several columns); returns the regressor."""
        X = _flat(X)
        y = np.asarray(y, dtype=float)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y.ravel()
        if len(y) != X.shape[0]:
            raise ValueError(f"X has {X.shape[0]} samples but y has {len(y)}")
        base = LinearRegression() if self.regressor is None else clone(self.regressor)
        if y.ndim == 2:
            base = MultiOutputRegressor(base, n_jobs=self.n_jobs)
        self.regressor_ = base.fit(X, y)
        self.n_features_in_ = X.shape[1]
        self.n_targets_ = 1 if y.ndim == 1 else y.shape[1]
        return self

    def predict(self, X, **predict_params):
        """Return the predictions for the samples ``X`` (windows flattened)."""
        check_is_fitted(self, "regressor_")
        X = _flat(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} is "
                             f"expecting {self.n_features_in_} features as input.")
        return self.regressor_.predict(X, **predict_params)
