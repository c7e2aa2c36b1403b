"""Result, VaultInfo and QueryPlan: read-only records of what reads hand back."""
import gc
import re

import pytest

from tulvo import _core as c

ID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
CODECS = {0: "none", 1: "pq", 2: "opq", 3: "sq8"}


def _members(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_surface():
    assert _members(c.Result) == ["id", "distance", "data", "document", "chunk", "lineage",
                                  "approximate", "codec"]
    assert _members(c.VaultInfo) == ["count", "dimension", "metric", "codec", "code_bytes",
                                     "compression_ratio"]
    assert _members(c.QueryPlan) == ["strategy", "candidate_count", "metadata_accelerated",
                                     "gpu_index", "index_type"]
    docs = {
        (c.Result, "approximate"): "True when ``distance`` is estimated from a compressed "
                                   "vector rather than computed exactly.",
        (c.Result, "codec"): "Codec that produced this hit's stored vector, or ``none``.",
        (c.VaultInfo, "code_bytes"): "Bytes per stored vector, or 0 when uncompressed.",
        (c.VaultInfo, "compression_ratio"): "Stored bytes saved per vector against fp32; 1.0 "
                                            "when uncompressed.",
    }
    for cls in (c.Result, c.VaultInfo, c.QueryPlan):
        assert cls.__doc__ is None
        for name in _members(cls):
            prop = getattr(cls, name)
            assert prop.fset is None, name
            assert prop.__doc__ == docs.get((cls, name), ""), name  # "": no docstring
    for cls in (c.Result, c.VaultInfo):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_result_fields(probe, codec):
    r = probe.make_result(ID, 0.1, {"z": 1, "a": "x"}, codec, False)
    assert type(r) is c.Result
    assert r.id == ID and r.distance == 0.10000000149011612
    assert list(r.data.items()) == [("a", "x"), ("z", 1)]
    assert (r.document, r.chunk, r.lineage) == (None, None, None)
    assert r.approximate is (codec != 0) and r.codec == CODECS[codec]
    suffix = " approximate" if codec else ""
    assert repr(r) == f"<Result id={ID} distance=0.100000{suffix}>"
    for name in _members(c.Result):
        with pytest.raises(AttributeError):
            setattr(r, name, None)


def test_unknown_codec_tag_is_approximate(probe):
    r = probe.make_result(ID, 0.0, {}, 9, False)
    assert r.approximate and r.codec == "none"


@pytest.mark.parametrize("distance, text", [
    (0.5, "0.500000"), (-0.75, "-0.750000"), (1e-7, "0.000000"), (0.25, "0.250000"),
    (123456.5, "123456.500000"), (3e38, "300000000549775575777803994281145270272.000000"),
])
def test_result_repr_distance(probe, distance, text):
    r = probe.make_result(ID, distance, {}, 1 if distance == 0.25 else 0, False)
    tail = " approximate>" if distance == 0.25 else ">"
    assert repr(r) == f"<Result id={ID} distance={text}{tail}"


def test_result_id_text(probe):
    r = probe.make_result(ID.upper().replace("-", ""), 0.0, {}, 0, False)
    assert len(r.id) == 36 and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            r"[0-9a-f]{12}", r.id)
    assert r.id == ID


def test_result_data_is_a_copy_and_attachments_are_views(probe):
    r = probe.make_result(ID, 0.0, {"k": 0}, 0, True)
    r.data["k"] = 1
    assert r.data == {"k": 0}
    doc, chunk, lin = r.document, r.chunk, r.lineage
    assert (doc.text, doc.uri, doc.mime_type) == ("text", "uri", "text/markdown")
    assert (chunk.document_key, chunk.ordinal, chunk.char_start, chunk.char_end) == ("doc", 1, 2, 3)
    assert (lin.provider, lin.model, lin.revision, lin.attributes) == ("p", "m", "r", {"k": 1.5})
    r.document.text = "x"
    assert r.document.text == "x" and doc.text == "x"
    chunk.ordinal = 9
    assert r.chunk.ordinal == 9
    lin.attributes = {"n": 1}
    assert r.lineage.attributes == {"n": 1}
    # The views keep their Result alive.
    del r
    gc.collect()
    assert doc.text == "x" and chunk.ordinal == 9 and lin.attributes == {"n": 1}
    doc.text = "y" * 1000
    assert doc.text == "y" * 1000


