import pytest
from sklearn.base import clone

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.estimators import (
    CausalityEstimator)


def test_constructor_ignores_its_arguments_and_the_estimator_prints_and_clones():
    for e in (CausalityEstimator(), CausalityEstimator(1, "x", alpha=0.5)):
        assert vars(e) == {}
        assert e.get_params() == {}
        assert repr(e) == "CausalityEstimator()"
        assert isinstance(clone(e), CausalityEstimator)


def test_operations_raise_bare_not_implemented_and_carry_the_abstract_mark():
    e = CausalityEstimator()
    for call in (lambda: e.fit([1]), e.get_weighted_causes, lambda: e.get_weighted_causes(1, k=2)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert str(info.value) == ""
    assert CausalityEstimator.fit.__isabstractmethod__
    assert CausalityEstimator.get_weighted_causes.__isabstractmethod__


def test_a_subclass_with_its_own_constructor_lists_its_parameters():
    class OnlyFit(CausalityEstimator):
        def __init__(self, lag=2):
            self.lag = lag

        def fit(self, data):
            self.fitted_ = data
            return self

    e = OnlyFit(lag=3).fit("d")
    assert e.get_params() == {"lag": 3} and repr(e) == "OnlyFit(lag=3)"
    with pytest.raises(NotImplementedError):
        e.get_weighted_causes()
