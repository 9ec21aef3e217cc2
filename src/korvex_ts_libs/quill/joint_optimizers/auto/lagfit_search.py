"""Automatic search of a single regressor.

`AutoRegression` ranks the candidates of a search graph on time-ordered
validation within a time budget and refits the best one on every row.
"""
from korvex_ts_libs.quill.joint_optimizers.auto.base_auto import QuillAuto

__all__ = ["AutoRegression"]


class AutoRegression(QuillAuto):
    """The best single scikit-learn regressor of a search graph.

    Parameters
    ----------
    total_execution_time : float or None
        Approximate maximum run time of the search, in seconds.
    execution_time_per_pipeline : float or None
        Maximum fit time of one candidate, in seconds.
    execution_platform : str
        Kept for compatibility; the search always runs in this process.
    stages : list or None
        Search graph (see regression_dag); None uses the default graph.
    cv : split object or None
        Gives the ranking holdout (its last split); None validates on the
        newest half of the rows in five rolling-origin blocks.
    random_state : int or None
        Seed of the candidates and of the residual bootstrap of `predict_proba`.
    """

    def __init__(self, total_execution_time=2, execution_time_per_pipeline=1,
                 execution_platform="spark_node_random_search", stages=None, cv=None,
                 random_state=42):
        self.total_execution_time = total_execution_time
        self.execution_time_per_pipeline = execution_time_per_pipeline
        self.execution_platform = execution_platform
        self.stages = stages
        self.cv = cv
        self.random_state = random_state
