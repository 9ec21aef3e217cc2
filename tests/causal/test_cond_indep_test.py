import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from pybnesian import LinearCorrelation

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


def library_pvalue(design):
    """LinearCorrelation's p-value of "0" and "1" given every other column, called in the
    form the test uses: one name alone, a list of several."""
    table = pd.DataFrame(design, columns=[str(i) for i in range(design.shape[1])])
    cond = [str(i) for i in range(2, design.shape[1])]
    test = LinearCorrelation(table)
    return test.pvalue("0", "1", cond[0]) if len(cond) == 1 else test.pvalue("0", "1", cond)


@pytest.mark.parametrize("x, y, z, tau, width", [
    (0, 1, [], 1, 3),
    (0, 1, [], 2, 4),
    (2, 1, [3, 0], 1, 5),
    (3, 2, [0], 2, 6),
    (1, 0, (3,), 1, 4),
    (3, 1, [0, 2, 1], 3, 14),
])
def test_run_test_is_the_library_pvalue_of_the_lagged_design(data, x, y, z, tau, width):
    test = CondIndepTest()
    test.set_data(data)
    design = lagged(data, x, y, z, tau)
    assert design.shape == (len(data) - tau, width)
    assert test.run_test(x, y, z, tau) == library_pvalue(design)


@pytest.mark.parametrize("T", [97, 400, 1000])
def test_run_test_equals_the_library_bit_for_bit_over_shapes(T):
    # The library's sums depend on how the table's columns lie in memory; the test
    # hands them over laid out as a DataFrame's are, so the p-values are the same bits.
    data = np.random.default_rng(T).normal(size=(T, 8))
    data[1:, 0] += 0.3 * data[:-1, 7]
    test = CondIndepTest()
    test.set_data(data)
    for tau in (1, 2, 3):
        for z in ([], [3], [0, 1, 2], [2, 4, 5, 6]):
            design = lagged(data, 7, 0, z, tau)
            assert test.run_test(7, 0, z, tau) == library_pvalue(design), (tau, z)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_design_keeps_the_element_type_and_missing_values_reach_the_library(data, dtype):
    gappy = data.astype(dtype)
    gappy[[5, 40], 2] = np.nan
    test = CondIndepTest()
    test.set_data(gappy)
    assert test.run_test(0, 1, [2], 2) == library_pvalue(lagged(gappy, 0, 1, [2], 2))


@pytest.mark.parametrize("z, call", [
    ([], lambda t: t.pvalue("0", "1")),
    (["2"], lambda t: t.pvalue("0", "1", "2")),
    (["2", "3"], lambda t: t.pvalue("0", "1", ["2", "3"])),
])
def test_call_pnb_linear_correlation_is_the_library_pvalue(data, z, call):
    table = pd.DataFrame(data, columns=["0", "1", "2", "3"])
    got = CondIndepTest().call_pnb_linear_correlation(data, "0", "1", z)
    assert got == call(LinearCorrelation(table))


def test_call_forms_of_the_linear_correlation(monkeypatch, data):
    seen = []

    class Recorder:
        def __init__(self, table):
            assert table.schema.names == ["0", "1", "2", "3"] and table.num_rows == len(data)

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


def test_a_negative_index_counts_from_the_last_column(data):
    test = CondIndepTest()
    test.set_data(data)  # four columns
    assert test.run_test(-4, -3, [-1, 2], 2) == test.run_test(0, 1, [3, 2], 2)


@pytest.mark.parametrize("args, kind, text", [
    ((4, 1, []), ValueError, "x should be"),
    ((-7, 1, []), ValueError, "x should be"),        # beyond the first column counted from the end
    ((1.0, 1, []), TypeError, "x should be"),
    ((4, 9, []), ValueError, "x should be"),         # x is checked first
    ((0, -9, []), ValueError, "y should be"),
    ((0, 1, {3}), TypeError, "z should be a list of integers"),
    ((0, 1, np.array([3])), TypeError, "z should be a list of integers"),
    ((0, 1, [7]), ValueError, "z should be a list of integers"),
    ((0, 1, [-8]), ValueError, "z should be a list of integers"),
    ((0, 1, [], 0), ValueError, "tau_max should be at least 1"),
    ((0, 1, [], -1), ValueError, "tau_max should be at least 1"),
    ((0, 1, [], 2.5), TypeError, "tau_max should be at least 1"),
])
def test_argument_checks(data, args, kind, text):
    test = CondIndepTest()
    test.set_data(data)
    with pytest.raises(kind, match="^" + text) as info:
        test.run_test(*args)
    assert isinstance(info.value, AssertionError)


