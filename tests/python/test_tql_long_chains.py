"""Long "or"/"and" chains in TQL text: they nest nothing, so any length parses,
runs, prints and drops; only "(" and "not" count toward the nesting cap."""
import gc

import pytest

from tulvo import _core as c

N = 20_000
CAP = 1000
TOO_DEEP = "^TQL: filter expression nested deeper than 1000 levels$"


def _join(op, terms):
    return f" {op} ".join(terms)


# Each chain with the predicate it stands for, for any payload {"a": a, "b": b}
# with a, b >= 0. The first, middle and last terms of every chain decide some
# payload among PROBES.
CHAINS = [
    ("or", _join("or", (f"a = {3 * i}" for i in range(N))),
     lambda a, b: a % 3 == 0 and a <= 3 * (N - 1)),
    ("and", _join("and", (f"a != {5 * i + 1}" for i in range(N))),
     lambda a, b: a % 5 != 1 or a > 5 * (N - 1) + 1),
    # The trailing "and b = 5" binds to the last pair only and voids it.
    ("and binds tighter", _join("or", (f"a = {i} and b = {i % 2}" for i in range(N // 2)))
     + " and b = 5",
     lambda a, b: b == a % 2 and a < N // 2 - 1),
    # 998 "(" around "not (": the nesting exactly at the cap.
    ("nested at the cap", "(" * (CAP - 2) + "not (" + _join("or", (f"a = {2 * i}" for i in range(N)))
     + ")" + ")" * (CAP - 2) + " and (" + _join("and", (f"b != {i + 2}" for i in range(N))) + ")",
     lambda a, b: (a % 2 == 1 or a > 2 * (N - 1)) and (b < 2 or b > N + 1)),
]
IDS = [name for name, _, _ in CHAINS]
PROBE_A = [*range(8), N // 2 - 2, N // 2 - 1, 3 * (N - 1), 3 * N, 5 * (N - 1) + 1, 5 * N + 1,
           2 * (N - 1), 2 * N - 1, 2 * N]
PROBES = [(a, b) for a in PROBE_A for b in (a % 2, 1 - a % 2, 2, N + 1, N + 2)]
RECORDS = 60


@pytest.mark.parametrize("name, expr, expected", CHAINS, ids=IDS)
def test_parse_tql_builds_the_chain(name, expr, expected):
    source = f"scan in v where {expr} yield"
    assert c.validate_tql(source) is None
    s = c.parse_tql(source)
    assert isinstance(s, c.ScanStatement)
    assert repr(s) == "<ScanStatement vault='v'>"
    assert repr(s.where) == "<Filter>"
    assert s.where.exact_constraints() is None
    for a, b in PROBES:
        assert s.where.matches({"a": a, "b": b}) == expected(a, b), (a, b)
    assert not s.where.matches({})
    where = s.where  # a view that keeps the statement alive
    del s
    gc.collect()
    assert where.matches({"a": 9, "b": 1}) == expected(9, 1)
    del where
    gc.collect()

    seek = c.parse_tql(f"seek in v nearest [1, 2] where {expr} yield")
    assert repr(seek) == "<SearchStatement vault='v'>"
    assert seek.where.matches({"a": 3, "b": 3}) == expected(3, 3)
    del seek


def test_parse_tql_reduces_a_long_equality_chain():
    s = c.parse_tql("scan in v where " + _join("and", ["k = 7"] * N) + " yield")
    constraints = s.where.exact_constraints()
    assert len(constraints) == N and constraints[0] == constraints[-1] == ("k", [7])
    assert s.where.matches({"k": 7}) and not s.where.matches({"k": 8})


@pytest.fixture(scope="module")
def db():
    # The exact index, so that a seek's hits are all the matches, in order.
    config = c.Config().dimension(2).metric("euclidean").index("exact").auto_text_embedder(False)
    db = c.open_with_config(":memory:", config)
    v = db.vault("v")
    for i in range(RECORDS):
        v.place([float(i), 0.0], {"a": i, "b": i % 4})
    return db


@pytest.mark.parametrize("name, expr, expected", CHAINS, ids=IDS)
def test_query_runs_the_chain(db, name, expr, expected):
    want = sorted(a for a in range(RECORDS) if expected(a, a % 4))
    scanned = db.query(f"scan in v where {expr} yield")
    assert sorted(r.data["a"] for r in scanned) == want
    hits = db.query(f"seek in v nearest [0, 0] top {RECORDS} where {expr} yield")
    assert [r.data["a"] for r in hits] == want  # distance order is a's order
    limited = db.query(f"scan in v where {expr} offset 1 limit 2 yield")
    assert [r.id for r in limited] == [r.id for r in scanned][1:3]


@pytest.mark.parametrize("source", [
    "(" * (CAP + 1) + "a = 1" + ")" * (CAP + 1),
    "not " * (CAP + 1) + "a = 1",
    _join("or", ["a = 1"] * N) + " or " + "(" * (CAP + 1) + "a = 1" + ")" * (CAP + 1),
    "(" + _join("and", ["a = 1"] * N) + " and " + "not " * CAP + "a = 1)",
], ids=["parens", "nots", "after a chain", "chain inside"])
def test_nesting_cap_still_applies(db, source):
    for fn in (c.parse_tql, c.validate_tql):
        with pytest.raises(c.ParseError, match=TOO_DEEP):
            fn(f"scan in v where {source} yield")
    with pytest.raises(c.ParseError, match=TOO_DEEP):
        db.query(f"scan in v where {source} yield")
