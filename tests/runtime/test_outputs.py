"""The runtime's help for program outputs: files written whole or not at all when the disk
is full (HDF5 files included: a failed write must never reach the HDF5 library, whose
objects then crash the process when they are closed), outputs that would destroy an input
refused, nothing written into or put in the place of a device, a FIFO, a socket or a
folder, and JSON files that cannot be read named in the error."""
import bz2
import errno
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

from korvex_ts_libs.utils.messages.messages import (IsAFolderError, NoSuchFolderError,
                                                    NotARegularFileError)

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


def test_a_failure_of_the_file_beside_the_output_names_the_output(tmp_path):
    # A name the system takes: the temporary file beside it is named within the same bounds.
    fits = tmp_path / ("n" * 255)
    rp.write_text(str(fits), "x")
    assert os.listdir(tmp_path) == [fits.name] and fits.read_text() == "x"
    fits.unlink()
    # One it does not: its own error, named by the output, never by the hidden temporary.
    with pytest.raises(OSError) as e:
        rp.write_text(str(tmp_path / ("n" * 256)), "x")
    assert e.value.errno == errno.ENAMETOOLONG and str(e.value) == (
        'KORVEXTSLIBS1662E: ERROR: could not write "%s": File name too long. Nothing of it was '
        'kept: a file or directory of that name stays as it was.' % (tmp_path / ("n" * 256)))
    # An error of the filling code is its own, even one that reads as a missing file.
    def lose_an_input():
        raise FileNotFoundError(errno.ENOENT, "an input went missing")
    with pytest.raises(FileNotFoundError) as e:
        rp.write_text(str(tmp_path / "out.txt"), "x", during=lose_an_input)
    assert str(e.value) == "[Errno 2] an input went missing"
    assert os.listdir(tmp_path) == []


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


# ---------------------------------------------------------------------------
# Devices, FIFOs, sockets and folders: never written into, never replaced

