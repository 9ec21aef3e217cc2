"""The saved-pipeline file against damage and unusual targets: verified
reads that say why a file cannot be loaded, content large against its file,
device-like targets, file objects and temporary files left by killed saves."""
import gzip
import io
import os
import pickle
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from korvex_ts_libs.utils.score import Score
from score_fakes import Est

OBJ = Est(name="pipeline", weights=list(range(300)), text="x" * 500)


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "m"
    assert Score.save(OBJ, str(path))
    return path


def load_outcome(path):
    """'ok' when the stored object comes back unchanged, the message id when
    loading fails with a catalogued error; anything else propagates."""
    try:
        got = Score.load(str(path))
    except Exception as e:
        assert type(e) is Exception
        return str(e).split(":")[0]
    assert got == OBJ, "a damaged file loaded with changed content"
    return "ok"


@pytest.mark.parametrize("damage", [
    lambda b: b[:-8],                         # trailer (checksum and length) missing
    lambda b: b[:-4],                         # length missing
    lambda b: b[:-8] + b"\0" * 8,             # trailer zeroed
    lambda b: b + b"\x1f\x8b",                # a second member cut short
], ids=["no trailer", "no length", "zero trailer", "cut second member"])
def test_damaged_end_of_stream_is_refused(saved, damage):
    saved.write_bytes(damage(saved.read_bytes()))
    assert load_outcome(saved) == "KORVEXTSLIBS0001E"


