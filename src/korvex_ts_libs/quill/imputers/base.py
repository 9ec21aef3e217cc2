"""Bases of the time-series imputers.

``BaseImputer`` gives the estimator conventions the imputers built on these
bases share (missing values allowed in the input). ``TSImputer`` is the base
of the interpolation and curve imputers: it stores the time column, the
missing-value marker and the fill switch, learns nothing at fit and runs fit
then transform as fit_transform. ``FlattenImputer`` imputes a series table through its lag
windows: a model imputer fills the windows of ``order`` consecutive rows
(flattened into rows, each series taken relative to its mean over the
window's known cells, so that windows of a drifting series compare by their
shape), each missing cell takes the mean of its filled copies
in windows that hold at least one known cell, and a base imputer fills what
the model could not (cells deep inside gaps longer than a window).
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils._missing import is_scalar_nan
from sklearn.utils.validation import check_array, check_is_fitted

from korvex_ts_libs.utils.messages.messages import Messages
from korvex_ts_libs.utils.table_checks import check_table

_DEFAULT_ORDER = 5


class BaseImputer(TransformerMixin, BaseEstimator):
    """Base of the imputers: a transformer whose input may hold missing values."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags


class TSImputer(BaseImputer):
    """Base of the time-series interpolation imputers.

    Parameters
    ----------
    time_column : int, default -1
        Index of the time-stamp column; -1 means none.
    missing_values : number, default numpy.nan
        The marker of a missing cell.
    enable_fillna : bool or None, default True
        Fill the cells the imputer's own method leaves missing.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna

    def fit(self, X, y=None, **fit_params):
        """Learn nothing; return the imputer.

        Parameters
        ----------
        X : array-like
            The series table.
        y : ignored
        **fit_params : dict
            Ignored here; subclasses read ``skip_fit``.

        Returns
        -------
        self
        """
        return self

    def fit_transform(self, X, y=None, **fit_params):
        """Fit on ``X``, then return ``transform(X)``.

        Parameters
        ----------
        X : array-like
            The series table.
        y : ignored
        **fit_params : dict
            Passed to ``fit``.

        Returns
        -------
        numpy.ndarray
            The filled table.
        """
        return self.fit(X, y, **fit_params).transform(X)


def _lag_matrix(X, k):
    """Rows r = 0 .. n - k: the rows r .. r + k - 1 of X flattened (a copy)."""
    n, m = X.shape
    windows = np.lib.stride_tricks.sliding_window_view(X, (k, m))[:, 0]
    return np.array(windows.reshape(n - k + 1, k * m))


def _window_levels(L, m, k):
    """Per window and column, the mean of the known cells (NaN when there is none)."""
    W = L.reshape(len(L), k, m)
    known = ~np.isnan(W)
    count = known.sum(axis=1)
    total = np.where(known, W, 0.0).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(count > 0, total / np.maximum(count, 1), np.nan)


def _shift_windows(L, levels, m, k, sign):
    """L with sign * each window's column level added to its cells (a new array)."""
    return (L.reshape(len(L), k, m) + sign * levels[:, None, :]).reshape(L.shape)


def _fold_nanmean(L, n, m, k):
    """The n x m table whose cell is the mean of its copies in L that are not NaN."""
    total = np.zeros((n, m))
    count = np.zeros((n, m))
    rows = L.shape[0]
    for t in range(k):
        block = L[:, t * m:(t + 1) * m]
        known = ~np.isnan(block)
        total[t:t + rows] += np.where(known, block, 0.0)
        count[t:t + rows] += known
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(count > 0, total / np.maximum(count, 1), np.nan)


def _fill_edges(X):
    """Forward, then backward fill down each column, then 0.0 for what is left (in place)."""
    n = X.shape[0]
    for j in range(X.shape[1]):
        col = X[:, j]
        known = ~np.isnan(col)
        if known.all():
            continue
        if not known.any():
            col[:] = 0.0
            continue
        idx = np.where(known, np.arange(n), 0)
        np.maximum.accumulate(idx, out=idx)
        first = np.argmax(known)
        idx[:first] = first
        col[:] = col[idx]
    return X


