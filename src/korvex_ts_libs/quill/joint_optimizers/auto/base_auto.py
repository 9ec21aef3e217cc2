"""Base of the automatic regressor searches.

`QuillAuto` scores the candidate stages of a search graph on time-ordered
validation: the newest half of the rows is cut into five consecutive blocks
(rolling origin), each predicted by models fitted on every earlier row, so
every output of a multi-step target is scored over the whole horizon from
several origins. It ranks the candidates by their validation error, blends
the best `n_leaders_for_ensemble` of them into a `QuillEnsemble` and refits
the members on every row. Prediction intervals come from the blend's
validation residuals.

Blending: "voting" is greedy ensemble selection with replacement, per
output: starting from nothing, the leader whose addition most lowers the
validation error of the equal-weight average is added again and again
(ENSEMBLE_ROUNDS times), and the best average seen is kept; a member's weight
is the share of the rounds that picked it, so a leader that does not help
gets no vote, and one that helps no output is not refitted. "stacked" fits
non-negative least-squares weights per output.

Time budget: stages marked `core` (the default graph holds only such
stages) are always tried and kept, so with the same data and seed the same
model comes out on an idle or a busy machine. The budget decides only which
other stages are tried: they are tried in graph order; no such stage starts
once `total_execution_time` seconds have passed since the search began, and
in a graph without core stages the first stage always runs. A fit is never
interrupted: a non-core stage whose holdout fit took longer than
`execution_time_per_pipeline` seconds is not kept unless nothing else
finished in time, since its refit on all rows would overrun again (a
stage's fit time is its mean over the validation blocks). A per-output
stage (one model per output) is first timed on one output and skipped when
that time times the number of outputs exceeds its per-stage limit or its
share of the budget left, unless it is the last chance to fit anything. A
`None` budget means no limit.
"""
import contextlib
import functools
import math
import numbers
import time

import numpy as np
from joblib import parallel_config
from scipy.optimize import nnls
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.linear_model import LinearRegression, Ridge, RidgeCV
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import ThreadpoolController

from korvex_ts_libs.quill.joint_optimizers.cv.chronoseq_splits import TimeSeriesTrainTestSplit
from korvex_ts_libs.quill.joint_optimizers.utils.anchored_linear import (
    AnchoredRidge,
    IteratedAnchoredRidge,
)
from korvex_ts_libs.quill.joint_optimizers.utils.regression_dag import (
    RegressionStage,
    default_reg_dag,
)

#: share of the newest rows held out for ranking when no `cv` is given
HOLDOUT_SHARE = 0.5
#: consecutive blocks of those rows, each predicted by models fitted on every
#: earlier row (rolling origin)
VALIDATION_FOLDS = 5
#: below this many rows native thread pools cost more than they gain
SMALL_TABLE_ROWS = 10000
#: rounds of greedy ensemble selection ("voting")
ENSEMBLE_ROUNDS = 20


@functools.cache
def _thread_pools():
    """The native thread pools, found once at first use."""
    return ThreadpoolController()


@contextlib.contextmanager
def _compute_context(n_rows):
    """Per-output models and forests run in threads (no worker processes to
    start); small tables run the native thread pools single-threaded."""
    with parallel_config(backend="threading"):
        if n_rows < SMALL_TABLE_ROWS:
            with _thread_pools().limit(limits=1):
                yield
        else:
            yield


