"""open, open_with_config and Database: on disk end to end, states, lifetimes, locking."""
import gc
import multiprocessing

import pytest

from tulvo import _core

CLOSED = "database is closed: this write would never be persisted"


# ---------------------------------------------------------------- open


def test_open_memory_and_argument_rules():
    with pytest.raises(_core.ConfigError, match="^in-memory database requires a dimension$"):
        _core.open(":memory:")
    db = _core.open(":memory:", 4)
    assert (db.path, db.persistent, db.closed, repr(db)) == (":memory:", False, False, "<Database vaults=0>")
    with pytest.raises(_core.ConfigError, match="^unknown metric name$"):
        _core.open(":memory:", 4, metric="Cosine")
    assert _core.open(":memory:", 4, metric="dot_product").config.metric_val == "dot_product"
    assert _core.open(":memory:", 4, index="exact").config.index_val == "exact"
    for text in ("EXACT", "flat", ""):
        with pytest.raises(_core.ConfigError, match="^unknown index type name$"):
            _core.open(":memory:", 4, index=text)
    for dim in (65536, -1, 4.0):
        with pytest.raises(TypeError):
            _core.open(":memory:", dim)
    assert _core.open(":memory:", 65535, use_default_text_embedder=False).config.dimension_val == 65535


@pytest.mark.parametrize("gpu", [False, 0, {}, 1])
def test_gpu_is_refused_after_earlier_checks(gpu):
    with pytest.raises(ValueError, match="^gpu config requires TULVO to be built with GPU bindings$"):
        _core.open(":memory:", 4, gpu=gpu)
    with pytest.raises(_core.ConfigError):
        _core.open(":memory:", 4, metric="bad", gpu=gpu)
    assert not _core.open(":memory:", 4, gpu=None).closed


def test_quantization_argument():
    for text in ("sq", "sq8"):
        assert _core.open(":memory:", 4, quantization=text).config.quantization_val.codec == "sq8"
    with pytest.raises(_core.ConfigError, match="^unknown quantization codec name$"):
        _core.open(":memory:", 4, quantization="SQ8")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        _core.open(":memory:", 4, quantization=8)
    q = _core.open(":memory:", 4, quantization=_core.QuantParams(codec="pq", pq_dim=2)).config.quantization_val
    assert (q.codec, q.pq_dim) == ("pq", 2)
    q = _core.open(":memory:", 4, quantization="pq").config.quantization_val
    assert (q.pq_dim, q.pq_bits, q.train_iters, q.opq_iters) == (0, 8, 10, 4)


def test_embedder_arguments(tmp_path):
    assert not _core.open(":memory:", 4, use_default_text_embedder=False).config.has_text_embedder
    assert _core.open(":memory:", 4).config.has_text_embedder
    db = _core.open(":memory:", 4, embedder=_core.LocalEmbedderConfig(), embedder_provider="x")
    assert db.config.text_embedder_info.provider != "x"
    # An existing database of dimension 8 without a stored embedder: a
    # Python embedder opened with dimension 0 receives the stored dimension.
    _core.open(str(tmp_path), 8, use_default_text_embedder=False).close()
    db = _core.open(str(tmp_path), embedder=lambda texts: [[1.0] * 8 for _ in texts])
    assert db.config.text_embedder_info.dimension == 8
    db.close()


def test_open_with_config_leaves_its_argument_alone():
    c = _core.Config().dimension(3)
    db = _core.open_with_config(":memory:", c)
    assert db.config.dimension_val == 3 and db.config.has_text_embedder
    assert not c.has_text_embedder
    # Refused by the library's argument matching (this pybind11 build does
    # not let None reach the reference conversion).
    with pytest.raises((TypeError, RuntimeError)):
        _core.open_with_config(":memory:", None)


# ---------------------------------------------------------------- end to end on disk


def plain_records(vault):
    """Record dicts with their attachments reduced to comparable tuples."""
    out = []
    for r in vault.records():
        d = r["document"]
        out.append({**r, "document": d and (d.text, d.uri, d.mime_type)})
    return out


