"""Period detection used for the automatic look-back."""

import numpy as np
import pytest

from korvex_ts_libs.quill.estimators.chronoseq.models.period_detection import guess_period

RNG = np.random.default_rng(21)
T = np.arange(240)


def cycle(period, noise=0.5, slope=0.05, n=240):
    t = np.arange(n)
    return 3 + slope * t + np.cos(2 * np.pi * t / period) + noise * RNG.normal(size=n)


@pytest.mark.parametrize(
    "values, period",
    [
        (cycle(2), 2), (cycle(3), 3), (cycle(7), 7), (cycle(12), 12), (cycle(24), 24),
        (cycle(12, noise=0.3, n=60), 12),
        ((T % 12) / 12.0 + 0.05 * RNG.normal(size=240), 12),  # saw-tooth: harmonics too
        (np.tile([1, 0, 0, 0, 0, 3, 0], 20), 7),
        (5 + 0.5 * T + 10 * np.sin(2 * np.pi * T / 12) + 0.001 * T**2, 12),
    ],
)
def test_cycles_are_found(values, period):
    got = guess_period(values)
    assert got == period and type(got) is int


@pytest.mark.parametrize(
    "values",
    [
        RNG.normal(size=200),
        np.cumsum(RNG.normal(size=200)),  # wandering, no cycle
        np.arange(100.0),
        np.full(50, 3.0),
        [1.0, 2.0, 1.0],
        [],
    ],
    ids=["noise", "random-walk", "line", "constant", "too-short", "empty"],
)
def test_no_cycle_gives_zero(values):
    assert guess_period(values) == 0


def test_false_detections_on_noise_are_rare():
    rng = np.random.default_rng(5)
    hits = sum(guess_period(rng.normal(size=n)) != 0 for n in (30, 100, 400) for _ in range(50))
    assert hits <= 3


def test_gaps_are_bridged():
    values = cycle(12)
    values[[5, 50, 51, 200]] = np.nan
    assert guess_period(values) == 12


def test_cycle_needs_two_repeats():
    t = np.arange(30)
    assert guess_period(np.sin(2 * np.pi * t / 20)) == 0
