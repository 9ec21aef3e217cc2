"""Decomposition imputers: iterative low-rank reconstruction of missing cells.

Each imputer cuts the series table into lag windows of ``order`` rows (as
``FlattenImputer`` does, each series taken relative to its level in the
window) and fills the missing cells of the windows with ``LowRankImputer``:
the gaps start at the column means, a decomposition of the filled windows is
fitted, the windows are reconstructed from it and the missing cells take the
reconstructed values; fitting and reconstructing repeat until the missing
cells change by less than ``tol`` (relative) or ``max_iter`` rounds have run.
At transform the fitted decomposition is kept and only the reconstruction
repeats. The decomposition is made anew from the imputer's parameters at each
fit, and the given ``base_imputer`` and ``scaler`` are cloned, so an object
shared between imputers is never fitted in place.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.decomposition import NMF, PCA, IncrementalPCA, KernelPCA, TruncatedSVD
from sklearn.utils.validation import check_array, check_is_fitted

from korvex_ts_libs.quill.imputers.base import FlattenImputer

# Kernel decompositions cost the cube of their sample count: at most this many
# window rows (evenly spread) train one.
_KERNEL_MAX_SAMPLES = 400


class LowRankImputer(TransformerMixin, BaseEstimator):
    """Fill missing cells of a table by iterative low-rank reconstruction.

    Parameters
    ----------
    decomposition : estimator
        Unfitted decomposition with ``fit``, ``transform`` and
        ``inverse_transform``; cloned at fit. Its ``n_components`` is lowered
        to what the table allows.
    scaler : transformer or None, default None
        Scales the columns before the decomposition (cloned at fit).
    max_iter : int, default 10
        Rounds of fitting and reconstruction at most.
    tol : float, default 0.001
        Stop when the missing cells change by less than this share of the
        table's norm.
    nonnegative : bool, default False
        Shift every column to a minimum of 0 before the decomposition (for
        decompositions that take non-negative data only).
    max_samples : int or None, default None
        Fit the decomposition on at most this many rows, evenly spread.
    """

    def __init__(self, decomposition=None, scaler=None, max_iter=10, tol=0.001,
                 nonnegative=False, max_samples=None):
        self.decomposition = decomposition
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.nonnegative = nonnegative
        self.max_samples = max_samples

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    def _to_model(self, X):
        Z = X - self.shift_ if self.nonnegative else X
        return self.scaler_.transform(Z) if self.scaler_ is not None else Z

    def _from_model(self, Z):
        X = self.scaler_.inverse_transform(Z) if self.scaler_ is not None else Z
        return X + self.shift_ if self.nonnegative else X

    def _reconstruct(self, model, filled):
        Z = self._to_model(filled)
        return self._from_model(model.inverse_transform(model.transform(Z)))

    def _fit_model(self, filled):
        Z = filled
        if self.max_samples is not None and Z.shape[0] > self.max_samples:
            Z = Z[np.linspace(0, Z.shape[0] - 1, self.max_samples).astype(int)]
        model = clone(self.decomposition)
        params = model.get_params()
        if "n_components" in params and params["n_components"] is not None:
            limit = min(Z.shape)
            if isinstance(model, TruncatedSVD):
                limit = min(limit, Z.shape[1] - 1)
            if limit < 1:
                return None
            model.set_params(n_components=min(int(params["n_components"]), limit))
        if isinstance(model, IncrementalPCA) and params.get("batch_size") is not None:
            model.set_params(batch_size=max(int(params["batch_size"]),
                                            model.get_params()["n_components"]))
        return model.fit(self._to_model(Z))

    def _iterate(self, X, mask, fit):
        filled = np.where(mask, self.fill_values_, X)
        model = getattr(self, "model_", None)
        scale = max(np.linalg.norm(filled), 1e-12)
        for _ in range(max(int(self.max_iter), 1)):
            if fit:
                # A window set without variance (constant columns) is fitted
                # as it is; its zero variance ratios are not an error.
                with np.errstate(invalid="ignore", divide="ignore"):
                    model = self._fit_model(filled)
            if model is None:
                break
            recon = self._reconstruct(model, filled)
            if not np.all(np.isfinite(recon[mask])):
                break
            change = np.linalg.norm(recon[mask] - filled[mask]) / scale
            filled[mask] = recon[mask]
            if change < self.tol:
                break
        return filled, model

    def fit(self, X, y=None):
        """Learn the decomposition of ``X`` with its missing cells filled.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The table; NaN marks a missing cell.
        y : ignored

        Returns
        -------
        self
        """
        X = check_array(X, dtype=np.float64, ensure_all_finite=False, copy=True)
        mask = np.isnan(X)
        means = np.zeros(X.shape[1])
        known = ~mask.all(axis=0)
        means[known] = np.nanmean(X[:, known], axis=0)
        self.fill_values_ = means
        self.n_features_in_ = X.shape[1]
        start = np.where(mask, means, X)
        self.shift_ = start.min(axis=0) if self.nonnegative else 0.0
        self.scaler_ = clone(self.scaler).fit(start - self.shift_) if self.scaler is not None else None
        self.model_ = None
        _, self.model_ = self._iterate(X, mask, fit=True)
        return self

    def transform(self, X):
        """Fill the missing cells of ``X`` from the fitted decomposition.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_features_in_)
            A table with the training table's columns.

        Returns
        -------
        numpy.ndarray
            The filled table; known cells are kept.
        """
        check_is_fitted(self, "fill_values_")
        X = check_array(X, dtype=np.float64, ensure_all_finite=False, copy=True)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} "
                             f"is expecting {self.n_features_in_} features as input.")
        mask = np.isnan(X)
        if not mask.any():
            return X
        filled, _ = self._iterate(X, mask, fit=False)
        return filled


class _DecompositionImputer(FlattenImputer):
    """Flattened-window imputer whose window model is a ``LowRankImputer``."""

    def _decomposition(self):
        raise NotImplementedError

    _nonnegative = False
    _max_samples = None

    @property
    def model_imputer(self):
        """The window model made from the imputer's parameters (a new object each time)."""
        return LowRankImputer(self._decomposition(), scaler=self.scaler, max_iter=self.max_iter,
                              tol=self.tol, nonnegative=self._nonnegative,
                              max_samples=self._max_samples)


