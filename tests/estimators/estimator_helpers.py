import numpy as np
from sklearn.linear_model import LinearRegression

from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor


def flatten_estimator(qe, lt, features=(0,), targets=(0,), lookback=4, pred_win=1,
                      look_ahead=None, regressor=None, **kwargs):
    """A base estimator over a Flatten step and a linear regressor."""
    features, targets = list(features), list(targets)
    look_ahead = [] if look_ahead is None else list(look_ahead)
    step = lt.Flatten(feature_col_index=features, target_col_index=targets,
                      look_ahead_fcol_index=look_ahead, lookback_win=lookback, pred_win=pred_win)
    return qe.QuillTimeSeriesEstimator(
        steps=[("Flatten", step), ("lr", regressor if regressor is not None else LinearRegression())],
        feature_columns=features, target_columns=targets, look_ahead_fcolumns=look_ahead,
        lookback_win=lookback, pred_win=pred_win, **kwargs)


def message_id(excinfo):
    return str(excinfo.value).split(":")[0]



class LinearEnsemble(EnsembleRegressor):
    """A fast stand-in for the auto-ensemble regressor (a subclass, so intervals accept it):
    linear point predictions, bounds at -1 / +1 in the ensemble's layout."""

    def fit(self, X, y):
        self.lr_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.lr_.predict(X)

    def predict_proba(self, X):
        pred = np.asarray(self.lr_.predict(X), dtype=float)
        out = np.stack([pred - 1, pred + 1], axis=-1)
        return out if pred.ndim == 1 else out.transpose(1, 0, 2)
