"""Graph seeks after updates and erases, and among many identical vectors.

Each case compares the default graph vault with an exact-index vault holding
the same records: a seek must come back full, with (nearly) the true top k.
"""
import math
import random
import struct
import uuid

import pytest

from tulvo import _core


def gauss(rng, dim):
    return [rng.gauss(0.0, 1.0) for _ in range(dim)]


def pair(dim, metric, ef_search=None):
    """A graph vault and an exact vault; `place` writes the same record into both."""
    if ef_search is None:
        graph = _core.open(":memory:", dim, metric=metric, use_default_text_embedder=False)
    else:
        graph = _core.open_with_config(":memory:", (
            _core.Config().dimension(dim).metric(metric).auto_text_embedder(False)
            .graph_params(_core.GraphParams(ef_search=ef_search))))
    exact = _core.open(":memory:", dim, metric=metric, index="exact",
                       use_default_text_embedder=False)
    g, e = graph.vault("v"), exact.vault("v")

    def place(vector, data, id=None):
        rid = g.place(vector, data, id=id)
        e.place(vector, data, id=rid)
        return rid

    def erase(rid):
        g.erase(rid)
        e.erase(rid)

    return g, e, place, erase, (graph, exact)


def ids(results):
    return [r.id for r in results]


def assert_full_and_right(g, e, query, top, where=None, at_least=None):
    got = g.seek(query, top=top, where=where) if where else g.seek(query, top=top)
    want = e.seek(query, top=top, where=where) if where else e.seek(query, top=top)
    assert len(got) == len(want)
    assert len(set(ids(got)) & set(ids(want))) >= (at_least if at_least is not None else len(want))


def test_a_record_placed_again_and_again_is_still_found():
    # A view counter: the same id, the same vector, a new payload each time.
    # Every write leaves a tombstone beside the live node; too few to compact.
    rng = random.Random(3)
    g, e, place, _, keep = pair(8, "cosine")
    rows = [gauss(rng, 8) for _ in range(1000)]
    first = [place(r, {"views": 0}) for r in rows][0]
    for n in range(1, 151):
        place(rows[0], {"views": n}, id=first)
    assert g.pending_removals > 0
    for top in (1, 5, 10):
        hits = g.seek(rows[0], top=top)
        assert len(hits) == top
        assert hits[0].id == first and hits[0].data == {"views": 150}
        assert_full_and_right(g, e, rows[0], top)


def test_erasing_the_nearest_records_leaves_the_next_ones_findable():
    rng = random.Random(4)
    g, e, place, erase, keep = pair(4, "euclidean")
    for _ in range(1000):
        place(gauss(rng, 4), {})
    query = gauss(rng, 4)
    for r in e.seek(query, top=150):
        erase(r.id)
    assert g.pending_removals == 150
    assert_full_and_right(g, e, query, 10, at_least=9)


def test_records_moved_away_leave_their_old_place_searchable():
    rng = random.Random(5)
    g, e, place, _, keep = pair(4, "euclidean")
    for i in range(400):
        place(gauss(rng, 4), {"i": i})
    query = gauss(rng, 4)
    for r in e.seek(query, top=60):
        place([x + 100.0 for x in gauss(rng, 4)], r.data, id=r.id)
    assert_full_and_right(g, e, query, 20, at_least=18)
    # A range filter matching 16 records: the seek goes through the index and
    # must still return min(top, matches) of them.
    near = _core.Filter().field("i").lt(16)
    assert_full_and_right(g, e, query, 5, where=near, at_least=5)


