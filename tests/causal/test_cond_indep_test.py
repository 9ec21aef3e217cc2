import subprocess
import sys

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import CondIndepTest as module
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest import CondIndepTest


def lagged(data, x, y, z, tau):
    """The lagged design written out by hand: x at t-tau, y at t, y and z at t-1..t-tau."""
    T = len(data)
    cols = [data[0:T - tau, x], data[tau:T, y]]
    for i in range(1, tau + 1):
        cols.append(data[tau - i:T - i, y])
    for c in z:
        for i in range(1, tau + 1):
            cols.append(data[tau - i:T - i, c])
    return np.column_stack(cols)


@pytest.fixture
def data(var1):
    return var1[:200]


@pytest.mark.parametrize("x, y, z, tau, width", [
    (0, 1, [], 1, 3),
    (0, 1, [], 2, 4),
    (2, 1, [3, 0], 1, 5),
    (3, 2, [0], 2, 6),
    (1, 0, (3,), 1, 4),
])
def test_run_test_is_the_linear_correlation_of_the_lagged_design(data, x, y, z, tau, width):
    test = CondIndepTest()
    test.set_data(data)
    design = lagged(data, x, y, z, tau)
    assert design.shape == (len(data) - tau, width)
    names = [str(i) for i in range(2, width)]
    want = test.call_pnb_linear_correlation(design, "0", "1", names)
    assert abs(test.run_test(x, y, z, tau) - want) <= 1e-12


def test_call_forms_of_the_linear_correlation(monkeypatch, data):
    seen = []

    class Recorder:
        def __init__(self, table):
            assert list(table.columns) == ["0", "1", "2", "3"]

        def pvalue(self, *args):
            seen.append(args)
            return 0.5

    monkeypatch.setattr(module, "LinearCorrelation", Recorder)
    test = CondIndepTest()
    for z in ([], ["2"], ["2", "3"]):
        test.call_pnb_linear_correlation(data, "0", "1", z)
    assert seen == [("0", "1"), ("0", "1", "2"), ("0", "1", ["2", "3"])]


def test_the_global_random_generator_is_left_alone(data):
    test = CondIndepTest()
    test.set_data(data)
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    test.run_test(0, 1, [2], 1)
    assert (np.random.get_state()[1] == before).all()


@pytest.mark.parametrize("args, text", [
    ((4, 1, []), "x should be"),
    ((-1, 1, []), "x should be"),        # no counting from the last column
    ((1.0, 1, []), "x should be"),
    ((4, 9, []), "x should be"),         # x is checked first
    ((0, -2, []), "y should be"),
    ((0, 1, {3}), "z should be a list of integers"),
    ((0, 1, np.array([3])), "z should be a list of integers"),
    ((0, 1, [7]), "z should be a list of integers"),
    ((0, 1, [], 0), "tau_max should be at least 1"),
])
def test_argument_checks(data, args, text):
    test = CondIndepTest()
    test.set_data(data)
    with pytest.raises(AssertionError, match=text):
        test.run_test(*args)


def test_set_data_checks_and_stores_the_array_itself():
    test = CondIndepTest()
    assert test.measure == "Partial Correlation Test"
    with pytest.raises(AssertionError, match="only with a numpy ndarray"):
        test.set_data([[1.0, 2.0]])
    with pytest.raises(AssertionError, match="needs a 2-D array"):
        test.set_data(np.zeros(4))
    arr = np.zeros((100, 4))
    test.set_data(arr)
    assert (test.T, test.N) == (100, 4) and test.data is arr


@pytest.mark.parametrize("T, tau", [(3, 3), (2, 5), (4, 1)])
def test_too_few_time_points_is_a_clear_error(T, tau):
    test = CondIndepTest()
    test.set_data(np.arange(T * 3, dtype=float).reshape(T, 3))
    with pytest.raises(ValueError, match="degrees of freedom"):
        test.run_test(0, 1, [2], tau)


def test_a_constant_series_makes_the_test_undefined(data):
    flat = data.copy()
    flat[:, 2] = 4.0
    test = CondIndepTest()
    test.set_data(flat)
    with pytest.raises(np.linalg.LinAlgError):
        test.run_test(0, 1, [2])


def test_set_rows_restricts_the_test_to_those_design_rows(data):
    test = CondIndepTest()
    test.set_data(data)
    rows = np.arange(0, 150, 2)
    test.set_rows(rows)
    design = lagged(data, 0, 1, [], 1)[rows]
    want = test.call_pnb_linear_correlation(design, "0", "1", ["2"])
    assert abs(test.run_test(0, 1, []) - want) <= 1e-12
    test.set_rows(None)
    assert test.run_test(0, 1, []) != want


def test_checks_hold_with_assertions_disabled():
    code = ("import numpy as np\n"
            "from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest "
            "import CondIndepTest\n"
            "t = CondIndepTest(); t.set_data(np.zeros((9, 2)))\n"
            "try:\n    t.run_test(5, 0, [])\nexcept AssertionError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert "x should be" in out.stdout
