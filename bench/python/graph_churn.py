"""Graph seeks after updates, erases and identical vectors, from Python.

Runs the cases where a graph index can lose results without losing records:
one record re-placed many times with the same vector (a view counter), the
nearest records of a query erased, the nearest records re-placed far away,
and a large group of identical vectors placed before unrelated data. For
each it prints how many results came back and how many of the true top-k
(the exact index on the same records) they hold; for the copies it prints
recall@10 beside hnswlib's on the same data when hnswlib is importable. It
also times the metadata-only update (same id, same vector, new payload).

    PYTHONPATH=build/python python bench/python/graph_churn.py [--seed S]
"""
import argparse
import random
import time

import tulvo


def vec(rng, dim):
    return [rng.gauss(0.0, 1.0) for _ in range(dim)]


class Pair:
    """A graph vault and an exact vault written alike; the exact one is the truth."""

    def __init__(self, dim, metric):
        kw = dict(dimension=dim, metric=metric, use_default_text_embedder=False)
        self.dbs = (tulvo.open(":memory:", **kw), tulvo.open(":memory:", index="exact", **kw))
        self.g, self.e = (db.vault("v") for db in self.dbs)

    def place(self, vector, data, id=None):
        rid = self.g.place(vector, data, id=id)
        self.e.place(vector, data, id=rid)
        return rid

    def erase(self, rid):
        self.g.erase(rid)
        self.e.erase(rid)

    def report(self, name, query, k, where=None):
        got, truth = (v.seek(query, top=k, where=where) if where else v.seek(query, top=k)
                      for v in (self.g, self.e))
        report(name, got, truth, k)


def overlap(got, truth):
    return len({r.id for r in got} & {r.id for r in truth})


def report(name, got, truth, k):
    print(f"{name}: {len(got)} results of {k}, {overlap(got, truth)} of the true top {k}")


def view_counter(seed):
    rng = random.Random(seed)
    p = Pair(8, "cosine")
    rows = [vec(rng, 8) for _ in range(1000)]
    first = [p.place(row, {"views": 0}) for row in rows][0]
    for n in range(1, 151):
        p.place(rows[0], {"views": n}, id=first)
    for k in (1, 5, 10):
        p.report(f"view counter top={k}", rows[0], k)


def nearest_erased(seed):
    rng = random.Random(seed)
    p = Pair(4, "euclidean")
    for _ in range(1000):
        p.place(vec(rng, 4), {})
    query = vec(rng, 4)
    for r in p.e.seek(query, top=150):
        p.erase(r.id)
    p.report("150 nearest erased top=10", query, 10)


def nearest_moved(seed):
    rng = random.Random(seed)
    p = Pair(4, "euclidean")
    for i in range(400):
        p.place(vec(rng, 4), {"i": i})
    query = vec(rng, 4)
    for r in p.e.seek(query, top=60):
        p.place([x + 100.0 for x in vec(rng, 4)], r.data, id=r.id)
    p.report("60 nearest moved away top=20", query, 20)
    p.report("60 nearest moved away, filtered (16 match) top=5", query, 5,
             where=tulvo.Filter().field("i").lt(16))


def copies_recall(seed, copies, n=3000, dim=64, queries=200):
    rng = random.Random(seed)
    one = vec(rng, dim)
    rows = [one] * copies + [vec(rng, dim) for _ in range(n)]
    p = Pair(dim, "euclidean")
    g, e = p.g, p.e
    labels = [p.place(row, {}) for row in rows]
    qs = [vec(rng, dim) for _ in range(queries)]
    truth = [e.seek(q, top=10) for q in qs]
    tulvo_recall = sum(overlap(g.seek(q, top=10), t) for q, t in zip(qs, truth)) / (10 * queries)
    line = f"recall@10 after {copies} copies: tulvo {tulvo_recall:.3f} (ef 50)"
    try:
        import hnswlib
        import numpy as np
    except ImportError:
        print(line + " | hnswlib not importable")
        return
    index = hnswlib.Index(space="l2", dim=dim)
    index.init_index(max_elements=len(rows), M=16, ef_construction=200, random_seed=seed)
    index.add_items(np.asarray(rows, dtype=np.float32), np.arange(len(rows)))
    pos = {label: i for i, label in enumerate(labels)}
    for ef in (10, 50):
        index.set_ef(ef)
        found, _ = index.knn_query(np.asarray(qs, dtype=np.float32), k=10)
        hits = sum(len(set(f.tolist()) & {pos[r.id] for r in t}) for f, t in zip(found, truth))
        line += f" | hnswlib {hits / (10 * queries):.3f} (ef {ef})"
    print(line)


def metadata_update(seed, n=20000, dim=64, updates=5000):
    rng = random.Random(seed)
    db = tulvo.open(":memory:", dimension=dim, use_default_text_embedder=False)
    v = db.vault("v")
    v.place_many([{"vector": vec(rng, dim), "data": {"views": 0}} for _ in range(n)])
    by_id = {r["id"]: r["vector"] for r in v.records()}
    ids = list(by_id)
    start = time.perf_counter()
    for i in range(updates):
        rid = ids[i % len(ids)]
        v.place(by_id[rid], {"views": i + 1}, id=rid)
    took = time.perf_counter() - start
    print(f"metadata-only update (same id, same vector), {n} records: "
          f"{updates / took:,.0f} per second, {took / updates * 1e6:.1f} us each")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    view_counter(args.seed)
    nearest_erased(args.seed)
    nearest_moved(args.seed)
    for copies in (0, 150, 500):
        copies_recall(args.seed, copies)
    metadata_update(args.seed)


if __name__ == "__main__":
    main()
