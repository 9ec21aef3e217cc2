import json
import os
import subprocess
import sys
import textwrap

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
