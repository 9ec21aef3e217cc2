"""Search graphs of regression stages for the automatic regressors.

A search graph is a list of `RegressionStage` entries, tried in list order by
`AutoRegression` and `EnsembleRegressor` (cheap, robust stages come first so
that a short time budget still yields a good model). A stage names one model
family of scikit-learn and how several outputs are handled:

- "native": the model predicts all outputs at once when it can, otherwise it is
  wrapped in a per-output regressor;
- "multioutput": always one model per output;
- "chain": a chain of per-output models, each seeing the previous outputs.

The gradient-boosting graphs (`xgb_dag`, `lgbm_dag` and their multi-output
forms) use scikit-learn's HistGradientBoostingRegressor: a depth-limited
configuration for the "xgb" graphs and a leaf-limited one for the "lgbm"
graphs. No separate boosting library is needed.
"""
from dataclasses import dataclass

import numpy as np
from sklearn.ensemble import (
    ExtraTreesRegressor,
    GradientBoostingRegressor,
    HistGradientBoostingRegressor,
    RandomForestRegressor,
)
from sklearn.linear_model import LinearRegression, Ridge, RidgeCV
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from korvex_ts_libs.quill.joint_optimizers.utils.anchored_linear import (
    AnchoredRidge,
    IteratedAnchoredRidge,
)

STRATEGIES = ("native", "multioutput", "chain")


def _ridge(random_state, n_jobs, n_rows):
    if n_rows < 3:  # too few rows to choose the penalty by leave-one-out
        return make_pipeline(StandardScaler(), Ridge(alpha=1.0))
    return make_pipeline(StandardScaler(), RidgeCV(alphas=np.logspace(-4, 3, 15)))


def _ridge_anchored(random_state, n_jobs, n_rows):
    return AnchoredRidge()


def _ridge_scaled(random_state, n_jobs, n_rows):
    return AnchoredRidge(scaled=True)


def _ridge_iterated(random_state, n_jobs, n_rows):
    return IteratedAnchoredRidge()


def _drift(random_state, n_jobs, n_rows):
    return AnchoredRidge(slopes=False)


def _naive(random_state, n_jobs, n_rows):
    return AnchoredRidge(slopes=False, offset=False)


def _linear(random_state, n_jobs, n_rows):
    return LinearRegression()


def _knn(random_state, n_jobs, n_rows):
    return make_pipeline(
        StandardScaler(),
        KNeighborsRegressor(n_neighbors=max(1, min(5, n_rows)), weights="distance"),
    )


def _extra_trees(random_state, n_jobs, n_rows):
    return ExtraTreesRegressor(n_estimators=40, min_samples_leaf=2, max_features=0.7,
                               random_state=random_state, n_jobs=n_jobs)


def _random_forest(random_state, n_jobs, n_rows):
    return RandomForestRegressor(n_estimators=40, min_samples_leaf=2, max_features=0.5,
                                 random_state=random_state, n_jobs=n_jobs)


