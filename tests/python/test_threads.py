"""One database shared by Python threads. Every thread is joined with a
timeout, so a deadlock fails the test instead of hanging the run."""
import threading

from tulvo import _core

TIMEOUT = 60


def run_threads(targets):
    errors = []

    def guarded(fn):
        def body():
            try:
                fn()
            except BaseException as e:  # reported by the main thread
                errors.append(e)
        return body

    threads = [threading.Thread(target=guarded(fn), daemon=True) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish (deadlock?)"
    if errors:
        raise errors[0]


def test_seekers_placer_and_checkpointer_then_reopen(tmp_path):
    db = _core.open(str(tmp_path), 8, metric="euclidean")
    v = db.vault("v")
    acknowledged = []
    done = threading.Event()

    def place():
        try:
            for i in range(150):
                acknowledged.append(v.place([float(i)] * 8, {"i": i}))
        finally:
            done.set()

    def seek():
        while not done.is_set():
            for hit in v.seek([1.0] * 8, top=5):
                assert hit.data["i"] >= 0

    def checkpoint():
        while not done.is_set():
            db.checkpoint()

    run_threads([place, seek, seek, seek, checkpoint])
    del v
    db.close()
    with _core.open(str(tmp_path)) as again:
        stored = {r["id"] for r in again.vault("v").records()}
    assert stored == set(acknowledged) and len(stored) == 150


def test_changing_the_where_filter_during_seeks():
    v = _core.open(":memory:", 4, index="exact").vault("v")
    for i in range(100):
        v.place([1.0, float(i), 0, 0], {"i": i, "even": i % 2 == 0})
    f = _core.Filter().field("even").equals(True)
    stop = threading.Event()

    def mutate():
        # Each call grows the predicate tree the seeks read; every added
        # predicate holds for all records, so the answer never changes.
        for _ in range(300):
            if stop.is_set():
                break
            f.field("i").gte(0)

    def seek():
        try:
            for _ in range(100):
                hits = v.seek([1.0, 0, 0, 0], top=5, where=f)
                assert [h.data["i"] for h in hits] == [0, 2, 4, 6, 8]
                assert len(v.scan(where=f, limit=3)) == 3
        finally:
            stop.set()

    run_threads([mutate, seek, seek])


def test_two_threads_fill_one_transaction():
    db = _core.open(":memory:", 4)
    txn = db.begin_transaction()
    per_thread = 500

    def fill(vault_name):
        def body():
            tv = txn.vault(vault_name)
            for i in range(per_thread):
                tv.place([1.0, float(i), 0, 0], {"i": i})
        return body

    run_threads([fill("a"), fill("b"), fill("a")])
    txn.commit()
    assert (db.vault("a").count(), db.vault("b").count()) == (2 * per_thread, per_thread)


def test_commit_racing_with_places_loses_nothing():
    db = _core.open(":memory:", 4)
    txn = db.begin_transaction()
    tv = txn.vault("v")
    placed = []
    done = threading.Event()

    def fill():
        try:
            for i in range(400):
                placed.append(tv.place([1.0, float(i), 0, 0]))
        finally:
            done.set()

    def commit():
        while not done.is_set():
            txn.commit()

    run_threads([fill, commit])
    txn.commit()
    assert {r["id"] for r in db.vault("v").records()} == set(placed)


def test_python_embedder_with_concurrent_writers():
    def embed(texts):
        return [[1.0, float(len(t)), 0.0, 1.0] for t in texts]

    db = _core.open(":memory:", 4, embedder=embed)
    v = db.vault("t")

    def place_docs():
        for i in range(100):
            v.place_document("doc %d" % i)

    def place_many():
        for i in range(20):
            v.place_many([{"text": "t%d" % i}, {"vector": [1, 0, 0, 0]}])

    def seek_text():
        for _ in range(100):
            v.seek_text("doc", top=3)

    run_threads([place_docs, place_many, seek_text, seek_text])
    assert v.count() == 100 + 40
