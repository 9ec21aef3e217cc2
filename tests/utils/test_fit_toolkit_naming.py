"""Pipeline names of the estimator families and the model type of a name."""
import inspect

import pytest
from sklearn.pipeline import Pipeline

from korvex_ts_libs.utils.fit_toolkit import Fit_toolkit
from score_fakes import (DifferenceFlattenAutoEnsembler, Est, FlattenAutoEnsembler,
                         LocalizedFlattenAutoEnsembler, MKavoForecaster, RidgeRegressor)


def windowed(short_name, flag):
    return Est(short_name=short_name, is_exogenous_pipeline_=flag)


def korvex_pipeline(est_step, flag):
    """A pipeline holding a windowed regressor under "windowedttr", whose
    window pipeline has the estimator under "est"."""
    window_pipeline = Pipeline([("window", Est()), ("est", est_step)])
    regressor = Est(regressor=window_pipeline, is_exogenous_pipeline_=flag)
    return Pipeline([("prep", Est()), ("windowedttr", regressor)])


@pytest.mark.parametrize("estimator, expected", [
    (windowed("RandomForestRegressor", False), ("RandomForestRegressor", "RandomForest")),
    (windowed("RandomForest", True), ("ExogenousRandomForestRegressor", "RandomForest")),
    (windowed("SVR", False), ("SVM", "SVM")),
    (windowed("SVR", True), ("ExogenousSVM", "SVM")),
    (windowed("LinearSVM", None), ("SVM", "SVM")),
    (windowed("SVR+RandomForest", False), ("RandomForestRegressor", "RandomForest")),
    (korvex_pipeline(Est(_name="SVR"), True), ("ExogenousSVM", "SVM")),
    # A wrapped regressor is named from the inner one; the wrapper's name is ignored.
    (korvex_pipeline(Est(_name="SVR", regressor=Est(_name="RandomForest")), False),
     ("RandomForestRegressor", "RandomForest")),
])
def test_korvex_names(estimator, expected):
    assert Fit_toolkit.get_names_from_korvex_estimator(estimator) == expected


def test_korvex_names_failures():
    with pytest.raises(KeyError):
        Fit_toolkit.get_names_from_korvex_estimator(Pipeline([("other", Est())]))
    with pytest.raises(AttributeError):
        Fit_toolkit.get_names_from_korvex_estimator(Est(short_name="SVR"))
    with pytest.raises(AttributeError):
        Fit_toolkit.get_names_from_korvex_estimator(korvex_pipeline(Est(), False))
    # No name applies: a clear error instead of a half-made answer.
    with pytest.raises(ValueError, match="Ridge"):
        Fit_toolkit.get_names_from_korvex_estimator(windowed("Ridge", True))


@pytest.mark.parametrize("cls, flag, expected", [
    (LocalizedFlattenAutoEnsembler, True, "ExogenousLocalizedFlattenEnsembler"),
    (LocalizedFlattenAutoEnsembler, False, "LocalizedFlattenEnsembler"),
    (DifferenceFlattenAutoEnsembler, False, "DifferenceFlattenEnsembler"),
    (DifferenceFlattenAutoEnsembler, True, "ExogenousDifferenceFlattenEnsembler"),
    (FlattenAutoEnsembler, True, "ExogenousFlattenEnsembler"),
    (FlattenAutoEnsembler, False, "FlattenEnsembler"),
    (MKavoForecaster, True, "ExogenousMKavoForecaster"),
    (MKavoForecaster, False, "MKavoForecaster"),
    (RidgeRegressor, True, ""),
])
def test_quill_names(cls, flag, expected):
    assert Fit_toolkit.get_names_from_quill_estimator(cls(is_exogenous_pipeline_=flag)) == expected


def test_quill_names_need_the_flag():
    with pytest.raises(AttributeError):
        Fit_toolkit.get_names_from_quill_estimator(RidgeRegressor())


@pytest.mark.parametrize("algorithm, algorithm_type, expected", [
    ("hw", "additive", "HoltWinterAdditive"),
    ("hw", "multiplicative", "HoltWinterMultiplicative"),
    ("hw", "Additive", ""),
    ("hw", None, ""),
    ("arima", "anything", "ARIMA"),
    ("bats", None, "Bats"),
    ("arimax", None, "ARIMAX"),
    ("arimax_dmlr", None, "ARIMAX_DMLR"),
    ("arimax_palr", None, "ARIMAX_PALR"),
    ("arimax_rsar", None, "ARIMAX_RSAR"),
    ("arimax_rar", None, "ARIMAX_RAR"),
    ("arma", "additive", ""),
    ("ARIMA", None, ""),
])
def test_meridex_names(algorithm, algorithm_type, expected):
    est = Est(algorithm=algorithm, algorithm_type=algorithm_type)
    assert Fit_toolkit.get_names_from_meridex_estimator(meridex_est=est) == expected


def test_meridex_names_read_both_attributes():
    with pytest.raises(AttributeError):
        Fit_toolkit.get_names_from_meridex_estimator(Est(algorithm="arima"))


@pytest.mark.parametrize("name, expected", [
    ("ARIMAX_RAR", "exogenous"),
    ("ExogenousSVM", "exogenous"),
    ("ExogenousMKavoForecaster", "exogenous"),
    ("ARIMA", "non-exogenous"),
    ("Bats", "non-exogenous"),
    ("HoltWinterAdditive", "non-exogenous"),
    ("", "non-exogenous"),
    ("exogenousSVM", "non-exogenous"),
])
def test_ts_model_type(name, expected):
    assert Fit_toolkit.get_ts_model_type(name) == expected


def test_class_frame():
    assert Fit_toolkit.__doc__ is None
    names = ["get_names_from_korvex_estimator", "get_names_from_quill_estimator",
             "get_names_from_meridex_estimator", "get_ts_model_type"]
    assert [n for n in vars(Fit_toolkit) if not n.startswith("__")] == names
    for name, param in zip(names, ["korvex_est", "quill_est", "meridex_est", "pipeline_name"]):
        assert list(inspect.signature(getattr(Fit_toolkit, name)).parameters) == [param]
