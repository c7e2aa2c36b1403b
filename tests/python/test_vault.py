"""Vault writes, reads and searches, state and maintenance, quantization."""
import math
import uuid

import pytest

from tulvo import _core

ZERO = "0" * 32
CLOSED = "database is closed: this write would never be persisted"
READ_ONLY = "vault is opened in read-only mode"


def word_embedder(texts):
    """Four-component vectors counting the letters a, b, c, d."""
    return [[float(t.count(ch)) + 0.01 for ch in "abcd"] for t in texts]


@pytest.fixture
def vault():
    return _core.open(":memory:", 4, metric="euclidean", index="exact").vault("v")


@pytest.fixture
def text_vault():
    return _core.open(":memory:", 4, embedder=word_embedder).vault("t")


# ---------------------------------------------------------------- writes


def test_place_ids(vault):
    a = vault.place([1, 0, 0, 0])
    b = vault.place([1, 0, 0, 0], id=None)
    assert a != b and len(a) == 36 and a == str(uuid.UUID(a))
    spelled = a.replace("-", "").upper()
    assert vault.place([2, 0, 0, 0], {"k": 1}, id=spelled) == a
    assert vault.count() == 2 and vault.fetch(a)["vector"] == (2.0, 0.0, 0.0, 0.0)
    assert vault.place([1, 1, 0, 0], id=ZERO) == "00000000-0000-0000-0000-000000000000"
    with pytest.raises(_core.ConfigError, match="^RecordID string must contain 32 hex digits$"):
        vault.place([1, 0, 0, 0], id="xyz")
    with pytest.raises(RuntimeError):
        vault.place([1, 0, 0, 0], id=5)
    with pytest.raises(TypeError):
        vault.place([1, 0, 0, 0], data=[("k", 1)])
    with pytest.raises(_core.DimensionMismatch, match="^vector dimension does not match vault$"):
        vault.place([1, 0, 0])
    with pytest.raises(_core.InvalidVector, match="^vector contains NaN or Inf$"):
        vault.place([1, math.nan, 0, 0])


def test_place_with_attachments(vault):
    doc = _core.DocumentAttachment("body", "file://x")
    chunk = _core.ChunkInfo()
    chunk.document_key, chunk.ordinal = "x", 2
    rid = vault.place([1, 0, 0, 0], document=doc, chunk=chunk)
    r = vault.fetch(rid)
    assert (r["document"].text, r["document"].uri, r["chunk"].ordinal) == ("body", "file://x", 2)
    with pytest.raises(RuntimeError):
        vault.place([1, 0, 0, 0], document="not an attachment")


def test_erase(vault):
    rid = vault.place([1, 0, 0, 0])
    assert vault.erase(rid) is True and vault.erase(rid) is False
    with pytest.raises(_core.ConfigError):
        vault.erase("xyz")
    with pytest.raises(TypeError):
        vault.erase(arg0=rid)


def test_place_document_fills_document_chunk_and_lineage(text_vault):
    rid = text_vault.place_document("abba", {"k": 1})
    r = text_vault.fetch(rid)
    assert r["document"].text == "abba" and r["chunk"].document_key == rid
    assert r["lineage"].provider == "python" and r["lineage"].model == "callable"
    assert text_vault.seek_text("abba", top=1)[0].id == rid


def test_place_many_order_and_rules():
    b_id = str(uuid.UUID("1" * 32))
    seen = []  # (text, whether B was already stored when it was embedded)

    def recording(texts):
        seen.extend((t, v.fetch(b_id) is not None) for t in texts)
        return word_embedder(texts)

    v = _core.open(":memory:", 4, embedder=recording, index="exact").vault("m")
    v.place_many([{"text": "aaaa"}, {"vector": [0, 0, 0, 1], "id": b_id, "text": "ignored"}, {"text": "cc"}])
    assert seen == [("aaaa", False), ("cc", False)]  # A, then C, both before B
    b = v.fetch(b_id)
    assert b["vector"] == (0.0, 0.0, 0.0, 1.0) and b["document"] is None
    assert sorted(r["document"].text for r in v.records() if r["document"]) == ["aaaa", "cc"]

    v.place_many([{"vector": [1, 0, 0, 0], "id": None}, {"vector": [1, 0, 0, 0], "id": ZERO}])
    assert v.count() == 5 and v.fetch(ZERO) is None
    with pytest.raises(KeyError):
        v.place_many([{"data": {"k": 1}}])
    with pytest.raises(TypeError):
        v.place_many([[1, 0, 0, 0]])
    assert v.place_many([]) is None and v.count() == 5


