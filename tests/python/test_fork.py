"""A database handle copied into a forked child: it reads its copy, but it never writes
and never touches the directory, which still belongs to the process that opened it."""
import ctypes
import json
import os
import platform
import signal
import subprocess
import sys
import textwrap

import pytest

from tulvo import _core
from directory_helpers import directory_bytes

FORKED = "database was opened by another process: a forked copy cannot write to it"

A = [1.0, 0.0, 0.0, 0.0]
B = [0.0, 1.0, 0.0, 0.0]
C = [0.0, 0.0, 1.0, 0.0]


def in_child(check):
    """Runs check() in a forked child and returns what it returned (through a pipe, as
    JSON). The child leaves with os._exit, so no destructor of the copies runs there."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            answer = {"ok": check()}
        except BaseException as e:  # reported to the parent, whatever it is
            answer = {"error": f"{type(e).__name__}: {e}"}
        os.write(write_end, json.dumps(answer).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        answer = json.loads(pipe.read() or b"{}")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert "error" not in answer, answer["error"]
    return answer["ok"]


def outcome(call):
    try:
        call()
    except _core.TulvoError as e:
        return [type(e).__name__, str(e)]
    return None


def open_on_disk(path, durability):
    return _core.open_with_config(path, _core.Config().dimension(4).durability(durability))


# Every way a handle writes: vault writes, transactions, TQL, and the database-wide
# operations that write the directory or change a vault.
CHILD_WRITES = [
    ("place", lambda db, ids: db.vault("v").place(C, {"k": "child"})),
    ("place_many", lambda db, ids: db.vault("v").place_many([{"vector": C}])),
    ("erase", lambda db, ids: db.vault("v").erase(ids["A"])),
    ("new vault", lambda db, ids: db.vault("fresh").place(C)),
    ("transaction", lambda db, ids: commit_one(db)),
    ("TQL place", lambda db, ids: db.query("place in v vector [0, 0, 1, 0]")),
    ("TQL erase", lambda db, ids: db.query(f'erase from v id "{ids["A"]}"')),
    ("vacuum", lambda db, ids: db.vacuum()),
    ("rebuild_index", lambda db, ids: db.vault("v").rebuild_index()),
    ("quantize", lambda db, ids: db.quantize("v")),
    ("quantize_all", lambda db, ids: db.quantize_all()),
    ("checkpoint", lambda db, ids: db.checkpoint()),
    ("compact", lambda db, ids: db.compact()),
]


def commit_one(db):
    with db.begin_transaction() as txn:
        txn.vault("v").place(C)


@pytest.mark.parametrize("durability", ["standard", "relaxed", "ephemeral"])
def test_forked_copy_refuses_writes_and_leaves_the_directory_alone(tmp_path, durability):
    path = str(tmp_path / "db")
    db = open_on_disk(path, durability)
    ids = {"A": db.vault("v").place(A, {"k": "A"})}
    db.checkpoint()
    ids["A2"] = db.vault("v").place(A, {"k": "A2"})  # in the log, not yet checkpointed

    def child():
        before = directory_bytes(path)
        results = {name: outcome(lambda: write(db, ids)) for name, write in CHILD_WRITES}
        with db.begin_transaction():
            pass  # nothing queued: nothing to refuse, and nothing reaches the log
        reads = [db.vault("v").count(), db.vault("v").fetch(ids["A2"])["data"]["k"],
                 db.vault("v").seek(A, 1)[0].id in (ids["A"], ids["A2"]), db.list_vaults()]
        after_writes = directory_bytes(path) == before
        db.close()
        after_close = directory_bytes(path) == before
        # The parent's lock is still held: closing the copy did not release it.
        reopened = outcome(lambda: _core.open(path))
        return [results, reads, after_writes, after_close, db.closed, reopened]

    results, reads, after_writes, after_close, closed, reopened = in_child(child)
    assert (after_writes, after_close, closed) == (True, True, True)
    assert results == {name: ["StorageError", FORKED] for name, _ in CHILD_WRITES}
    assert reads == [2, "A2", True, ["fresh", "v"]]
    assert reopened[0] == "LockConflict"

    # The parent goes on as if nothing happened, its lock included.
    ids["B"] = db.vault("v").place(B, {"k": "B"})
    assert outcome(lambda: _core.open(path))[0] == "LockConflict"
    db.close()
    db = _core.open(path)
    assert db.vault("v").count() == 3
    assert sorted(db.vault("v").fetch(i)["data"]["k"] for i in ids.values()) == ["A", "A2", "B"]
    db.close()


def test_forked_copy_of_an_in_memory_database_is_its_own(tmp_path):
    # Nothing is on disk: the child's copy is only memory, as private to the child as
    # any other object it inherited, so writing to it loses nothing of the parent's.
    db = _core.open(":memory:", 4)
    db.vault("v").place(A)

    def child():
        db.vault("v").place(B)
        with db.begin_transaction() as txn:
            txn.vault("v").place(C)
        db.checkpoint()
        db.close()
        return db.vault("v").count()

    assert in_child(child) == 3
    assert db.vault("v").count() == 1


def test_child_exit_keeps_the_parents_acknowledged_writes(tmp_path):
    # The child leaves through the interpreter's normal shutdown, which destroys its
    # copy of the database; then the parent is killed without a checkpoint of its own.
    path = str(tmp_path / "db")
    script = textwrap.dedent(
        """
        import os, signal, sys
        from tulvo import _core

        db = _core.open(sys.argv[1], 4)
        vault = db.vault("v")
        vault.place([1, 0, 0, 0], {"k": "A"})
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.read(ready_r, 1)  # B is acknowledged before the child leaves
            sys.exit(0)
        vault.place([0, 1, 0, 0], {"k": "B"})
        os.write(ready_w, b"!")
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    assert proc.stdout.split() == ["0"]
    db = _core.open(path)
    assert sorted(r["data"]["k"] for r in db.vault("v").scan()) == ["A", "B"]
    db.close()


