"""Small stand-in estimators for the pipeline-introspection and naming tests."""


class Est:
    """A stand-in estimator carrying whatever attributes a test gives it."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def predict(self, X):
        return X

    def __eq__(self, other):
        return type(self) is type(other) and self.__dict__ == other.__dict__

    def __repr__(self):
        return "Est(%s)" % ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items()))


class RaisingLookback(Est):
    """An estimator whose `lookback_win` property fails when read."""

    @property
    def lookback_win(self):
        raise RuntimeError("not fitted")


class RaisingFlag(Est):
    """An estimator whose exogenous flag fails when read."""

    @property
    def is_exogenous_pipeline_(self):
        raise RuntimeError("not fitted")


class FlattenAutoEnsembler(Est):
    pass


class LocalizedFlattenAutoEnsembler(Est):
    pass


class DifferenceFlattenAutoEnsembler(Est):
    pass


class MKavoForecaster(Est):
    pass


class RidgeRegressor(Est):
    pass


class Unpicklable(Est):
    def __reduce__(self):
        raise TypeError("cannot pickle this estimator")


class BadText(Est):
    """Pickles fine, but has no text form."""

    def __str__(self):
        raise RuntimeError("no text form")
