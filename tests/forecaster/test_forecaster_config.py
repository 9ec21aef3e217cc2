"""Configuration, parameter protocol, model identifiers and the model factory."""
import pytest
from sklearn.base import clone

from fakes import fake_corvid


def test_defaults_and_separate_state(mf):
    a, b = mf.MeridexForecaster(), mf.MeridexForecaster()
    assert (a.algorithm, a.model_name, a.algorithm_type, a.log_transformed) == ("hw", "hw", "additive", True)
    assert a.all_args == {"algorithm": "hw", "algorithm_type": "additive"}
    assert (a.exog_column_indices, a.n_features_, a.n_targets_) == (-1, -1, -1)
    assert a.model == [] and a.model_dumps == [] and not hasattr(a, "is_fitted_")
    assert a.model is not b.model and a.all_args is not b.all_args


@pytest.mark.parametrize("kwargs, exog, n_features, exogenous", [
    (dict(algorithm="ARIMAX"), -1, -1, True),
    (dict(feature_column_indices=[0, 1, 2, 2], target_column_indices=[0]), [1, 2], 2, False),
    (dict(feature_column_indices=[0], target_column_indices=[0]), [], -1, False),
    (dict(feature_column_indices=[3, 1]), -1, -1, False),
    (dict(algorithm="arimax_rar", feature_column_indices=[5, 0, 3], target_column_indices=[0]), [3, 5], 2, True),
])
def test_exogenous_columns(mf, kwargs, exog, n_features, exogenous):
    f = mf.MeridexForecaster(**kwargs)
    assert (f.exog_column_indices, f.n_features_, f.is_exogenous_pipeline_) == (exog, n_features, exogenous)
    assert f.all_args["algorithm"] == kwargs.get("algorithm", "hw")


def test_options_and_log_transform_keyword(mf):
    f = mf.MeridexForecaster(log_transformed=True, log_transform=False, min_training_data=0.8)
    assert f.log_transformed is False and f.all_args["log_transform"] is False
    assert not hasattr(f, "min_training_data") and f.get_model_params()["min_training_data"] == 0.8
    assert f.get_model_params() is f.all_args
    assert f.name() == "MeridexForecaster" and f.set_model_fitted() is None and f.is_fitted_ is True


def test_set_params_sets_attributes_and_merges_options(mf):
    f = mf.MeridexForecaster(min_training_data=0.8)
    assert f.set_params(algorithm="arimax", min_training_data=0.5, target_column_indices=[0],
                        feature_column_indices=[0, 2]) is f
    assert (f.algorithm, f.model_name, f.is_exogenous_pipeline_) == ("arimax", "arimax", True)
    assert f.all_args == {"algorithm": "arimax", "algorithm_type": "additive", "min_training_data": 0.5}
    assert (f.exog_column_indices, f.n_features_) == ([2], 1)


def test_clone_keeps_model_options(mf):
    f = mf.MeridexForecaster(algorithm="bats", training_sample_size=0.25, box_cox_transform=False)
    c = clone(f)
    assert c.all_args == f.all_args and c.algorithm == "bats"
    assert "training_sample_size" in repr(c)


def test_exogenous_names_are_a_copy(mf):
    names = mf.MeridexForecaster.get_exogenous_modelnames()
    assert names == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}
    names.add("hw")
    assert "hw" not in mf.EXOGENOUS_MODELS and "hw" not in mf.MeridexForecaster().get_exogenous_modelnames()


@pytest.mark.parametrize("name, params, expected", [
    ("hw", dict(algorithm_type="additive", compute_seasonality=False, use_full_error_history=False), "st_1"),
    ("HW", dict(algorithm_type="Multiplicative", compute_seasonality=False), "st_2"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False, use_full_error_history=False), "st_"),
    ("hw", dict(algorithm_type="additive", is_season_length=False, number_of_samples=120), "st_6"),
    ("hw", dict(algorithm_type="multiplicative", is_season_length=False, number_of_samples=0), "st_7"),
    ("hw", dict(algorithm_type="additive", is_season_length=True, number_of_samples=120), "st_"),
    ("hw", dict(algorithm_type="additive", compute_seasonality=False, use_full_error_history=False,
                is_season_length=False, number_of_samples=50), "st_16"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False, is_season_length=False,
                number_of_samples=50), "st_27"),
    ("bats", dict(box_cox_transform=False), "st_3"),
    ("bats", dict(), "st_"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=-1.0), "st_4"),
    ("arima", dict(use_full_error_history=True, force_model=False, min_training_data=-1), "st_"),
    ("autoforecaster", dict(), "st_5"),
    ("arimax", dict(), "st_"),
])
def test_model_id(mf, name, params, expected):
    assert mf.MeridexForecaster.get_model_id(name, **params) == expected


