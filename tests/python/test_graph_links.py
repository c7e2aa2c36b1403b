"""How the graph links its records, seen from seeks that need the right links.

Under dot product the nearest records of any query are the longest ones, so a
graph whose lists keep only what is nearest to each node links every node to
the same long vectors and to nothing else: a record that is the exact best
only of queries right next to it is then never reached. Each case compares
the graph vault with the exact answer.
"""
import numpy as np
import pytest

from tulvo import _core

DIM = 384


def mixture(seed=5, n=3000):
    """Gaussian-mixture records (20 centres N(0, 1/DIM), spread 0.5/sqrt(DIM),
    lengths near 1.1) and, for each record, a query next to it."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0 / np.sqrt(DIM), (20, DIM))
    rows = centres[rng.integers(0, 20, n)] + rng.normal(0.0, 0.5 / np.sqrt(DIM), (n, DIM))
    near = rows + rng.normal(0.0, 0.05 / np.sqrt(DIM), (n, DIM))
    return rows.astype(np.float32), near.astype(np.float32)


def dot_vault(records):
    db = _core.open(":memory:", DIM, metric="dot_product", use_default_text_embedder=False)
    v = db.vault("v")
    v.place_many(records)
    return db, v


def test_records_that_are_the_best_of_queries_next_to_them_are_found():
    rows, near = mixture()
    # The exact answer, in double precision: which records are the best of
    # the query next to them.
    best = (near.astype(np.float64) @ rows.astype(np.float64).T).argmax(axis=1)
    own = np.flatnonzero(best == np.arange(len(rows)))
    assert len(own) > 2900
    keep, v = dot_vault([{"vector": r.tolist(), "data": {"i": i}} for i, r in enumerate(rows)])
    found = sum(any(h.data["i"] == i for h in v.seek(near[i].tolist(), top=10)) for i in own)
    # Cutting full lists back to their nearest entries found about 88% of
    # them in every build; the graph now finds about 91%.
    assert found >= 0.9 * len(own)


def ulps_apart(rng, row):
    """The row with each component moved 0 to 3 units in the last place."""
    out = row.copy()
    for j in range(len(out)):
        toward = np.float32(np.inf if rng.integers(0, 2) else -np.inf)
        for _ in range(int(rng.integers(0, 4))):
            out[j] = np.nextafter(out[j], toward)
    return out


@pytest.mark.parametrize("kind", ["copies", "near-copies"])
def test_a_best_record_stored_many_times_is_found(kind):
    # Record 168 is the exact best of queries next to it; stored 300 times,
    # the seeks next to it must return ten of its copies. With lists cut back
    # to their nearest entries its group was never reached in any build.
    rows, near = mixture()
    c = 168
    rng = np.random.default_rng(9)
    copies = [rows[c] if kind == "copies" else ulps_apart(rng, rows[c]) for _ in range(299)]
    records = [{"vector": r.tolist(), "data": {"copy": i == c}} for i, r in enumerate(rows)]
    records += [{"vector": r.tolist(), "data": {"copy": True}} for r in copies]
    exact = _core.open(":memory:", DIM, metric="dot_product", index="exact",
                       use_default_text_embedder=False)
    e = exact.vault("v")
    e.place_many(records)
    keep, v = dot_vault(records)
    queries = [near[c]] + [rows[c] + rng.normal(0.0, 0.05 / np.sqrt(DIM), DIM).astype(np.float32)
                           for _ in range(4)]
    for q in queries:
        assert all(h.data["copy"] for h in e.seek(q.tolist(), top=10))
        hits = v.seek(q.tolist(), top=10)
        assert len(hits) == 10
        assert all(h.data["copy"] for h in hits)



def test_records_linked_only_to_a_cluster_of_ties_are_reached():
    # 140 vectors e0 + e_i / 4 placed first: every product between two of
    # them is 1, so from each of them the others tie, and their lists (32 on
    # layer 0) fill with one another. Then five records 0.5 e0 + 0.75 e_j,
    # each linked only to the cluster (0.5 from all of it). Giving up the
    # farthest entry of a full list dropped each record from the cluster's
    # lists, so that a seek coming down into the cluster, as nearly every one
    # does, found no way to any record, however wide (here wider than the
    # cluster).
    rows = []
    for i in range(140):
        r = np.zeros(DIM, dtype=np.float32)
        r[0], r[1 + i] = 1.0, 0.25
        rows.append(r)
    for k in range(5):
        r = np.zeros(DIM, dtype=np.float32)
        r[0], r[200 + k] = 0.5, 0.75
        rows.append(r)
    config = (_core.Config().dimension(DIM).metric("dot_product").auto_text_embedder(False)
              .graph_params(_core.GraphParams(ef_search=200)))
    db = _core.open_with_config(":memory:", config)
    v = db.vault("v")
    v.place_many([{"vector": r.tolist(), "data": {"i": i}} for i, r in enumerate(rows)])
    for k in range(5):
        q = np.zeros(DIM, dtype=np.float32)
        q[200 + k] = 1.0
        assert [h.data["i"] for h in v.seek(q.tolist(), top=1)] == [140 + k]



def sentence_like(rng, n):
    """Unit rows like sentence embeddings: a decaying spectrum, a shared mean
    direction and 100 topics."""
    spread = 1.0 / np.sqrt(1.0 + np.arange(DIM) / 8.0)
    mean = 0.6 * rng.normal(0.0, 1.0, DIM) * spread
    centres = rng.normal(0.0, 1.0, (100, DIM)) * spread
    rows = mean + centres[rng.integers(0, 100, n)] + 0.7 * rng.normal(0.0, 1.0, (n, DIM)) * spread
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_ordinary_queries_find_their_neighbours_past_near_ties_placed_first(metric):
    # Five texts each stored 300 times with noise 1e-3 (too far apart to be
    # near-copies of one another) placed first fill one another's lists;
    # ordinary queries must still find their ten nearest.
    rng = np.random.default_rng(11)
    rows = sentence_like(rng, 4100)
    texts, ordinary, queries = rows[:5], rows[5:4000], rows[4000:]
    ties = np.repeat(texts, 300, axis=0) + rng.normal(0.0, 1e-3, (1500, DIM)).astype(np.float32)
    records = [{"vector": r.tolist(), "data": {"i": i}}
               for i, r in enumerate(np.concatenate([ties, ordinary]))]
    dbs = {}
    for index in ["exact", "graph"]:
        kind = {"index": "exact"} if index == "exact" else {}
        db = _core.open(":memory:", DIM, metric=metric, use_default_text_embedder=False, **kind)
        db.vault("v").place_many(records)
        dbs[index] = db
    found = 0
    for q in queries:
        want = {h.data["i"] for h in dbs["exact"].vault("v").seek(q.tolist(), top=10)}
        got = {h.data["i"] for h in dbs["graph"].vault("v").seek(q.tolist(), top=10)}
        found += len(want & got)
    assert found >= 0.95 * 10 * len(queries)


def test_records_beside_near_ties_are_found_under_dot_product():
    # The near-ties above under dot product, and for each text 20 queries
    # between it and one of the 20 ordinary records nearest to it: each
    # query's best record is that one, the text's near-ties next. Such a
    # record selected ordinary records only, since a selected one was nearer
    # to every tie than the record is (though it listed none of them); no
    # tie listed it, and a seek among the ties filled its width with them.
    # Found 22 to 27 of the 100 at the default width in 8 builds; keeping the
    # first candidate a selection rejects only through nodes that do not
    # list it, 49 to 63 (hnswlib 66 to 75).
    rng = np.random.default_rng(11)
    rows = sentence_like(rng, 4000)
    texts, ordinary = rows[:5], rows[5:]
    ties = np.repeat(texts, 300, axis=0) + rng.normal(0.0, 1e-3, (1500, DIM)).astype(np.float32)
    records = np.concatenate([ties, ordinary])
    queries, best = [], []
    for t in texts:
        for j in np.argsort(-(ordinary.astype(np.float64) @ t))[:20]:
            q = 0.4 * t + 0.6 * ordinary[j]
            q = (q / np.linalg.norm(q)).astype(np.float32)
            scores = records.astype(np.float64) @ q.astype(np.float64)
            queries.append(q)
            best.append(int(np.argmax(scores)))
    assert all(b >= 1500 for b in best)
    keep, v = dot_vault([{"vector": r.tolist(), "data": {"i": i}} for i, r in enumerate(records)])
    found = sum(b in [h.data["i"] for h in v.seek(q.tolist(), top=10)]
                for q, b in zip(queries, best))
    assert found >= 40


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_records_placed_after_near_ties_are_found_by_their_own_vector(metric):
    # 300 vectors within 1e-2 of one point (too far apart to be near-copies
    # of one another) placed first fill one another's lists; then 100 records
    # around that point, each nearer to the ties than to one another. Each
    # record was the farthest entry of every tie list it joined, and cut back
    # to the nearest every one gave it up: about half of them were then
    # listed by nothing, and a seek for such a record's own vector, however
    # wide, came back without it: 40 to 50 of the 100 were found. Kept by
    # its nearest neighbour, 81 to 91; kept too by later cut-backs where the
    # entry before it is covered, 89 to 98 (10 builds of each metric).
    dim = 32
    rng = np.random.default_rng(5)
    centre = rng.normal(0.0, 1.0, dim)
    ties = centre + rng.normal(0.0, 1e-2, (300, dim))
    later = centre + rng.normal(0.0, 1.0, (100, dim))
    rows = np.concatenate([ties, later]).astype(np.float32)
    config = (_core.Config().dimension(dim).metric(metric).auto_text_embedder(False)
              .graph_params(_core.GraphParams(max_connections=4, ef_construction=100,
                                              ef_search=200)))
    db = _core.open_with_config(":memory:", config)
    v = db.vault("v")
    v.place_many([{"vector": r.tolist(), "data": {"i": i}} for i, r in enumerate(rows)])
    found = sum(300 + k in [h.data["i"] for h in v.seek(rows[300 + k].tolist(), top=10)]
                for k in range(100))
    assert found >= 70


@pytest.mark.parametrize("metric,floor", [("cosine", 0.94), ("euclidean", 0.80)])
def test_clustered_records_are_found_at_a_small_width(metric, floor):
    # 100 clusters of about 60 records each, shuffled, and queries drawn like
    # them. A full list cut back to its nearest entries gave up an entry that
    # led to another cluster whenever it was the farthest, as later records
    # nearer to the node took its place, and a seek of width 20 stayed in the
    # cluster it came down to more often. Over 30 builds recall@10 was 0.87
    # to 0.95 (mean 0.92) under cosine and 0.65 to 0.84 (mean 0.75) under
    # euclidean distance; giving up the entry before it where that one is
    # covered, 0.92 to 0.98 (0.96) and 0.76 to 0.90 (0.86). The levels are
    # drawn anew each build, so the test takes the mean of six.
    dim = 32
    rng = np.random.default_rng(11)
    centres = rng.normal(0.0, 1.0, (100, dim))
    rows = (centres[rng.integers(0, 100, 6000)]
            + rng.normal(0.0, 0.3, (6000, dim))).astype(np.float32)
    queries = (centres[rng.integers(0, 100, 200)]
               + rng.normal(0.0, 0.3, (200, dim))).astype(np.float32)
    r64, q64 = rows.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        r64 /= np.linalg.norm(r64, axis=1, keepdims=True)
        q64 /= np.linalg.norm(q64, axis=1, keepdims=True)
        dist = -(q64 @ r64.T)
    else:
        dist = (q64 * q64).sum(1)[:, None] - 2 * q64 @ r64.T + (r64 * r64).sum(1)[None]
    truth = [set(t.tolist()) for t in np.argsort(dist, axis=1)[:, :10]]
    config = (_core.Config().dimension(dim).metric(metric).auto_text_embedder(False)
              .graph_params(_core.GraphParams(max_connections=4, ef_construction=100,
                                              ef_search=20)))
    records = [{"vector": r.tolist(), "data": {"i": i}} for i, r in enumerate(rows)]
    builds, found = 6, 0
    for _ in range(builds):
        db = _core.open_with_config(":memory:", config)
        v = db.vault("v")
        v.place_many(records)
        found += sum(len(truth[k] & {h.data["i"] for h in v.seek(q.tolist(), top=10)})
                     for k, q in enumerate(queries))
        db.close()
    assert found >= floor * 10 * len(queries) * builds