def test_no_bit_flip_loads_changed_content(saved):
    # Header fields such as the time stamp may flip harmlessly; every other
    # flip is caught by the checksums before anything is unpickled.
    good = saved.read_bytes()
    rng = np.random.default_rng(7)
    bits = sorted(set(rng.choice(len(good) * 8, size=250, replace=False)) |
                  set(range((len(good) - 8) * 8, len(good) * 8, 3)))
    outcomes = set()
    for bit in bits:
        damaged = bytearray(good)
        damaged[bit // 8] ^= 1 << (bit % 8)
        saved.write_bytes(bytes(damaged))
        outcomes.add(load_outcome(saved))
    assert outcomes <= {"ok", "KORVEXTSLIBS0001E"} and "KORVEXTSLIBS0001E" in outcomes


def _crc_flipped(b):
    return b[:-8] + bytes([b[-8] ^ 1]) + b[-7:]


@pytest.mark.parametrize("damage, why", [
    (_crc_flipped, "KORVEXTSLIBS0310E: It cannot be read as one intact gzip stream (BadGzipFile: CRC check failed"),
    (lambda b: b[:len(b) // 2], "KORVEXTSLIBS0310E: It cannot be read as one intact gzip stream (EOFError: "),
    (lambda b: gzip.decompress(b), "KORVEXTSLIBS0310E: It cannot be read as one intact gzip stream (BadGzipFile: "),
    (lambda b: gzip.compress(b"no pickle"), "KORVEXTSLIBS0311E: Its content cannot be unpickled (UnpicklingError: "),
    (lambda b: gzip.compress(b"\x80\x04cno_such_module\nEst\n."),
     "KORVEXTSLIBS0311E: Its content cannot be unpickled (ModuleNotFoundError: No module named 'no_such_module')"),
], ids=["checksum", "cut short", "not gzip", "not a pickle", "a class that is gone"])
def test_the_error_says_why_the_file_cannot_be_loaded(saved, caplog, damage, why):
    saved.write_bytes(damage(saved.read_bytes()))
    with caplog.at_level("ERROR", logger="korvex_ts_libs.utils.score"):
        with pytest.raises(Exception) as info:
            Score.load(str(saved))
    text = str(info.value)
    assert text.startswith("KORVEXTSLIBS0001E: Could not read a pipeline from the file '%s'. " % saved)
    assert why in text and [r.getMessage() for r in caplog.records] == [text]
    assert info.value.__context__ is not None


# A file whose content is large against its size is read without holding the
# content: a gzip of a gigabyte of zeros (about 1 MB) is refused for what it
# holds, and a large pipeline costs about its own size, in a child whose
# address space is capped.
BIG_CONTENT = textwrap.dedent("""
    import gzip, json, os, sys, tracemalloc
    sys.path.insert(0, sys.argv[1])
    from korvex_ts_libs.utils.score import Score
    from score_fakes import Est
    from fuzzing import cap_memory
    cap_memory()
    tracemalloc.start()
    got = Score.load(os.path.join(sys.argv[2], "large"))
    out = {"large peak MiB": tracemalloc.get_traced_memory()[1] >> 20}
    tracemalloc.stop()
    out["large"] = got == Est(parts=[bytes([i % 251]) * 65536 for i in range(1024)])
    del got
    zeros = os.path.join(sys.argv[2], "zeros")
    with gzip.GzipFile(zeros, "wb") as f:
        for _ in range(1024):
            f.write(bytes(1 << 20))
    out["zeros file"] = os.path.getsize(zeros)
    try:
        Score.load(zeros)
        out["zeros"] = "loaded"
    except Exception as e:
        out["zeros"] = [str(e), type(e.__context__).__name__]
    print(json.dumps(out))
""")


def test_content_large_against_its_file_is_read_in_bounded_memory(tmp_path):
    assert Score.save(Est(parts=[bytes([i % 251]) * 65536 for i in range(1024)]), str(tmp_path / "large"))
    here = os.path.dirname(os.path.abspath(__file__))
    tests = os.path.dirname(here)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    run = subprocess.run([sys.executable, "-c", BIG_CONTENT, here, str(tmp_path)], capture_output=True,
                         text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    got = __import__("json").loads(run.stdout.splitlines()[-1])
    assert got["zeros file"] < 2 << 20
    text, context = got["zeros"]
    assert "KORVEXTSLIBS0311E: Its content cannot be unpickled (UnpicklingError: invalid load key, '\\x00')" in text
    assert context == "UnpicklingError"
    # 64 MiB of content in 1024 parts: the parts, not the content and the parts
    assert got["large"] and got["large peak MiB"] < 96, got


def test_save_into_a_fifo_writes_through(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    try:
        assert Score.save(OBJ, str(fifo)) is True
    finally:
        reader.join(10)
        if reader.is_alive():  # the save never opened the FIFO: release the waiting reader
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert pickle.loads(gzip.decompress(received[0])) == OBJ
    assert sorted(os.listdir(tmp_path)) == ["pipe"]


@pytest.mark.parametrize("make", [io.BytesIO, lambda: open(os.devnull, "wb")],
                         ids=["BytesIO", "open file"])
def test_save_to_a_binary_file_object(make):
    target = make()
    assert Score.save(OBJ, target) is True
    assert not target.closed  # the caller's object is left open
    if isinstance(target, io.BytesIO):
        assert pickle.loads(gzip.decompress(target.getvalue())) == OBJ
    target.close()


def test_save_to_a_text_file_object_fails(tmp_path):
    with open(tmp_path / "t", "w") as text:
        assert Score.save(OBJ, text) is False


KILLED_SAVE = textwrap.dedent("""
    import os, sys
    from korvex_ts_libs.utils.score import Score

    class Dies:
        def __reduce__(self):
            os._exit(3)

    Score.save([b"x" * 100000, Dies()], sys.argv[1])
""")


def test_temporary_file_of_a_killed_save_is_removed_by_the_next_save(tmp_path):
    path = tmp_path / "m"
    run = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(path)], timeout=120)
    assert run.returncode == 3
    left = os.listdir(tmp_path)
    assert len(left) == 1 and left[0].startswith(".m.saving-") and left[0].endswith(".tmp")
    # Temporaries of a running save and of other targets are left alone.
    running = tmp_path / (".m.saving-%d-abc.tmp" % os.getpid())
    other = tmp_path / (".n" + left[0][2:])
    running.write_bytes(b"")
    other.write_bytes(b"")
    assert Score.save(OBJ, str(path)) is True
    assert sorted(os.listdir(tmp_path)) == sorted(["m", running.name, other.name])
    assert Score.load(str(path)) == OBJ


# Loading damaged pickles (inside intact gzip streams, so the checksums pass)
# in a child process whose address space is capped: memory stays bounded by
# the file, and every damaged file fails with the catalogued error.
BOUNDED_LOADS = textwrap.dedent("""
    import gzip, json, os, pickle, resource, struct, sys, tempfile
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from korvex_ts_libs.utils.score import Score
    from score_fakes import Est

    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (768 << 20),) * 2)
    path = os.path.join(tempfile.mkdtemp(), "m")

    def load(raw):
        with open(path, "wb") as f:
            f.write(gzip.compress(raw))
        try:
            return "ok", Score.load(path)
        except Exception as e:
            cause = e.__context__
            return str(e).split(":")[0] + ("/MemoryError" if isinstance(cause, MemoryError) else ""), None

    # A memo index of 2**27 in a 20-byte pickle: put, pop, get.
    memo = b"\\x80\\x04]r" + struct.pack("<I", 2 ** 27) + b"0j" + struct.pack("<I", 2 ** 27) + b"."
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    outcome, value = load(memo)
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10
    out = {"memo": [outcome, value, grown]}

    obj = Est(name="pipeline", weights=list(range(300)), text="x" * 500, table=np.arange(40.0))
    good = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    rng = np.random.default_rng(11)
    outcomes = {}
    for case in range(300):
        raw = bytearray(good)
        for _ in range(rng.integers(1, 4)):
            at = int(rng.integers(0, len(raw)))
            kind = rng.integers(4)
            if kind == 0:
                del raw[at:]
            elif kind == 1:
                raw[at] = int(rng.integers(256))
            elif kind == 2:
                raw[at:at] = bytes(rng.integers(256, size=int(rng.integers(1, 9)), dtype=np.uint8))
            else:
                raw[at:at + 4] = struct.pack("<I", int(rng.integers(2 ** 32)))
        outcome, value = load(bytes(raw))
        if outcome == "ok":
            try:
                same = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL) == good
            except Exception:
                same = False
            outcome = "ok" if same else "ok, changed"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    out["fuzz"] = outcomes
    print(json.dumps(out))
""")


def test_damaged_pickles_load_within_bounded_memory():
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", BOUNDED_LOADS, here], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    import json
    got = json.loads(run.stdout.splitlines()[-1])
    outcome, value, grown_mib = got["memo"]
    assert outcome == "ok" and value == [] and grown_mib < 64
    # Damage may leave the content readable (a changed text), never a memory
    # failure; everything else is the catalogued load error.
    assert not any("MemoryError" in k for k in got["fuzz"]), got["fuzz"]
    assert set(got["fuzz"]) <= {"ok", "ok, changed", "KORVEXTSLIBS0001E", "KORVEXTSLIBS0002E"}
    assert got["fuzz"].get("KORVEXTSLIBS0001E", 0) > 100
