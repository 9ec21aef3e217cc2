import numpy as np
import pandas as pd
import pytest
from scipy import stats

from pybnesian import LinearCorrelation


def reference_pvalue(table, x, y, z):
    """Residual regression on [1, z], correlation of the residuals, Student's t with n-2-k df."""
    a, b = table[x].to_numpy(float), table[y].to_numpy(float)
    design = np.column_stack([np.ones(len(table))] + [table[c].to_numpy(float) for c in z])
    ra = a - design @ np.linalg.lstsq(design, a, rcond=None)[0]
    rb = b - design @ np.linalg.lstsq(design, b, rcond=None)[0]
    r = ra @ rb / np.sqrt((ra @ ra) * (rb @ rb))
    df = len(table) - 2 - len(z)
    t = r * np.sqrt(df / (1 - r * r))
    return 2 * stats.t.sf(abs(t), df)


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(150, 5))
    x[:, 1] += 0.3 * x[:, 0] + 0.5 * x[:, 2]
    x[:, 3] += 0.2 * x[:, 1]
    return pd.DataFrame(x, columns=["0", "1", "2", "3", "4"])


@pytest.mark.parametrize("x, y, z, call", [
    ("0", "1", [], lambda t: t.pvalue("0", "1")),
    ("0", "1", ["2"], lambda t: t.pvalue("0", "1", "2")),
    ("0", "1", ["2", "3", "4"], lambda t: t.pvalue("0", "1", ["2", "3", "4"])),
    ("3", "0", ["1"], lambda t: t.pvalue("3", "0", ["1"])),
    ("4", "2", [], lambda t: t.pvalue("4", "2", [])),
])
def test_pvalues_match_an_independent_computation(table, x, y, z, call):
    got = call(LinearCorrelation(table))
    assert isinstance(got, float)
    assert abs(got - reference_pvalue(table, x, y, z)) <= 1e-10


def test_rows_with_a_missing_value_in_a_used_column_are_left_out(table):
    gappy = table.copy()
    gappy.loc[5, "2"] = np.nan
    gappy.loc[7, "4"] = np.nan          # not used below: row 7 stays
    want = reference_pvalue(gappy.drop(index=5), "0", "1", ["2"])
    assert abs(LinearCorrelation(gappy).pvalue("0", "1", "2") - want) <= 1e-10


def test_errors(table):
    test = LinearCorrelation(table)
    with pytest.raises(ValueError, match="no column named 'nine'"):
        test.pvalue("0", "nine")
    with pytest.raises(ValueError, match="degrees of freedom"):
        LinearCorrelation(table.iloc[:3]).pvalue("0", "1", ["2"])
    flat = table.assign(**{"2": 1.0})
    with pytest.raises(np.linalg.LinAlgError, match="singular"):
        LinearCorrelation(flat).pvalue("0", "1", "2")
    with pytest.raises(TypeError, match="DataFrame"):
        LinearCorrelation(table.to_numpy())