def test_end_to_end_on_disk(tmp_path):
    path = str(tmp_path / "db")
    db = _core.open(path, 4, metric="euclidean")
    v = db.vault("docs")
    ids = []
    for i in range(6):
        doc = _core.DocumentAttachment("text %d" % i, "file://%d" % i) if i % 2 == 0 else None
        ids.append(v.place([float(i), 0, 0, 1], {"n": i, "even": i % 2 == 0}, document=doc))
    hits = v.seek([0, 0, 0, 1], top=10, where=_core.Filter().field("even").equals(True), threshold=2.5)
    # Euclidean distances from the query are |i|: even i within 2.5 are 0 and 2.
    assert [h.id for h in hits] == [ids[0], ids[2]]
    assert v.fetch(ids[4])["document"].text == "text 4"
    assert [r["id"] for r in v.scan(offset=2, limit=3)] == sorted(ids)[2:5]
    before = plain_records(v)
    db.close()

    db = _core.open(path)  # dimension 0: the stored identity
    assert (db.config.dimension_val, db.config.metric_val) == (4, "euclidean")
    assert plain_records(db.vault("docs")) == before
    db.close()


# ---------------------------------------------------------------- states


def test_context_manager_closes_and_seals(tmp_path):
    with _core.open(str(tmp_path), 4) as db:
        v = db.vault("v")
        v.place([0, 0, 0, 1])
    assert db.closed and v.sealed
    with pytest.raises(_core.StorageError, match="^" + CLOSED + "$"):
        db.vault("v").place([0, 0, 0, 1])
    with pytest.raises(_core.StorageError, match="^" + CLOSED + "$"):
        db.vault("new").place([0, 0, 0, 1])
    with pytest.raises(_core.StorageError, match="^database is closed$"):
        db.quantize("v")
    assert v.count() == 1
    db.close()  # a second close does nothing
    assert db.closed


def test_exception_in_with_block_propagates_and_closes():
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with _core.open(":memory:", 4) as db:
            assert db.__enter__() is db
            raise Boom
    assert db.closed and not db.persistent


def test_abandon_then_close():
    db = _core.open(":memory:", 4)
    v = db.vault("v")
    db.abandon()
    db.close()
    assert db.closed and not v.sealed
    v.place([1, 0, 0, 0])  # abandoned: existing vaults stay writable


def test_vaults_names_repr_and_config_copies():
    db = _core.open(":memory:", 4)
    db.vault("b"), db.vault("a"), db.vault("B"), db.vault("")
    assert db.list_vaults() == ["", "B", "a", "b"] and repr(db) == "<Database vaults=4>"
    for kwargs in ({"arg0": "x"}, {"name": "x"}):
        with pytest.raises(TypeError):
            db.vault(**kwargs)
    c = db.config
    c.dimension(9)
    assert db.config.dimension_val == 4 and db.config is not db.config
    assert db.checkpoint() is None and db.compact() is None
    with pytest.raises(TypeError):
        _core.Database()


def test_quantize_through_the_database():
    db = _core.open(":memory:", 4, quantization="sq8")
    with pytest.raises(_core.ConfigError, match="^cannot train a codebook on an empty vault"):
        db.quantize("missing")
    assert db.list_vaults() == ["missing"]
    db.vault("missing").place([1, 2, 3, 4])
    db.vault("z").place([1, 2, 3, 4])
    db.quantize_all()
    assert db.vault("missing").quantized and db.vault("z").quantized
    with pytest.raises(_core.ConfigError, match="^vault is already quantized$"):
        db.quantize_all()


# ---------------------------------------------------------------- lifetimes


def test_vault_keeps_database_alive():
    db = _core.open(":memory:", 4)
    assert db.vault("a") is db.vault("a")
    v = db.vault("a")
    del db
    gc.collect()
    v.place([1, 0, 0, 0])
    assert v.count() == 1