@pytest.mark.parametrize("options, N, factory, expected", [
    # sized Holt-Winters: a sample count with an automatic season
    (dict(min_training_data=0.99), 100, "hws", dict(is_season_length=False, number_of_samples=100,
                                                     algorithm_type="additive")),
    (dict(min_training_data=0.29), 100, "hws", dict(is_season_length=False, number_of_samples=28,
                                                     algorithm_type="additive")),
    (dict(min_training_data=1.5, algorithm_type=""), 100, "hws",
     dict(is_season_length=False, number_of_samples=1, algorithm_type="additive")),
    (dict(min_training_data=5e6), 100, "hws", dict(is_season_length=False, number_of_samples=1000000,
                                                    algorithm_type="additive")),
    # seasons: fractions rounded to 14 decimals before truncation
    (dict(samples_per_season=0.29), 100, "hws", dict(samples_per_season=29, algorithm_type="additive",
                                                      initial_training_seasons=3)),
    (dict(samples_per_season=0.9), 250, "hws", dict(samples_per_season=125, algorithm_type="additive",
                                                     initial_training_seasons=2)),
    (dict(samples_per_season=0.001), 100, "hws", dict(samples_per_season=2, algorithm_type="additive",
                                                       initial_training_seasons=50)),
    # no season given: the engine's selector detects it, with or without a row count
    (dict(), 100, "hws", dict(algorithm_type="additive", samples_per_season=0, compute_seasonality=True,
                              initial_training_seasons=2)),
    (dict(), None, "hws", dict(algorithm_type="additive", samples_per_season=0, compute_seasonality=True,
                               initial_training_seasons=2)),
    (dict(initial_training_seasons=3), 100, "hws",
     dict(algorithm_type="additive", samples_per_season=0, compute_seasonality=True, initial_training_seasons=3)),
    # detection turned off: the fixed quarter of the rows
    (dict(compute_seasonality=False), 100, "hws",
     dict(algorithm_type="additive", samples_per_season=25, compute_seasonality=False, initial_training_seasons=4)),
    (dict(compute_seasonality=False), None, "hws",
     dict(algorithm_type="additive", samples_per_season=2, compute_seasonality=False, initial_training_seasons=2)),
    (dict(algorithm="Arima"), 100, "arima", dict(min_training_data=99)),
    (dict(algorithm="arima", error_horizon_length=0.004), 100, "arima",
     dict(error_horizon_length=2, min_training_data=99)),
    (dict(algorithm="arima", min_training_data=None), 100, "arima", dict()),
    (dict(algorithm="arima"), None, "arima", dict(min_training_data=0.999999)),
    (dict(algorithm="arma"), 1, "arma", dict(min_training_data=-1)),
    (dict(algorithm="bats"), 1, "bats", dict(training_sample_size=0)),
    (dict(algorithm="bats", training_sample_size=None), None, "bats", dict(training_sample_size=8)),
    (dict(algorithm="autoforecaster"), 5, "auto", dict(min_training_data=8)),
    (dict(algorithm="autoforecaster"), 100, "auto", dict(min_training_data=99)),
    (dict(algorithm="arimax_dmlr", min_training_data=0.5, diff_eta=False), 100, "arimax_dmlr",
     dict(disable_difference=False, difference_all_data=True, diff_eta=False)),
])
def test_factory_sizes(mf, monkeypatch, options, N, factory, expected):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(algorithm=options.pop("algorithm", "hw"), **options)
    f._totalsamples = N
    before = dict(f.all_args)
    f._getModel(**f.all_args)
    assert builds == [(factory, expected)]
    assert f.all_args == before  # derived sizes never leak into the caller's options


def test_factory_description_and_names(mf, monkeypatch):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(algorithm="HW", min_training_data=0.99)
    f._totalsamples = 100
    f._getModel(**f.all_args)
    assert f.model_name == "HW_additive" and f.model_id == "st_6"
    assert f.model_description == ("HW_{'algorithm_type': 'additive', 'number_of_samples': 100, "
                                   "'min_training_data': 0.99, 'is_season_length': False}")
    x = mf.MeridexForecaster(algorithm="arimax")
    x._getModel(**x.all_args)
    assert (x.model_name, x.model_id, x.model_description) == ("arimax", None, None)


def test_factory_errors(mf, monkeypatch):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(algorithm="prophet")
    with pytest.raises(ValueError, match="Unknown forecasting algorithm"):
        f._getModel(**f.all_args)
    with pytest.raises(KeyError):
        f._getModel(algorithm_type="additive")
    f = mf.MeridexForecaster(compute_seasonality=False)
    f._totalsamples = 3
    with pytest.raises(ZeroDivisionError):
        f._getModel(**f.all_args)
    assert builds == []


def test_presets(mf):
    presets = mf.MeridexForecaster.get_estimators(log_transform=True)
    again = mf.MeridexForecaster.get_estimators()
    assert [p.algorithm for p in presets] == ["hw", "hw", "arima", "bats"]
    assert [p.algorithm_type for p in presets[:2]] == ["additive", "multiplicative"]
    assert all(p.log_transformed is False and p.all_args["log_transform"] is False for p in presets)
    # the presets forecast one step by default, not an empty horizon
    assert all(p.prediction_horizon == 1 and p.ts_icol_loc == -1 for p in presets)
    assert not {id(p) for p in presets} & {id(p) for p in again}
