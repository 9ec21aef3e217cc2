"""The time-series pipeline: a scikit-learn pipeline of named steps whose
final step is a time-series estimator (it carries ``target_columns``,
``feature_columns``, ``lookback_window`` and ``prediction_horizon``)."""
from sklearn.pipeline import Pipeline


class KorvexTSPipeline(Pipeline):
    """A pipeline of (name, estimator) steps ending in a time-series estimator.

    ``pipeline[-1]`` is the estimator of the last step.
    """
