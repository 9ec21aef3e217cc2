import importlib

import numpy as np
import pytest
from sklearn.metrics.pairwise import rbf_kernel

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="module")
def mmd():
    importlib.import_module(PIPELINE)  # puts the pipeline directory on the path
    return importlib.import_module("mmd")


def reference(A, B, g):
    """The biased squared MMD straight from its definition."""
    k = lambda P, Q: np.exp(-g * ((P[:, None, :] - Q[None, :, :]) ** 2).sum(-1)).mean()
    return k(A, A) + k(B, B) - 2 * k(A, B)


def sklearn_route(A, B, g):
    return (rbf_kernel(A, A, gamma=g).mean() + rbf_kernel(B, B, gamma=g).mean()
            - 2 * rbf_kernel(A, B, gamma=g).mean())


@pytest.fixture
def sets():
    rng = np.random.default_rng(7)
    X = [rng.normal(size=(n, 6)) for n in (1, 5, 12)]
    Y = [rng.normal(size=(n, 6)) + 0.5 for n in (3, 9)] + [X[1].copy()]
    return X, Y


def test_every_pair_matches_the_definition_and_scikit_learn(mmd, sets):
    X, Y = sets
    gammas = [0.1, 0.5, 2.0]
    out = mmd.rbf_mmd(X, Y, gammas, n_jobs=3)
    assert out.shape == (3, 3, 3) and out.dtype == np.float64
    for gi, g in enumerate(gammas):
        for i, A in enumerate(X):
            for j, B in enumerate(Y):
                assert abs(out[gi, i, j] - reference(A, B, g)) < 1e-12
                assert abs(out[gi, i, j] - sklearn_route(A, B, g)) < 1e-12
    # A set against an identical set (another buffer) is exactly 0, under every kernel.
    assert (out[:, 1, 2] == 0.0).all()
    # One thread or many, the same numbers; float32 and list input are taken as float64.
    np.testing.assert_array_equal(out, mmd.rbf_mmd(X, Y, gammas, n_jobs=1))
    np.testing.assert_array_equal(out, mmd.rbf_mmd(X, Y, gammas, n_jobs=-1))
    np.testing.assert_array_equal(out, mmd.rbf_mmd(X, Y, gammas, n_jobs=10_000))
    as_lists = mmd.rbf_mmd([x.tolist() for x in X], Y, gammas)
    np.testing.assert_array_equal(out, as_lists)


def test_square_root_and_x_terms_reused(mmd, sets):
    X, Y = sets
    sq, diag = mmd.rbf_mmd(X, Y, [0.1, 0.5], ret_X_diag=True)
    assert diag.shape == (2, 3)
    assert abs(diag[0, 2] - np.exp(-0.1 * ((X[2][:, None] - X[2][None]) ** 2).sum(-1)).mean()) < 1e-15
    # X terms of an earlier call serve later calls against other sets.
    np.testing.assert_array_equal(mmd.rbf_mmd(X, Y[:1], [0.1, 0.5], X_diag=diag), sq[:, :, :1])
    np.testing.assert_array_equal(mmd.rbf_mmd(X, Y, [0.1, 0.5], squared=False), np.sqrt(sq))
    # A single kernel parameter may be given bare.
    np.testing.assert_array_equal(mmd.rbf_mmd(X, Y, 0.5), sq[1:])


@pytest.mark.parametrize("call, match", [
    (lambda m, X, Y: m.rbf_mmd([X[0][0]], Y, [0.1]), "two-dimensional"),
    (lambda m, X, Y: m.rbf_mmd(X, [np.zeros((0, 6))], [0.1]), "at least one row"),
    (lambda m, X, Y: m.rbf_mmd(X, [np.zeros((2, 5))], [0.1]), "6 and 5 differ"),
    (lambda m, X, Y: m.rbf_mmd(X, Y, [0.1, -1.0]), "gammas"),
    (lambda m, X, Y: m.rbf_mmd(X, Y, [np.nan]), "gammas"),
    (lambda m, X, Y: m.rbf_mmd(X, Y, []), "gammas"),
    (lambda m, X, Y: m.rbf_mmd(X, Y, [0.1], n_jobs=0), "n_jobs"),
    (lambda m, X, Y: m.rbf_mmd(X, Y, [0.1], X_diag=np.zeros((2, 3))), "X_diag"),
    (lambda m, X, Y: m.rbf_mmd("abc", Y, [0.1]), "list of two-dimensional"),
])
def test_bad_input_is_refused(mmd, sets, call, match):
    with pytest.raises(ValueError, match=match):
        call(mmd, *sets)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_sets_never_look_close(mmd, sets, bad):
    X, Y = sets
    X, Y = [x.copy() for x in X], [y.copy() for y in Y]
    X[0][0, 2] = bad
    Y[1][4, 0] = bad
    Y.append(X[0].copy())  # a damaged set against an identical copy of itself
    out, diag = mmd.rbf_mmd(X, Y, [0.1, 0.5], ret_X_diag=True)
    assert np.isnan(out[:, 0, :]).all() and np.isnan(out[:, :, [1, 3]]).all()
    assert np.isnan(diag[:, 0]).all() and np.isfinite(diag[:, 1:]).all()
    # The other pairs are untouched.
    good = np.ones(out.shape, bool)
    good[:, 0, :] = good[:, :, [1, 3]] = False
    clean = mmd.rbf_mmd(X[1:], [Y[0], Y[2]], [0.1, 0.5])
    np.testing.assert_array_equal(out[good].reshape(clean.shape), clean)


