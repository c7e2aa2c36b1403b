"""Stored text damaged into bytes that are not UTF-8.

A segment or snapshot carries no checksum, and a log record's checksum can be
recomputed over the damage, so one changed byte inside a stored text (a
metadata key or value, a document, chunk or lineage field, a vault name) can
reach the readers intact. Open refuses such a directory with StorageError
naming the file, before it writes anything, instead of handing Python text it
cannot decode and writing it back at the next checkpoint.
"""
import shutil

import pytest

from tulvo import _core
from test_wal_inspect import crc32c
from directory_helpers import directory_bytes

# Each stored text starts with a marker found nowhere else in the files.
TEXTS = {
    "metadata key": b"Kmeta",
    "metadata value": b"Vmeta",
    "document text": b"Tdoc",
    "document uri": b"Udoc",
    "document mime type": b"Mdoc",
    "chunk key": b"Kchunk",
    "lineage provider": b"Plin",
    "lineage model": b"Mlin",
    "lineage revision": b"Rlin",
    "lineage attribute key": b"Klin",
    "lineage attribute value": b"Vlin",
}
VAULT = b"Nvault"

# What the changed bytes become: a byte that never occurs in UTF-8, a lead
# byte followed by ASCII, an overlong form, an encoded surrogate.
DAMAGE = [b"\xff", b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80"]


def _place(db):
    document = _core.DocumentAttachment("Tdoc text", "Udoc://x", "Mdoc/plain")
    chunk = _core.ChunkInfo()
    chunk.document_key = "Kchunk-1"
    lineage = _core.EmbeddingLineage()
    lineage.provider, lineage.model, lineage.revision = "Plin", "Mlin", "Rlin"
    lineage.attributes = {"Klin": "Vlin"}
    db.vault(VAULT.decode()).place([1, 0, 0, 0], {"Kmeta": "Vmeta", "n": 1}, document=document,
                                   chunk=chunk, lineage=lineage)


def _build(path, *, segmented, checkpoint):
    config = _core.Config().dimension(4).durability("relaxed").segmented_storage(segmented)
    db = _core.open_with_config(str(path), config)
    _place(db)
    if checkpoint:
        db.close()
    else:
        db.abandon()  # no checkpoint: the record stays in the log alone
        del db


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    root = tmp_path_factory.mktemp("sources")
    made = {}
    for name, segmented, checkpoint in [("segments", True, True), ("snapshot", False, True),
                                        ("log", True, False)]:
        _build(root / name, segmented=segmented, checkpoint=checkpoint)
        made[name] = root / name
    return made


def _damage(data, marker, bad):
    at = data.index(marker)
    assert data.count(marker) == 1, marker
    return data[:at] + bad + data[at + len(bad):]


def _refused(path, message, **kwargs):
    before = directory_bytes(path)
    with pytest.raises(_core.StorageError) as e:
        _core.open(str(path), **kwargs)
    assert str(e.value) == message
    assert directory_bytes(path) == before  # nothing written, the damage kept for inspection


def _stored_file(copy, kind):
    if kind == "snapshot":
        return copy / "tulvo.snapshot"
    [segment] = (copy / "segments").iterdir()
    return segment


@pytest.mark.parametrize("bad", DAMAGE, ids=repr)
@pytest.mark.parametrize("kind", ["segments", "snapshot"])
def test_checkpoint_text_that_is_not_utf8_is_refused(sources, tmp_path, kind, bad):
    what = "snapshot" if kind == "snapshot" else "vault segment"
    markers = dict(TEXTS)
    if kind == "snapshot":
        # A segment's vault name must match its manifest entry; the snapshot
        # names its vaults only once.
        markers["vault name"] = VAULT
    for field, marker in markers.items():
        copy = tmp_path / field.replace(" ", "_")
        shutil.copytree(sources[kind], copy)
        stored = _stored_file(copy, kind)
        stored.write_bytes(_damage(stored.read_bytes(), marker, bad))
        _refused(copy, f"{what} holds text that is not UTF-8: {stored}")


def _log_with_damaged_text(copy, marker, bad):
    log = copy / "wal.log"
    data = log.read_bytes()
    # One record, the whole file, closed by its checksum.
    assert len(_core.replay_wal(str(log))) == 1
    assert crc32c(data[:-4]) == int.from_bytes(data[-4:], "little")
    damaged = _damage(data[:-4], marker, bad)
    log.write_bytes(damaged + crc32c(damaged).to_bytes(4, "little"))
    return log


@pytest.mark.parametrize("bad", DAMAGE, ids=repr)
def test_log_text_that_is_not_utf8_is_refused_and_the_log_kept(sources, tmp_path, bad):
    for field, marker in {**TEXTS, "vault name": VAULT}.items():
        copy = tmp_path / field.replace(" ", "_")
        shutil.copytree(sources["log"], copy)
        log = _log_with_damaged_text(copy, marker, bad)
        message = f"WAL record at offset 0 holds text that is not UTF-8: {log}"
        _refused(copy, message)
        _refused(copy, message, access_mode="read_only")
        # Inspection stops at the record, as at any record it cannot decode.
        assert _core.replay_wal(str(log)) == []


def test_records_behind_the_damaged_one_are_not_cut_away(sources, tmp_path):
    copy = tmp_path / "db"
    shutil.copytree(sources["log"], copy)
    intact = (copy / "wal.log").read_bytes()
    log = _log_with_damaged_text(copy, b"Vmeta", b"\xff")
    damaged = log.read_bytes()
    log.write_bytes(intact + damaged + intact)
    _refused(copy, f"WAL record at offset {len(intact)} holds text that is not UTF-8: {log}")
    assert [e.vault for e in _core.replay_wal(str(log))] == [VAULT.decode()]
    # Repaired by hand, the log opens with every record in it.
    log.write_bytes(intact + intact + intact)
    with _core.open(str(copy)) as db:
        assert db.list_vaults() == [VAULT.decode()]
        [record] = db.vault(VAULT.decode()).records()
        assert record["data"] == {"Kmeta": "Vmeta", "n": 1}


def test_intact_text_opens_as_before(sources, tmp_path):
    for kind, path in sources.items():
        copy = tmp_path / kind
        shutil.copytree(path, copy)
        with _core.open(str(copy)) as db:
            [record] = db.vault(VAULT.decode()).records()
            assert record["data"] == {"Kmeta": "Vmeta", "n": 1}
            assert record["document"].text == "Tdoc text"
            assert record["lineage"].attributes == {"Klin": "Vlin"}


def test_a_stored_embedder_name_that_is_not_utf8_is_refused(tmp_path):
    # Reopened without an embedder, the database takes the stored description
    # and would show its names.
    path = tmp_path / "db"
    with _core.open(str(path), 4, embedder=lambda text: [1.0, 0, 0, 0],
                    embedder_provider="Pemb", embedder_model="Memb") as db:
        db.vault("v").place([1, 0, 0, 0])
    manifest = path / "TEXT_EMBEDDER.manifest"
    intact = manifest.read_bytes()
    for marker in (b"Pemb", b"Memb"):
        manifest.write_bytes(_damage(intact, marker, b"\xff"))
        _refused(path, f"text embedder manifest holds text that is not UTF-8: {manifest}")
    manifest.write_bytes(intact)
    with _core.open(str(path)) as db:
        info = db.config.text_embedder_info
        assert (info.provider, info.model) == ("Pemb", "Memb")
