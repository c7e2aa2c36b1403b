"""TQL statement objects: open records whose nested parts are views."""
import gc

import pytest

from tulvo import _core as c

F32_TENTH = 0.10000000149011612

CLASSES = [
    (c.VectorRef, ["literal", "binding"],
     "A query vector in a parsed TQL statement: either an inline literal or a named "
     "binding supplied at execution time."),
    (c.SearchStatement, ["vault", "query", "top", "threshold", "where", "rank_by", "projection"],
     "A parsed TQL ``SEARCH`` statement."),
    (c.FetchStatement, ["vault", "id"], "A parsed TQL ``FETCH`` statement."),
    (c.ScanStatement, ["vault", "where", "offset", "limit"], "A parsed TQL ``SCAN`` statement."),
    (c.InsertStatement, ["vault", "vector", "data"], "A parsed TQL ``INSERT`` statement."),
    (c.DeleteStatement, ["vault", "id"], "A parsed TQL ``DELETE`` statement."),
]

PROPERTY_DOCS = {
    (c.VectorRef, "literal"): "Inline vector values; empty when a binding is used.",
    (c.VectorRef, "binding"): "Binding name (``$name`` in TQL); empty for literals.",
    (c.SearchStatement, "top"): "Result limit, or ``None`` when unspecified.",
    (c.SearchStatement, "threshold"): "Maximum distance, or ``None``.",
    (c.SearchStatement, "where"): "Metadata filter; matches everything when absent.",
    (c.SearchStatement, "rank_by"): "Ranking field, or ``None`` to rank by distance.",
    (c.SearchStatement, "projection"): "Requested fields; empty means all fields.",
    (c.InsertStatement, "data"): "Payload to store with the record.",
}


@pytest.mark.parametrize("cls, fields, doc", CLASSES)
def test_surface(cls, fields, doc):
    assert [n for n in vars(cls) if not n.startswith("_")] == fields
    assert cls.__doc__ == doc
    for f in fields:
        # pybind11 gives a property without a docstring the empty text.
        assert getattr(cls, f).__doc__ == PROPERTY_DOCS.get((cls, f), ""), f
        assert getattr(cls, f).fset is not None, f


def test_defaults_and_reprs():
    s = c.SearchStatement()
    assert (s.vault, s.top, s.threshold, s.rank_by, s.projection) == ("", None, None, None, [])
    assert (s.query.literal, s.query.binding) == ([], "") and s.where.matches_all()
    assert repr(s) == "<SearchStatement vault=''>"
    sc = c.ScanStatement()
    assert (sc.vault, sc.offset, sc.limit) == ("", None, None) and sc.where.matches_all()
    assert repr(sc) == "<ScanStatement vault=''>"
    i = c.InsertStatement()
    assert (i.vault, i.vector, i.data) == ("", [], {})
    assert repr(i) == "<InsertStatement vault=''>"
    f = c.FetchStatement()
    f.vault, f.id = "v", "x"
    assert repr(f) == "<FetchStatement vault='v' id='x'>"
    d = c.DeleteStatement()
    assert (d.vault, d.id) == ("", "")
    d.vault, d.id = "it's", "\u00e9"
    assert repr(d) == "<DeleteStatement vault='it's' id='\u00e9'>"


def test_vector_ref():
    v = c.VectorRef()
    assert repr(v) == "<VectorRef literal dim=0>"
    v.literal = [1, 2, 3]
    assert repr(v) == "<VectorRef literal dim=3>" and v.literal == [1.0, 2.0, 3.0]
    assert all(type(x) is float for x in v.literal)
    v.binding = "q"
    assert repr(v) == "<VectorRef binding='q'>"
    v.literal = [0.1]
    assert v.literal == [F32_TENTH]
    v.literal = (2, 3.5)
    assert v.literal == [2.0, 3.5]
    for bad in ("12", b"\x01", 5, [None], ["x"]):
        with pytest.raises(TypeError):
            v.literal = bad
    assert v.literal == [2.0, 3.5]


