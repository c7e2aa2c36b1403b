"""The built-in embedder's artifact at a path outside a database directory.

Outside a database (a path the user chose, or the shared location under the
temporary directory) the artifact is written through one temporary of a
fixed name, `<artifact>.tmp`: what a write killed part way left there is
replaced by the next write (a link at the name removed, never followed), so
kills never pile temporaries up. Whether an artifact lies inside the
database directory is decided by its name alone, for how it is written and
for how it is stored: a path that reaches the directory through a link is
the user's path and is stored as given.
"""
import os

import pytest

from tulvo import _core

OUTSIDE = b"outside: must stay as it is"


def _chosen(tmp_path, monkeypatch):
    artifact = tmp_path / "mine" / "model.localembed"
    artifact.parent.mkdir()
    config = _core.Config().dimension(4).local_text_embedder(
        _core.LocalEmbedderConfig(storage_path=str(artifact)))
    return artifact, lambda: _core.open_with_config(":memory:", config)


def _shared(tmp_path, monkeypatch):
    temporary = tmp_path / "tmp"
    monkeypatch.setenv("TMPDIR", str(temporary))
    artifact = temporary / "tulvo_text_embedders" / "tulvo-local_default_v1_4.localembed"
    artifact.parent.mkdir(parents=True, mode=0o755)
    return artifact, lambda: _core.open(":memory:", 4)


def _left_file(temp, outside):
    temp.write_bytes(b"cut short")


def _left_link(temp, outside):
    os.symlink(outside, temp)


@pytest.mark.parametrize("place", [_chosen, _shared], ids=["chosen path", "shared location"])
@pytest.mark.parametrize("left", [_left_file, _left_link], ids=["file", "link"])
def test_a_write_outside_a_database_replaces_the_temporary_a_kill_left(tmp_path, monkeypatch,
                                                                        place, left):
    artifact, open_database = place(tmp_path, monkeypatch)
    outside = tmp_path / "outside"
    outside.write_bytes(OUTSIDE)
    left(artifact.with_name(artifact.name + ".tmp"), outside)
    with open_database() as db:
        placed = db.vault("docs").place_document("red apple pie")
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]
    assert os.listdir(artifact.parent) == [artifact.name]
    assert outside.read_bytes() == OUTSIDE


def test_an_artifact_path_through_a_link_to_the_database_is_stored_as_given(tmp_path):
    path = tmp_path / "db"
    path.mkdir()
    os.symlink(path, tmp_path / "alias")
    artifact = str(tmp_path / "alias" / "model.localembed")

    def config(dimension):
        return _core.Config().dimension(dimension).local_text_embedder(
            _core.LocalEmbedderConfig(storage_path=artifact))

    with _core.open_with_config(str(path), config(4)) as db:
        placed = db.vault("docs").place_document("red apple pie")
    # The same configuration names the same path again.
    with _core.open_with_config(str(path), config(0)) as db:
        assert db.config.text_embedder_info.storage_path == artifact
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]
    with _core.open(str(path)) as db:
        assert db.config.text_embedder_info.storage_path == artifact
        assert [r.id for r in db.vault("docs").seek_text("apple", top=1)] == [placed]
