import numpy as np
import pandas as pd
import pytest

from estimator_helpers import flatten_estimator, message_id

SCHEMES = ["log", "mean_division", "mean_substraction", "mean_division_log",
           "mean_substraction_log", "sqrt", "reciprocal", "anscombe", "fisher"]


def est_with(qe, lt, scheme, features=(0, 1), targets=(0, 1)):
    return flatten_estimator(qe, lt, features=features, targets=targets,
                             data_transformation_scheme=scheme)


@pytest.mark.parametrize("scheme", SCHEMES)
def test_round_trip_of_every_scheme(qe, lt, scheme):
    rng = np.random.default_rng(1)
    values = rng.uniform(0.05, 0.9, size=(30, 3))   # inside every scheme's domain
    est = est_with(qe, lt, scheme)
    original = values.copy()
    fwd = est._input_data_transformation(values)
    np.testing.assert_array_equal(values, original)          # caller's table untouched
    assert fwd.dtype == np.float64 and fwd is not values
    np.testing.assert_array_equal(fwd[:, 2], values[:, 2])   # untransformed column kept
    assert not np.allclose(fwd[:, :2], values[:, :2])
    back = est._output_data_transformation(fwd[:, :2])
    np.testing.assert_allclose(back, values[:, :2], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("scheme,value,forward,inverse", [
    ("log", 3.0, 1.3862943611198906, 3.0),
    ("log", -3.0, -1.3862943611198906, -3.0),
    ("log", 0.0, 0.0, 0.0),
    ("fisher", 0.5, 0.5493061443340548, 0.5),
    ("fisher", 2.0, 9.556913957243776, 0.99999999),
    ("reciprocal", 1.0, 0.5, 1.0),
    ("anscombe", 1.0, 2.345207879911715, 1.0),
])
def test_known_values(qe, lt, scheme, value, forward, inverse):
    est = est_with(qe, lt, scheme, features=[0], targets=[0])
    fwd = est._input_data_transformation(np.array([[value]]))
    assert fwd[0, 0] == pytest.approx(forward, rel=1e-15, abs=1e-15)
    assert est._output_data_transformation(fwd)[0, 0] == pytest.approx(inverse, rel=1e-12)


def test_out_of_domain_values_follow_ieee(qe, lt):
    fwd = est_with(qe, lt, "sqrt", [0], [0])._input_data_transformation(np.array([[-1.0]]))
    assert np.isnan(fwd[0, 0])
    est = est_with(qe, lt, "reciprocal", [0], [0])
    assert est._input_data_transformation(np.array([[-1.0]]))[0, 0] == np.inf
    assert est._output_data_transformation(np.array([0.0]))[0] == np.inf


@pytest.mark.parametrize("table,expected", [
    (np.array([[1.0, 2.0], [3.0, 4.0]]), "log"),
    (np.array([[1.0, 2.0], [3.0, np.nan]]), "log"),   # a missing value does not count
    (np.array([[1.0, 0.0], [3.0, 4.0]]), None),
    (np.array([[1.0, 2.0, -7.0], [3.0, 4.0, 1.0]]), None),  # untransformed column counts too
])
def test_auto_resolution(qe, lt, table, expected):
    est = est_with(qe, lt, "auto")
    out = est._input_data_transformation(table)
    assert est.data_transformation_scheme == expected
    assert est.get_params()["data_transformation_scheme"] == expected
    if expected is None:
        assert out is table


def test_data_frame_passes_unchanged_but_resolves_auto(qe, lt):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    est = est_with(qe, lt, "auto")
    assert est._input_data_transformation(frame) is frame
    assert est.data_transformation_scheme == "log"
    assert est._output_data_transformation([1.0]) == [1.0]


def test_integer_table_comes_back_float(qe, lt):
    ints = np.array([[1, 2, 3], [4, 5, 6]])
    out = est_with(qe, lt, "log")._input_data_transformation(ints)
    assert out.dtype == np.float64 and out[0, 2] == 3.0


@pytest.mark.parametrize("scheme", ["Log", "LOG", "median", "mean-division"])
def test_unknown_scheme(qe, lt, scheme):
    est = est_with(qe, lt, scheme)
    with pytest.raises(Exception) as exc:
        est._input_data_transformation(np.ones((3, 2)))
    assert message_id(exc) == "KORVEXTSLIBS0042E"
    y = np.ones(4)
    assert est._output_data_transformation(y) is y


@pytest.mark.parametrize("scheme,expected", [
    ("mean_division", [100.0, 20.0, 300.0, 40.0]),
    ("mean_substraction", [101.0, 12.0, 103.0, 14.0]),
])
@pytest.mark.parametrize("shape", [(2, 2), (1, 4)])
def test_inverse_regroups_values_per_target_column(qe, lt, scheme, expected, shape):
    est = est_with(qe, lt, scheme, features=[0, 2], targets=[2, 0])
    est.mean_clm_index = [0, 2]
    est.mean_clm = np.array([10.0, 100.0])
    y = np.array([1.0, 2.0, 3.0, 4.0]).reshape(shape)
    out = est._output_data_transformation(y)
    assert out.shape == shape
    np.testing.assert_allclose(out.ravel(), expected)


def test_inverse_needs_a_multiple_of_the_target_count(qe, lt):
    est = est_with(qe, lt, "mean_division", features=[0, 1], targets=[0, 1])
    est._input_data_transformation(np.ones((4, 2)))
    with pytest.raises(ValueError):
        est._output_data_transformation(np.ones(3))


def test_mean_division_keeps_zero_columns_and_subtraction_centres(qe, lt):
    table = np.column_stack([np.zeros(5), np.arange(5.0)])
    est = est_with(qe, lt, "mean_division")
    out = est._input_data_transformation(table)
    np.testing.assert_array_equal(out[:, 0], 0.0)
    assert est.mean_clm[0] == 1.0
    est = est_with(qe, lt, "mean_substraction")
    out = est._input_data_transformation(table)
    np.testing.assert_allclose(out.mean(axis=0), 0.0, atol=1e-12)


def test_missing_value_makes_mean_column_missing(qe, lt):
    table = np.array([[1.0, 2.0], [np.nan, 4.0]])
    out = est_with(qe, lt, "mean_substraction")._input_data_transformation(table)
    assert np.isnan(out[:, 0]).all() and not np.isnan(out[:, 1]).any()


@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction_log"])
def test_prediction_reuses_the_means_learnt_at_fit(qe, lt, table, scheme):
    # Prediction inputs carry zero placeholder rows; their means must not
    # replace the training means, or the forecast is put on another scale.
    est = flatten_estimator(qe, lt, features=[0], targets=[0], data_transformation_scheme=scheme)
    est.fit(table)
    fitted = est.mean_clm.copy()
    assert fitted[0] == pytest.approx(table[:, 0].mean())
    forecast = np.asarray(est.predict(table), dtype=float)
    np.testing.assert_array_equal(est.mean_clm, fitted)
    # the series is smooth: the one-step forecast stays close to the last value
    assert abs(forecast[0, 0] - table[-1, 0]) < 3.0
    # a refit on other data learns new means
    est.fit(table * 2)
    assert est.mean_clm[0] == pytest.approx(2 * fitted[0])