@pytest.mark.parametrize("cls, field", [
    (c.SearchStatement, "top"), (c.ScanStatement, "offset"), (c.ScanStatement, "limit")])
def test_optional_int32_fields(cls, field):
    s = cls()
    for value in (2147483647, -1, -2147483648, True):
        setattr(s, field, value)
        assert getattr(s, field) == int(value)
    for bad in (2147483648, -2147483649, 1.5, "1"):
        with pytest.raises(TypeError):
            setattr(s, field, bad)
        assert getattr(s, field) == 1
    setattr(s, field, None)
    assert getattr(s, field) is None


def test_other_optional_and_list_fields():
    s = c.SearchStatement()
    s.threshold = 2
    assert s.threshold == 2.0 and type(s.threshold) is float
    s.threshold = None
    assert s.threshold is None
    with pytest.raises(TypeError):
        s.threshold = "0.5"
    s.rank_by = "score"
    assert s.rank_by == "score"
    s.rank_by = None
    assert s.rank_by is None
    s.projection = ("a", "b")
    s.projection.append("x")
    assert s.projection == ["a", "b"]
    for bad in ("ab", b"ab", [1], 5):
        with pytest.raises(TypeError):
            s.projection = bad
    assert s.projection == ["a", "b"]
    i = c.InsertStatement()
    i.vector = [0.1, 1]
    assert i.vector == [F32_TENTH, 1.0]


def test_query_and_where_are_views():
    s = c.SearchStatement()
    s.query.binding = "q"
    assert s.query.binding == "q"
    q = s.query
    q.literal = [1.0]
    assert s.query.literal == [1.0]
    w = s.where
    assert w.field("a").equals(1) is w
    assert s.where.exact_constraints() == [("a", [1])]
    # Assignment copies: the assigned objects stay independent.
    f = c.Filter().field("b").equals(2)
    s.where = f
    f.equals(3)
    assert s.where.exact_constraints() == [("b", [2])]
    r = c.VectorRef()
    s.query = r
    r.binding = "other"
    assert s.query.binding == ""
    # An earlier view shows the field's new contents and keeps the statement alive.
    assert w.exact_constraints() == [("b", [2])]
    sc = c.ScanStatement()
    sw = sc.where
    sw.field("k").one_of([1])
    del sc
    gc.collect()
    assert sw.exact_constraints() == [("k", [1])]
    assert q.literal == []  # s.query was replaced by a copy of r
    del s
    gc.collect()
    assert w.exact_constraints() == [("b", [2])]
    with pytest.raises(TypeError):
        c.SearchStatement().where = "a = 1"
    with pytest.raises(TypeError):
        c.SearchStatement().query = [1.0]


def test_insert_data_is_copied_both_ways():
    i = c.InsertStatement()
    i.data = {"n": 1, "f": 0.5, "b": False, "s": "t"}
    assert list(i.data.items()) == [("b", False), ("f", 0.5), ("n", 1), ("s", "t")]
    i.data["k"] = 1
    assert "k" not in i.data
    assert i.data is not i.data
    for bad in ([("a", 1)], None):
        with pytest.raises(TypeError):
            i.data = bad
    with pytest.raises(TypeError) as e:
        i.data = {"ok": 1, "bad": [1]}
    assert str(e.value) == "metadata values must be int, float, bool, or str"
    assert i.data == {"b": False, "f": 0.5, "n": 1, "s": "t"}


def test_bytes_fields_are_refused_unless_utf8():
    s = c.FetchStatement()
    with pytest.raises(ValueError, match="^vault names must be valid UTF-8$"):
        s.vault = b"\xff"
    assert s.vault == "" and repr(s) == "<FetchStatement vault='' id=''>"
    v = c.VectorRef()
    v.binding = bytearray(b"ab")
    assert v.binding == "ab"