def make_node(path):
    """A character device node with the null device's numbers, made in the test's folder."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node takes root")


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)                # the socket's file stays once it is closed


STANDS = {"node": make_node, "fifo": os.mkfifo, "socket": make_socket, "folder": os.mkdir,
          "file": lambda path: open(path, "w").close()}
SPECIAL = {"node": stat.S_ISCHR, "fifo": stat.S_ISFIFO, "socket": stat.S_ISSOCK,
           "folder": stat.S_ISDIR, "file": stat.S_ISREG}


@pytest.fixture
def place(tmp_path, monkeypatch):
    """``place(what, path)``: ``what`` made at ``path`` in the test's folder (the current
    one). A FIFO gets a reader that never blocks, so that a write into it would show
    instead of hanging; ``place.unread()`` is what reached it."""
    monkeypatch.chdir(tmp_path)
    readers = []

    def make(what, path):
        STANDS[what](path)
        if what == "fifo":
            readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))

    def unread():
        try:
            return b"".join(os.read(fd, 1 << 16) for fd in readers)
        except BlockingIOError:
            return b""
    make.unread = unread
    yield make
    for fd in readers:
        os.close(fd)


def writers():
    return {"text": lambda out, **kw: rp.write_text(out, "new text", **kw),
            "hdf5": lambda out: rp.write_hdf5(out, DATA, 0),
            "together": lambda out, **kw: rp.write_texts(["first.txt", out], ["a", "b"], **kw),
            "check": lambda out: rp.check_outputs([out], [])}


@pytest.mark.parametrize("what, output, kind, code, text", [
    ("node", "out", NotARegularFileError, None, 'KORVEXTSLIBS1665E: ERROR: the output "out" is '
     'not a regular file: a device, a FIFO or a socket stands there'),
    ("fifo", "out", NotARegularFileError, None, 'KORVEXTSLIBS1665E: ERROR: the output "out" is '
     'not a regular file'),
    ("socket", "out", NotARegularFileError, None, 'KORVEXTSLIBS1665E: ERROR: the output "out" '
     'is not a regular file'),
    ("folder", "out", IsAFolderError, errno.EISDIR, 'KORVEXTSLIBS1666E: ERROR: the output "out" '
     'is a folder; an output file is never put in the place of a folder.'),
    ("folder", "out/", IsAFolderError, errno.EISDIR, 'KORVEXTSLIBS1666E: ERROR: the output '
     '"out/" is a folder'),
    (None, "nodir/out", NoSuchFolderError, errno.ENOENT, 'KORVEXTSLIBS1667E: ERROR: the output '
     '"nodir/out" cannot be written: "nodir" is not an existing folder.'),
    ("file", "out/x", NoSuchFolderError, errno.ENOTDIR, 'KORVEXTSLIBS1667E: ERROR: the output '
     '"out/x" cannot be written: "out" is not an existing folder.'),
])
@pytest.mark.parametrize("writer", ["text", "hdf5", "together", "check"])
def test_an_output_no_file_may_replace_is_refused_before_anything_is_written(
        place, tmp_path, writer, what, output, kind, code, text):
    if what:
        place(what, output.split("/")[0])
    before = sorted(os.listdir(tmp_path))
    filled = []
    with pytest.raises(kind) as e:
        if writer in ("text", "together"):
            writers()[writer](output, during=lambda: filled.append(output))
        else:
            writers()[writer](output)
    assert filled == []                                  # refused before the work
    # A refused argument and a file that cannot be written: callers catching either see it.
    assert isinstance(e.value, ValueError) and isinstance(e.value, OSError)
    assert str(e.value).startswith(text) and e.value.errno == code
    assert sorted(os.listdir(tmp_path)) == before        # no temporary, nothing put beside
    if what:
        assert SPECIAL[what](os.lstat(output.split("/")[0]).st_mode)
        assert place.unread() == b""


@pytest.mark.parametrize("writer", ["text", "hdf5", "together", "check"])
def test_an_empty_output_path_is_refused_before_anything_is_written(tmp_path, monkeypatch, writer):
    # its temporary would have gone beside the working folder, not in it
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    filled = []
    with pytest.raises(ValueError, match="KORVEXTSLIBS1670E: ERROR: an output is named by an empty path"):
        if writer in ("text", "together"):
            writers()[writer]("", during=lambda: filled.append(""))
        else:
            writers()[writer]("")
    assert filled == [] and os.listdir(tmp_path) == ["work"] and os.listdir(work) == []


@pytest.mark.parametrize("what", ["node", "fifo", "socket", "folder"])
@pytest.mark.parametrize("writer", ["text", "together"])
def test_what_stands_at_an_output_is_checked_again_just_before_it_is_replaced(
        place, tmp_path, what, writer):
    # Something made at the output while it is written (a caller that skipped the early
    # check is no different) stays as it is; when one of two files put in place together
    # is refused, neither is.
    open("first.txt", "w").write("earlier")
    with pytest.raises(IsAFolderError if what == "folder" else NotARegularFileError):
        writers()[writer]("out", during=lambda: place(what, "out"))
    assert SPECIAL[what](os.lstat("out").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["first.txt", "out"]
    assert open("first.txt").read() == "earlier" and place.unread() == b""


def test_a_folder_removed_while_its_output_is_written_is_named(place, tmp_path):
    os.mkdir("sub")
    with pytest.raises(NoSuchFolderError) as e:
        rp.write_text("sub/out", "x", during=lambda: shutil.rmtree("sub"))
    assert e.value.errno == errno.ENOENT and str(e.value).startswith(
        'KORVEXTSLIBS1667E: ERROR: the output "sub/out" cannot be written: "sub" is not an '
        'existing folder.')
    assert os.listdir(tmp_path) == []


def test_a_link_at_the_output_is_replaced_never_followed(place, tmp_path):
    place("node", "node")
    place("fifo", "fifo")
    place("folder", "folder")
    for target in ("node", "fifo", "folder", "missing"):
        os.symlink(target, "to-" + target)
        rp.check_outputs(["to-" + target], [])
        rp.write_text("to-" + target, "text")
        assert not os.path.islink("to-" + target) and open("to-" + target).read() == "text"
    assert stat.S_ISCHR(os.lstat("node").st_mode) and stat.S_ISFIFO(os.lstat("fifo").st_mode)
    assert os.listdir("folder") == [] and place.unread() == b""


@pytest.mark.parametrize("what, output, holds, new_folder, refused", [
    ("folder", "pkg", True, False, None),                 # a directory replaced whole
    ("node", "pkg", True, False, NotARegularFileError),
    (None, "nodir/pkg", True, False, None),               # its folder made by the program
    (None, "outdir/r.json", False, True, None),           # a file in a folder made first
    ("folder", "r.json", False, True, IsAFolderError),
    ("fifo", "r.json", False, True, NotARegularFileError),
])
def test_what_an_output_may_be_depends_on_how_it_is_written(place, what, output, holds,
                                                            new_folder, refused):
    if what:
        place(what, output)
    if refused is None:
        rp.check_outputs([output], [], holds=holds, new_folder=new_folder)
    else:
        with pytest.raises(refused):
            rp.check_outputs([output], [], holds=holds, new_folder=new_folder)


# ---------------------------------------------------------------------------
# JSON files

def decoder_error(raw):
    try:
        json.loads(raw)
    except ValueError as e:
        return e


@pytest.mark.parametrize("name, raw, compressed, kind, text", [
    ("syntax.json", b'{"a": 1,\n "b": [1, 2,]}', False, json.JSONDecodeError, None),
    ("quote.json", b"{'a': 1}", False, json.JSONDecodeError, None),
    ("empty.json", b"", False, json.JSONDecodeError, None),
    ("latin.json", '{"a": "\u00e9"}'.encode("latin-1"), False, ValueError, None),
    ("syntax.json.bz2", b'[1, {"b": }]', True, json.JSONDecodeError, None),
    ("cut.json.bz2", bz2.compress(b"[1, 2, 3]")[:-6], False, EOFError,
     "Compressed file ended before the end-of-stream marker was reached"),
    ("plain.json.bz2", b"[1, 2, 3]", False, OSError, "Invalid data stream"),
])
def test_a_json_file_that_cannot_be_read_is_named(tmp_path, name, raw, compressed, kind, text):
    path = tmp_path / name
    path.write_bytes(bz2.compress(raw) if compressed else raw)
    with pytest.raises(kind) as e:
        rp.load_json(str(path), name.endswith(".bz2"))
    if text is None:
        # the decoder's own message and position, after the file's name
        decoder = decoder_error(raw)
        assert str(e.value) == ('KORVEXTSLIBS1668E: ERROR: the file "%s" is not valid JSON: %s'
                                % (path, decoder))
        if isinstance(decoder, json.JSONDecodeError):
            assert (e.value.lineno, e.value.colno, e.value.pos) == (
                decoder.lineno, decoder.colno, decoder.pos)
    else:
        assert str(e.value) == ('KORVEXTSLIBS1669E: ERROR: the file "%s" is not a whole '
                                'bzip2-compressed file: %s.' % (path, text))


def test_json_files_read_back(tmp_path):
    value = {"a": [1, 2.5, None, "\u00e9"], "b": {"c": True}}
    (tmp_path / "v.json").write_text(json.dumps(value), encoding="utf-16")
    (tmp_path / "v.json.bz2").write_bytes(bz2.compress(json.dumps(value).encode()))
    assert rp.load_json(str(tmp_path / "v.json")) == value
    assert rp.load_json(str(tmp_path / "v.json.bz2"), True) == value
