"""The log file as the directory holds it: only a regular file is a log.

A FIFO, a symbolic link (to a device, or to a file outside the database) or
any other kind of entry at `wal.log` is refused by open with StorageError,
and replay_wal treats it as a file it cannot open. Neither waits for a
writer, reads without end, nor truncates the file a link points to.

Each attempt runs in a child process with a time limit and a memory limit,
so that a reader that waited or read without end fails the test instead of
stalling it or exhausting the machine.
"""
import os
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

from tulvo import _core
from test_wal_inspect import A, erase

TIMEOUT = 60
MEMORY = 2 << 30


def _limits():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))


def _sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def _outcome(code):
    """The last line the child printed: the exception class and message, or "ok ..."."""
    script = textwrap.dedent("""
        import sys
        from tulvo import _core
        try:
            result = (lambda: %s)()
            print("ok", result)
        except Exception as e:
            print(type(e).__name__, e)
    """) % code
    # The address sanitizer reserves far more address space than any limit.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=TIMEOUT, preexec_fn=None if _sanitized() else _limits)
    lines = done.stdout.strip().splitlines()
    assert lines, done.stderr
    return lines[-1]


@pytest.fixture
def database(tmp_path):
    path = tmp_path / "db"
    with _core.open(str(path), 4) as db:
        db.vault("v").place([1, 0, 0, 0])
    return path


def _outside_log(tmp_path):
    outside = tmp_path / "outside.log"
    outside.write_bytes(erase("v", A))
    return outside


def _entries(root):
    """Every entry under `root`: its kind, and a link's target or a file's bytes."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            mode = os.lstat(p).st_mode
            if stat.S_ISLNK(mode):
                out[p] = ("link", os.readlink(p))
            elif stat.S_ISREG(mode):
                with open(p, "rb") as f:
                    out[p] = ("file", f.read())
            else:
                out[p] = (stat.S_IFMT(mode), None)
    return out


def _socket(log):
    # Bound by its short relative name: socket paths have a small length limit.
    here = os.getcwd()
    os.chdir(log.parent)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(log.name)
    finally:
        os.chdir(here)


NOT_REGULAR = "WAL is a symbolic link or not a regular file: "
UNOPENABLE = "cannot open WAL for reading: "  # a socket's open fails (ENXIO)

# What is planted at wal.log, and the start of open's refusal.
PLANTS = {
    "fifo": (lambda log, tmp_path: os.mkfifo(log), NOT_REGULAR),
    "link to /dev/zero": (lambda log, tmp_path: os.symlink("/dev/zero", log), NOT_REGULAR),
    "link to a file outside": (
        lambda log, tmp_path: os.symlink(_outside_log(tmp_path), log), NOT_REGULAR),
    "dangling link": (lambda log, tmp_path: os.symlink(tmp_path / "nothing", log), NOT_REGULAR),
    "directory": (lambda log, tmp_path: os.mkdir(log), NOT_REGULAR),
    "socket": (lambda log, tmp_path: _socket(log), UNOPENABLE),
}


@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("mode", ["read_write", "read_only"])
def test_open_refuses_a_log_that_is_not_a_regular_file(database, tmp_path, plant, mode):
    log = database / "wal.log"
    log.unlink()
    make, refusal = PLANTS[plant]
    make(log, tmp_path)
    before = _entries(tmp_path)
    opened = f"_core.open({str(database)!r}, access_mode={mode!r}).close()"
    assert _outcome(opened) == f"StorageError {refusal}{log}"
    # The planted entry is still there as it was; nothing was created or
    # truncated through a link.
    assert _entries(tmp_path) == before


@pytest.mark.parametrize("plant", PLANTS)
def test_replay_wal_treats_a_log_that_is_not_a_regular_file_as_unopenable(tmp_path, plant):
    log = tmp_path / "wal.log"
    PLANTS[plant][0](log, tmp_path)
    assert _outcome(f"_core.replay_wal({str(log)!r})") == "ok []"


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_a_log_that_cannot_be_read_is_refused(database):
    log = database / "wal.log"
    db = _core.open(str(database))
    db.vault("v").place([0, 1, 0, 0])
    db.abandon()  # no checkpoint: the record stays in the log
    del db
    size = log.stat().st_size
    assert size > 0
    log.chmod(0o200)
    try:
        with pytest.raises(_core.StorageError) as e:
            _core.open(str(database))
        assert str(e.value) == f"cannot open WAL for reading: {log}"
        assert _core.replay_wal(str(log)) == []
    finally:
        log.chmod(0o644)
    assert log.stat().st_size == size  # the acknowledged record was not cut away
    with _core.open(str(database)) as db:
        assert db.vault("v").count() == 2


def test_a_regular_log_opens_as_before(database):
    log = database / "wal.log"
    assert log.is_file() and not log.is_symlink()
    db = _core.open(str(database))
    db.vault("v").place([0, 0, 1, 0])
    db.abandon()
    del db
    assert len(_core.replay_wal(str(log))) == 1
    with _core.open(str(database)) as db:
        assert db.vault("v").count() == 2


def test_open_refuses_a_log_with_a_second_name(database, tmp_path):
    """A hard link at wal.log would have the other name's file cut back,
    appended to and emptied by the checkpoint. The second name's bytes stay
    intact, and once it is gone the log opens with its records."""
    log = database / "wal.log"
    db = _core.open(str(database))
    db.vault("v").place([0, 1, 0, 0])
    db.abandon()  # the record stays in the log
    del db
    with open(log, "ab") as f:
        f.write(b"\x01\x7a\x0b\x5ctorn")  # a torn tail the open would cut away
    other = tmp_path / "other.log"
    os.link(log, other)
    kept = other.read_bytes()
    for mode in ("read_write", "read_only"):
        with pytest.raises(_core.StorageError) as refused:
            _core.open(str(database), access_mode=mode).close()
        assert str(refused.value) == f"WAL has more than one hard link: {log}"
    assert other.read_bytes() == kept
    other.unlink()
    with _core.open(str(database)) as db:
        assert db.vault("v").count() == 2
