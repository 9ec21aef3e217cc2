"""Finding the final estimator of nested pipelines and reading its columns,
look-back and horizon."""
import pytest
from sklearn.pipeline import Pipeline

from score_fakes import Est, RaisingLookback
from korvex_ts_libs.sklearn.korvex_stage_chain import KorvexTSPipeline
from korvex_ts_libs.utils.score import Score


def pipe(*steps, kind=Pipeline):
    return kind([("s%d" % i, s) for i, s in enumerate(steps)])


def kts(*steps):
    return pipe(*steps, kind=KorvexTSPipeline)


class TSPipeline(Pipeline):
    """Like the time-series pipeline: a Pipeline that carries its own columns."""

    def __init__(self, steps):
        super().__init__(steps)
        self.feature_columns = ["own"]
        self.target_columns = ["own"]
        self.prediction_horizon = 99


def test_constants():
    assert Score.PREDICT_SLIDING_WINDOW == "sliding_window"
    assert Score.PREDICT_FORECAST == "forecast"


def test_final_estimator_of_nested_pipelines():
    e = Est(target_columns=[1])
    inner_kts = kts(Est(), Est(lookback_window=3))
    cases = [
        (e, e),                                   # bare estimator, same object
        (pipe(Est(), e), e),
        (pipe(Est(), pipe(Est(), e)), e),         # Pipeline in Pipeline
        (pipe(Est(), inner_kts), inner_kts),      # stops at the time-series pipeline
        (kts(Est(), inner_kts), inner_kts),       # time-series pipeline in one: unwrapped
        (TSPipeline([("a", Est()), ("b", e)]), e),
    ]
    for given, expected in cases:
        assert Score.get_estimator(given) is expected
    assert Score.get_estimator(pipeline_obj=e) is e


def test_time_series_pipeline_reads_its_last_steps_names_only():
    last = Est(lookback_window=10, prediction_horizon=1, lookback_win=5, pred_win=7,
               target_columns=[2], feature_columns=[0, 1], look_ahead_fcolumns=[5],
               target_column_indices=[9], feature_column_indices=[9])
    p = kts(Est(), last)
    assert Score.get_estimator(p) is p
    assert Score.get_lookback_win(p) == 10
    assert Score.get_prediction_win(p) == 1
    assert Score.get_target_columns(p) is last.target_columns
    assert Score.get_feature_columns(p) is last.feature_columns


def test_time_series_pipeline_missing_name_propagates():
    p = kts(Est(), Est(lookback_win=5))
    with pytest.raises(AttributeError):
        Score.get_lookback_win(p)
    with pytest.raises(IndexError):
        Score.get_estimator(kts())


def test_sklearn_derived_pipeline_is_passed_through():
    last = Est(target_columns=[3], feature_columns=[4])
    p = TSPipeline([("a", Est()), ("b", last)])
    assert Score.get_target_columns(p) == [3]
    assert Score.get_feature_columns(p) == [4]
    assert Score.get_prediction_win(p) == 1


@pytest.mark.parametrize("attrs, expected", [
    (dict(prediction_win=12, pred_win=3), 12),
    (dict(pred_win=3, prediction_horizon=5), 3),
    (dict(prediction_horizon=5), 5),
    (dict(), 1),
])
def test_prediction_win_order(attrs, expected):
    assert Score.get_prediction_win(pipe(Est(), Est(**attrs))) == expected


def test_feature_columns_rules():
    fc, ahead = [0, 1], [2]
    e = Est(feature_columns=fc, look_ahead_fcolumns=ahead)
    joined = Score.get_feature_columns(e)
    assert joined == [0, 1, 2] and joined is not fc
    assert fc == [0, 1] and ahead == [2]

    e = Est(feature_columns=fc, look_ahead_fcolumns=None)
    assert Score.get_feature_columns(e) is fc

    e = Est(feature_columns=fc, look_ahead_fcolumns=[])
    got = Score.get_feature_columns(e)
    assert got == [0, 1] and got is not fc

    assert Score.get_feature_columns(Est(feature_column_indices=[3], feature_columns=[0])) == [3]
    assert Score.get_feature_columns(Est(feature_columns=fc)) is fc
    assert Score.get_feature_columns(Est(feature_columns=[0, 0], look_ahead_fcolumns=[0])) == [0, 0, 0]

    first, second = Score.get_feature_columns(Est()), Score.get_feature_columns(Est())
    assert first == [] and second == [] and first is not second


def test_target_columns():
    assert Score.get_target_columns(Est(target_column_indices=[7], target_columns=[1])) == [7]
    t = [1]
    assert Score.get_target_columns(Est(target_columns=t)) is t
    with pytest.raises(AttributeError):
        Score.get_target_columns(Est())


def test_failing_read_counts_as_absent():
    e = RaisingLookback(lookback_window="auto")
    assert Score.get_lookback_win(e) == "auto"
    # Values pass through unchanged, whatever they are.
    for value in (5, "auto", [[1, 3], 2], -1):
        assert Score.get_lookback_win(Est(lookback_win=value)) == value
    with pytest.raises(AttributeError):
        Score.get_lookback_win(Est())


class _Alias(Est):
    """Like the multivariate forecaster: lookback_win is an alias property."""

    @property
    def lookback_win(self):
        return self.lookback_window


def test_alias_property_is_read():
    assert Score.get_lookback_win(_Alias(lookback_window=24)) == 24


def test_subclass_get_estimator_changes_every_reader():
    inner = Est(target_columns=[5], feature_columns=[6], lookback_win=8, pred_win=9,
                is_exogenous_pipeline_=True)

    class Unwrapping(Score):
        @classmethod
        def get_estimator(cls, pipeline_obj):
            return inner

    outer = Est(target_columns=[0], feature_columns=[0], lookback_win=1, pred_win=1,
                is_exogenous_pipeline_=False)
    assert Unwrapping.get_target_columns(outer) == [5]
    assert Unwrapping.get_feature_columns(outer) == [6]
    assert Unwrapping.get_lookback_win(outer) == 8
    assert Unwrapping.get_prediction_win(outer) == 9
    assert Unwrapping.get_model_type(outer) == "exogenous"
    assert Score.get_model_type(outer) == "non-exogenous"


def test_recursion_goes_through_the_calling_class():
    seen = []

    class Recording(Score):
        @classmethod
        def get_estimator(cls, pipeline_obj):
            seen.append(pipeline_obj)
            return super().get_estimator(pipeline_obj)

    e = Est()
    middle = pipe(Est(), e)
    outer = pipe(Est(), middle)
    assert Recording.get_estimator(outer) is e
    assert seen == [outer, middle, e]


def test_signatures():
    import inspect
    for name in ("get_estimator", "get_lookback_win", "get_target_columns",
                 "get_feature_columns", "get_prediction_win", "get_model_type"):
        assert list(inspect.signature(getattr(Score, name)).parameters) == ["pipeline_obj"]
    assert Score.__doc__ is None