class QuillEnsemble:
    """A fitted blend: regressors and their per-output weights.

    `predict` returns the weighted sum of the members' predictions, one column
    per output. Members are fitted scikit-learn regressors. Members that are
    affine maps of the features (linear models, alone or after a standard
    scaler) are folded into one matrix product at construction, so a blend of
    linear models costs one product per prediction.
    """

    def __init__(self, names, models, weights):
        self.names = list(names)
        self.models = list(models)
        self.weights = np.asarray(weights, dtype=float)  # (members, outputs)
        self._fold_affine()

    def _fold_affine(self):
        coef = intercept = None
        rest = []
        for k, model in enumerate(self.models):
            affine = affine_map(model, self.n_outputs)
            if affine is None:
                rest.append(k)
                continue
            c, b = affine[0] * self.weights[k], affine[1] * self.weights[k]
            coef = c if coef is None else coef + c
            intercept = b if intercept is None else intercept + b
        self.affine_ = None if coef is None else (coef, intercept)
        self.other_members_ = rest

    def __repr__(self):
        parts = ", ".join(f"{n}: {np.round(w, 3).tolist()}" for n, w in zip(self.names, self.weights))
        return f"QuillEnsemble({parts})"

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "other_members_" not in state:
            self._fold_affine()

    @property
    def n_outputs(self):
        return self.weights.shape[1]

    def member_predictions(self, X):
        """Array (members, rows, outputs) of the members' predictions."""
        with _compute_context(X.shape[0]):
            return np.stack([_predict_matrix(m, X, self.n_outputs) for m in self.models])

    def predict(self, X):
        if self.affine_ is None or np.isnan(X).any():  # members fill missing values their way
            return np.einsum("mno,mo->no", self.member_predictions(X), self.weights)
        out = X @ self.affine_[0] + self.affine_[1]
        if self.other_members_:
            with _compute_context(X.shape[0]):
                for k in self.other_members_:
                    out += _predict_matrix(self.models[k], X, self.n_outputs) * self.weights[k]
        return out


_PLAIN_LINEAR = (LinearRegression, Ridge, RidgeCV)


def affine_map(model, n_outputs):
    """(coefficients (features, outputs), intercepts (outputs)) of a fitted
    model whose prediction is an affine map of its input, or None."""
    if isinstance(model, (AnchoredRidge, IteratedAnchoredRidge)):
        return model.affine_
    scaler = None
    if type(model) is Pipeline and len(model.steps) == 2 and type(model.steps[0][1]) is StandardScaler:
        scaler, model = model.steps[0][1], model.steps[1][1]
    if type(model) not in _PLAIN_LINEAR:
        return None
    coef = np.asarray(model.coef_, dtype=float).reshape(n_outputs, -1).T
    intercept = np.broadcast_to(np.asarray(model.intercept_, dtype=float), (n_outputs,)).copy()
    if scaler is not None:
        if scaler.scale_ is not None:
            coef = coef / scaler.scale_[:, None]
        if scaler.mean_ is not None:
            intercept = intercept - scaler.mean_ @ coef
    return coef, intercept


def _predict_matrix(model, X, n_outputs):
    return np.asarray(model.predict(X), dtype=float).reshape(X.shape[0], n_outputs)


def _as_features(X):
    if X is None:
        raise ValueError("X is None: a two-dimensional table of features is needed")
    X = np.asarray(X, dtype=float)
    if X.ndim != 2:
        raise ValueError(f"X must be two-dimensional (rows, features), got shape {X.shape}")
    if np.isinf(X).any():
        raise ValueError("X holds infinite values")
    return X


def _as_target(y, n_rows):
    if y is None:
        raise ValueError("y is None: a target is needed to fit")
    y = np.asarray(y, dtype=float)
    if y.ndim not in (1, 2):
        raise ValueError(f"y must be one- or two-dimensional, got shape {y.shape}")
    if y.shape[0] != n_rows:
        raise ValueError(f"X has {n_rows} rows but y has {y.shape[0]}")
    if y.ndim == 2 and y.shape[1] == 0:
        raise ValueError("y has no output column")
    if not np.isfinite(y).all():
        raise ValueError("y holds missing or infinite values")
    return y


def _budget(value, name):
    if value is None:
        return math.inf
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds or None, got {value!r}")
    return float(value)


