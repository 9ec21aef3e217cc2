"""Ridge regression relative to an anchor column: a linear model that
extrapolates.

A plain ridge regression shrinks its coefficients towards zero, so its
predictions revert to the mean of the training targets: on a trending series
the forecast falls behind. `AnchoredRidge` picks, for each output, the
feature column that predicts it best on its own (for window rows: the latest
value, or the value one season back) and learns the target minus that column
from the features minus the first output's anchor. The set of models is the
same as plain linear regression; the penalty now shrinks towards "the anchor
value plus a constant" (persistence with drift), and a window shifted by a
constant shifts the prediction by the same constant.

With `slopes` false the model learns no coefficient at all: it predicts the
anchor plus the mean offset of the target from it ("drift": seasonal naive
with drift on window rows), or the anchor alone when `offset` is false too
("naive"). These cheap baselines are hard to beat on short noisy series.

With `scaled` true the relative features and targets are also divided by
each row's spread (root mean square of the relative features), so a window
scaled by a factor scales its prediction about the anchor by that factor:
suited to series whose swings grow with their level.

Missing feature values are filled with the feature's training mean, in fit
and in predict. The unscaled model is affine in the (filled) features:
`affine_` holds its (coefficients (features, outputs), intercepts (outputs)).
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import Ridge, RidgeCV
from sklearn.utils.validation import check_is_fitted

ALPHAS = np.logspace(-4, 5, 19)


class AnchoredRidge(RegressorMixin, BaseEstimator):
    """Ridge regression of the target minus its anchor column on the features
    minus the first output's anchor column (see the module documentation)."""

    def __init__(self, scaled=False, slopes=True, offset=True):
        self.scaled = scaled
        self.slopes = slopes
        self.offset = offset

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def _spread(self, Z):
        s = np.sqrt(np.mean(Z * Z, axis=1))
        return np.where(s > 1e-12 * (1.0 + self.level_), s, 1.0)

    def fit(self, X, y):
        X = np.asarray(X, dtype=float)
        y = np.asarray(y, dtype=float)
        if X.ndim != 2 or X.shape[1] == 0:
            raise ValueError(f"X must be a two-dimensional table with features, got {X.shape}")
        if np.isinf(X).any():
            raise ValueError("X holds infinite values")
        missing = np.isnan(X)
        counts = (~missing).sum(axis=0)
        self.fill_ = np.where(missing, 0.0, X).sum(axis=0) / np.maximum(counts, 1)
        X = np.where(missing, self.fill_, X)
        Y = y.reshape(len(y), -1)
        # anchor of each output: the column closest to it in mean squared distance
        # mean squared distance (features, outputs), without a rows x features x outputs array
        dist = (X * X).mean(axis=0)[:, None] - 2.0 * (X.T @ Y) / len(X) + (Y * Y).mean(axis=0)
        self.anchors_ = np.argmin(dist, axis=0)
        self.base_ = int(self.anchors_[0])
        self.level_ = float(np.mean(np.abs(X[:, self.base_])))
        Z = X - X[:, [self.base_]]
        T = Y - X[:, self.anchors_]
        if self.scaled:
            s = self._spread(Z)[:, None]
            Z, T = Z / s, T / s
        self.mean_ = Z.mean(axis=0)
        sd = Z.std(axis=0)
        self.scale_ = np.where(sd > 1e-12, sd, 1.0)
        Zs = (Z - self.mean_) / self.scale_
        if self.slopes:
            model = Ridge(alpha=1.0) if len(X) < 3 else RidgeCV(alphas=ALPHAS)
            model.fit(Zs, T)
            self.alpha_ = float(getattr(model, "alpha_", 1.0))
            self.coef_ = np.asarray(model.coef_, dtype=float).reshape(T.shape[1], -1).T  # (f, o)
            self.intercept_ = np.asarray(model.intercept_, dtype=float).reshape(-1)
        else:
            self.alpha_ = np.inf
            self.coef_ = np.zeros((X.shape[1], T.shape[1]))
            self.intercept_ = T.mean(axis=0) if self.offset else np.zeros(T.shape[1])
        self.n_features_in_ = X.shape[1]
        self._one_dimensional = y.ndim == 1
        self.affine_ = None if self.scaled else self._fold()
        return self

    def _fold(self):
        """(coefficients, intercepts) of the prediction as an affine map of X."""
        w = self.coef_ / self.scale_[:, None]                    # on Z = X - x_base
        coef = w.copy()
        coef[self.base_] -= w.sum(axis=0)                        # Z's shift by the base column
        coef[self.anchors_, np.arange(coef.shape[1])] += 1.0     # the anchor added back
        intercept = self.intercept_ - self.mean_ @ w
        return coef, intercept

    def predict(self, X):
        check_is_fitted(self, "coef_")
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[1] != self.n_features_in_:
            raise ValueError(f"X must have {self.n_features_in_} features, got shape {X.shape}")
        X = np.where(np.isnan(X), self.fill_, X)
        if self.affine_ is not None:
            coef, intercept = self.affine_
            pred = X @ coef + intercept
        else:
            Z = X - X[:, [self.base_]]
            s = self._spread(Z)[:, None]
            rel = ((Z / s - self.mean_) / self.scale_) @ self.coef_ + self.intercept_
            pred = X[:, self.anchors_] + rel * s
        return pred[:, 0] if self._one_dimensional else pred