@pytest.mark.parametrize("copies", [150, 500])
def test_many_identical_vectors_do_not_close_off_the_rest(copies):
    # The same vector placed many times first (the same text embedded again
    # and again), then unrelated records: seeks for unrelated queries must
    # find their neighbours as well as without the copies.
    rng = random.Random(6)
    dim = 32
    g, e, place, _, keep = pair(dim, "euclidean")
    one = gauss(rng, dim)
    g.place_many([{"vector": one, "data": {"copy": True}} for _ in range(copies)])
    for r in g.records():
        e.place(r["vector"], r["data"], id=r["id"])
    for _ in range(1500):
        place(gauss(rng, dim), {"copy": False})
    queries = [gauss(rng, dim) for _ in range(50)]
    found = sum(len(set(ids(g.seek(q, top=10))) & set(ids(e.seek(q, top=10)))) for q in queries)
    assert found / (10 * len(queries)) >= 0.85
    # The copies stay reachable among themselves too.
    assert len(g.seek(one, top=10)) == 10
    assert all(r.distance == 0.0 for r in g.seek(one, top=2))


GROUP_SIZES = (12, 100, 500)


def copies_pair(dim, metric, codec):
    """A graph vault and an exact vault with metadata acceleration off, so a
    filtered seek goes through the index; with `codec`, both hold codes."""
    def one(index):
        c = (_core.Config().dimension(dim).metric(metric).index(index)
             .metadata_acceleration(False).auto_text_embedder(False))
        if codec:
            c.quantization(_core.QuantParams(codec=codec))
        return _core.open_with_config(":memory:", c)
    graph, exact = one("graph"), one("exact")
    return graph, exact


@pytest.mark.parametrize("codec", [None, "sq8"])
@pytest.mark.parametrize("order", ["first", "shuffled"])
@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_every_copy_of_a_vector_can_be_found(metric, order, codec):
    # Groups of 12, 100 and 500 identical vectors among 1,500 random ones,
    # placed before them or shuffled in, each record tagged with its own
    # number. A seek for a group's vector must return as many of its copies
    # as the exact index does; erasing the copies found leaves the rest
    # findable; and a filter on one copy's tag finds that copy.
    rng = random.Random(7)
    dim = 24
    dbs = copies_pair(dim, metric, codec)
    g, e = dbs[0].vault("v"), dbs[1].vault("v")
    groups = [gauss(rng, dim) for _ in GROUP_SIZES]
    rows = [(j, groups[j]) for j, size in enumerate(GROUP_SIZES) for _ in range(size)]
    rows += [(None, gauss(rng, dim)) for _ in range(1500)]
    if order == "shuffled":
        rng.shuffle(rows)
    batch = [{"vector": v, "data": {"tag": n, "group": j if j is not None else -1}}
             for n, (j, v) in enumerate(rows)]
    g.place_many(batch)
    # In the same order, which breaks the ties among copies.
    for r in sorted(g.records(), key=lambda r: r["data"]["tag"]):
        e.place(r["vector"], r["data"], id=r["id"])
    if codec:
        g.quantize()
        e.quantize()

    def members(results, j):
        return [r.id for r in results if r.data["group"] == j]

    for j, size in enumerate(GROUP_SIZES):
        for top in (10, 50, size):
            results = g.seek(groups[j], top=top)
            got = members(results, j)
            want = members(e.seek(groups[j], top=top), j)
            if codec:
                assert len(set(got) & set(want)) >= 0.95 * len(want), (j, top)
            else:
                assert len(want) == min(top, size)
                assert got == want, (j, top)
                assert len({r.distance for r in results if r.data["group"] == j}) == 1

    # Erase the copies a seek returned: the next seek returns those left.
    j, size = 1, GROUP_SIZES[1]
    for rid in members(g.seek(groups[j], top=40), j):
        g.erase(rid)
        e.erase(rid)
    got = members(g.seek(groups[j], top=size), j)
    want = members(e.seek(groups[j], top=size), j)
    assert len(want) == size - 40
    assert len(set(got) & set(want)) >= (0.95 * len(want) if codec else len(want))

    # Each copy by its own tag (every copy of the small groups, a sample of
    # the large one), through the index.
    tags = [r.data["tag"] for r in e.seek(groups[0], top=GROUP_SIZES[0])]
    tags += [r.data["tag"] for r in e.seek(groups[2], top=GROUP_SIZES[2])][::25]
    for tag in tags:
        j = batch[tag]["data"]["group"]
        hits = g.seek(groups[j], top=1, where=_core.Filter().field("tag").equals(tag))
        assert [h.data["tag"] for h in hits] == [tag]