def test_large_and_many_sets(mmd):
    # Sets longer than a block of the kernel and runs of short ones, on one thread or four.
    rng = np.random.default_rng(11)
    X = [0.3 * rng.normal(size=(n, 32)) for n in (11, 300)]
    Y = [0.3 * rng.normal(size=(int(n), 32)) for n in rng.integers(1, 41, size=60)]
    Y += [X[1].copy(), 0.3 * rng.normal(size=(700, 32))]
    out = mmd.rbf_mmd(X, Y, [0.1, 0.5])
    np.testing.assert_array_equal(out, mmd.rbf_mmd(X, Y, [0.1, 0.5], n_jobs=4))
    for gi, g in enumerate([0.1, 0.5]):
        for i, A in enumerate(X):
            for j in list(range(0, 60, 7)) + [60, 61]:
                assert abs(out[gi, i, j] - reference(A, Y[j], g)) < 1e-12
    assert (out[:, 1, 60] == 0.0).all()


def exact_mmd(A, B, g):
    """The squared MMD with every kernel argument g * |a - b|^2 taken exactly."""
    from fractions import Fraction

    def k(P, Q):
        total = 0.0
        for p in P:
            for q in Q:
                d2 = sum((Fraction(a) - Fraction(b)) ** 2 for a, b in zip(p, q))
                total += np.exp(-float(Fraction(g) * d2))
        return total / (len(P) * len(Q))
    return k(A, A) + k(B, B) - 2 * k(A, B)


def test_huge_finite_sets_give_the_exact_mmd(mmd, sets):
    X, Y = sets
    big = 1e200
    # At this size every pair of unequal rows has the kernel value 0 for any
    # gamma > 0, so the squared MMD counts equal rows.
    A, B, C = (np.tile(rows, (1, 3)) for rows in ([[big, -big], [-big, big]], [[big, -big]],
                                                  [[-big, -big], [big, -big], [big, -big]]))
    gammas = [1e-300, 0.5, 1e300, 0.0]
    out, diag = mmd.rbf_mmd(X + [A], Y + [B, C, A], gammas, ret_X_diag=True)
    assert np.isfinite(out).all() and np.isfinite(diag).all()
    huge = out[:3, 3, 3:]
    np.testing.assert_allclose(huge, [[0.5, 0.5 + 5 / 9 - 2 / 3, 0.0]] * 3, rtol=0, atol=1e-15)
    assert (out[3, 3, 3:] == 0.0).all() and (huge[:, 2] == 0.0).all()
    # The ordinary sets give exactly what they give without the huge ones.
    np.testing.assert_array_equal(out[:, :3, :3], mmd.rbf_mmd(X, Y, gammas))
    np.testing.assert_array_equal(diag[:, :3], mmd.rbf_mmd(X, Y, gammas, ret_X_diag=True)[1])
    # Within-set terms of the call serve a later call.
    again = mmd.rbf_mmd(X + [A], [C], gammas, X_diag=diag)
    np.testing.assert_array_equal(again[:, :, 0], out[:, :, 4])
    # Kernel values strictly between 0 and 1 at a size whose squared norms overflow.
    P = np.array([[1e160, 0.0, -2e160], [1.5e160, 3e159, -2e160]])
    Q = np.array([[1.2e160, 1e159, -1.9e160]])
    for g in (1e-320, 3e-321):
        got = mmd.rbf_mmd([P], [Q, P], [g])[0, 0]
        assert abs(got[0] - exact_mmd(P, Q, g)) < 1e-13 and 0.01 < got[0] < 1.0 and got[1] == 0.0