def _hist_gbm(random_state, n_jobs, n_rows):
    return HistGradientBoostingRegressor(max_iter=50, learning_rate=0.15,
                                         min_samples_leaf=max(2, min(20, n_rows // 10)),
                                         early_stopping=False, random_state=random_state)


def _hist_gbm_depthwise(random_state, n_jobs, n_rows):
    return HistGradientBoostingRegressor(max_iter=100, learning_rate=0.1, max_depth=6,
                                         max_leaf_nodes=None, l2_regularization=1.0,
                                         min_samples_leaf=max(2, min(20, n_rows // 10)),
                                         early_stopping=False, random_state=random_state)


def _hist_gbm_leafwise(random_state, n_jobs, n_rows):
    return HistGradientBoostingRegressor(max_iter=100, learning_rate=0.1, max_leaf_nodes=31,
                                         min_samples_leaf=max(2, min(20, n_rows // 10)),
                                         early_stopping=False, random_state=random_state)


def _gbm(random_state, n_jobs, n_rows):
    return GradientBoostingRegressor(n_estimators=100, max_depth=3, subsample=0.8,
                                     random_state=random_state)


# name -> (factory, predicts several outputs natively)
MODEL_FAMILIES = {
    "ridge": (_ridge, True),
    "ridge_anchored": (_ridge_anchored, True),
    "ridge_scaled": (_ridge_scaled, True),
    "ridge_iterated": (_ridge_iterated, True),
    "drift": (_drift, True),
    "naive": (_naive, True),
    "linear": (_linear, True),
    "knn": (_knn, True),
    "extra_trees": (_extra_trees, True),
    "random_forest": (_random_forest, True),
    "hist_gbm": (_hist_gbm, False),
    "hist_gbm_depthwise": (_hist_gbm_depthwise, False),
    "hist_gbm_leafwise": (_hist_gbm_leafwise, False),
    "gbm": (_gbm, False),
}


@dataclass(frozen=True)
class RegressionStage:
    """One candidate of a search graph: a model family, how several outputs
    are handled and the job count used for per-output models and forests.
    A `core` stage is always tried and kept, whatever the time budget: the
    budget decides only which other stages are tried."""

    model: str
    strategy: str = "native"
    n_jobs: int = 1
    core: bool = False

    def __post_init__(self):
        if self.model not in MODEL_FAMILIES:
            raise ValueError(f"unknown model family {self.model!r}; "
                             f"known: {sorted(MODEL_FAMILIES)}")
        if self.strategy not in STRATEGIES:
            raise ValueError(f"unknown output strategy {self.strategy!r}; "
                             f"known: {list(STRATEGIES)}")

    @property
    def name(self):
        return self.model if self.strategy == "native" else f"{self.strategy}_{self.model}"

    def build(self, n_outputs, random_state=None, n_rows=100):
        """A new unfitted scikit-learn regressor for `n_outputs` outputs
        (1 means a one-dimensional target)."""
        factory, native = MODEL_FAMILIES[self.model]
        inner_jobs = 1 if n_outputs > 1 and self.strategy != "native" else self.n_jobs
        model = factory(random_state, inner_jobs, n_rows)
        if n_outputs <= 1:
            return model
        if self.strategy == "chain":
            return RegressorChain(model, random_state=random_state)
        if self.strategy == "multioutput" or not native:
            return MultiOutputRegressor(model, n_jobs=self.n_jobs)
        return model


def _graph(models, strategy="native", n_jobs=1, core=False):
    return [RegressionStage(m, strategy, n_jobs, core) for m in models]


_TINY = ("ridge", "knn", "extra_trees")
_FLAT = ("ridge", "knn", "extra_trees", "hist_gbm", "random_forest", "linear", "gbm")
_NATIVE_FLAT = tuple(m for m in _FLAT if MODEL_FAMILIES[m][1])

#: linear candidates that extrapolate (anchored, window-scaled, iterated over
#: the horizon) and two baselines: cheap, so always tried; the result never
#: depends on machine load
CORE_MODELS = ("ridge_anchored", "ridge_scaled", "ridge_iterated", "drift", "naive")
#: the default graph when a regressor is built without `stages`
default_reg_dag = _graph(CORE_MODELS, core=True)
tiny_reg_dag = _graph(_TINY)
flat_reg_dag = _graph(_FLAT)
multi_output_tiny_dag = _graph(_TINY, "multioutput")
multi_output_flat_dag = _graph(_FLAT, "multioutput")
regression_chain_tiny_dag = _graph(_TINY, "chain")
regression_chain_flat_dag = _graph(_FLAT, "chain")
#: models that predict every output at once
mimo_flat_dag = _graph(_NATIVE_FLAT)
#: every flat model, joint where the family allows it, per output otherwise
complete_mino_flat_dag = _graph(_FLAT)
xgb_dag = _graph(("hist_gbm_depthwise",))
lgbm_dag = _graph(("hist_gbm_leafwise",))
xgboost_multi_dag = _graph(("hist_gbm_depthwise",), "multioutput")
lgbm_multi_dag = _graph(("hist_gbm_leafwise",), "multioutput")


def get_flat_dag():
    return list(flat_reg_dag)


def get_multi_output_tiny_dag(n_jobs=1):
    return _graph(_TINY, "multioutput", n_jobs)


def get_multi_output_flat_dag(n_jobs=1):
    return _graph(_FLAT, "multioutput", n_jobs)


def get_xgboost_multi_dag(n_jobs=1):
    return _graph(("hist_gbm_depthwise",), "multioutput", n_jobs)


def get_lgbm_multi_dag(n_jobs=1):
    return _graph(("hist_gbm_leafwise",), "multioutput", n_jobs)