@pytest.mark.parametrize("share", [0.5, 0.9, 0.95])
def test_a_mostly_erased_graph_without_compaction_still_returns_full_results(share):
    # Compaction off: the tombstones stay in the graph and every search walks
    # them. The records nearest the query go first, then random others.
    rng = random.Random(9)
    dim = 8
    c = (_core.Config().dimension(dim).metric("euclidean").auto_text_embedder(False)
         .graph_params(_core.GraphParams(compaction_ratio=0.0)))
    g = _core.open_with_config(":memory:", c).vault("v")
    e = _core.open(":memory:", dim, metric="euclidean", index="exact",
                   use_default_text_embedder=False).vault("v")
    for _ in range(2000):
        rid = g.place(gauss(rng, dim), {})
        e.place(g.fetch(rid)["vector"], {}, id=rid)
    query = gauss(rng, dim)
    doomed = [r.id for r in e.seek(query, top=100)]
    doomed += rng.sample([r["id"] for r in e.records() if r["id"] not in set(doomed)],
                         int(2000 * share) - 100)
    for rid in doomed:
        g.erase(rid)
        e.erase(rid)
    assert g.pending_removals == len(doomed)
    for top in (1, 10):
        assert ids(g.seek(query, top=top)) == ids(e.seek(query, top=top))
    assert_full_and_right(g, e, query, 50, at_least=48)


def with_zeros(rng, dim):
    """A random vector with every other component zero."""
    v = gauss(rng, dim)
    return [0.0 if i % 2 == 0 else x for i, x in enumerate(v)]


def signs_drawn(rng, v):
    """`v` with the sign of each zero drawn: equal in value, not in bits, as
    negating or masking an array makes it."""
    return [rng.choice((0.0, -0.0)) if x == 0.0 else x for x in v]


@pytest.mark.parametrize("order", ["first", "shuffled"])
@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_copies_that_differ_only_in_the_signs_of_zeros_are_one_vector(metric, order):
    # Ten vectors with zero components, each stored 100 times among 3,000
    # random ones: with the signs of the zeros drawn per copy, ordinary seeks
    # find their neighbours as well as with +0.0 copies, a seek for one of the
    # vectors returns every copy, and each record keeps the bits it was given.
    rng = random.Random(10)
    dim = 24
    groups = [with_zeros(rng, dim) for _ in range(10)]
    others = [gauss(rng, dim) for _ in range(3000)]
    queries = [gauss(rng, dim) for _ in range(100)]

    def build(mixed):
        rows = [(j, signs_drawn(rng, v) if mixed else v) for j, v in enumerate(groups)
                for _ in range(100)]
        rows += [(-1, v) for v in others]
        if order == "shuffled":
            random.Random(11).shuffle(rows)
        g, e, place, _, keep = pair(dim, metric)
        g.place_many([{"vector": v, "data": {"group": j}} for j, v in rows])
        for r in g.records():
            e.place(r["vector"], r["data"], id=r["id"])
        return g, e, rows, keep

    def recall(g, e):
        found = sum(len(set(ids(g.seek(q, top=10))) & set(ids(e.seek(q, top=10))))
                    for q in queries)
        return found / (10 * len(queries))

    # Two graphs drawn apart differ by a few hundredths; copies that trap the
    # graph cost most of its recall.
    g0, e0, _, keep0 = build(mixed=False)
    g, e, rows, keep = build(mixed=True)
    assert recall(g, e) >= min(0.85, recall(g0, e0) - 0.08)
    for j in (0, 5):
        hits = g.seek(groups[j], top=150)
        assert sum(h.data["group"] == j for h in hits) == 100
        assert set(ids(hits)[:100]) == set(ids(e.seek(groups[j], top=150))[:100])

    # Stored as given: the signs of the zeros come back.
    placed = {}
    for j, v in rows:
        if j >= 0:
            placed.setdefault(j, set()).add(tuple(math.copysign(1.0, x) for x in v if x == 0.0))
    back = {}
    for r in g.records():
        j = r["data"]["group"]
        if j >= 0:
            back.setdefault(j, set()).add(
                tuple(math.copysign(1.0, x) for x in r["vector"] if x == 0.0))
    assert back == placed
    assert all(len(s) > 50 for s in back.values())


