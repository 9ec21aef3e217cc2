"""The catalogue classes: constructors, shared defaults, names and parameters."""
import math
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from korvex_ts_libs.transforms import imputers as cat
from korvex_ts_libs.utils.messages.messages import Messages

ALL_NAMES = ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd", "incremental_pca",
             "unrolled_cycler", "flatten_knn", "predictive", "polynomial", "spline", "cubic",
             "akima", "linear", "barycentric", "quadratic"]

CURVE_BASES = {"polynomial": "PolynomialImputer", "spline": "SplineImputer",
               "cubic": "CubicImputer", "quadratic": "QuadraticImputer",
               "akima": "AkimaImputer", "linear": "LinearImputer",
               "barycentric": "BaryCentricImputer"}


@pytest.mark.parametrize("name", ALL_NAMES)
def test_class_identity_and_pickle(name):
    cls = getattr(cat, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "korvex_ts_libs.transforms.imputers"
    obj = cls()
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is cls
    assert back.get_params().keys() == obj.get_params().keys()


def test_curve_classes_hand_catalogue_names_to_their_base():
    for name, base in CURVE_BASES.items():
        assert getattr(cat, name).__bases__ == (getattr(cat, base),)
    assert cat.polynomial().order == 5 and cat.polynomial().kwargs == {"order": 5}
    assert cat.spline().order == 3
    assert cat.polynomial(order=2).order == 2
    obj = cat.linear(ts_icol_loc=0, missing_val_identifier=-1)
    assert (obj.time_column, obj.missing_values) == (0, -1)
    assert (obj.ts_icol_loc, obj.missing_val_identifier) == (0, -1)
    obj = cat.cubic(-1, -999.0, False)
    assert obj.missing_values == -999.0 and obj.enable_fillna is False


def test_pca_defaults_reach_the_base():
    obj = cat.pca()
    params = obj.get_params(deep=False)
    assert math.isnan(params.pop("missing_val_identifier"))
    assert params == {
        "ts_icol_loc": -1, "enable_fillna": True, "order": 5, "base_imputer": cat.pca.__init__.__defaults__[4],
        "scaler": None, "max_iter": 10, "tol": 0.001, "n_components": 3, "whiten": False,
        "svd_solver": "auto", "random_state": 42}
    assert math.isnan(obj.missing_values) and obj.time_column == -1
    assert isinstance(obj.base_imputer, cat.PreMLImputer)


def test_constructor_defaults_and_sharing():
    pca_defaults = cat.pca.__init__.__defaults__
    assert len(pca_defaults) == 12 and pca_defaults[4] is cat.pca().base_imputer
    pred_defaults = cat.predictive.__init__.__defaults__
    assert len(pred_defaults) == 8
    assert pred_defaults[6] is cat.predictive().base_imputer
    assert pred_defaults[7] is cat.predictive().base_model
    assert pred_defaults[7].get_params()["n_estimators"] == 10
    a, b = cat.flatten_knn(), cat.flatten_knn()
    assert a.base_imputer is b.base_imputer and a.model_imputer is b.model_imputer
    assert cat.pca().base_imputer is not cat.kernel_pca().base_imputer
    assert cat.unrolled_cycler().model_imputer.random_state == 1
    assert isinstance(cat.flatten_knn().model_imputer, cat.KNNImputer)
    assert isinstance(cat.unrolled_cycler().model_imputer, cat.ExtendedIterativeImputer)


def test_predictive_positional_binding_and_passed_objects():
    obj = cat.predictive(0, -999.0, False, 3, 20)
    assert (obj.time_column, obj.missing_values, obj.order, obj.max_iter) == (0, -999.0, 3, 20)
    assert (obj.ts_icol_loc, obj.missing_val_identifier) == (0, -999.0)
    assert obj.tol == 0.001 and obj.base_model is cat.predictive.__init__.__defaults__[7]
    own = cat.PreMLImputer()
    assert cat.unrolled_cycler(base_imputer=own, model_imputer=own).model_imputer is own
    marker = ["not", "looked", "at"]
    assert cat.pca(ts_icol_loc=marker).ts_icol_loc is marker
    assert cat.unrolled_cycler(1, 2, 3, 4, own, own).order == 4


@pytest.mark.parametrize("make", [
    lambda: cat.truncated_svd(random_state=1),
    lambda: cat.incremental_pca(random_state=1),
    lambda: cat.kernel_pca(whiten=True),
    lambda: cat.kernel_pca(svd_solver="full"),
    lambda: cat.unrolled_cycler(1, 2, 3, 4, 5, 6, 7),
    lambda: cat.cubic(-1, -999.0, False, 3),
    lambda: cat.cubic(order=2),
    lambda: cat.previous(enable_fillna=True),
    lambda: cat.linear(append_tranform=True),
    lambda: cat.pca(ts_ocol_loc=0),
    lambda: cat.previous(1, append_tranform=True),
], ids=["svd-random_state", "ipca-random_state", "kpca-whiten", "kpca-svd_solver",
        "too-many-positional", "cubic-4-positional", "cubic-order", "previous-enable_fillna",
        "linear-append", "pca-ts_ocol_loc", "repeated"])
def test_binding_errors(make):
    with pytest.raises(TypeError):
        make()


def test_interpolator_type_classes():
    prev = cat.previous(5)
    assert prev.append_tranform == 5 and prev.interpolator_type == "prev"
    prev = cat.previous(missing_val_identifier=-999)
    assert prev.input_missing_val_identifier == -999 and math.isnan(prev.missing_val_identifier)
    assert cat.previous(default_value=None).default_value == 0.0
    kept = cat.previous(default_value=0).default_value
    assert kept == 0 and isinstance(kept, int)
    nxt = cat.next()
    assert (nxt.interpolator_type, nxt.imputer_fill_type, nxt.imputer_fill_value) == ("next", "value", 0.0)
    assert (cat.fill().imputer_fill_type, cat.fill().imputer_fill_value) == ("value", 0.0)
    assert cat.fill(imputer_fill_value=0).imputer_fill_value == 0
    assert cat.fill(imputer_fill_type="mean").imputer_fill_value is None
    out = cat.previous(missing_val_identifier=-999).transform(np.array([[1.0], [-999.0], [3.0]]))
    np.testing.assert_array_equal(np.asarray(out).ravel(), [1.0, 1.0, 3.0])


@pytest.mark.parametrize("make, filled", [
    (lambda: cat.previous(ts_icol_loc=[0]), [1.0, 1.0, 1.0, 7.0]),
    (lambda: cat.next(ts_icol_loc=[0]), [1.0, 7.0, 7.0, 7.0]),
    (lambda: cat.fill(ts_icol_loc=[0], imputer_fill_type="mean"), [1.0, 4.0, 4.0, 7.0]),
])
def test_interpolators_fill_in_row_order_whatever_the_time_stamps(make, filled):
    # Uneven, even decreasing stamps change nothing: each column is filled as the
    # series of its values, one step per row; the stamps are not passed on.
    for stamps in ([0.0, 1.0, 10.0, 11.0], [5.0, 2.0, 40.0, 3.0]):
        X = np.column_stack([stamps, [1.0, np.nan, np.nan, 7.0]])
        out = np.asarray(make().transform(X))
        np.testing.assert_array_equal(out[:, -1], filled)


@pytest.mark.parametrize("kwargs, message_id", [
    ({"imputer_fill_value": "0"}, "KORVEXTSLIBS0066E"),
    ({"imputer_fill_type": "max"}, "KORVEXTSLIBS0062E"),
])
def test_fill_rejects_bad_settings(kwargs, message_id):
    with pytest.raises(Exception) as err:
        cat.fill(**kwargs)
    assert str(err.value) == Messages.get_message(message_id=message_id)


@pytest.mark.parametrize("make", [
    lambda: cat.previous(missing_val_identifier=-999, default_value=4),
    lambda: cat.fill(missing_val_identifier=-999, imputer_fill_type="median"),
    lambda: cat.linear(ts_icol_loc=0, missing_val_identifier=-999.0),
    lambda: cat.pca(ts_icol_loc=1, missing_val_identifier=-999.0),
    lambda: cat.flatten_knn(ts_icol_loc=0, missing_val_identifier=-999.0),
    lambda: cat.predictive(ts_icol_loc=0, missing_val_identifier=-999.0),
], ids=["previous", "fill", "linear", "pca", "flatten_knn", "predictive"])
def test_clone_and_set_params_keep_the_catalogue_names(make):
    obj = make()
    copy = clone(obj)
    assert copy.get_params(deep=False).keys() == obj.get_params(deep=False).keys()
    assert copy.get_params()["missing_val_identifier"] == -999
    if hasattr(obj, "time_column"):
        obj.set_params(ts_icol_loc=2, missing_val_identifier=-1.0)
        assert (obj.time_column, obj.missing_values) == (2, -1.0)
        assert obj.get_params()["ts_icol_loc"] == 2


def test_fitting_never_fits_the_shared_defaults():
    rng = np.random.default_rng(3)
    X = np.cumsum(rng.normal(size=(40, 2)), axis=0)
    X[rng.random(X.shape) < 0.1] = np.nan
    for make in (cat.flatten_knn, cat.unrolled_cycler, cat.pca, cat.predictive):
        make().fit_transform(X.copy())
    shared = [cat.flatten_knn.__init__.__defaults__[5], cat.unrolled_cycler.__init__.__defaults__[5],
              cat.predictive.__init__.__defaults__[7]]
    for obj in shared:
        assert not [k for k in vars(obj) if k.endswith("_") and not k.startswith("_")]
    for cls in (cat.flatten_knn, cat.pca, cat.predictive):
        assert not hasattr(cls().base_imputer, "default_options")