def _default_knn(model):
    """Whether ``model`` is a scikit-learn ``KNNImputer`` of the kind the native
    fit and fill serve: uniform weights, nan-Euclidean distance, NaN marker, no
    indicator, and settings its own checks accept (boolean switches, a
    positive integer ``n_neighbors``)."""
    from sklearn.impute import KNNImputer

    if type(model) is not KNNImputer:
        return False
    k = model.n_neighbors
    switches = (model.add_indicator, model.copy, model.keep_empty_features)
    return model.weights == "uniform" and model.metric == "nan_euclidean" \
        and is_scalar_nan(model.missing_values) \
        and all(isinstance(v, (bool, np.bool_)) for v in switches) and not model.add_indicator \
        and isinstance(k, (int, np.integer)) and not isinstance(k, bool) and k >= 1


def _native_knn_fill(model, L):
    """The fill of a fitted ``KNNImputer`` of the default kind (every training
    column known somewhere) computed natively: the same nearest donors and
    means as its own transform, without its per-column Python loop. None for
    any other model, and when the k-th nearest donor of a cell is tied with
    the next one (the imputer's own choice among tied donors is left to it),
    which then fills by itself.
    """
    if not _default_knn(model):
        return None
    donors, valid = getattr(model, "_fit_X", None), getattr(model, "_valid_mask", None)
    if donors is None or valid is None or not valid.all() or L.ndim != 2 or L.shape[1] != donors.shape[1]:
        return None
    from korvex_ts_libs.quill.imputers.unrolled_gapfill import _nearest_fill

    return _nearest_fill(donors, L, int(model.n_neighbors))


def _native_knn_fit(model, L):
    """``model`` (an unfitted ``KNNImputer`` of the default kind) fitted on
    ``L``: the state its own fit stores (the rows, their missing cells, the
    columns known somewhere), without its input checks, which ``L`` passes by
    construction. None for any other model or a table with an infinite value;
    its own fit then runs and checks everything.
    """
    if not _default_knn(model) or not isinstance(L, np.ndarray) or L.dtype != np.float64 \
            or L.ndim != 2 or L.size == 0 or np.isinf(L).any():
        return None
    model._fit_X = L
    model._mask_fit_X = np.isnan(L)
    model._valid_mask = ~np.all(model._mask_fit_X, axis=0)
    model.indicator_ = None
    model.n_features_in_ = L.shape[1]
    return model


_ITERATIVE_METHODS = ("fit", "fit_transform", "transform", "_impute_one_feature", "_initial_imputation",
                      "_get_ordered_idx", "_get_neighbor_feat_idx", "_get_abs_corr_mat", "_validate_limit")


def _methods_from(cls, names, module):
    """Whether each method ``cls`` defines under ``names`` still comes from ``module``
    (none replaced after the class was made)."""
    return all(getattr(cls.__dict__.get(name), "__module__", None) == module for name in names)


def _default_iterative(model):
    """Whether ``model`` is an ``ExtendedIterativeImputer`` with every setting
    but ``random_state`` at its default (Bayesian ridge regressions, mean start,
    ascending order, no limits, no posterior sampling) and no method of its own
    on the instance."""
    from sklearn.impute import IterativeImputer
    from sklearn.linear_model import BayesianRidge

    from korvex_ts_libs.quill.imputers.iterative_fill_plus import ExtendedIterativeImputer

    if type(model) is not ExtendedIterativeImputer \
            or any(name in vars(model) for name in ("fit", "transform", "fit_transform")) \
            or not _methods_from(ExtendedIterativeImputer, ("fit", "transform", "fit_transform"),
                                 ExtendedIterativeImputer.__module__) \
            or not _methods_from(IterativeImputer, _ITERATIVE_METHODS, "sklearn.impute._iterative") \
            or not _methods_from(BayesianRidge, ("fit", "_update_coef_", "predict"),
                              "sklearn.linear_model._bayes"):
        return False
    params = model.get_params(deep=False)
    for name, default in IterativeImputer().get_params(deep=False).items():
        value = params.get(name, default)
        if name == "random_state":
            continue
        if name == "missing_values":
            if not is_scalar_nan(value):
                return False
        elif type(value) is not type(default) or value != default:
            return False
    return True


