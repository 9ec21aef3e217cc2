"""The runtime's help for program outputs: files written whole or not at all when the disk
is full (HDF5 files included: a failed write must never reach the HDF5 library, whose
objects then crash the process when they are closed), and outputs that would destroy an
input refused."""
import errno
import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

PROBE = "korvex_ts_libs._testing.runtime_probe"
rp = pytest.importorskip(PROBE)

DATA = {"a": np.arange(40_000, dtype=np.int64), "b": np.arange(9_000, dtype=np.float64)}

# Run in a child whose file size limit is `limit` bytes: a write past it fails with EFBIG
# (SIGXFSZ is ignored, as the interpreter ignores it anyway).
CHILD = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    from korvex_ts_libs._testing import runtime_probe as rp
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    data = {"a": np.arange(40_000, dtype=np.int64), "b": np.arange(9_000, dtype=np.float64)}
    try:
        if sys.argv[2] == "hdf5":
            rp.write_hdf5(sys.argv[3], data, 3)
        else:
            rp.write_text(sys.argv[3], "x" * 100_000)
    except OSError as e:
        print("%s|%s|%s" % (type(e).__name__, e.errno, e), file=sys.stderr)
        sys.exit(1)
""")


def run_limited(limit, kind, target):
    return subprocess.run([sys.executable, "-c", CHILD, str(limit), kind, str(target)],
                          capture_output=True, text=True, cwd=os.path.dirname(target))


def written_size(tmp_path, kind):
    target = tmp_path / "full" / ("out." + kind)
    target.parent.mkdir()
    if kind == "hdf5":
        rp.write_hdf5(str(target), DATA, 3)
    else:
        rp.write_text(str(target), "x" * 100_000)
    return os.path.getsize(target)


@pytest.mark.parametrize("kind", ["hdf5", "text"])
def test_a_refused_write_names_its_output_and_leaves_nothing(tmp_path, kind):
    size = written_size(tmp_path, kind)
    # small, mid-file and just short of the output's size
    for limit in (1, 4096, size // 2, size - 1):
        folder = tmp_path / str(limit)
        folder.mkdir()
        target = folder / ("out." + kind)
        target.write_bytes(b"the earlier output")
        done = run_limited(limit, kind, target)
        assert done.returncode == 1, (limit, done.stderr[-2000:])
        last = done.stderr.strip().splitlines()[-1]
        assert last == ("OSError|%d|KORVEXTSLIBS1662E: ERROR: could not write \"%s\": File too "
                        "large. Nothing of it was kept: a file or directory of that name stays "
                        "as it was." % (errno.EFBIG, target)), limit
        assert sorted(os.listdir(folder)) == ["out." + kind], limit
        assert target.read_bytes() == b"the earlier output"
    # With room enough the same child writes the whole file.
    folder = tmp_path / "room"
    folder.mkdir()
    assert run_limited(size, kind, folder / ("out." + kind)).returncode == 0
    assert sorted(os.listdir(folder)) == ["out." + kind]


def test_hdf5_files_written_through_the_sink_read_back(tmp_path):
    target = tmp_path / "f.h5"
    target.symlink_to(tmp_path / "elsewhere.h5")    # a link at the target is replaced
    rp.write_hdf5(str(target), DATA, 2)
    assert not target.is_symlink() and not (tmp_path / "elsewhere.h5").exists()
    with h5py.File(target, "r") as f:
        np.testing.assert_array_equal(f["a"][()], np.tile(DATA["a"], 3))
        np.testing.assert_array_equal(f["b"][()], np.tile(DATA["b"], 3))
    # A failure of the filling code itself is passed on, and nothing is kept.
    with pytest.raises(TypeError):
        rp.write_hdf5(str(tmp_path / "g.h5"), {"a": object()}, 0)
    assert sorted(os.listdir(tmp_path)) == ["f.h5"]


def test_other_write_errors_pass_unchanged(tmp_path):
    # Only a refusal for want of room is renamed; a missing folder is the system's own error.
    with pytest.raises(FileNotFoundError) as e:
        rp.write_text(str(tmp_path / "no" / "out.txt"), "x")
    assert "KORVEXTSLIBS" not in str(e.value)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "in.h5").write_text("input")
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.h5").symlink_to(tmp_path / "in.h5")
    os.link(tmp_path / "in.h5", tmp_path / "hard.h5")
    (tmp_path / "other.h5").write_text("other")
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "model-3.index").write_text("checkpoint")
    return tmp_path


@pytest.mark.parametrize("output, inputs, holds, clash", [
    ("in.h5", ["other.h5", "in.h5"], False, "in.h5"),
    ("sub/../in.h5", ["in.h5"], False, "in.h5"),
    ("nowhere/../in.h5", ["in.h5"], False, "in.h5"),        # ".." after a missing folder
    ("link.h5", ["in.h5"], False, "in.h5"),                  # a link to the input
    ("in.h5", ["link.h5"], False, "link.h5"),
    ("hard.h5", ["in.h5"], False, "in.h5"),                  # the same file under two names
    ("./other.h5", ["in.h5", None, "new.h5"], False, None),
    ("new.h5", ["in.h5", "missing.h5"], False, None),
    ("pkg", ["in.h5", "pkg/model-3.index"], False, None),  # only a replaced folder holds
    ("pkg", ["in.h5", "pkg/model-3.index"], True, "pkg/model-3.index"),
    ("pkg/../pkg/", ["pkg/sub/x"], True, "pkg/sub/x"),
    ("pkg2", ["pkg/model-3.index"], True, None),
])
def test_outputs_that_are_inputs_are_refused(files, monkeypatch, output, inputs, holds, clash):
    monkeypatch.chdir(files)
    before = {p: p.read_bytes() for p in files.rglob("*") if p.is_file()}
    if clash is None:
        rp.check_outputs([None, output], inputs, holds)
    else:
        with pytest.raises(ValueError) as e:
            rp.check_outputs([None, output], inputs, holds)
        ident = "KORVEXTSLIBS1661E" if holds else "KORVEXTSLIBS1660E"
        assert str(e.value).startswith('%s: ERROR: the output %s"%s" is%s the input "%s"'
                                       % (ident, "directory " if holds else "", output,
                                          " or holds" if holds else "", clash))
    assert {p: p.read_bytes() for p in files.rglob("*") if p.is_file()} == before