def near_copies_of(rng, shape):
    """The group rows of one shape: copies of one vector that differ from it in
    their low bits, as the same text embedded in batches of other shapes
    comes out, and the dimension and metric of the shape."""
    if shape == "noise":
        base = gauss(rng, 32)
        return [[x + rng.gauss(0.0, 1e-7) for x in base] for _ in range(500)], 32, "cosine"
    # Squared differences of 1e-30 underflow: every copy is at distance 0.0
    # from every other, yet none is bitwise equal to another.
    base = gauss(rng, 8)
    return [base[:7] + [1e-30 * i] for i in range(60)], 8, "euclidean"


@pytest.mark.parametrize("order", ["first", "shuffled"])
@pytest.mark.parametrize("shape", ["noise", "underflow"])
def test_near_copies_placed_early_do_not_cut_the_graph_off(shape, order):
    # Hundreds of near-copies among a few thousand random vectors: ordinary
    # seeks find their neighbours about as well as with exact copies in their
    # place, a seek for the copies' vector returns every one of them, each
    # at its own distance, and each record keeps the vector it was given.
    rng = random.Random(21)
    copies, dim, metric = near_copies_of(rng, shape)
    others = [gauss(rng, dim) for _ in range(3000 if shape == "noise" else 2000)]
    queries = [gauss(rng, dim) for _ in range(100)]

    def build(group_rows):
        rows = [(1, v) for v in group_rows] + [(0, v) for v in others]
        if order == "shuffled":
            random.Random(22).shuffle(rows)
        g, e, place, _, keep = pair(dim, metric)
        records = [{"vector": v, "data": {"copy": c}, "id": str(uuid.UUID(int=n + 1))}
                   for n, (c, v) in enumerate(rows)]
        g.place_many(records)
        e.place_many(records)
        return g, e, keep

    def recall(g, e):
        found = sum(len(set(ids(g.seek(q, top=10))) & set(ids(e.seek(q, top=10))))
                    for q in queries)
        return found / (10 * len(queries))

    g0, e0, keep0 = build([copies[0]] * len(copies))
    g, e, keep = build(copies)
    assert recall(g, e) >= recall(g0, e0) - 0.03

    hits = g.seek(copies[0], top=len(copies) + 10)
    want = {r.id: r.distance for r in e.seek(copies[0], top=len(copies) + 10)}
    assert sum(h.data["copy"] for h in hits) == len(copies)
    assert {h.id: h.distance for h in hits} == want
    stored = {r["id"]: r["vector"] for r in e.records()}
    assert all(r["vector"] == stored[r["id"]] for r in g.records())
    assert len({tuple(r["vector"]) for r in g.records() if r["data"]["copy"]}) == len(copies)


def unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def axis(dim, i, scale=1.0):
    v = [0.0] * dim
    v[i] = scale
    return v


def away_from_first_two(rng, dim):
    """A random unit vector orthogonal to the first two axes."""
    return unit([0.0, 0.0] + gauss(rng, dim - 2))


