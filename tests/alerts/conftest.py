import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PIPELINE = "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline"


@pytest.fixture(scope="session")
def corpus_module():
    """The project's alert-corpus generator (tools/make_alert_corpus.py)."""
    spec = importlib.util.spec_from_file_location("make_alert_corpus",
                                                  ROOT / "tools" / "make_alert_corpus.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def alerts(corpus_module):
    return corpus_module.make_alerts(1200, seed=3)


@pytest.fixture(scope="session")
def srn():
    return importlib.import_module(PIPELINE + ".seq_recon_net")


@pytest.fixture(scope="session")
def tf(srn):
    return srn.tf


def _identifier_bytes(rows):
    import json

    import numpy as np
    return np.frombuffer(json.dumps(rows).encode("utf-8"), dtype=np.uint8)


@pytest.fixture
def feature_file():
    """Writes a small HDF5 feature file (identifier lists as UTF-8 JSON bytes).

    ``feature_file(path, counts=(train, dev, test), W=4, descr=..., seed=0,
    dicts={...} or None)`` writes random symbol windows below each segment's
    cardinality (Y equal to X), the window positions, the descriptor and the
    identifier rows ("<file tag>-<window>-<step>"), and the dictionaries file
    beside it unless ``dicts`` is None. Returns the per-partition X arrays.
    """
    import json

    import h5py
    import numpy as np

    def write(path, counts=(5, 3, 2), W=4, descr=(("discrete", 5), ("discrete", 3)), seed=0,
              dicts=None, tag=None):
        rng = np.random.default_rng(seed)
        descr = [list(d) for d in descr]
        tag = tag or pathlib.Path(path).stem
        arrays, start = {}, 0
        with h5py.File(path, "w") as f:
            for part, n in zip(("train", "dev", "test"), counts):
                X = np.stack([rng.integers(0, c, size=(n, W)) for _, c in descr], axis=-1)
                X = X.astype(np.int64).reshape(n, W, len(descr))
                arrays[part] = X
                if n:
                    f["X_" + part] = X
                    f["Y_" + part] = X
                    f[part + "set_simid"] = np.arange(start, start + n, dtype=np.int64)
                ids = [["%s-%d-%d" % (tag, start + i, k) for k in range(W)] for i in range(n)]
                f[part + "set_info"] = _identifier_bytes(ids)
                start += n
            f["X_train_descr"] = json.dumps(descr)
        if dicts is not False:
            pathlib.Path(str(path) + ".dicts.json").write_text(
                json.dumps(dicts if dicts is not None else {"event": {"up": 0, "down": 1}}))
        return arrays

    return write


@pytest.fixture
def damaged_copies():
    """``damaged_copies(raw, n, seed)``: seeded damaged copies of a stored file's bytes."""
    from fuzzing import damaged_copies as copies
    return copies


@pytest.fixture
def bounded_memory():
    """A context manager: the Python heap may not grow by more than `limit`
    bytes at its peak inside it (tracemalloc traces the interpreter's and
    numpy's allocations, unpickler memos included)."""
    import contextlib
    import tracemalloc

    @contextlib.contextmanager
    def check(limit=64 << 20):
        tracemalloc.start()
        try:
            yield
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < limit, "a damaged file took %d MiB" % (peak >> 20)
    return check


# A program's main, run in a child whose file size limit is argv[1] bytes: past it a write
# fails with EFBIG, as on a full disk. The limit is set once the program's module is loaded
# (SIGXFSZ ignored, as the interpreter ignores it anyway).
_LIMITED_MAIN = """
import resource, signal, sys
from {pipeline} import {program} as program
from {pipeline}.{program} import main
{prelude}
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
sys.exit(main(sys.argv[2:]))
"""


@pytest.fixture(scope="session")
def run_with_file_limit():
    """``run_with_file_limit(program, argv, limit, cwd, prelude="")``: the pipeline program
    ``program`` run on ``argv`` in a child process that may write files of at most ``limit``
    bytes; ``prelude`` is code run first, with the program's module as ``program``. Returns
    the finished process (text output)."""
    def run(program, argv, limit, cwd, prelude=""):
        code = _LIMITED_MAIN.format(pipeline=PIPELINE, program=program, prelude=prelude)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "src")] + (
            [env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        return subprocess.run([sys.executable, "-c", code, str(limit)] + [str(a) for a in argv],
                              cwd=cwd, capture_output=True, text=True, env=env)
    return run


@pytest.fixture(scope="session")
def file_tree():
    """``file_tree(folder)``: every file below ``folder`` (relative name -> bytes; a link
    -> the text it points to), to show that a refused run changed nothing."""
    def tree(folder):
        folder = pathlib.Path(folder)
        return {str(p.relative_to(folder)): (os.readlink(p) if p.is_symlink() else p.read_bytes())
                for p in sorted(folder.rglob("*")) if p.is_symlink() or p.is_file()}
    return tree


@pytest.fixture
def special_file():
    """``special_file(kind, path)``: at ``path``, a character device node with the null
    device's numbers ("node"), a FIFO ("fifo") or a folder ("folder"); the test is skipped
    where device nodes may not be made. A FIFO gets a reader that never blocks, so that a
    program writing into it fails the test instead of hanging it;
    ``special_file.intact(kind, path)`` is true while the same kind stands there and
    nothing reached a FIFO."""
    import stat
    readers = []
    kinds = {"node": stat.S_ISCHR, "fifo": stat.S_ISFIFO, "folder": stat.S_ISDIR}

    def make(kind, path):
        if kind == "node":
            try:
                os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            except PermissionError:
                pytest.skip("making a device node takes root")
        elif kind == "fifo":
            os.mkfifo(path)
            readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        else:
            os.mkdir(path)

    def intact(kind, path):
        for fd in readers:
            try:
                if os.read(fd, 1 << 16):
                    return False
            except BlockingIOError:
                pass
        return kinds[kind](os.lstat(path).st_mode)

    make.intact = intact
    yield make
    for fd in readers:
        os.close(fd)
