"""The files a database writes into its directory are made fresh.

Every writer (segments, the manifest, the snapshot, the text embedder
manifest, IDENTITY) creates its file itself and never opens one through a
symbolic link: a link planted at a temporary name is removed and a new file
made in its place, so the file the link points to keeps its content, and no
name of the directory ends up as a link. A writer that fails (a full disk)
removes its temporary file before it reports the error, so failed
checkpoints leave nothing behind.
"""
import os
import subprocess
import sys
import textwrap

import pytest

from directory_helpers import links_under
from tulvo import _core

OUTSIDE = b"outside the database: must stay as it is"
TIMEOUT = 120


def _config(segmented):
    return _core.Config().dimension(4).segmented_storage(segmented)


def _records(db):
    return {name: {r["id"]: r["vector"] for r in db.vault(name).scan()}
            for name in db.list_vaults()}


def _stored(path):
    with _core.open(str(path), access_mode="read_only") as db:
        return _records(db)


def _temporaries(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, files in os.walk(root) for n in files if n.endswith(".tmp"))


def _filled(path, segmented):
    with _core.open_with_config(str(path), _config(segmented)) as db:
        for i in range(5):
            db.vault("a").place([1, i, 0, 0])
            db.vault("b").place([0, 1, i, 0])


# What the planted link points at: a file outside with known content, or
# nothing (a dangling link, whose target must not come into existence).
TARGETS = ["outside file", "dangling"]


def _plant(link, tmp_path, target):
    outside = tmp_path / "outside"
    if target == "outside file":
        outside.write_bytes(OUTSIDE)
    os.symlink(outside, link)
    return outside


def _target_untouched(outside, target):
    if target == "outside file":
        return outside.read_bytes() == OUTSIDE
    return not os.path.lexists(outside)


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("name,segmented", [("tulvo.manifest.tmp", True),
                                            ("tulvo.snapshot.tmp", False)])
def test_a_checkpoint_never_writes_through_a_planted_temporary_link(tmp_path, name, segmented,
                                                                    target):
    path = tmp_path / "db"
    _filled(path, segmented)
    outside = _plant(path / name, tmp_path, target)
    db = _core.open_with_config(str(path), _config(segmented))
    added = db.vault("c").place([0, 0, 1, 1])
    db.checkpoint()
    expected = _records(db)
    db.close()
    assert added in expected["c"]
    assert _target_untouched(outside, target)
    assert links_under(path) == []
    assert _temporaries(path) == []
    assert _stored(path) == expected


@pytest.mark.parametrize("target", TARGETS)
def test_a_new_database_never_writes_its_embedder_manifest_through_a_planted_link(tmp_path,
                                                                                  target):
    path = tmp_path / "db"
    path.mkdir()
    outside = _plant(path / "TEXT_EMBEDDER.manifest.tmp", tmp_path, target)
    with _core.open(str(path), 4) as db:
        assert db.config.text_embedder_info is not None  # the default embedder was attached
        db.vault("v").place([1, 0, 0, 0])
        expected = _records(db)
    assert _target_untouched(outside, target)
    assert links_under(path) == []
    assert (path / "TEXT_EMBEDDER.manifest").is_file()
    with _core.open(str(path)) as db:
        assert db.config.text_embedder_info.model == "default"
        assert _records(db) == expected


def test_an_identity_that_is_a_dangling_link_is_refused_and_nothing_is_created_outside(tmp_path):
    path = tmp_path / "db"
    path.mkdir()
    outside = tmp_path / "outside"
    os.symlink(outside, path / "IDENTITY")
    with pytest.raises(_core.StorageError, match="^corrupt IDENTITY$"):
        _core.open(str(path), 4)
    assert not os.path.lexists(outside)
    assert links_under(path) == ["IDENTITY"]  # the test's own link, refused and left alone


# ---------------------------------------------------------------- failed writes

LIMIT = 2048  # bytes any file of the child may grow to

# Run in a child whose files may not grow beyond LIMIT: the log's few records
# fit, every checkpoint file does not. Prints one line per attempt.
CHILD = textwrap.dedent("""
    import resource, signal, sys
    from tulvo import _core
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path, segmented, limit = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    db = _core.open_with_config(path, _core.Config().dimension(4).segmented_storage(segmented))
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    print("placed", db.vault("a").place([0, 0, 0, 1]))
    for attempt in range(3):
        try:
            db.checkpoint()
            print("ok")
        except Exception as e:
            print(type(e).__name__, e)
    db.abandon()
""")


@pytest.mark.parametrize("segmented,error", [(True, "error while writing vault segment"),
                                             (False, "error while writing snapshot")])
def test_failed_checkpoints_leave_no_temporary_file(tmp_path, segmented, error):
    path = tmp_path / "db"
    with _core.open_with_config(str(path), _config(segmented)) as db:
        for i in range(100):
            db.vault("a").place([1, i, 0, 0])
        expected = _records(db)
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), "1" if segmented else "0",
                           str(LIMIT)], capture_output=True, text=True, timeout=TIMEOUT)
    lines = done.stdout.strip().splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[0].startswith("placed "), done.stdout
    assert lines[1:] == [f"StorageError {error}"] * 3
    assert _temporaries(path) == []
    expected["a"][lines[0].split()[1]] = (0.0, 0.0, 0.0, 1.0)
    assert _stored(path) == expected
