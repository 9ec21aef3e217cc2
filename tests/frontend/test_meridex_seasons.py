"""Season detection and training-size rules of MeridexUtils."""
import logging
import os
import types

import pytest

import korvex_ts_libs.meridex.meridex_utils as meridex_utils
from korvex_ts_libs.meridex.meridex_utils import MeridexUtils

LOGGER = "korvex_ts_libs.meridex.meridex_utils"


class Picker:
    def __init__(self, answer, calls):
        self.answer = answer
        self.calls = calls

    def get_multi_season_length(self, num_seasons, y):
        self.calls.append(("get_multi_season_length", num_seasons, y))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def context(answer):
    calls = []

    def season_selector(*args, **kwargs):
        calls.append(("season_selector", args, kwargs))
        return Picker(answer, calls)

    ctx = types.SimpleNamespace(forecasters=types.SimpleNamespace(season_selector=season_selector))
    ctx.calls = calls
    return ctx


def warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and r.levelno == logging.WARNING]


def test_seasons_are_sorted_in_place_and_the_longest_is_returned(caplog):
    answer = [24, 7]
    ctx = context(answer)
    X = [1.0, 2.0]
    per, seasons = MeridexUtils.get_regular_season_periodicity(X, md_context=ctx,
                                                               sub_season_percent_delta=0.5,
                                                               max_num_seasons=3)
    assert (per, seasons) == (24, [7, 24]) and seasons is answer
    assert ctx.calls == [("season_selector", (0.5,), {}), ("get_multi_season_length", 3, X)]
    assert warnings(caplog) == []


@pytest.mark.parametrize("answer, expected", [([], []), (RuntimeError("engine"), None),
                                              (ValueError("bad values"), None)])
def test_failed_detection_is_a_warning(caplog, answer, expected):
    per, seasons = MeridexUtils.get_regular_season_periodicity([1.0], md_context=context(answer))
    assert per == -1 and seasons == expected
    assert warnings(caplog) == ["Cannot find seasons"]


def test_interrupts_are_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        MeridexUtils.get_regular_season_periodicity([1.0], md_context=context(KeyboardInterrupt()))


def test_without_a_context_the_package_is_used(monkeypatch, caplog):
    import korvex_ts_libs.deps.corvid as corvid
    monkeypatch.delenv("CORVID_LAZY_JVM", raising=False)
    ctx = context([12])
    monkeypatch.setattr(corvid, "forecasters", ctx.forecasters, raising=False)
    assert MeridexUtils.get_regular_season_periodicity([1.0]) == (12, [12])
    assert os.environ["CORVID_LAZY_JVM"] == "true"
    # A given context leaves the environment alone.
    monkeypatch.setenv("CORVID_LAZY_JVM", "false")
    MeridexUtils.get_regular_season_periodicity([1.0], md_context=context([3]))
    assert os.environ["CORVID_LAZY_JVM"] == "false"


@pytest.mark.parametrize("n, seasons, kwargs, expected", [
    (1000, [7, 24], {}, (48, 24, 1000, 24)),
    (1000, [], {}, (250, 125, 1000, -1)),
    (2000, RuntimeError(), {}, (300, 150, 1000, -1)),
    (2000, [], {}, (300, 150, 2000, -1)),
    (3000, [], {}, (300, 150, 2200, -1)),  # no season length: the cap holds
    (20, [], {}, (10, 5, 20, -1)),
    (5, [], {}, (10, 5, 8, -1)),
    (1000, [], {"lower_limit": 500, "upper_limit": 300}, (300, 150, 1000, -1)),
    (1000, [400], {}, (800, 400, 1000, 400)),
    (1000, [3], {"lower_limit": 10}, (10, 5, 1000, 3)),
])
def test_init_samples(n, seasons, kwargs, expected):
    X = [float(i % 5) for i in range(n)]
    assert MeridexUtils.get_init_samples(X, md_context=context(seasons), **kwargs) == expected


def test_init_samples_calls_through_the_class():
    class Sub(MeridexUtils):
        @classmethod
        def get_regular_season_periodicity(cls, X=None, md_context=None, **rest):
            assert rest == {}
            return 5, [5]

        @classmethod
        def get_bats_init_samples(cls, n, lens):
            return 3

    assert Sub.get_init_samples([1.0] * 40) == (10, 5, 8, 5)


@pytest.mark.parametrize("n, lens, expected", [
    (5000, [24], 2200), (5000, [7, 24], 1000), (1500, [500, 700], 1205),
    (100000, [7, 5000], 2200), (100000, [5000], 10000), (800, [7, 24], 800),
    (5000, None, 1000), (1000, None, 1000), (1001, None, 1000), (2200, [24], 2200),
    (2201, [24], 2200), (2000, [], 2000), (3000, [], 2200), (10 ** 7, [10 ** 6], 300000),
])
def test_bats_init_samples(n, lens, expected):
    assert MeridexUtils.get_bats_init_samples(n, lens) == expected


def test_bats_init_samples_sorts_the_callers_list():
    lens = [24, 12, 7]
    MeridexUtils.get_bats_init_samples(100, lens)
    assert lens == [7, 12, 24]


@pytest.mark.parametrize("data_len, sizes", [
    (1000, [1000, 750, 500, 250, -1]),
    (400000, [300000, 225000, 150000, 75000, -1]),
    (1000000, [300000, 225000, 150000, 75000, -1]),
])
def test_arima_init_sizes_shrink_by_quarters_of_the_capped_length(data_len, sizes):
    assert [MeridexUtils.get_arima_init_size(t, data_len) for t in range(5)] == sizes
    assert MeridexUtils.get_arima_init_size(4.0, data_len) == -1
