"""What may follow a complete TQL statement: white space, comments and one ";".

Any other token is refused at parse time, so a clause written after "yield"
(or after the end of a place or erase) is never silently dropped, and a query
that would run wider than its text says runs not at all.
"""
import itertools

import pytest

from tulvo import _core as c

# Every statement kind, ending in each of its optional parts. "{id}" stands
# for the id of a record of the fixture below.
STATEMENTS = [
    "seek in docs nearest [1, 0] yield",
    "seek in docs nearest $q yield",
    'seek in docs nearest [1, 0] where tenant = "a" yield',
    "seek in docs nearest [1, 0] top 10 yield",
    "seek in docs nearest [1, 0] threshold 0.5 yield",
    "seek in docs nearest [1, 0] rank_by n yield",
    "seek in docs nearest [1, 0] project tenant yield",
    "seek in docs nearest [1, 0] project * yield",
    'fetch from docs id "{id}" yield',
    "scan in docs yield",
    'scan in docs where tenant = "a" yield',
    "scan in docs offset 1 yield",
    "scan in docs limit 2 yield",
    "place in docs vector [1, 0]",
    'place in docs vector [0, 1] data {"tenant": "c"}',
    'erase from docs id "{id}"',
]

# Each tail with the text of the token it is refused at (None: accepted),
# quoted as the parser's other messages quote tokens: a string without its
# quotes, a number as written, the first byte of a split letter escaped.
TAILS = [
    ("", None),
    (";", None),
    (" ; # done\n  ", None),
    ("  # a comment", None),
    (" yield", "yield"),
    (' where tenant = "a"', "where"),
    (" top 1", "top"),
    (" data {} data {}", "data"),  # a place without data takes the first
    (' erase from docs id "{id}" garbage )))', "erase"),
    (" ;;", ";"),
    ("; scan in docs yield", "scan"),
    (' "a"', "a"),
    (" -2.50", "-2.50"),
    (" )", ")"),
    (" \u00e9", "\\xc3"),
]

CASES = [pytest.param(s, t, at, id=f"{s}|{t}") for s, (t, at) in itertools.product(STATEMENTS, TAILS)]


def _message(refused_at):
    return f"TQL: unexpected token '{refused_at}' after the statement"


FIRST = "01900000-0000-7000-8000-000000000001"


def _docs():
    """A database whose vault "docs" holds one record of each of two tenants,
    under fixed ids so that two such databases answer alike."""
    db = c.open(":memory:", 2, metric="euclidean")
    docs = db.vault("docs")
    docs.place([1, 0], {"tenant": "a", "n": 2}, id=FIRST)
    docs.place([0, 1], {"tenant": "b", "n": 1}, id="01900000-0000-7000-8000-000000000002")
    return db


def _text(statement, tail="", id=FIRST):
    return (statement + tail).replace("{id}", id)


def _state(db):
    return sorted((r["id"], r["vector"], tuple(sorted(r["data"].items())))
                  for r in db.vault("docs").scan())


@pytest.mark.parametrize("statement, tail, refused_at", CASES)
def test_parse_and_validate(statement, tail, refused_at):
    source = _text(statement, tail, id="x")
    if refused_at is None:
        assert c.validate_tql(source) is None
        assert type(c.parse_tql(source)) is type(c.parse_tql(_text(statement, id="x")))
        return
    for fn in (c.validate_tql, c.parse_tql):
        with pytest.raises(c.ParseError) as e:
            fn(source)
        assert type(e.value) is c.ParseError and e.value.args == (_message(refused_at),)


@pytest.mark.parametrize("statement, tail, refused_at", CASES)
def test_query(statement, tail, refused_at):
    bindings = {"q": [1, 0]}
    db = _docs()
    before = _state(db)
    source = _text(statement, tail)
    if refused_at is not None:
        with pytest.raises(c.ParseError) as e:
            db.query(source, bindings)
        assert e.value.args == (_message(refused_at),)
        assert _state(db) == before  # nothing ran, not even the statement before the tail
        return
    hits = db.query(source, bindings)
    twin = _docs()
    expected = twin.query(_text(statement), bindings)
    assert [(h.distance, h.data) for h in hits] == [(h.distance, h.data) for h in expected]
    if not statement.startswith("place"):  # a place draws a new id
        assert [h.id for h in hits] == [h.id for h in expected]
    assert len(_state(db)) == len(_state(twin))


def test_a_filter_after_yield_no_longer_widens_the_seek():
    db = _docs()
    hits = db.query('seek in docs nearest [1, 0] top 10 where tenant = "a" yield')
    assert [h.data["tenant"] for h in hits] == ["a"]
    with pytest.raises(c.ParseError, match="^TQL: unexpected token 'where' after the statement$"):
        db.query('seek in docs nearest [1, 0] top 10 yield where tenant = "a"')


def test_a_semicolon_inside_a_statement_keeps_its_own_error():
    for source, message in [
        ("seek in docs nearest [1, 0] top 3; yield", "TQL: unexpected token ';' in seek"),
        ("scan in docs; yield", "TQL: unexpected token ';' in scan"),
        ('fetch from docs id "x";', "TQL: expected 'yield'"),
        ("place in docs vector [1, 0;", "TQL: expected ']'"),
    ]:
        with pytest.raises(c.ParseError) as e:
            c.parse_tql(source)
        assert e.value.args == (message,)
