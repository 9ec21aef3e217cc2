"""The statistics pair: _transform_stats returns what transform stores, and
_inverse_transform_stats maps back with the statistics it is given, so callers
sharing one fitted transformer never read each other's."""
import threading

import numpy as np
import pytest

# (class name, constructor arguments, statistics the pair carries)
TARGET_VARIANTS = [
    ("LocalizedFlatten", ([0, 1], [0, 1]), set()),
    ("DifferenceFlatten", ([0, 1], [0, 1]), {"_x_last"}),
    ("NormalizedFlatten", ([0, 1], [0, 1]), {"_x_mean", "_x_std"}),
    ("DifferenceNormalizedFlatten", ([0, 1], [0, 1]), {"_x_last", "_x_mean", "_x_std"}),
    ("DifferenceFlattenX", ([0, 1, 2], [0, 1]), {"_x_last"}),
    ("LocalizedFlattenX", ([0, 1, 2], [0, 1]), set()),
    ("NormalizedFlattenX", ([0, 1, 2], [0, 1]), {"_x_mean", "_x_std"}),
]


@pytest.fixture(scope="module")
def tables():
    rng = np.random.default_rng(5)
    return [rng.standard_normal((30, 3)).cumsum(axis=0) * (k + 1) + 10 * k for k in range(8)]


def fitted(lt, name, args, table):
    return getattr(lt, name)(*args, lookback_win=4, pred_win=2).fit(table)


def next_values(table, columns, lookback=4, horizon=2):
    """The next `horizon` values of each column after every window, row w*C + j."""
    ends = range(lookback, len(table) - horizon + 1)
    return np.array([table[i:i + horizon, c] for i in ends for c in columns])


@pytest.mark.parametrize("name, args, keys", TARGET_VARIANTS)
def test_pair_matches_transform_and_leaves_the_object_alone(lt, tables, name, args, keys):
    f = fitted(lt, name, args, tables[0])
    before = dict(vars(f))
    xt, yt, stats = f._transform_stats(tables[1])
    assert set(stats) == keys
    assert vars(f).keys() == before.keys()
    want_x, want_y = f.transform(tables[1])
    np.testing.assert_array_equal(xt, want_x)
    np.testing.assert_array_equal(yt, want_y)
    inner = getattr(f, "tmp_localized_flatten_", getattr(f, "tmp_difference_flatten_", f))
    for key, value in stats.items():
        np.testing.assert_array_equal(value, getattr(inner, key))
    np.testing.assert_allclose(f._inverse_transform_stats(yt, stats), f.inverse_transform(yt))
    f.transform(tables[2])  # the object now holds the statistics of another call
    np.testing.assert_allclose(f._inverse_transform_stats(yt, stats),
                               next_values(tables[1], [0, 1]), rtol=1e-10)


def test_missing_statistic_is_a_key_error(lt, tables):
    f = fitted(lt, "DifferenceNormalizedFlatten", ([0], [0]), tables[0])
    _, yt, stats = f._transform_stats(tables[0])
    del stats["_x_last"]
    with pytest.raises(KeyError, match="_x_last"):
        f._inverse_transform_stats(yt, stats)


@pytest.mark.parametrize("name, args, keys", TARGET_VARIANTS)
def test_eight_threads_share_one_fitted_transformer(lt, tables, name, args, keys):
    f = fitted(lt, name, args, tables[0])
    wanted = [next_values(t, [0, 1]) for t in tables]
    failures = []
    start = threading.Barrier(len(tables))

    def work(k):
        start.wait()
        for _ in range(25):
            _, yt, stats = f._transform_stats(tables[k])
            back = f._inverse_transform_stats(yt, stats)
            if back.shape != wanted[k].shape or not np.allclose(back, wanted[k], rtol=1e-10):
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(tables))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