def member_nearer_than_its_head(metric):
    # The head e1 and a record 0.0045 from it in direction: within the
    # distance kernels' rounding of each other under cosine and dot
    # product, yet for the query e2 the nearest record (0.9955 against 0.998
    # for the 200 others and 1.0 for the head).
    rng = random.Random(31)
    dim = 384
    rows = [axis(dim, 0), unit([1.0, 0.0045] + [0.0] * (dim - 2))]
    rows += [unit([a + b for a, b in zip(away_from_first_two(rng, dim), axis(dim, 1, 0.002))])
             for _ in range(200)]
    return dim, metric, rows, [axis(dim, 1)]


def large_vectors(seed=32, any_direction=False, member_last=False):
    # A head of length 1e6 and a record 12 from it (the kernels' rounding at
    # that length is about 12.4), 200 others 10 from that record: a seek for
    # the record itself must return it, at distance 0. Away from the first
    # two axes the others all lie as far from the head; in any direction
    # they do not, and the nearer ones cover it when the others link.
    rng = random.Random(seed)
    dim = 384
    head = axis(dim, 0, 1e6)
    member = [a + b for a, b in zip(head, axis(dim, 1, 12.0))]
    others = [[a + 10.0 * b for a, b in zip(member, unit(gauss(rng, dim)) if any_direction
                                             else away_from_first_two(rng, dim))]
              for _ in range(200)]
    rows = [head] + others + [member] if member_last else [head, member] + others
    return dim, "euclidean", rows, [member]


def tiny_opposites():
    # Two records of length 1e-23 pointing opposite ways, whose squares
    # underflow, and 300 others that (-1, 0) sees as farther than both.
    rng = random.Random(33)
    rows = [[1e-23, 0.0], [-1e-23, 0.0]]
    rows += [[rng.uniform(0.1, 1.0), rng.gauss(0.0, 1.0)] for _ in range(300)]
    return 2, "dot_product", rows, [[-1.0, 0.0], [1.0, 0.0]]


def tiny_and_apart():
    # Two records of length 1e-20 that lie 2.5% of their length apart at
    # 1536-d, among 300 records of ordinary length: each is the nearest
    # record to a seek for its own vector.
    rng = random.Random(34)
    dim = 1536
    a = unit(gauss(rng, dim))
    b = unit([x + 0.025 * y for x, y in zip(a, unit(gauss(rng, dim)))])
    rows = [[1e-20 * x for x in a], [1e-20 * x for x in b]]
    rows += [unit(gauss(rng, dim)) for _ in range(300)]
    return dim, "euclidean", rows, [rows[0], rows[1], [0.5e-20 * (x + y) for x, y in zip(a, b)]]


@pytest.mark.parametrize("shape, ef_search, tops", [
    pytest.param(lambda: member_nearer_than_its_head("cosine"), None, (1, 2, 10),
                 id="cosine_member_nearest"),
    pytest.param(lambda: member_nearer_than_its_head("dot_product"), None, (1, 2, 10),
                 id="dot_member_nearest"),
    pytest.param(large_vectors, None, (1, 2, 10), id="euclidean_large_vectors"),
    # At width 10 too, the record placed before the others or after them:
    # the 200 others are all nearer to it than its head is, and a narrow
    # search once filled its width with whichever of them it met first.
    pytest.param(lambda: large_vectors(35, any_direction=True), 10, (1, 2, 10),
                 id="euclidean_large_vectors_narrow"),
    pytest.param(lambda: large_vectors(46, any_direction=True, member_last=True), 10,
                 (1, 2, 10), id="euclidean_large_vectors_narrow_member_last"),
    pytest.param(tiny_opposites, None, (1, 2, 10), id="dot_tiny_opposites"),
    pytest.param(tiny_and_apart, None, (1, 2, 10), id="euclidean_tiny_apart"),
])
def test_a_record_nearest_to_a_seek_comes_back_first(shape, ef_search, tops):
    # Records close enough together that the graph may take one for a copy
    # of another: every hit comes back at the exact vault's distance, and
    # as the exact vault's record wherever no other record ties with it (the
    # 200 others of a shape may tie among themselves, and which of those
    # come back is the graph's choice).
    dim, metric, rows, queries = shape()
    g, e, place, _, keep = pair(dim, metric, ef_search)
    for n, v in enumerate(rows):
        place(v, {"n": n})
    for q in queries:
        want = [(r.id, r.distance) for r in e.seek(q, top=11)]
        for top in tops:
            got = [(r.id, r.distance) for r in g.seek(q, top=top)]
            assert [d for _, d in got] == [d for _, d in want[:top]], (top, got, want)
            for (gid, d), (wid, _) in zip(got, want):
                if [w for _, w in want].count(d) == 1:
                    assert gid == wid, (top, got, want)


