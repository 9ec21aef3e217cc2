import importlib
import os
import subprocess
import sys

import numpy as np
import pytest

PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"
NAME = PIPELINE + ".test_seq_recon_net"


@pytest.fixture(scope="module")
def case():
    return importlib.import_module(NAME).TestSeq_recon_net("test_get_model_graph")


def test_runner_runs_the_three_checks_and_leaves_no_scratch(tmp_path):
    # In a process of its own: one check switches TensorFlow to version-1 behaviour for good.
    script = ("import sys, unittest\n"
              "import %s as t\n"
              "assert 'tensorflow' not in sys.modules\n"
              "unittest.main(module=t, argv=['x'])\n" % NAME)
    env = dict(os.environ, TMPDIR=str(tmp_path), TF_CPP_MIN_LOG_LEVEL="3")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "Ran 3 tests" in out.stderr and "OK" in out.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("symbols, shape, descr", [
    (4, (6, 5, 1), [("discrete", 4)]),
    ([], (6, 5, 0), []),
    ([1, 7], (6, 5, 2), [("discrete", 1), ("discrete", 7)]),
])
def test_mock_data(case, symbols, shape, descr):
    raw_input, raw_output, got = case._generate_mock_data(6, 5, symbols)
    assert raw_input.shape == shape and raw_input.dtype == np.float64 and got == descr
    for c, (_, n) in enumerate(descr):
        assert raw_input[..., c].min() >= 0 and raw_input[..., c].max() < n
    np.testing.assert_array_equal(raw_output, raw_input)
    raw_output += 1
    assert raw_input.size == 0 or not np.array_equal(raw_output, raw_input)


def test_mock_data_refuses_an_empty_symbol_range(case):
    with pytest.raises(ValueError):
        case._generate_mock_data(2, 2, [3, 0])