@pytest.mark.parametrize("count, dimension, metric, codec, code_bytes, ratio, name", [
    (0, 384, 0, 0, 0, 1.0, "cosine"),
    (5, 384, 1, 3, 384, 4.0, "euclidean"),
    (7, 384, 2, 1, 48, 32.0, "dot_product"),
    (1, 100, 0, 2, 48, 8.333333333333334, "cosine"),
    (1, 0, 0, 1, 48, 1.0, "cosine"),
    (1, 8, 5, 1, 3, 10.666666666666666, "cosine"),  # an unknown metric reads as cosine
])
def test_vault_info(probe, count, dimension, metric, codec, code_bytes, ratio, name):
    v = probe.make_vault_info(count, dimension, metric, codec, code_bytes)
    assert (v.count, v.dimension, v.metric, v.codec, v.code_bytes) == (
        count, dimension, name, CODECS[codec], code_bytes)
    assert v.compression_ratio == ratio and type(v.compression_ratio) is float
    assert repr(v) == (f"<VaultInfo count={count} dimension={dimension} metric={name} "
                       f"codec={CODECS[codec]}>")


def test_vault_info_example(probe):
    assert repr(probe.make_vault_info(0, 384, 0, 0, 0)) == (
        "<VaultInfo count=0 dimension=384 metric=cosine codec=none>")


def test_query_plan_default():
    p = c.QueryPlan()
    assert p.strategy == c.QueryStrategy.ann_index
    assert (p.candidate_count, p.metadata_accelerated, p.gpu_index, p.index_type) == (
        0, False, False, "")
    assert repr(p) == "<QueryPlan candidates=0 index=''>"
    with pytest.raises(AttributeError):
        p.candidate_count = 1
    with pytest.raises(TypeError):
        c.QueryPlan(1)


def test_query_plan_from_the_engine(probe):
    p = probe.make_query_plan(4, 2**64 - 1, True, False, "hnsw", 1)
    assert p.strategy == c.QueryStrategy.hybrid_fusion
    assert (p.candidate_count, p.metadata_accelerated, p.gpu_index, p.index_type) == (
        2**64 - 1, True, False, "hnsw")
    assert repr(p) == "<QueryPlan candidates=18446744073709551615 index='hnsw'>"
    assert not hasattr(p, "codec")
    raw = probe.make_query_plan(0, 0, False, False, b"\xff", 0)
    with pytest.raises(UnicodeDecodeError):
        raw.index_type
    with pytest.raises(UnicodeDecodeError):
        repr(raw)


def test_result_repr_ignores_the_process_locale(probe):
    import locale

    saved = locale.setlocale(locale.LC_ALL)
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"):
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        if locale.localeconv()["decimal_point"] == ",":
            break
    else:
        locale.setlocale(locale.LC_ALL, saved)
        pytest.skip("no locale with a decimal comma available")
    try:
        assert repr(probe.make_result(ID, 0.5, {}, 0, False)) == f"<Result id={ID} distance=0.500000>"
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_results_of_a_real_seek():
    db = c.open(":memory:", dimension=2, metric="euclidean", use_default_text_embedder=False)
    vault = db.vault("t")
    rid = vault.place([0.5, 0.0], {"x": 1}, document=c.DocumentAttachment("words"))
    [hit] = vault.seek([0.5, 0.0], top=1)
    assert type(hit) is c.Result and hit.id == rid and hit.distance == 0.0
    assert hit.data == {"x": 1} and not hit.approximate and hit.codec == "none"
    assert repr(hit) == f"<Result id={rid} distance=0.000000>"
    view = hit.document
    del hit
    gc.collect()
    assert view.text == "words" and vault.seek([0.5, 0.0], top=1)[0].chunk is None
    db.close()


def test_results_outlive_later_writes_and_the_database():
    db = c.open(":memory:", dimension=2, metric="euclidean", use_default_text_embedder=False)
    vault = db.vault("t")
    rid = vault.place([1.0, 0.0], {"x": 1, "s": "a" * 40}, document=c.DocumentAttachment("old"),
                      chunk=c.ChunkInfo())
    other = vault.place([2.0, 0.0], {"x": 2})
    hits = vault.seek([1.0, 0.0], top=2)
    seen = [(h.id, h.distance, h.data, h.document and h.document.text, h.chunk is None,
             h.lineage, h.approximate, h.codec, repr(h)) for h in hits]
    assert [s[0] for s in seen] == [rid, other]
    # Replace the first record under its id, erase the second, close: the
    # hits hold their own copies.
    vault.place([9.0, 9.0], {"y": 3}, id=rid, document=c.DocumentAttachment("new"))
    vault.erase(other)
    db.close()
    del db, vault
    gc.collect()
    assert [(h.id, h.distance, h.data, h.document and h.document.text, h.chunk is None,
             h.lineage, h.approximate, h.codec, repr(h)) for h in hits] == seen


def test_result_object_protocol():
    import weakref

    db = c.open(":memory:", dimension=1, metric="euclidean", use_default_text_embedder=False)
    vault = db.vault("t")
    vault.place([0.0], {})
    [hit] = vault.seek([0.0], top=1)
    ref = weakref.ref(hit)
    assert ref() is hit
    with pytest.raises(AttributeError):
        hit.no_such_attribute = 1
    with pytest.raises(TypeError):
        c.Result.id.fget(object())  # a getter handed anything but a Result
    del hit
    gc.collect()
    assert ref() is None
    db.close()