def test_reopen_after_close_while_old_object_lives(tmp_path):
    db = _core.open(str(tmp_path), 4)
    v = db.vault("a")
    v.place([1, 0, 0, 0])
    db.close()
    db2 = _core.open(str(tmp_path))
    assert db2.vault("a").count() == 1
    assert v.count() == 1 and v.sealed
    db2.close()


def test_destructor_checkpoints_and_releases(tmp_path):
    db = _core.open(str(tmp_path), 4)
    db.vault("a").place([1, 0, 0, 0])
    del db
    gc.collect()
    with _core.open(str(tmp_path)) as db:
        assert db.vault("a").count() == 1


@pytest.mark.parametrize("use_with", [False, True])
def test_embedder_referring_back_to_its_database_is_released_by_close(tmp_path, use_with):
    # A closure that refers to its Database makes a reference cycle through
    # the engine that the cycle collector cannot see; close() (or leaving a
    # `with` block) still checkpoints and releases the lock.
    holder = {}

    def embed(texts):
        assert holder["db"].persistent
        return [[1.0, 0, 0, 0] for _ in texts]

    db = _core.open(str(tmp_path), 4, embedder=embed)
    holder["db"] = db
    if use_with:
        with db:
            db.vault("t").place_document("hello")
    else:
        db.vault("t").place_document("hello")
        db.close()
    with _core.open(str(tmp_path)) as again:
        assert again.vault("t").count() == 1
    holder.clear()


# ---------------------------------------------------------------- locking


def _try_open_writer(path, queue):
    from tulvo import _core as core

    try:
        core.open(path).close()
        queue.put("opened")
    except core.LockConflict:
        queue.put("LockConflict")


def test_second_writer_gets_lock_conflict(tmp_path):
    path = str(tmp_path)
    db = _core.open(path, 4)
    with pytest.raises(_core.LockConflict):
        _core.open(path)
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    p = ctx.Process(target=_try_open_writer, args=(path, queue))
    p.start()
    try:
        assert queue.get(timeout=60) == "LockConflict"
    finally:
        p.join(60)
    db.close()


def test_read_only_handles_coexist(tmp_path):
    path = str(tmp_path)
    with pytest.raises(_core.ConfigError, match="^read-only open requires an existing database$"):
        _core.open(path, access_mode="read_only")
    _core.open(path, 4).close()
    a = _core.open(path, access_mode="read_only")
    b = _core.open(path, access_mode="read_only")
    with pytest.raises(_core.LockConflict):
        _core.open(path)
    with pytest.raises(_core.StorageError, match="^vault is opened in read-only mode$"):
        a.vault("v").place([1, 0, 0, 0])
    a.close(), b.close()
    with pytest.raises(_core.ConfigError, match="^unknown access mode name$"):
        _core.open(path, access_mode="readonly")


def test_query_bindings_are_checked_first():
    db = _core.open(":memory:", 2)
    with pytest.raises(TypeError):
        db.query("fetch 1 from v", [("q", [1, 0])])
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'iterable'$"):
        db.query("fetch 1 from v", {"q": 5})
    with pytest.raises(RuntimeError):
        db.query("fetch 1 from v", {1: [1, 0]})
    with pytest.raises(_core.NotFound, match=r"^TQL: unbound query vector \$q$"):
        db.query("seek in v nearest $q top 1 yield")


def test_query_with_bound_vector():
    class Bindings(dict):
        pass

    db = _core.open(":memory:", 2, metric="euclidean")
    v = db.vault("v")
    near = v.place([1, 0], {"sku": "A-1"})
    v.place([1, 0.1], {"sku": "B-2"})
    far = v.place([5, 5], {"sku": "A-1"})
    hits = db.query('seek in v nearest $q top 10 where sku = "A-1" yield', Bindings(q=(1.0, 0.0), r=[9, 9]))
    assert [h.id for h in hits] == [near, far]
    assert [h.distance for h in hits] == [0.0, pytest.approx(41 ** 0.5)]