def _normalise_stages(stages):
    """The candidates of a search graph as RegressionStage or estimator entries."""
    if stages is None:
        stages = default_reg_dag
    if isinstance(stages, (str, RegressionStage)) or hasattr(stages, "fit"):
        stages = [stages]
    if not isinstance(stages, (list, tuple)):
        raise TypeError(f"stages must be a list of regression stages, got {type(stages).__name__}")
    out = []
    for stage in stages:
        if isinstance(stage, str):
            stage = RegressionStage(stage)
        elif not isinstance(stage, RegressionStage) and not (
                hasattr(stage, "fit") and hasattr(stage, "predict")):
            raise TypeError(f"not a regression stage: {stage!r}")
        out.append(stage)
    if not out:
        raise ValueError("stages holds no candidate")
    return out


def _is_core(stage):
    return isinstance(stage, RegressionStage) and stage.core


def _stage_name(stage):
    return stage.name if isinstance(stage, RegressionStage) else type(stage).__name__


def _build(stage, n_outputs, random_state, n_rows):
    if isinstance(stage, RegressionStage):
        return stage.build(n_outputs, random_state=random_state, n_rows=n_rows)
    model = clone(stage)
    if n_outputs > 1 and not get_tags(model).target_tags.multi_output:
        model = MultiOutputRegressor(model)
    return model


def _check_projected_time(model, X, Y, limit):
    """Refuse a per-output model whose projected fit time exceeds `limit`
    seconds: its fit time grows with the number of outputs, so one output is
    fitted first and the time scaled up."""
    n_outputs = Y.shape[1]
    if n_outputs < 2 or not math.isfinite(limit) or not isinstance(
            model, (MultiOutputRegressor, RegressorChain)):
        return
    t0 = time.perf_counter()
    with _compute_context(X.shape[0]):
        clone(model.estimator).fit(X, Y[:, 0])
    projected = (time.perf_counter() - t0) * n_outputs
    if projected > limit:
        raise TimeoutError(f"skipped: projected fit time {projected:.3g} s for {n_outputs} "
                           f"outputs exceeds the {max(limit, 0.0):.3g} s left")


def _fit_target(y):
    """The target as the models take it: one output is a plain vector."""
    return y[:, 0] if y.ndim == 2 and y.shape[1] == 1 else y


