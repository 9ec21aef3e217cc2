"""Damaged copies of stored files, and loading them in a child process whose
address space is capped, so a loader that asks for memory far beyond its file
fails there instead of taking the machine (the fixture `capped_run` in
tests/conftest.py runs such a child)."""
import os
import resource
import struct

import numpy as np


def damaged_copies(raw, n, seed):
    """n damaged copies of the bytes `raw`: truncated, bytes replaced, bytes
    inserted, four bytes overwritten by a random (often huge) little-endian
    count. Seeded, so a failing case can be replayed."""
    rng = np.random.default_rng(seed)
    for _ in range(n):
        data = bytearray(raw)
        for _ in range(rng.integers(1, 4)):
            at = int(rng.integers(0, len(data) + 1))
            kind = rng.integers(4)
            if kind == 0:
                del data[at:]
            elif kind == 1 and at < len(data):
                data[at] = int(rng.integers(256))
            elif kind == 2:
                data[at:at] = bytes(rng.integers(256, size=int(rng.integers(1, 9)), dtype=np.uint8))
            else:
                data[at:at + 4] = struct.pack("<I", int(rng.integers(2 ** 32)))
        yield bytes(data)


def cap_memory(headroom=768 << 20):
    """Caps this process's address space at what is mapped now plus `headroom`
    bytes: call it in the child after its imports."""
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom,) * 2)


def outcome(load, expected=(ValueError, TypeError)):
    """'ok' when load() returns, the name of the first kind of `expected` that
    the exception raised is an instance of, 'MemoryError', or 'unexpected
    <kind>: <text>' for any other exception."""
    try:
        load()
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        for kind in expected:
            if isinstance(e, kind):
                return kind.__name__
        return "unexpected %s: %s" % (type(e).__name__, str(e)[:200])
    return "ok"


def peak_memory(reset=False):
    """The most memory this process has held resident, in bytes, since it
    started or since the last call with reset=True, which starts the peak
    anew from what is resident now (Linux). Where the peak cannot be reset,
    it goes on from the earlier one, so a growth measured from it is never
    larger than the real one."""
    if reset:
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    return 0