def one_series_windows(X, Y):
    """True when every row of X is a window of one series, Y's first column
    the value after it and each further column the value after that: each
    row is the previous one moved on by one step."""
    if X.shape[1] < 2 or X.shape[0] < 2:
        return False
    return (np.array_equal(X[1:, :-1], X[:-1, 1:]) and np.array_equal(X[1:, -1], Y[:-1, 0])
            and np.array_equal(Y[1:, :-1], Y[:-1, 1:]))


class IteratedAnchoredRidge(RegressorMixin, BaseEstimator):
    """A one-step `AnchoredRidge` applied recursively over every output step.

    For rows that are windows of one series with a multi-step target, it
    learns the next value only, from every one-step window of that series
    (the newest rows' further target values included), and forecasts step k by feeding its own
    predictions back into the window, as a recursive forecaster does; the
    iterated map is still affine, so `affine_` holds it. Rows of any other
    layout, and one-output targets (the plain anchored ridge already covers
    those), are refused at fit.
    """

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X, y):
        X = np.asarray(X, dtype=float)
        y = np.asarray(y, dtype=float)
        Y = y.reshape(len(y), -1)
        if Y.shape[1] < 2:
            raise ValueError("one output: nothing to iterate")
        if X.ndim != 2 or not one_series_windows(X, Y):
            raise ValueError("the rows are not consecutive windows of one series")
        # the series the rows are cut from: the first window, each row's next
        # value, and the further values of the newest row's target; its one-step
        # windows include the h - 1 newest ones whose multi-step target is cut off
        n_lags = X.shape[1]
        series = np.concatenate([X[0], Y[:, 0], Y[-1, 1:]])
        windows = np.lib.stride_tricks.sliding_window_view(series, n_lags + 1)
        step = AnchoredRidge().fit(windows[:, :n_lags], windows[:, n_lags])
        coef, intercept = step.affine_
        coef = coef[:, 0]
        A, c = np.eye(n_lags), np.zeros(n_lags)  # window position j = X @ A[:, j] + c[j]
        C, d = np.empty((n_lags, Y.shape[1])), np.empty(Y.shape[1])
        for k in range(Y.shape[1]):
            C[:, k], d[k] = A @ coef, c @ coef + intercept[0]
            A = np.column_stack([A[:, 1:], C[:, k]])
            c = np.append(c[1:], d[k])
        self.affine_ = (C, d)
        self.n_features_in_ = n_lags
        return self

    def predict(self, X):
        check_is_fitted(self, "affine_")
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[1] != self.n_features_in_:
            raise ValueError(f"X must have {self.n_features_in_} features, got shape {X.shape}")
        return X @ self.affine_[0] + self.affine_[1]
