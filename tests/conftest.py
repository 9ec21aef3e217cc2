import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Keep TensorFlow's start-up chatter out of test output.
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")


@pytest.fixture
def capped_run():
    """``capped_run(script, *args)`` runs the Python text `script` in a child
    process (with tests/ importable, so it can use `fuzzing`) and returns the
    JSON value of its last output line; the child caps its own memory with
    `fuzzing.cap_memory()` after its imports. A crash of the child fails the test."""
    def run(script, *args, timeout=300):
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                              capture_output=True, text=True, timeout=timeout, env=env)
        assert done.returncode == 0, "the child ended with %d:\n%s" % (done.returncode, done.stderr[-3000:])
        return json.loads(done.stdout.splitlines()[-1])
    return run


@pytest.fixture
def process_unchanged():
    """Fails a test after which the dictionaries of numpy, pandas, pickle, sys
    and builtins, or of the numpy and pandas classes a stored file names, do
    not hold the very objects they held before it (a file read must not rebind
    anything for the whole process). What changed is put back first; sys.last_*,
    which the test runner sets when a test fails, are not counted."""
    import builtins
    import pickle

    import numpy as np
    import pandas as pd

    watched = [np, pd, pickle, sys, builtins, np.ndarray, np.dtype, pd.DataFrame, pd.Series, pd.Index,
               pd.Timestamp, pd.api.extensions.ExtensionDtype]
    before = [dict(vars(w)) for w in watched]
    yield
    missing = object()
    changed = []
    for w, saved in zip(watched, before):
        now = vars(w)
        for key in sorted(saved.keys() | now.keys()):
            if saved.get(key, missing) is now.get(key, missing) or (w is sys and key.startswith("last_")):
                continue
            changed.append("%s.%s" % (w.__name__, key))
            if key in saved:
                setattr(w, key, saved[key])
            else:
                delattr(w, key)
    assert not changed, "the process was changed: %s" % changed


@pytest.fixture(scope="session")
def half_hourly_demand():
    """2,259 half-hourly values (47 days and 3 half-hours) of a demand-like series: a daily
    profile of 48 samples, lower and flatter on two days of each week, little noise. Its
    season is long and smooth, and the last value opens a low day."""
    rng = np.random.default_rng(0)
    t = np.arange(2259)
    day, weekday = t % 48, (t // 48) % 7 < 5
    profile = (6000 * np.sin(math.pi * np.clip(day - 12, 0, 30) / 30)
               + 2000 * np.sin(2 * math.pi * day / 48))
    return 25000 + np.where(weekday, profile, 0.6 * profile - 2500) + rng.normal(0, 10, t.size)