class PCAImputer(_DecompositionImputer):
    """Imputer by iterative principal-component reconstruction of lag windows.

    Parameters
    ----------
    time_column : int, default -1
        Index of the time-stamp column; -1 means none.
    missing_values : number, default numpy.nan
        The marker of a missing cell.
    enable_fillna : bool, default True
        Fill the cells left missing forward, then backward, then with 0.0.
    order : int, default 5
        Rows in one lag window.
    base_imputer : imputer or None, default None
        Fills what the reconstruction leaves missing (cloned at every use).
    scaler : transformer or None, default None
        Scales the window columns before the decomposition.
    max_iter : int, default 10
        Rounds of fitting and reconstruction at most.
    tol : float, default 0.001
        Relative change of the missing cells that ends the rounds.
    n_components : int, default 3
        Components kept (lowered to what the windows allow).
    whiten, svd_solver, random_state
        Passed to the principal-component analysis.
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=5,
                 base_imputer=None, scaler=None, max_iter=10, tol=0.001, n_components=3,
                 whiten=False, svd_solver="auto", random_state=42):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.n_components = n_components
        self.whiten = whiten
        self.svd_solver = svd_solver
        self.random_state = random_state

    def _decomposition(self):
        return PCA(n_components=self.n_components, whiten=self.whiten,
                   svd_solver=self.svd_solver, random_state=self.random_state)


class KernelPCAImputer(_DecompositionImputer):
    """Imputer by iterative kernel principal-component reconstruction of lag windows.

    Parameters are those of ``PCAImputer`` up to ``n_components``, then
    ``kernel`` (default "linear") and ``random_state`` (default 42). The
    kernel model is trained on at most 400 windows, evenly spread.
    """

    _max_samples = _KERNEL_MAX_SAMPLES

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=5,
                 base_imputer=None, scaler=None, max_iter=10, tol=0.001, n_components=3,
                 kernel="linear", random_state=42):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.n_components = n_components
        self.kernel = kernel
        self.random_state = random_state

    def _decomposition(self):
        return KernelPCA(n_components=self.n_components, kernel=self.kernel,
                         fit_inverse_transform=True, random_state=self.random_state)


class TruncatedSVDImputer(_DecompositionImputer):
    """Imputer by iterative truncated singular-value reconstruction of lag windows.

    Parameters are those of ``PCAImputer`` up to ``n_components``, then
    ``algorithm`` (default "randomized").
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=5,
                 base_imputer=None, scaler=None, max_iter=10, tol=0.001, n_components=3,
                 algorithm="randomized"):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.n_components = n_components
        self.algorithm = algorithm

    def _decomposition(self):
        return TruncatedSVD(n_components=self.n_components, algorithm=self.algorithm,
                            random_state=0)


class IncrementalPCAImputer(_DecompositionImputer):
    """Imputer by iterative incremental principal-component reconstruction of lag windows.

    Parameters are those of ``PCAImputer`` up to ``n_components``, then
    ``whiten`` (default False) and ``batch_size`` (default None).
    """

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=5,
                 base_imputer=None, scaler=None, max_iter=10, tol=0.001, n_components=3,
                 whiten=False, batch_size=None):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.n_components = n_components
        self.whiten = whiten
        self.batch_size = batch_size

    def _decomposition(self):
        return IncrementalPCA(n_components=self.n_components, whiten=self.whiten,
                              batch_size=self.batch_size)


class NMFImputer(_DecompositionImputer):
    """Imputer by iterative non-negative factorisation of lag windows.

    Parameters are those of ``PCAImputer`` up to ``n_components``, then
    ``random_state`` (default 42). Each window column is shifted to a minimum
    of 0 for the factorisation.
    """

    _nonnegative = True

    def __init__(self, time_column=-1, missing_values=np.nan, enable_fillna=True, order=5,
                 base_imputer=None, scaler=None, max_iter=10, tol=0.001, n_components=3,
                 random_state=42):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.base_imputer = base_imputer
        self.scaler = scaler
        self.max_iter = max_iter
        self.tol = tol
        self.n_components = n_components
        self.random_state = random_state

    def _decomposition(self):
        return NMF(n_components=self.n_components, init="nndsvda", max_iter=500,
                   random_state=self.random_state)


__all__ = ["LowRankImputer", "PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer",
           "IncrementalPCAImputer", "NMFImputer"]