@pytest.mark.parametrize("call, kind, text", [
    (lambda t: t.set_data([[1.0, 2.0]]), TypeError,
     "CondIndepTest class can be initialized only with a numpy ndarray"),
    (lambda t: t.set_data(np.zeros(4)), ValueError, "CondIndepTest class needs a 2-D array"),
    (lambda t: t.call_pnb_linear_correlation([[1.0, 2.0]], "0", "1", []), TypeError,
     "Expects a numpy ndarray"),
])
def test_checks_are_assertion_errors_of_the_kind_with_the_text(call, kind, text):
    with pytest.raises(AssertionError) as info:
        call(CondIndepTest())
    assert isinstance(info.value, kind) and str(info.value) == text


def test_set_data_checks_and_stores_the_array_itself():
    test = CondIndepTest()
    assert test.measure == "Partial Correlation Test"
    with pytest.raises(TypeError, match="only with a numpy ndarray"):
        test.set_data([[1.0, 2.0]])
    with pytest.raises(ValueError, match="needs a 2-D array"):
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


def test_a_constant_series_gets_the_library_pvalue(data):
    flat = data.copy()
    flat[:, 2] = 4.0
    test = CondIndepTest()
    test.set_data(flat)
    assert test.run_test(0, 1, [2]) == library_pvalue(lagged(flat, 0, 1, [2], 1))


# The library ends the process (a segmentation fault) on a float table whose tested
# columns have no complete row; the test refuses such a table before the call.
CRASH = ("import numpy as np, pandas as pd\n"
         "from pybnesian import LinearCorrelation\n"
         "a = np.random.default_rng(0).normal(size=(50, 3))\n"
         "a[:, 2] = np.nan\n"
         "LinearCorrelation(pd.DataFrame(a, columns=['0', '1', '2'])).pvalue('0', '1', '2')\n")


def test_the_library_still_crashes_on_a_table_without_a_complete_row():
    proc = subprocess.run([sys.executable, "-c", CRASH], capture_output=True, text=True)
    assert proc.returncode < 0, "the library no longer crashes here: the guard may go"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("holes, z", [
    ("column", ["2"]),            # one tested column holds no value at all
    ("alternate", ["2", "3"]),    # every row misses one tested value or another
    ("empty", []),                # no row at all
])
def test_a_table_without_a_complete_row_is_refused(dtype, holes, z):
    a = np.random.default_rng(0).normal(size=(50, 4)).astype(dtype)
    if holes == "column":
        a[:, 2] = np.nan
    elif holes == "alternate":
        a[::2, 0] = np.nan
        a[1::2, 3] = np.nan
    else:
        a = a[:0]
    with pytest.raises(ValueError, match="KORVEXTSLIBS1200E.*no row without a missing value"):
        CondIndepTest().call_pnb_linear_correlation(a, "0", "1", z)


def test_run_test_refuses_a_series_without_values(data):
    gappy = data.copy()
    gappy[:, 3] = np.nan
    test = CondIndepTest()
    test.set_data(gappy)
    with pytest.raises(ValueError, match="KORVEXTSLIBS1200E"):
        test.run_test(0, 1, [3])
    assert test.run_test(0, 1, [2]) == library_pvalue(lagged(gappy, 0, 1, [2], 1))


def test_checks_hold_with_assertions_disabled():
    code = ("import numpy as np\n"
            "from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest "
            "import CondIndepTest\n"
            "t = CondIndepTest(); t.set_data(np.zeros((9, 2)))\n"
            "try:\n    t.run_test(5, 0, [])\nexcept AssertionError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert "x should be" in out.stdout