# Children made without the fork handlers that the C library runs for fork():
# glibc's _Fork and the kernel's own fork, called directly.
RAW_FORK_SYSCALL = {"x86_64": (57,), "aarch64": (220, 17, 0, 0, 0, 0)}  # fork; clone(SIGCHLD)
FORKS = ["os.fork", "_Fork", "syscall"]


@pytest.mark.parametrize("how", FORKS)
def test_child_made_without_fork_handlers_is_refused_like_a_forked_one(tmp_path, how):
    if sys.platform != "linux":
        pytest.skip("Linux process creation")
    if how == "_Fork" and not hasattr(ctypes.CDLL(None), "_Fork"):
        pytest.skip("the C library has no _Fork")
    if how == "syscall" and platform.machine() not in RAW_FORK_SYSCALL:
        pytest.skip(f"no fork system call number for {platform.machine()}")
    # In a process of its own: a child of a raw fork inherits the interpreter as
    # it was, and nothing of the test runner should be in it.
    script = textwrap.dedent(
        f"""
        import ctypes, json, os, sys
        from tulvo import _core

        path, how = sys.argv[1], sys.argv[2]
        libc = ctypes.PyDLL(None)  # keeps the interpreter lock across the call

        def fork():
            if how == "os.fork":
                return os.fork()
            if how == "_Fork":
                return libc._Fork()
            return libc.syscall(*(ctypes.c_long(n) for n in {RAW_FORK_SYSCALL.get(platform.machine())!r}))

        db = _core.open(path, 4)
        vault = db.vault("v")
        vault.place([1, 0, 0, 0])
        log = os.path.join(path, "wal.log")
        before = os.path.getsize(log)
        pid = fork()
        if pid == 0:
            try:
                vault.place([0, 1, 0, 0])
                code = 10
            except _core.StorageError as e:
                code = 0 if str(e) == {FORKED!r} else 11
            except BaseException:
                code = 12
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(json.dumps([os.waitstatus_to_exitcode(status), before, os.path.getsize(log)]))
        db.close()
        """
    )
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path / "db"), how],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stderr
    child_exit, before, after = json.loads(proc.stdout)
    assert child_exit == 0  # refused with the forked copy's StorageError
    assert before > 0 and after == before
    db = _core.open(str(tmp_path / "db"))
    assert db.vault("v").count() == 1
    db.close()