def _native_iterative_fit(model, L):
    """``model`` (an unfitted iterative imputer of the default kind) fitted on
    ``L`` natively: the same filling, regressions and fitted state as its own
    fit. None when the model is of another kind or the kernel leaves the case
    to it (too few rows, an empty column, an undecided convergence test, ...).
    """
    if not _default_iterative(model) or not isinstance(L, np.ndarray) or L.ndim != 2 \
            or L.dtype != np.float64:
        return None
    from korvex_ts_libs.quill.imputers.unrolled_gapfill import _iterative_fill

    done = _iterative_fill(L)
    if done is None:
        return None
    _, rounds, converged, features, coefs, intercepts, alphas, lambdas, passes, means, sigmas = done
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import BayesianRidge
    from sklearn.utils import check_random_state

    p = L.shape[1]
    model.random_state_ = getattr(model, "random_state_", check_random_state(model.random_state))
    model._estimator = BayesianRidge()
    model.imputation_sequence_ = []
    model.initial_imputer_ = SimpleImputer(missing_values=model.missing_values, strategy="mean",
                                           fill_value=None, keep_empty_features=False) \
        .set_output(transform="default").fit(np.asfortranarray(L))
    model.n_features_in_ = p
    model._is_empty_feature = np.zeros(p, dtype=bool)
    model.indicator_ = None
    model._min_value = np.full(p, -np.inf)
    model._max_value = np.full(p, np.inf)
    model.n_features_with_missing_ = p
    model.n_iter_ = int(rounds)
    entries = []
    for i, f in enumerate(features.astype(np.int64)):
        est = BayesianRidge()
        est.n_features_in_ = p - 1
        est.X_offset_ = means[i].copy()
        est.X_scale_ = np.ones(p - 1)
        est.scores_ = []
        est.n_iter_ = int(passes[i])
        est.alpha_ = np.float64(alphas[i])
        est.lambda_ = np.float64(lambdas[i])
        est.coef_ = coefs[i].copy()
        est.sigma_ = sigmas[i].copy()
        est.intercept_ = np.float64(intercepts[i])
        entries.append({"feat_idx": f, "neighbor_feat_idx": np.concatenate((np.arange(f), np.arange(f + 1, p))),
                        "estimator": est})
    model.new_imputation_sequence_ = entries
    model.imputation_sequence_ = []
    if not converged:
        warnings.warn("[IterativeImputer] Early stopping criterion not reached.", ConvergenceWarning)
    return model


def _native_iterative_transform(model, L):
    """The fill of ``L`` by a fitted iterative imputer of the default kind,
    replaying its regressions natively; None for any other model or state
    (a sequence it did not fit with every other column, another regression
    kind, an all-missing table, ...), which then fills by itself."""
    from sklearn.linear_model import BayesianRidge

    if not _default_iterative(model) or not isinstance(L, np.ndarray) or L.ndim != 2 \
            or L.dtype != np.float64:
        return None
    entries = getattr(model, "new_imputation_sequence_", None)
    start = getattr(getattr(model, "initial_imputer_", None), "statistics_", None)
    empty = getattr(model, "_is_empty_feature", None)
    p = L.shape[1]
    live = getattr(model, "imputation_sequence_", None)
    if not entries or not isinstance(live, list) or live or getattr(model, "n_iter_", 0) < 1 \
            or getattr(model, "n_features_in_", None) != p or p < 2 or start is None \
            or empty is None or empty.shape != (p,) or empty.any() or np.isnan(L).all() \
            or not np.isfinite(L[~np.isnan(L)]).all():
        return None
    others = {}
    features, coefs, intercepts = [], [], []
    for entry in entries:
        f, est = entry.get("feat_idx"), entry.get("estimator")
        if type(est) is not BayesianRidge or not isinstance(f, (int, np.integer)) or not 0 <= f < p:
            return None
        if f not in others:
            others[f] = np.concatenate((np.arange(f), np.arange(f + 1, p)))
        nb = entry.get("neighbor_feat_idx")
        coef = getattr(est, "coef_", None)
        if not isinstance(nb, np.ndarray) or not np.array_equal(nb, others[f]) \
                or not isinstance(coef, np.ndarray) or coef.shape != (p - 1,):
            return None
        features.append(f)
        coefs.append(coef)
        intercepts.append(est.intercept_)
    from korvex_ts_libs.quill.imputers.unrolled_gapfill import _iterative_replay

    return _iterative_replay(L, start, np.asarray(features, dtype=np.float64), np.asarray(coefs),
                             np.asarray(intercepts, dtype=np.float64))