def test_place_many_with_an_id_twice_keeps_the_last_payload_searchable():
    v = _core.open(":memory:", 2, metric="euclidean", index="exact").vault("v")
    rid = "1" * 32
    v.place([1, 0], {"a": 1}, id=rid)
    v.place_many([{"vector": [1, 0], "data": {"b": 1}, "id": rid},
                  {"vector": [1, 0], "data": {"a": 1}, "id": rid}])
    assert v.fetch(rid)["data"] == {"a": 1}
    hits = v.seek([1, 0], top=5, where=_core.Filter().field("a").equals(1))
    assert [h.id for h in hits] == [str(uuid.UUID(rid))]
    assert v.seek([1, 0], top=5, where=_core.Filter().field("b").equals(1)) == []


def test_place_many_failure_part_way(text_vault):
    v = text_vault
    with pytest.raises(RuntimeError):  # the text of C does not convert
        v.place_many([{"text": "aa"}, {"vector": [0, 0, 0, 1]}, {"text": 7}])
    assert [r["document"].text for r in v.records()] == ["aa"]  # A stays, B never written
    with pytest.raises(_core.DimensionMismatch):
        v.place_many([{"vector": [1, 0, 0, 0]}, {"vector": [1, 0]}, {"vector": [0, 1, 0, 0]}])
    assert v.count() == 2  # the batch's first record stays placed


def test_cosine_vectors_out_of_the_float_sum_range_are_stored_at_unit_length():
    v = _core.open(":memory:", 4, metric="cosine").vault("c")
    huge = v.place([1e20, 0, 0, 0])
    tiny = v.place([1e-23, 0, 0, 0])
    v.place_many([{"vector": [0, 3e38, 0, 0], "id": "2" * 32}])
    assert v.fetch(huge)["vector"] == (1.0, 0.0, 0.0, 0.0)
    assert v.fetch(tiny)["vector"] == (1.0, 0.0, 0.0, 0.0)
    assert v.fetch("2" * 32)["vector"] == (0.0, 1.0, 0.0, 0.0)
    # Queries are normalised the same way, huge or tiny.
    for query in ([1, 0, 0, 0], [2e19, 0, 0, 0], [1e-25, 0, 0, 0]):
        hits = v.seek(query, top=3)
        assert sorted(h.id for h in hits[:2]) == sorted([huge, tiny])
        assert [h.distance for h in hits] == [0.0, 0.0, 1.0]


# ---------------------------------------------------------------- reads


def test_seek_threshold_filter_and_arguments(vault):
    ids = [vault.place([float(i), 0, 0, 0], {"i": i}) for i in range(5)]
    hits = vault.seek([0, 0, 0, 0], top=10, threshold=2)
    assert [h.id for h in hits] == ids[:3] and [h.distance for h in hits] == [0.0, 1.0, 2.0]
    assert [h.id for h in vault.seek([0, 0, 0, 0], threshold=2.0)] == [h.id for h in hits]
    f = _core.Filter().field("i").gte(3)
    assert [h.id for h in vault.seek([0, 0, 0, 0], 10, f)] == ids[3:]
    for bad in ({"top": -1}, {"top": 2.0}, {"where": None}):
        with pytest.raises((TypeError, RuntimeError)):
            vault.seek([0, 0, 0, 0], **bad)
    with pytest.raises(RuntimeError):
        vault.seek([0, 0, 0, 0], threshold="near")


def test_scan_fetch_records_and_counts(vault):
    ids = sorted(vault.place([float(i), 1, 0, 0]) for i in range(6))
    assert [r["id"] for r in vault.scan(limit=-5)] == ids
    assert vault.scan(limit=0) == []
    assert [r["id"] for r in vault.scan(offset=2, limit=3)] == ids[2:5]
    with pytest.raises(TypeError):
        vault.scan(limit=2**31)
    assert vault.fetch(ZERO) is None
    with pytest.raises(TypeError):
        vault.fetch(5)
    assert vault.count() == vault.info().count == len(vault.records()) == 6


