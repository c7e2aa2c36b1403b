"""A database that lost its IDENTITY is refused, never created again.

A creation writes nothing but the embedder's artifact and manifest before
IDENTITY; the log, the manifest, the snapshot and segments/ only come after
it. A directory without IDENTITY that holds any of them is a database whose
IDENTITY is gone (deleted by hand, a restore that missed one file): every
open is refused with StorageError before anything in the directory is
written or removed, and once IDENTITY is back the database opens as it was.
"""
import pytest

from directory_helpers import directory_listing as _listing
from tulvo import _core

STORED = [[1.0, 2.0, 3.0, 4.0], [0.5, -1.0, 2.5, 0.0], [3.0, 3.0, -2.0, 1.0]]


def _config(state):
    return (_core.Config().dimension(4).metric("euclidean").index("exact")
            .segmented_storage(state != "snapshot")
            .local_text_embedder(_core.LocalEmbedderConfig(model="compact")))


def _make(path, state):
    """A euclidean, exact-index database with the "compact" embedder. Its
    records are all in the log ("log"), or checkpointed into segments
    ("segments") or a snapshot ("snapshot") with the last one logged after."""
    db = _core.open_with_config(str(path), _config(state))
    ids = [db.vault("v").place(STORED[0]), db.vault("v").place(STORED[1])]
    if state != "log":
        db.checkpoint()
    ids.append(db.vault("v").place(STORED[2]))
    db.abandon()  # no checkpoint: the last records stay in the log
    return ids


# How the open is asked: the database's own dimension, another one, none, or
# read-only.
OPENS = {
    "same dimension": lambda path: _core.open(str(path), 4),
    "other dimension": lambda path: _core.open(str(path), 8),
    "no dimension": lambda path: _core.open(str(path)),
    "read-only": lambda path: _core.open(str(path), access_mode="read_only"),
}


@pytest.mark.parametrize("state", ["log", "segments", "snapshot"])
@pytest.mark.parametrize("how", OPENS)
def test_a_database_without_identity_is_refused_and_left_as_it_is(tmp_path, state, how):
    path = tmp_path / "db"
    ids = _make(path, state)
    identity = (path / "IDENTITY").read_bytes()
    (path / "IDENTITY").unlink()
    before = _listing(path)
    with pytest.raises(_core.StorageError) as refused:
        OPENS[how](path)
    assert str(refused.value) == f"IDENTITY is missing from a database directory: {path}/IDENTITY"
    assert _listing(path) == before

    (path / "IDENTITY").write_bytes(identity)
    with _core.open(str(path)) as db:
        assert (db.config.metric_val, db.config.index_val) == ("euclidean", "exact")
        assert db.config.text_embedder_info.model == "compact"
        assert {r["id"]: list(r["vector"]) for r in db.vault("v").scan()} == dict(zip(ids, STORED))
        hits = db.vault("v").seek(STORED[1], top=1)
        assert [(h.id, h.distance) for h in hits] == [(ids[1], 0.0)]
