"""Online interpolator factories and the season selector wrapper against a
recording fake context."""
import numpy as np
import pytest

import korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers as gapfillers
from korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker import PeriodPicker

INTERP = "forecasting.transformation.interpolate."


@pytest.fixture
def ctx(fake_context, monkeypatch):
    fake_context.obtained = 0

    def get_context():
        fake_context.obtained += 1
        return fake_context

    monkeypatch.setattr(gapfillers, "_get_context", get_context)
    return fake_context


class Model:
    _j_fm = "engine-model"


@pytest.mark.parametrize("call, cls, args", [
    (lambda f: f.linear(), "OnlineLinearInterpolator", (1, 1)),
    (lambda f: f.linear(post_cursors=4), "OnlineLinearInterpolator", (1, 4)),
    (lambda f: f.spline(), "OnlineSplineInterpolator", (3, 3)),
    (lambda f: f.spline(2), "OnlineSplineInterpolator", (2, 3)),
    (lambda f: f.average(2, 2), "OnlineAveragingInterpolator", (2, 2)),
    (lambda f: f.forecast(Model()), "OnlineForecastingInterpolator", ("engine-model",)),
])
def test_factories_return_the_engine_object(ctx, call, cls, args):
    result = call(gapfillers)
    assert ctx.calls == [(INTERP + cls, args, {})]
    assert result._path == INTERP + cls + "()"
    assert call(gapfillers) is not result


@pytest.mark.parametrize("call", [lambda f: f.average(2), lambda f: f.average(),
                                  lambda f: f.linear(1, 2, 3)])
def test_argument_errors_come_before_the_context(ctx, call):
    with pytest.raises(TypeError):
        call(gapfillers)
    assert ctx.obtained == 0


def test_forecast_needs_a_wrapped_model(ctx):
    with pytest.raises(AttributeError, match="_j_fm"):
        gapfillers.forecast(object())
    assert ctx.obtained == 1 and ctx.calls == []


SELECTOR = "selector"


def picker_with(ctx, season=None, multi=None):
    if season is not None:
        ctx.answers[SELECTOR + ".getSeasonLength"] = lambda values: season
    if multi is not None:
        ctx.answers[SELECTOR + ".getMultiSeasonLength"] = lambda n, values: multi
    return PeriodPicker(ctx, ctx.packages.chronoseq.selector)


@pytest.mark.parametrize("answer, expected", [(12, 12), (-1, -1), (np.int64(7), 7), (24.0, 24)])
def test_season_length_is_an_int(fake_context, answer, expected):
    picker = picker_with(fake_context, season=answer)
    got = picker.get_season_length([1, 2, 3])
    assert got == expected and type(got) is int
    path, (values, kind), _ = fake_context.calls[0]
    assert path == "java_bridge.convert_to_primitive_java_array" and kind is float
    (array,), _ = fake_context.made(".getSeasonLength")[0]
    assert array.dtype == np.float64 and list(array) == [1.0, 2.0, 3.0]


class Indexable:
    """An engine list: length and items by index only."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("answer, expected", [([24, 7], [24, 7]), ([], []),
                                              (Indexable((168,)), [168])])
def test_multi_season_length_is_a_new_list_in_engine_order(fake_context, answer, expected):
    picker = picker_with(fake_context, multi=answer)
    got = picker.get_multi_season_length(2, [1.0, 2.0])
    assert got == expected and type(got) is list and got is not answer
    assert fake_context.made(".getMultiSeasonLength")[0][0][0] == 2


def test_nothing_is_cached_and_the_context_is_read_at_call_time(fake_context):
    picker = picker_with(fake_context, season=5)
    picker.get_season_length([1.0])
    picker.get_season_length([1.0])
    assert len(fake_context.made("convert_to_primitive_java_array")) == 2
    assert len(fake_context.made(".getSeasonLength")) == 2
    bare = PeriodPicker(object(), "selector")
    with pytest.raises(AttributeError, match="java_bridge"):
        bare.get_season_length([1.0])


def test_period_picker_class():
    assert PeriodPicker.__bases__ == (object,)
    assert PeriodPicker.__module__ == "korvex_ts_libs.deps.corvid.data_structures.forecasting." \
                                      "PeriodPicker"
    assert "single season length" in PeriodPicker.__doc__