def nudged(v, ulps):
    """v as 32-bit floats, each component moved `ulps` units in the last place
    (away from zero on even components, toward it on odd ones): a near-copy
    of v."""
    out = []
    for i, x in enumerate(v):
        bits = struct.unpack("<i", struct.pack("<f", x))[0]
        out.append(struct.unpack("<f", struct.pack("<i", bits + (ulps if i % 2 == 0 else -ulps)))[0])
    return out


def test_a_few_near_contents_placed_many_times_come_back_as_themselves():
    # One text embedded again and again through batches of different shapes:
    # three near-copies of one vector, each placed 150 times among 600 other
    # records, one at a time and in batches. Every seek for them returns
    # every record at the exact vault's distance, after erasures (the first
    # placements, then every placement of one near-copy but one, which is
    # placed again under its id), and a rolled-back transaction changes
    # nothing while a committed one does what it says.
    rng = random.Random(31)
    dim = 16
    base = [struct.unpack("<f", struct.pack("<f", x))[0] for x in gauss(rng, dim)]
    contents = [nudged(base, u) for u in (1, 2, 3)]
    g, e, place, erase, (graph_db, exact_db) = pair(dim, "euclidean")
    placed = {0: [], 1: [], 2: []}
    for n in range(450):
        if n % 3 == 0:
            place(gauss(rng, dim), {"c": -1})
        if n < 225:
            placed[n % 3].append(place(contents[n % 3], {"c": n % 3}))
        else:
            records = [{"vector": contents[n % 3], "data": {"c": n % 3},
                        "id": str(uuid.UUID(int=10_000 + n))}]
            g.place_many(records)
            e.place_many(records)
            placed[n % 3].append(records[0]["id"])
    for _ in range(450):
        place(gauss(rng, dim), {"c": -1})

    def expect_same(live):
        for q in [base] + contents:
            want = {r.id: r.distance for r in e.seek(q, top=live + 5)}
            hits = g.seek(q, top=live + 5)
            assert {h.id: h.distance for h in hits} == want
            assert sum(h.data["c"] >= 0 for h in hits) == live
            assert [h.distance for h in hits] == sorted(want.values())

    expect_same(450)
    for c in range(3):
        erase(placed[c].pop(0))
    expect_same(447)
    for rid in placed[2][1:]:
        erase(rid)
    placed[2] = placed[2][:1]
    expect_same(299)
    # Placed again under its id: its old node leaves between the new one's
    # plan and its commit, and with it the last of its near-copy's run.
    for _ in range(2):
        place(contents[2], {"c": 2}, id=placed[2][0])
    expect_same(299)

    def transaction(db_a, db_b, keep):
        for db in (db_a, db_b):
            txn = db.begin_transaction()
            tv = txn.vault("v")
            for c in range(3):
                tv.place(contents[c], {"c": c}, id=str(uuid.UUID(int=20_000 + c)))
            for rid in placed[0][:20] + placed[1][:1]:
                tv.erase(rid)
            if keep:
                txn.commit()
            else:
                txn.rollback()

    transaction(graph_db, exact_db, keep=False)
    expect_same(299)
    transaction(graph_db, exact_db, keep=True)
    expect_same(299 + 3 - 21)