class QuillAuto(RegressorMixin, BaseEstimator):
    """Shared search, blending, prediction and intervals of the automatic
    regressors. Subclasses declare the constructor parameters; those this base
    reads but a subclass lacks take the class defaults below."""

    total_execution_time = 2
    execution_time_per_pipeline = 1
    stages = None
    n_leaders_for_ensemble = 1
    ensemble_type = "voting"
    n_estimators_for_pred_interval = 5
    max_samples_for_pred_interval = 1.0
    interval_coverage = 0.95
    cv = None
    random_state = 42

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        tags.input_tags.allow_nan = True
        return tags

    # -- fitting -----------------------------------------------------------
    def _holdout(self, X):
        """Folds [(train, test)] of row indices for ranking; one fold with an
        empty test part when the table is too short to hold out rows. Without
        `cv` the newest HOLDOUT_SHARE of the rows is cut into VALIDATION_FOLDS
        consecutive blocks, each tested on models fitted on all earlier rows;
        a given `cv` supplies its last split."""
        n_rows = X.shape[0]
        cv = self.cv
        if cv is None:
            n_test = int(n_rows * HOLDOUT_SHARE)
            n_folds = max(1, min(VALIDATION_FOLDS, n_test // 3))
            if n_test == 0 or n_rows - n_test < 2:
                return [(np.arange(n_rows), np.arange(0))]
            edges = np.linspace(n_rows - n_test, n_rows, n_folds + 1).round().astype(int)
            return [(np.arange(a), np.arange(a, b)) for a, b in zip(edges[:-1], edges[1:])]
        if not hasattr(cv, "split"):
            raise TypeError(f"cv must be a split object with a split method, got {cv!r}")
        splits = list(cv.split(X))
        if not splits:
            raise ValueError("cv yielded no split")
        train, test = (np.asarray(part, dtype=int) for part in splits[-1])
        if len(train) < 2 or len(test) == 0:
            return [(np.arange(n_rows), np.arange(0))]
        return [(train, test)]

    def _check_interval_options(self):
        n_boot = self.n_estimators_for_pred_interval
        if isinstance(n_boot, bool) or not isinstance(n_boot, numbers.Integral) or n_boot < 1:
            raise ValueError(f"n_estimators_for_pred_interval must be a whole number >= 1, got {n_boot!r}")
        share = self.max_samples_for_pred_interval
        if isinstance(share, bool) or not isinstance(share, numbers.Real):
            raise ValueError(f"max_samples_for_pred_interval must be a number, got {share!r}")
        if isinstance(share, numbers.Integral) and share >= 1:
            pass  # a count of residuals per draw
        elif not 0 < share <= 1:
            raise ValueError("max_samples_for_pred_interval must be a share in (0, 1] "
                             f"or a whole count >= 1, got {share!r}")
        if not 0 < self.interval_coverage < 1:
            raise ValueError(f"interval_coverage must lie in (0, 1), got {self.interval_coverage!r}")

    def _check_options(self):
        n_leaders = self.n_leaders_for_ensemble
        if isinstance(n_leaders, bool) or not isinstance(n_leaders, numbers.Integral) or n_leaders < 1:
            raise ValueError(f"n_leaders_for_ensemble must be a whole number >= 1, got {n_leaders!r}")
        if self.ensemble_type not in ("voting", "stacked"):
            raise ValueError(f"ensemble_type must be 'voting' or 'stacked', got {self.ensemble_type!r}")
        self._check_interval_options()

    def _try_candidates(self, stages, X, y, folds, total, per_pipeline):
        """Fit the stages in order on the training rows while the budget lasts.
        Returns the trial records (one per stage tried, in order) and, by stage
        position, (stage, model, holdout predictions) of those that fitted."""
        n_outputs = 1 if y.ndim == 1 else y.shape[1]
        Y = y.reshape(len(y), n_outputs)
        y = _fit_target(y)
        test = np.concatenate([te for _, te in folds])
        has_holdout = len(test) > 0
        start = time.perf_counter()
        trials, fitted = [], {}
        any_core = any(_is_core(stage) for stage in stages)
        for i, stage in enumerate(stages):
            core = _is_core(stage)
            if not core and (i > 0 or any_core) and time.perf_counter() - start >= total:
                continue  # out of time: only core stages are still tried
            name = _stage_name(stage)
            t0 = time.perf_counter()
            try:
                preds = []
                for k, (train, fold_test) in enumerate(folds):
                    model = _build(stage, n_outputs, self.random_state, len(train))
                    if k == 0 and not core and not (i == len(stages) - 1 and not fitted):
                        left = (total - (t0 - start)) / len(folds)
                        limit = per_pipeline if i == 0 else min(per_pipeline, left)
                        _check_projected_time(model, X[train], Y[train], limit)
                    with _compute_context(len(train)):
                        model.fit(X[train], y[train])
                        if has_holdout:
                            preds.append(_predict_matrix(model, X[fold_test], n_outputs))
                pred = np.concatenate(preds) if has_holdout else None
                if pred is not None and not np.isfinite(pred).all():
                    raise ValueError("non-finite holdout predictions")
            except Exception as exc:  # a candidate that cannot fit this data is skipped
                trials.append({"name": name, "score": math.nan,
                               "fit_time": (time.perf_counter() - t0) / len(folds),
                               "error": str(exc),
                               "core": core})
                continue
            score = self._holdout_score(Y[test], pred) if has_holdout else math.nan
            trials.append({"name": name, "score": score,
                           "fit_time": (time.perf_counter() - t0) / len(folds), "error": None,
                           "core": core})
            fitted[len(trials) - 1] = (stage, model, pred)
            if not has_holdout:
                break  # nothing to rank on: the first stage that fits is the model
        if not fitted:
            raise RuntimeError("no candidate regressor could be fitted: " + "; ".join(
                f"{t['name']}: {t['error']}" for t in trials))
        return trials, fitted

    def fit(self, X, y):
        X = _as_features(X)
        y = _as_target(y, X.shape[0])
        if X.shape[0] == 0:
            raise ValueError("cannot fit on an empty table")
        self._check_options()
        total = _budget(self.total_execution_time, "total_execution_time")
        per_pipeline = _budget(self.execution_time_per_pipeline, "execution_time_per_pipeline")
        stages = _normalise_stages(self.stages)
        start = time.perf_counter()

        n_outputs = 1 if y.ndim == 1 else y.shape[1]
        Y = y.reshape(len(y), n_outputs)
        folds = self._holdout(X)
        test = np.concatenate([te for _, te in folds])
        trials, fitted = self._try_candidates(stages, X, y, folds, total, per_pipeline)

        # fitted is keyed by the trial record's position
        pool = [i for i in fitted if trials[i]["core"] or trials[i]["fit_time"] <= per_pipeline]
        pool = pool or list(fitted)
        pool.sort(key=lambda i: trials[i]["score"])  # stable: graph order breaks ties
        leaders = pool[:self.n_leaders_for_ensemble]
        if len(test):
            holdout_preds = np.stack([fitted[i][2] for i in leaders])
            weights = self._blend_weights(holdout_preds, Y[test])
            keep = weights.sum(axis=1) > 0  # members without a vote are dropped
            leaders = [i for i, k in zip(leaders, keep) if k]
            holdout_preds, weights = holdout_preds[keep], weights[keep]
        else:
            weights = np.ones((1, n_outputs))

        models = []
        for i in leaders:
            model = _build(fitted[i][0], n_outputs, self.random_state, X.shape[0])
            with _compute_context(X.shape[0]):
                model.fit(X, _fit_target(y))
            models.append(model)
        self.ensemble_ = QuillEnsemble([trials[i]["name"] for i in leaders], models, weights)
        if len(test):
            residuals = Y[test] - np.einsum("mno,mo->no", holdout_preds, weights)
        else:
            # no rows to hold out: in-sample residuals, so the intervals are narrow
            residuals = Y - self.ensemble_.predict(X)

        self.leaderboard_ = trials
        self.n_candidates_tried_ = len(trials)
        self.residuals_ = residuals
        self.interval_offsets_ = self._interval_offsets(residuals)
        self.n_features_in_ = X.shape[1]
        self.n_outputs_ = n_outputs
        self._y_one_dimensional = y.ndim == 1
        self.search_time_ = time.perf_counter() - start
        return self

    @staticmethod
    def _holdout_score(y_true, y_pred):
        """Mean squared holdout error, each output scaled by its spread, so that
        outputs of different units weigh alike."""
        scale = np.var(y_true, axis=0)
        scale[scale <= 1e-12] = 1.0
        return float(np.mean(np.mean((y_true - y_pred) ** 2, axis=0) / scale))

    def _blend_weights(self, preds, y_true):
        """(members, outputs) weights summing to 1 per output: greedy ensemble
        selection per output for "voting"; for "stacked", non-negative least squares on
        the holdout predictions, scaled to sum 1."""
        n_members, _, n_outputs = preds.shape
        equal = np.full((n_members, n_outputs), 1.0 / n_members)
        if n_members == 1:
            return equal
        if self.ensemble_type == "voting":
            return self._greedy_votes(preds, y_true)
        weights = equal.copy()
        for o in range(n_outputs):
            w, _ = nnls(preds[:, :, o].T, y_true[:, o])
            if w.sum() > 0:
                weights[:, o] = w / w.sum()
        return weights

    @staticmethod
    def _greedy_votes(preds, y_true):
        """(members, outputs) shares of the rounds of greedy selection with
        replacement that picked each member, every output on its own (preds:
        members ranked best first; ties go to the better ranked member). The
        outputs are processed together; the error measure is the holdout
        score's, per output."""
        n_members, _, n_outputs = preds.shape
        scale = np.var(y_true, axis=0)
        scale[scale <= 1e-12] = 1.0
        cols = np.arange(n_outputs)
        counts = np.zeros((n_members, n_outputs))
        total = np.zeros(y_true.shape)
        best_score = np.full(n_outputs, np.inf)
        best_counts = np.zeros((n_members, n_outputs))
        for r in range(1, ENSEMBLE_ROUNDS + 1):
            scores = np.mean((y_true - (total + preds) / r) ** 2, axis=1) / scale  # (m, o)
            pick = np.argmin(scores, axis=0)
            counts[pick, cols] += 1
            total += preds[pick, :, cols].T
            score = scores[pick, cols]
            if r == 1:
                better = np.ones(n_outputs, dtype=bool)
            else:
                better = score < best_score - 1e-12 * np.abs(best_score)
            best_score[better] = score[better]
            best_counts[:, better] = counts[:, better]
        return best_counts / best_counts.sum(axis=0)

    def _interval_offsets(self, residuals):
        """(outputs, 2) offsets of the lower and upper bound from the point
        prediction: bootstrap averages of the residual quantiles. The quantile
        levels are widened for a finite sample so that few residuals do not
        give too narrow intervals. The interval always holds the point
        prediction itself: holdout residuals of models that had not yet seen
        the newest rows can all lie on one side, and the refitted models no
        longer carry that bias."""
        n_res, n_outputs = residuals.shape
        share = self.max_samples_for_pred_interval
        if isinstance(share, numbers.Integral) and share >= 1:
            draw = int(share)
        else:
            draw = max(1, int(round(share * n_res)))
        tail = (1.0 - self.interval_coverage) / 2.0
        upper_level = min(1.0, math.ceil((draw + 1) * (1.0 - tail)) / draw)
        levels = [1.0 - upper_level, upper_level]
        rng = np.random.default_rng(self.random_state)
        n_boot = self.n_estimators_for_pred_interval
        quantiles = np.empty((n_boot, 2, n_outputs))
        for b in range(n_boot):
            sample = residuals[rng.integers(0, n_res, size=draw)]
            quantiles[b] = np.quantile(sample, levels, axis=0)
        lower, upper = quantiles.mean(axis=0)
        return np.stack([np.minimum(lower, 0.0), np.maximum(upper, 0.0)], axis=1)

    # -- prediction --------------------------------------------------------
    def _point_matrix(self, X):
        check_is_fitted(self, "ensemble_")
        X = _as_features(X)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, the regressor was fitted "
                             f"with {self.n_features_in_}")
        return self.ensemble_.predict(X)

    def linear_map(self):
        """(coefficients (features, outputs), intercepts (outputs)) when the
        fitted blend is an affine map of the features (every member linear),
        else None: `X @ coefficients + intercepts` then equals the point
        predictions of rows without missing values up to rounding, so a caller
        that predicts row by row (a recursive forecast) can apply the map
        without calling `predict`."""
        check_is_fitted(self, "ensemble_")
        if self.ensemble_.other_members_ or self.ensemble_.affine_ is None:
            return None
        coef, intercept = self.ensemble_.affine_
        return coef.copy(), intercept.copy()

    def predict(self, X):
        """Point predictions: one value per row for a one-dimensional target,
        otherwise one row of outputs per row."""
        pred = self._point_matrix(X)
        return pred[:, 0] if self._y_one_dimensional else pred

    def predict_proba(self, X):
        """Prediction intervals at `interval_coverage`: shape (rows, 2) for one
        output, (outputs, rows, 2) for several; the last axis holds the lower
        bound first, the upper bound second."""
        pred = self._point_matrix(X)
        bounds = pred[:, :, None] + self.interval_offsets_[None, :, :]  # (rows, outputs, 2)
        if self.n_outputs_ == 1:
            return bounds[:, 0, :]
        return bounds.transpose(1, 0, 2)
