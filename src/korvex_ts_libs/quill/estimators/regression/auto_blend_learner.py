"""Automatically searched ensemble regressor.

`EnsembleRegressor` ranks the candidates of a search graph on time-ordered
validation within a time budget, blends the best `n_leaders_for_ensemble` of
them ("voting": greedy ensemble selection with replacement, so a leader that
does not help gets no vote; "stacked": non-negative weights fitted on the
validation rows) and refits them on every row. `predict_proba` gives prediction
intervals from bootstrapped validation residual quantiles.
"""
from korvex_ts_libs.quill.joint_optimizers.auto.base_auto import QuillAuto, QuillEnsemble

__all__ = ["EnsembleRegressor", "QuillEnsemble"]


class EnsembleRegressor(QuillAuto):
    """Ensemble of automatically chosen scikit-learn regressors.

    Parameters
    ----------
    total_execution_time : float or None
        Approximate maximum run time of the search, in seconds.
    execution_time_per_pipeline : float or None
        Maximum fit time of one candidate, in seconds.
    execution_platform : str
        Kept for compatibility; the search always runs in this process.
    n_leaders_for_ensemble : int
        Number of best candidates that may enter the blend.
    n_estimators_for_pred_interval : int
        Bootstrap draws of the validation residuals for the interval bounds.
    max_samples_for_pred_interval : float or int
        Residuals per draw: a share in (0, 1] or a whole count.
    ensemble_type : {"voting", "stacked"}
        Weights by greedy ensemble selection with replacement (each leader's
        share of the rounds that picked it), or non-negative weights fitted on
        the validation rows.
    stages : list or None
        Search graph (see regression_dag); None uses the default graph.
    cv : split object or None
        Gives the ranking holdout (its last split); None validates on the
        newest half of the rows in five rolling-origin blocks.
    interval_coverage : float
        Nominal coverage of the prediction intervals.
    random_state : int or None
        Seed of the candidates and of the residual bootstrap.
    """

    def __init__(self, total_execution_time=2, execution_time_per_pipeline=1,
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=1,
                 n_estimators_for_pred_interval=5, max_samples_for_pred_interval=1.0,
                 ensemble_type="voting", stages=None, cv=None, interval_coverage=0.95,
                 random_state=42):
        self.total_execution_time = total_execution_time
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.execution_platform = execution_platform
        self.n_leaders_for_ensemble = n_leaders_for_ensemble
        self.n_estimators_for_pred_interval = n_estimators_for_pred_interval
        self.max_samples_for_pred_interval = max_samples_for_pred_interval
        self.ensemble_type = ensemble_type
        self.stages = stages
        self.cv = cv
        self.interval_coverage = interval_coverage
        self.random_state = random_state
