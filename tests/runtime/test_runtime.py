"""The module runtime, seen from Python: start-up, native callables, classes, errors."""
import ctypes
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from joblib import Parallel, delayed
from sklearn.base import clone

PROBE = "korvex_ts_libs._testing.runtime_probe"
rp = importlib.import_module(PROBE)


def _fit(est, X):
    return est.fit(X)


class TestNativeCallables:
    def test_signature_and_defaults_are_real(self):
        sig = inspect.signature(rp.Probe.__init__)
        assert list(sig.parameters) == ["self", "alpha", "columns", "name"]
        assert sig.parameters["alpha"].default == 1.0
        assert rp.Probe.__init__.__defaults__ == (1.0, [], None)
        # a bound method drops self, as for a Python method
        assert list(inspect.signature(rp.Probe().fit).parameters) == ["X", "y"]

    def test_defaults_are_made_once_and_shared(self):
        assert rp.Probe().columns is rp.Probe().columns
        assert rp.Probe.__init__.__defaults__[1] is rp.Probe().columns

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: rp.Probe(1, [], None, 4), "takes 4 positional arguments but 5 were given"),
            (lambda: rp.Probe(beta=1), "unexpected keyword argument 'beta'"),
            (lambda: rp.Probe(2, alpha=1), "multiple values for argument 'alpha'"),
            (lambda: rp.Probe.add(), "missing required argument: 'a'"),
        ],
    )
    def test_argument_binding_errors(self, call, error):
        with pytest.raises(TypeError, match=error):
            call()

    def test_class_and_static_methods_properties_constants(self):
        assert rp.Probe.make(5).alpha == 5
        assert rp.Probe.add(2) == 3 and rp.Probe.add(2, b=5) == 7
        assert rp.Probe(alpha=4).doubled == 8
        assert rp.Probe.KIND == "probe"
        assert rp.Probe.__module__ == PROBE and rp.Probe.__qualname__ == "Probe"
        assert rp.Probe.__doc__ == "A probe estimator."
        assert rp.Probe.fit.__qualname__ == "Probe.fit"

    def test_bodies_name_their_arguments(self):
        assert rp.Probe().pair((1, 2)) == (2, 1)
        assert rp.Probe.count(1, 2, x=3) == 3
        assert rp.Probe().fail("nothing") is None  # a body that returns nothing gives None

    @pytest.mark.parametrize(
        "value, kind, text",
        [
            ((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
            ((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
            (5, TypeError, "cannot unpack non-iterable int object"),
        ],
    )
    def test_unpacking_errors_are_the_interpreters(self, value, kind, text):
        with pytest.raises(kind, match=text):
            rp.Probe().pair(value)

    def test_a_body_whose_arguments_miss_its_parameters_fails_the_import(self):
        result = _run(f"import {PROBE}", KVX_PROBE_BAD_ARITY="1")
        assert "bad: the body takes 1 arguments but 2 parameters are declared" in result.stderr

    def test_forwarding_constructor_and_super(self):
        c = rp.ChildProbe(name="c")
        assert (c.alpha, c.columns, c.name) == (3.0, [], "c")
        assert c.get_params() == {"alpha": 3.0, "columns": [], "name": "c"}
        assert c.fit(np.ones(2)).total_ == 12.0

    def test_functions_pickle_by_reference(self):
        assert pickle.loads(pickle.dumps(rp.Probe.add)) is rp.Probe.add


class TestEstimatorProtocol:
    def test_get_params_set_params_clone_repr(self):
        p = rp.Probe(alpha=3.0, name="x")
        assert p.get_params() == {"alpha": 3.0, "columns": [], "name": "x"}
        assert clone(p).get_params() == p.get_params()
        assert repr(p) == "Probe(alpha=3.0, name='x')"
        assert p.set_params(alpha=7) is p and p.alpha == 7

    def test_pickle_round_trip_keeps_state(self):
        p = rp.Probe(alpha=2.0).fit(np.arange(4.0))
        q = pickle.loads(pickle.dumps(p))
        assert type(q) is rp.Probe and q.__dict__ == p.__dict__

    def test_objects_travel_to_joblib_worker_processes(self):
        X = np.arange(10.0)
        fitted = Parallel(n_jobs=2)(delayed(_fit)(rp.Probe(alpha=a), X) for a in (1.0, 2.0))
        assert [f.total_ for f in fitted] == [90.0, 180.0]

    def test_module_globals_are_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(rp, "SCALE", 10)
        assert rp.Probe().fit([1.5]).total_ == 15.0


class TestErrors:
    @pytest.mark.parametrize(
        "which, kind, text",
        [
            ("message", ValueError, r"^KORVEXTSLIBS0033E: .*message"),
            ("cpp", RuntimeError, "plain C\\+\\+ failure"),
            ("range", IndexError, "index out of range"),
        ],
    )
    def test_failures_reach_python_as_the_right_kind(self, which, kind, text):
        with pytest.raises(kind, match=text):
            rp.Probe().fail(which)


def _run(code, **env):
    full_env = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, timeout=120)


class TestStartUp:
    def test_second_interpreter_is_refused(self):
        result = _run(f"""
            import {PROBE}
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import {PROBE}")
            except Exception as e:
                print("REFUSED", e)
        """)
        assert "REFUSED" in result.stdout, result.stderr
        assert ("Interpreter change detected - this module can only be loaded into one "
                "interpreter per process.") in result.stdout

    def test_reinitialisation_on_another_object_is_refused(self):
        lib = ctypes.PyDLL(rp.__file__)
        init = lib.PyInit_runtime_probe
        init.restype = ctypes.c_void_p  # the static module definition, not owned here
        module_def = init()
        other = type(rp)("korvex_ts_libs._testing.runtime_probe")
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        with pytest.raises(RuntimeError, match="Module 'runtime_probe' has already been imported. "
                                               "Re-initialisation is not supported."):
            exec_def(other, module_def)
        # the same object again is a no-op
        assert exec_def(rp, module_def) == 0

    def test_failed_import_leaves_nothing_and_can_be_retried(self):
        result = _run(f"""
            import os, sys, traceback
            try:
                import {PROBE}
            except ImportError as e:
                text = "".join(traceback.format_exception(e))
                print("FAILED", type(e).__name__, "init {PROBE}" in text,
                      "{PROBE}" in sys.modules)
            del os.environ["KVX_PROBE_FAIL_IMPORT"]
            import {PROBE} as m
            print("RETRIED", m.Probe.KIND)
        """, KVX_PROBE_FAIL_IMPORT="1")
        assert "FAILED ModuleNotFoundError True False" in result.stdout, result.stderr
        assert "RETRIED probe" in result.stdout, result.stderr


@pytest.mark.parametrize("array, total", [
    (np.arange(6.0), 15.0),
    (np.arange(12.0).reshape(3, 4)[:, ::2], 30.0),   # not contiguous: read from a copy
    (np.arange(4.0).astype(">f8").astype("=f8"), 6.0),
])
def test_the_float64_view_reads_float64(array, total):
    assert rp.sum_f64(array) == total


@pytest.mark.parametrize("array", [
    np.arange(6, dtype=np.float32),   # half as wide: read as doubles it would run past its end
    np.arange(6, dtype=np.int64),
    np.arange(6.0).astype(">f8"),     # the other byte order
])
def test_the_float64_view_refuses_other_elements(array):
    with pytest.raises(TypeError, match="native float64"):
        rp.sum_f64(array)
