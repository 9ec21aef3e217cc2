"""The extended iterative imputer: the fitted sequence at rest as dictionaries,
results equal to the base imputer's, transforms that leave the object alone."""
import pickle
import threading

import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer

from korvex_ts_libs.quill.imputers.iterative_fill_plus import ExtendedIterativeImputer


@pytest.fixture
def data():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(50, 4))
    X[:, 3] = X[:, 0] - X[:, 2]
    X[rng.random(X.shape) < 0.15] = np.nan
    return X


def test_fit_keeps_the_sequence_as_dictionaries_and_transforms_like_the_base(data):
    ext = ExtendedIterativeImputer(random_state=0, max_iter=3).fit(data)
    base = IterativeImputer(random_state=0, max_iter=3).fit(data)
    assert ext.imputation_sequence_ == []
    assert len(ext.new_imputation_sequence_) == len(base.imputation_sequence_) > 0
    first = ext.new_imputation_sequence_[0]
    assert list(first) == ["feat_idx", "neighbor_feat_idx", "estimator"]
    before = data.copy()
    np.testing.assert_allclose(ext.transform(data), base.transform(data))
    np.testing.assert_array_equal(data, before)
    assert ext.new_imputation_sequence_[0] is first and ext.imputation_sequence_ == []


@pytest.mark.parametrize("call", ["fit_transform", "fit_transformform"])
def test_fit_transform_variants_rest_with_fresh_dictionaries(data, call):
    ext = ExtendedIterativeImputer(random_state=0, max_iter=2)
    out = getattr(ext, call)(data, None)
    np.testing.assert_allclose(out, IterativeImputer(random_state=0, max_iter=2).fit_transform(data))
    assert ext.imputation_sequence_ == [] and len(ext.new_imputation_sequence_) == 8
    # A refit whose sequence is empty leaves no stale sequence behind.
    ext.set_params(max_iter=0).fit(data)
    assert ext.new_imputation_sequence_ == []
    np.testing.assert_allclose(ext.transform(data),
                               IterativeImputer(max_iter=0).fit(data).transform(data))


def test_errors_and_restore(data):
    with pytest.raises(AttributeError):
        ExtendedIterativeImputer().transform(data)
    with pytest.raises(TypeError):
        ExtendedIterativeImputer().fit_transformform(data)
    ext = ExtendedIterativeImputer(random_state=1, max_iter=2).fit(data)
    restored = pickle.loads(pickle.dumps(ext))
    np.testing.assert_allclose(restored.transform(data), ext.transform(data))
    ext._back_to_original()
    assert len(ext.imputation_sequence_) == 8
    assert ExtendedIterativeImputer(random_state=1).get_params()["random_state"] == 1


def test_concurrent_transforms_of_one_fitted_imputer(data):
    ext = ExtendedIterativeImputer(random_state=0, max_iter=2).fit(data)
    want = ext.transform(data)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(ext.transform(data))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20
    for r in results:
        np.testing.assert_allclose(r, want)
