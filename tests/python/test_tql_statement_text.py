"""Text fields of the TQL statement objects refuse bytes that are not UTF-8.

Every text field reads back as str, and the representations show the vault,
id and binding: stored, such bytes would make each later read fail with
UnicodeDecodeError. Valid UTF-8 given as bytes is still taken.
"""
import pytest

from tulvo import _core as c

NOT_UTF8 = b"\xff\xfe"
CAFE = "caf\u00e9"

TEXT_FIELDS = [
    (c.VectorRef, "binding", "binding names"),
    (c.SearchStatement, "vault", "vault names"),
    (c.SearchStatement, "rank_by", "field names"),
    (c.FetchStatement, "vault", "vault names"),
    (c.FetchStatement, "id", "record ids"),
    (c.ScanStatement, "vault", "vault names"),
    (c.InsertStatement, "vault", "vault names"),
    (c.DeleteStatement, "vault", "vault names"),
    (c.DeleteStatement, "id", "record ids"),
]


@pytest.mark.parametrize("bad", [NOT_UTF8, bytearray(NOT_UTF8), b"ok \xc3"])
@pytest.mark.parametrize("cls, field, what", TEXT_FIELDS)
def test_text_fields_refuse_bytes_that_are_not_utf8(cls, field, what, bad):
    s = cls()
    setattr(s, field, "kept")
    shown = repr(s)
    with pytest.raises(ValueError, match=f"^{what} must be valid UTF-8$"):
        setattr(s, field, bad)
    assert getattr(s, field) == "kept" and repr(s) == shown


@pytest.mark.parametrize("cls, field, what", TEXT_FIELDS)
def test_text_fields_take_utf8_bytes(cls, field, what):
    s = cls()
    setattr(s, field, CAFE.encode())
    assert getattr(s, field) == CAFE
    repr(s)


def test_projection_refuses_a_field_that_is_not_utf8():
    s = c.SearchStatement()
    s.projection = ["a", "b"]
    with pytest.raises(ValueError, match="^field names must be valid UTF-8$"):
        s.projection = ["x", NOT_UTF8]
    assert s.projection == ["a", "b"]
    s.projection = [CAFE.encode(), "d"]
    assert s.projection == [CAFE, "d"]


def test_rank_by_still_takes_none():
    s = c.SearchStatement()
    s.rank_by = "score"
    s.rank_by = None
    assert s.rank_by is None


def test_the_statements_own_query_refuses_too():
    s = c.SearchStatement()
    s.query.binding = "q"
    with pytest.raises(ValueError, match="^binding names must be valid UTF-8$"):
        s.query.binding = NOT_UTF8
    assert s.query.binding == "q" and repr(s.query) == "<VectorRef binding='q'>"