def test_seek_text_and_hybrid(text_vault):
    a = text_vault.place_document("aaaa apple")
    text_vault.place_document("dddd date")
    assert text_vault.seek_text("aaa", top=0) == []
    assert text_vault.seek_text("aaa", top=1)[0].id == a
    assert text_vault.seek_hybrid(word_embedder(["aaaa"])[0], "apple", top=1)[0].id == a
    plan = text_vault.explain_seek([1, 0, 0, 0], has_text_component=True)
    assert plan.strategy == _core.QueryStrategy.hybrid_fusion
    bare = _core.open(":memory:", 4, use_default_text_embedder=False).vault("x")
    with pytest.raises(_core.ConfigError, match="^text embedder is not configured."):
        bare.seek_text("a", top=0)


# ---------------------------------------------------------------- state and maintenance


def test_properties_and_repr():
    db = _core.open(":memory:", 384)
    v = db.vault("docs")
    assert repr(v) == "<Vault name='docs' count=0 dimension=384>"
    assert (v.quantized, v.codec, v.read_only, v.sealed, v.pending_removals, v.name) == (
        False, "none", False, False, 0, "docs")
    for _ in range(3):
        v.place([1.0] * 384)
    assert repr(v) == "<Vault name='docs' count=3 dimension=384>"
    with pytest.raises(AttributeError):
        v.name = "x"
    with pytest.raises(TypeError):
        _core.Vault()


def test_read_only_and_sealed_refuse_every_write(vault):
    rid = vault.place([1, 0, 0, 0])
    vault.set_read_only(read_only=True)
    writes = [lambda: vault.place([1, 0, 0, 0]), lambda: vault.erase(ZERO), vault.vacuum,
              vault.rebuild_index, vault.quantize, lambda: vault.place_many([])]
    for write in writes:
        with pytest.raises(_core.StorageError, match="^" + READ_ONLY + "$"):
            write()
    assert vault.fetch(rid) and vault.scan() and vault.seek([1, 0, 0, 0])
    vault.set_read_only(False)
    vault.place([1, 0, 0, 0])

    db = _core.open(":memory:", 4)
    sealed = db.vault("s")
    sealed.set_read_only(True)
    db.close()
    sealed.set_read_only(False)  # the flag changes on a sealed vault too; writes stay refused
    assert sealed.sealed and not sealed.read_only
    for write in (lambda: sealed.place([1, 0, 0, 0]), lambda: sealed.erase(ZERO), sealed.vacuum,
                  lambda: sealed.place_many([])):
        with pytest.raises(_core.StorageError, match="^" + CLOSED + "$"):
            write()
    assert sealed.count() == 0 and repr(sealed) == "<Vault name='s' count=0 dimension=4>"


def test_pending_removals_and_vacuum():
    v = _core.open(":memory:", 4, use_default_text_embedder=False).vault("g")
    ids = [v.place([1, float(i), 0, 0]) for i in range(20)]
    v.erase(ids[0]), v.erase(ids[1])
    assert v.pending_removals == 2
    v.vacuum()
    assert v.pending_removals == 0 and v.count() == 18
    v.rebuild_index()
    assert len(v.seek([1, 5, 0, 0], top=3)) == 3


def test_quantization_from_python(tmp_path):
    db = _core.open(str(tmp_path), 8, metric="euclidean", quantization="sq8")
    v = db.vault("v")
    with pytest.raises(_core.ConfigError, match="^cannot train a codebook on an empty vault"):
        v.quantize()
    rid = None
    for i in range(50):
        rid = v.place([float(i), float(50 - i)] + [float((i * j) % 13) for j in range(6)], {"i": i})
    db.quantize("v")
    assert v.quantized and v.codec == "sq8"
    with pytest.raises(_core.ConfigError, match="^vault is already quantized$"):
        v.quantize()
    hit = v.seek(v.fetch(rid)["vector"], top=1)[0]
    assert hit.id == rid and hit.codec == "sq8" and hit.approximate is True
    assert v.records()[0]["vector"] == () and v.records()[0]["approximate"] is True
    assert len(v.fetch(rid)["vector"]) == 8 and v.fetch(rid)["codec"] == "sq8"
    db.close()
    with _core.open(str(tmp_path)) as db:
        v = db.vault("v")
        assert v.quantized and v.codec == "sq8" and v.count() == 50
        assert v.fetch(rid)["approximate"] is True
    plain = _core.open(":memory:", 4).vault("p")
    plain.place([1, 0, 0, 0])
    with pytest.raises(_core.ConfigError, match="^vault has no quantization codec configured"):
        plain.quantize()