class FlattenImputer(BaseImputer):
    """Imputer over flattened lag windows of a series table.

    Parameters
    ----------
    time_column : int, default -1
        Index of the time-stamp column, kept out of the windows; -1 means none.
    missing_values : number, default numpy.nan
        The marker of a missing cell.
    enable_fillna : bool, default True
        Fill the cells left missing forward, then backward, then with 0.0.
    order : int, default -1
        Rows in one lag window; -1 means 5 (or all rows of a shorter table).
        A table shorter than one window gets the last training rows in front.
    base_imputer : imputer or None, default None
        Fills, on the whole table, the cells the model imputer leaves missing.
        It is cloned at every transform, so a shared object is never changed.
    model_imputer : imputer
        Fits on the lag windows of the training table and fills the windows of
        later tables. It is cloned at fit.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=-1,
                 base_imputer=None, model_imputer=None):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.model_imputer = model_imputer

    def _table(self, X):
        if type(X) is np.ndarray and X.dtype == np.float64 and X.ndim in (1, 2) and X.size > 0:
            X = X.copy()  # what check_array gives a plain float table, without its probes
        else:
            check_table(X)
            X = check_array(X, dtype=np.float64, ensure_all_finite=False, ensure_2d=False,
                            copy=True)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        if not np.isnan(self.missing_values):
            X[X == self.missing_values] = np.nan
        return X

    def _value_columns(self, m):
        tc = self.time_column
        if tc is None or tc == -1:
            return np.arange(m)
        return np.delete(np.arange(m), tc)

    def _resolve_order(self, n):
        order = self.order
        if order is None or (not isinstance(order, bool) and order == -1):
            return min(_DEFAULT_ORDER, n)
        if isinstance(order, bool) or not isinstance(order, (int, np.integer)) \
                or not 1 <= order <= n:
            raise ValueError(Messages.get_message(order, n, message_id="KORVEXTSLIBS0322E"))
        return int(order)

    def fit(self, X, y=None, **fit_params):
        """Fit the model imputer on the lag windows of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The series table, oldest row first; missing cells allowed.
        y : ignored
        **fit_params : dict
            ``skip_fit`` true returns at once, learning nothing.

        Returns
        -------
        self
        """
        if fit_params.get("skip_fit"):
            return self
        X = self._table(X)
        n, m = X.shape
        k = self._resolve_order(n)
        values = X[:, self._value_columns(m)]
        lags = _lag_matrix(values, k)
        centred = _shift_windows(lags, _window_levels(lags, values.shape[1], k), values.shape[1], k, -1)
        model = clone(self.model_imputer)
        fitted = _native_knn_fit(model, centred)
        if fitted is None:
            fitted = _native_iterative_fit(model, centred)
        self.model_imputer_ = model.fit(centred) if fitted is None else fitted
        self.order_ = k
        self.last_rows_ = X[n - (k - 1):] if k > 1 else X[:0]
        self.n_features_in_ = m
        return self

    def transform(self, X):
        """Fill the missing cells of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            A table with the columns of the training table.

        Returns
        -------
        numpy.ndarray of shape (n_rows, n_columns)
            The filled table (float64).
        """
        check_is_fitted(self, "model_imputer_")
        X = self._table(X)
        n, m = X.shape
        if m != self.n_features_in_:
            raise ValueError(Messages.get_message(m, self.n_features_in_,
                                                  message_id="KORVEXTSLIBS0327E"))
        if not np.isnan(X).any():
            return X
        # A table shorter than one window gets the last training rows in front.
        k = self.order_
        front = self.last_rows_ if n < k else X[:0]
        X = np.vstack([front, X])
        cols = self._value_columns(m)
        if X.shape[0] >= k:
            n = X.shape[0]
            values = X[:, cols]
            lags = _lag_matrix(values, k)
            levels = _window_levels(lags, len(cols), k)
            centred = _shift_windows(lags, levels, len(cols), k, -1)
            filled = _native_knn_fill(self.model_imputer_, centred)
            if filled is None:
                filled = _native_iterative_transform(self.model_imputer_, centred)
            if filled is None:
                filled = np.asarray(self.model_imputer_.transform(centred), dtype=np.float64)
            if filled.shape == lags.shape:
                filled = _shift_windows(filled, levels, len(cols), k, 1)
                # A window without any known cell tells the model nothing: its
                # copies are left out, and the base imputer fills what remains.
                filled[np.isnan(lags).all(axis=1)] = np.nan
                folded = _fold_nanmean(filled, n, len(cols), k)
                gaps = np.isnan(values)
                values[gaps] = folded[gaps]
                X[:, cols] = values
        if np.isnan(X).any() and self.base_imputer is not None:
            base = np.asarray(clone(self.base_imputer).fit_transform(X.copy()), dtype=np.float64)
            if base.shape == X.shape:
                gaps = np.isnan(X)
                X[gaps] = base[gaps]
        if self.enable_fillna:
            _fill_edges(X)
        return X[front.shape[0]:]
