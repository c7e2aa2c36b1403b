"""Nothing inside a database directory is reached through a symbolic link.

A link planted at any name the directory holds (a file or a directory, in a
new directory or in an existing database), pointing at a file or directory
outside or at nothing, makes the operation that would reach it fail with
StorageError, and the link is left as it is; a link at a temporary name is
removed and a fresh file made in its place. Either way nothing outside the
directory is created or changed. The database directory itself may be a
link: that is the user's choice.
"""
import os
import shutil

import pytest

from directory_helpers import directory_bytes, links_under
from tulvo import _core

ARTIFACT = "text_embedder/default_v1_4.localembed"
SEGMENT = "segments/<segment>"  # the one segment of an existing database


def _config(state):
    return _core.Config().dimension(4).segmented_storage(state != "snapshot")


def _make(path, state):
    """An empty directory ("fresh"), or a database of one vault with the
    default embedder, checkpointed into segments ("existing") or into a
    snapshot ("snapshot")."""
    if state == "fresh":
        path.mkdir()
        return {}
    with _core.open_with_config(str(path), _config(state)) as db:
        db.vault("v").place([1, 2, 3, 4])
        return {r["id"]: r["vector"] for r in db.vault("v").scan()}


def _segment(path):
    (name,) = os.listdir(path / "segments")
    return name


def _tree(root):
    """What is at `root`: nothing, a file's bytes, or a directory's files."""
    if not os.path.lexists(root):
        return None
    if os.path.isdir(root):
        return directory_bytes(root)
    with open(root, "rb") as f:
        return f.read()


def _plant(path, name, target, outside):
    """Puts a link at `name` in place of what is there. Its target outside is
    a copy of what was there (so that following it would work), something
    of the target's kind when nothing was, or nothing at all."""
    inside = path / name
    inside.parent.mkdir(parents=True, exist_ok=True)
    if target == "file":
        if inside.is_file():
            shutil.copyfile(inside, outside)
        else:
            outside.write_bytes(b"outside the database")
    elif target == "directory":
        if inside.is_dir():
            shutil.copytree(inside, outside)
        else:
            outside.mkdir()
    if inside.is_dir() and not inside.is_symlink():
        shutil.rmtree(inside)
    elif os.path.lexists(inside):
        inside.unlink()
    os.symlink(outside, inside)


def _run(path, state, operation):
    """The operation that reaches the name; a checkpoint's happens on an open
    database, which is left without another checkpoint."""
    dimension = 4 if state == "fresh" else 0
    db = _core.open_with_config(str(path), _config(state).dimension(dimension))
    try:
        if operation == "checkpoint":
            db.vault("w").place([4, 3, 2, 1])
            db.checkpoint()
    finally:
        db.abandon()


# name, state, operation, the refusal ({path}: the name's full path), or None
# where the operation goes on with a fresh file in place of the link.
CASES = [
    ("LOCK", "fresh", "open", "cannot open lock file: {path}"),
    ("LOCK", "existing", "open", "cannot open lock file: {path}"),
    ("IDENTITY", "fresh", "open", "corrupt IDENTITY"),
    ("IDENTITY", "existing", "open", "corrupt IDENTITY"),
    ("wal.log", "fresh", "open", "WAL is a symbolic link or not a regular file: {path}"),
    ("wal.log", "existing", "open", "WAL is a symbolic link or not a regular file: {path}"),
    ("tulvo.manifest", "fresh", "open", "cannot open manifest for reading"),
    ("tulvo.manifest", "existing", "open", "cannot open manifest for reading"),
    ("tulvo.snapshot", "fresh", "open", "cannot open snapshot for reading"),
    ("tulvo.snapshot", "snapshot", "open", "cannot open snapshot for reading"),
    ("segments", "fresh", "checkpoint", "segments is a symbolic link or not a directory: {path}"),
    ("segments", "existing", "open", "segments is a symbolic link or not a directory: {path}"),
    (SEGMENT, "existing", "open", "vault segment is not a regular file: {file}"),
    ("TEXT_EMBEDDER.manifest", "fresh", "open", "cannot open text embedder manifest for reading"),
    ("TEXT_EMBEDDER.manifest", "existing", "open",
     "cannot open text embedder manifest for reading"),
    ("text_embedder", "fresh", "open",
     "text_embedder is a symbolic link or not a directory: {path}"),
    ("text_embedder", "existing", "open",
     "text_embedder is a symbolic link or not a directory: {path}"),
    (ARTIFACT, "fresh", "open", "cannot write local text embedder artifact: {path}"),
    (ARTIFACT, "existing", "open", "local text embedder artifact is missing: {path}"),
    ("IDENTITY.tmp", "fresh", "open", None),
    ("TEXT_EMBEDDER.manifest.tmp", "fresh", "open", None),
    (ARTIFACT + ".tmp", "fresh", "open", None),
    ("tulvo.manifest.tmp", "existing", "checkpoint", None),
    ("tulvo.snapshot.tmp", "snapshot", "checkpoint", None),
]


@pytest.mark.parametrize("target", ["file", "directory", "dangling"])
@pytest.mark.parametrize("name,state,operation,refusal", CASES)
def test_a_link_at_any_name_of_the_directory_is_never_followed(tmp_path, name, state,
                                                                operation, refusal, target):
    path = tmp_path / "db"
    stored = _make(path, state)
    if name == SEGMENT:
        name = "segments/" + _segment(path)
    outside = tmp_path / "outside"
    _plant(path, name, target, outside)
    before = _tree(outside)
    if refusal is None:
        _run(path, state, operation)
        assert links_under(path) == []
        with _core.open(str(path)) as db:
            assert {r["id"]: r["vector"] for r in db.vault("v").scan()} == stored
    else:
        expected = refusal.format(path=path / name, file=os.path.basename(name))
        with pytest.raises(_core.StorageError) as refused:
            _run(path, state, operation)
        assert str(refused.value) == expected
        assert links_under(path) == [name]  # refused and left alone
    assert _tree(outside) == before


def test_the_database_directory_itself_may_be_a_link(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "db")
    with _core.open(str(tmp_path / "db"), 4) as db:
        placed = db.vault("docs").place_document("red apple pie")
    with _core.open(str(tmp_path / "db")) as db:
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]
    assert (real / "IDENTITY").is_file() and (real / ARTIFACT).is_file()
