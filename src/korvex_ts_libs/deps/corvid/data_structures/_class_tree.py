"""The engine's class tree: class paths under ``context.packages.chronoseq``.

Each row maps a dotted class path to the name of its class in the engine
binding. A path's packages are every prefix of it. New engine classes add a
row here (and an entry to ``ENUMS`` when they are enums reachable by
``jpype.JClass``).
"""

CLASSES = {
    # Forecasting algorithms, builders and error metrics
    "forecasting.algorithms.HW.HWSAlgorithmBuilder": "HWSAlgorithmBuilder",
    "forecasting.algorithms.HW.HWSAlgorithm": "HWSAlgorithm",
    "forecasting.errors.ErrorMetricBuilder.ErrorMetric": "ErrorMetric",
    "forecasting.algorithms.arima.RegularARIMAAlgorithm": "RegularARIMAAlgorithm",
    "forecasting.algorithms.arima.RegularARMAAlgorithm": "RegularARMAAlgorithm",
    "forecasting.algorithms.BATS.BATSAlgorithm": "BATSAlgorithm",
    "forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm":
        "RegularDynamicSelectionAlgorithm",
    "forecasting.algorithms.arimax.ARIMAXAlgorithm": "ARIMAXAlgorithm",
    "forecasting.algorithms.arimax.ARIMAXPALRAlgorithm": "ARIMAXPALRAlgorithm",
    "forecasting.algorithms.arimax.ARIMAXRARAlgorithm": "ARIMAXRARAlgorithm",
    "forecasting.algorithms.arimax.ARIMAXRSARAlgorithm": "ARIMAXRSARAlgorithm",
    "forecasting.algorithms.arimax.DMLRAlgorithm": "DMLRAlgorithm",
    "transforms.forecastors.PythonConnector": "PythonConnector",
    "transforms.forecastors.Forecasters": "Forecasters",
    "forecasting.util.RegularFFTPeriodPicker": "RegularFFTPeriodPicker",
    # Anomaly detectors
    "forecasting.anomaly.pointwise.BoundedAnomalyDetector": "BoundedAnomalyDetector",
    "forecasting.anomaly.windowed.WindowedKNNAnomalyDetector": "WindowedKNNAnomalyDetector",
    "forecasting.anomaly.windowed.WindowedResidualAnomalyDetector":
        "WindowedResidualAnomalyDetector",
    # Online interpolators
    "forecasting.transformation.interpolate.OnlineLinearInterpolator": "OnlineLinearInterpolator",
    "forecasting.transformation.interpolate.OnlineSplineInterpolator": "OnlineSplineInterpolator",
    "forecasting.transformation.interpolate.OnlineAveragingInterpolator":
        "OnlineAveragingInterpolator",
    "forecasting.transformation.interpolate.OnlineForecastingInterpolator":
        "OnlineForecastingInterpolator",
    # Matrix profiles
    "ml.matrix_profile.MatrixProfiles": "MatrixProfiles",
    "ml.matrix_profile.PythonConnector": "MatrixProfileConnector",
    # Sequence matching
    "ml.sequence_mining.SequenceMatchers": "SequenceMatchers",
    "ml.sequence_mining.containers.ItemSetSequence": "ItemSetSequence",
    "ml.sequence_mining.functions.PythonListMatcher": "PythonListMatcher",
    "ml.sequence_mining.functions.PythonSingletonMatcher": "PythonSingletonMatcher",
    # TF-IDF
    "transforms.utils.python.Expressions": "Expressions",
    "ml.tfidf.TFIDF": "TFIDF",
    # k-Shape
    "ml.clustering.k_shape.WaveCluster": "WaveCluster",
    "ml.clustering.k_shape.containers.InitializationStrategies": "InitializationStrategies",
}

ENUMS = {
    "forecasting.errors.ErrorMetricBuilder.ErrorMetric",
    "ml.clustering.k_shape.containers.InitializationStrategies",
}


def _packages(paths):
    found = set()
    for path in paths:
        parts = path.split(".")
        for i in range(1, len(parts)):
            found.add(".".join(parts[:i]))
    return found


PACKAGES = _packages(CLASSES)


class Package:
    """One package of the class tree; its attributes are subpackages and classes."""

    def __init__(self, engine, path):
        self._engine = engine
        self._path = path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = self._path + "." + name if self._path else name
        target = CLASSES.get(path)
        if target is not None:
            value = getattr(self._engine, target)
        elif path in PACKAGES:
            value = Package(self._engine, path)
        else:
            raise AttributeError("the engine has no package or class chronoseq.%s" % path)
        # The tree never changes, so a found member stays.
        self.__dict__[name] = value
        return value

    def __dir__(self):
        prefix = self._path + "." if self._path else ""
        return sorted({p[len(prefix):].split(".")[0] for p in list(CLASSES) + list(PACKAGES)
                       if p.startswith(prefix) and p != self._path})

    def __repr__(self):
        return "<engine package chronoseq%s>" % ("." + self._path if self._path else "")


class Packages:
    """The ``packages`` attribute of a context: the root ``chronoseq``."""

    def __init__(self, engine):
        self.chronoseq = Package(engine, "")
