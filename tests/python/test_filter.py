"""The Python Filter: fluent building, factories, combinators, matching, constraints."""
import math
import sys

import pytest

from tulvo import _core as c
from tulvo._core import Filter

NAN = float("nan")
HELLO = "h\u00e9llo"


def test_surface():
    members = [n for n in vars(Filter) if not n.startswith("_")]
    assert members == ["field", "equals", "not_equals", "lt", "le", "gt", "gte", "one_of",
                       "contains", "and_", "or_", "not_", "compare", "in_set",
                       "has_substring", "matches", "matches_all", "exact_constraints"]
    assert not hasattr(Filter, "ge")
    assert Filter.__doc__.startswith("A metadata predicate applied during search and scan.")
    assert "exact_constraints" in Filter.__doc__
    docs = {
        "matches": "Evaluate this filter against a payload dict, without touching the "
                   "database. Useful for client-side filtering and tests.",
        "matches_all": "True when this filter is empty and therefore matches every record.",
        "in_set": "Build a predicate matching records whose ``field`` equals any of "
                  "``values``.",
        "has_substring": "Build a predicate matching records whose string ``field`` "
                         "contains ``substring``.",
    }
    for name, text in docs.items():
        assert _user_doc(getattr(Filter, name)) == text, name
    assert _user_doc(Filter.exact_constraints).startswith(
        "Equality constraints this filter can satisfy via the metadata index.")
    assert "Returns:" in _user_doc(Filter.exact_constraints)
    assert _user_doc(Filter.compare).startswith("Build a single comparison predicate.")
    for name in ("field", "equals", "one_of", "and_", "not_", "__repr__"):
        assert _user_doc(getattr(Filter, name)) == "", name


def _user_doc(f):
    """The docstring after pybind11's generated signature line."""
    return f.__doc__.split("\n", 1)[1].strip() if "\n" in f.__doc__ else ""


def test_fluent_builders_return_self_and_chain_left_to_right():
    f = Filter()
    assert repr(f) == "<Filter match-all>" and f.matches_all() and f.matches({})
    assert f.exact_constraints() == []
    g = f.field("a").equals(1)
    assert g is f and repr(f) == "<Filter>" and not f.matches_all()
    for name in ("not_equals", "lt", "le", "gt", "gte", "contains"):
        h = Filter()
        assert getattr(h, name)("x") is h
    h = Filter()
    assert h.one_of([1]) is h
    assert Filter().field("tenant").matches_all()
    f2 = Filter().field("tenant").equals("acme")
    assert f2.exact_constraints() == [("tenant", ["acme"])]
    chain = Filter().field("a").equals(1).equals(2)
    assert chain.exact_constraints() == [("a", [1]), ("a", [2])]
    chain.field("b").one_of([3, "x"])
    assert chain.exact_constraints() == [("a", [1]), ("a", [2]), ("b", [3, "x"])]
    # The pending field survives each leaf.
    decade = Filter().field("year").gte(2000).lt(2010)
    assert [decade.matches({"year": y}) for y in (1999, 2000, 2009, 2010)] == [
        False, True, True, False]


def test_combinators_leave_their_operands_alone():
    f = Filter().field("a").equals(1)
    h = f.and_(Filter.compare("b", "eq", 2))
    assert h is not f and f.exact_constraints() == [("a", [1])]
    assert h.exact_constraints() == [("a", [1]), ("b", [2])]
    x = Filter().field("k").equals(3).field("pending")
    assert Filter().or_(x).matches_all() and x.or_(Filter()).matches_all()
    # A rootless side gives a copy of the other, pending field included.
    y = Filter().and_(x)
    assert y is not x and y.exact_constraints() == [("k", [3])]
    y.equals(4)
    assert y.exact_constraints() == [("k", [3]), ("pending", [4])]
    assert x.exact_constraints() == [("k", [3])]
    z = x.and_(Filter())
    z.equals(5)
    assert z.exact_constraints() == [("k", [3]), ("pending", [5])]
    # and_ of two roots clears the pending field.
    w = x.and_(Filter.compare("m", "eq", 1))
    w.equals(6)
    assert w.exact_constraints()[-1] == ("", [6])


def test_not_of_nothing_matches_nothing():
    n = Filter.not_(Filter())
    assert repr(n) == "<Filter>" and not n.matches_all()
    assert n.exact_constraints() is None
    assert not n.matches({}) and not n.matches({"a": 1})
    assert Filter.not_(n).matches({})


def test_empty_field_and_empty_sets():
    assert Filter().equals(1).matches({"": 1})
    assert not Filter().equals(1).matches({"a": 1})
    empty = Filter.in_set("a", [])
    assert empty.exact_constraints() == [("a", [])]
    assert not empty.matches({"a": 1})
    assert Filter().field("c").one_of("ab").exact_constraints() == [("c", ["a", "b"])]
    assert Filter().field("c").one_of({"k": 1}).exact_constraints() == [("c", ["k"])]
    assert Filter().field("g").one_of(i for i in (1, 2)).exact_constraints() == [("g", [1, 2])]


@pytest.mark.parametrize("f", [
    Filter().field("a").not_equals(1),
    Filter().field("a").lt(1),
    Filter().field("a").le(1),
    Filter().field("a").gt(1),
    Filter().field("a").gte(1),
    Filter.compare("a", "ne", 1),
    Filter().field("a").contains("x"),
    Filter.compare("a", "eq", 1).or_(Filter.compare("b", "eq", 2)),
    Filter.not_(Filter.compare("a", "eq", 1)),
    Filter().field("a").equals(1).field("b").gt(0).field("c").equals(2),
])
def test_inexact_trees_have_no_constraints(f):
    assert f.exact_constraints() is None


def test_constraint_values_keep_their_types():
    f = Filter().field("v").one_of([True, 1, 1.0, "1"])
    [(field, values)] = f.exact_constraints()
    assert field == "v" and [type(v) for v in values] == [bool, int, float, str]


# The leaf truth table of the engine's evaluation tests, through Python:
# integers and floats compare as numbers (NaN equal to every number),
# booleans only with booleans, strings bytewise, a missing key fails every
# leaf.
LEAVES = [
    Filter.compare("k", c.Comparator.eq, 3),
    Filter.compare("k", "ne", 3),
    Filter.compare("k", "lt", 3),
    Filter.compare("k", "le", 0),
    Filter.compare("k", "gt", 2.5),
    Filter.compare("k", "ge", "h"),
    Filter.in_set("k", [0, HELLO, True]),
    Filter.has_substring("k", "\u00e9"),
    Filter.compare("k", "lt", True),
    Filter.compare("k", "eq", 0.0),
    Filter.compare("k", "gt", "hz"),
    Filter.has_substring("k", ""),
]
#          eq3 ne3 lt3 le0 gt2.5 ge"h" in sub lt_t eq0. gt"hz" sub""
ROWS = [
    ("int 3", 3, [1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0]),
    ("double 2.5", 2.5, [0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
    ("NaN", NAN, [1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0]),
    ("-0.0", -0.0, [0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0]),
    ("false", False, [0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]),
    ("true", True, [0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]),
    ("string above 127", HELLO, [0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1]),
    ("empty string", "", [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]),
    ("missing", None, [0] * 12),
]


@pytest.mark.parametrize("name, value, expect", ROWS)
def test_leaf_truth_table(name, value, expect):
    payload = {"other": 3}
    if value is not None:
        payload["k"] = value
    for i, leaf in enumerate(LEAVES):
        assert leaf.matches(payload) == bool(expect[i]), (name, i)
        assert Filter.not_(leaf).matches(payload) == (not expect[i]), (name, i)


def test_combinator_truth_table():
    a = Filter.compare("k", "eq", 3)
    b = Filter.compare("k", "eq", 4)
    every = Filter()
    none = Filter.not_(every)
    payloads = [{"k": 3}, {"k": 4}, {}]
    cases = [
        ("a and all", a.and_(every), [1, 0, 0]),
        ("all and a", every.and_(a), [1, 0, 0]),
        ("a or all", a.or_(every), [1, 1, 1]),
        ("not a", Filter.not_(a), [0, 1, 1]),
        ("a or b", a.or_(b), [1, 1, 0]),
        ("a and b", a.and_(b), [0, 0, 0]),
        ("none or a", none.or_(a), [1, 0, 0]),
        ("none and a", none.and_(a), [0, 0, 0]),
        ("not none", Filter.not_(none), [1, 1, 1]),
        ("not (a or b)", Filter.not_(a.or_(b)), [0, 0, 1]),
    ]
    for name, f, expect in cases:
        assert [f.matches(p) for p in payloads] == [bool(e) for e in expect], name


def test_numbers_meet_across_types_and_booleans_do_not():
    assert Filter().field("v").gte(2).matches({"v": 2.5})
    assert not Filter().field("v").equals(True).matches({"v": 1})
    assert Filter.compare("a", "gte", 5).matches({"a": 5})
    assert Filter.compare("a", c.Comparator.ge, 5).matches({"a": 5})
    assert not Filter.compare("a", "gte", 5).matches({"a": 4})


@pytest.mark.parametrize("name", ["lte", "GE", "==", "", "eq "])
def test_unknown_comparator_names(name):
    with pytest.raises(ValueError) as e:
        Filter.compare("a", name, 5)
    assert str(e.value) == "unknown comparator: expected one of eq, ne, lt, le, gt, ge"


def test_comparator_of_another_type_is_a_cast_error():
    with pytest.raises(RuntimeError):
        Filter.compare("a", 1, 5)
    with pytest.raises(RuntimeError):
        Filter.compare("a", c.Metric.cosine, 5)


@pytest.mark.parametrize("value", [None, b"x", [1], {}, 1j])
def test_refused_values_leave_the_filter_unchanged(value):
    f = Filter().field("x")
    with pytest.raises(TypeError) as e:
        f.equals(value)
    assert str(e.value) == "metadata values must be int, float, bool, or str"
    with pytest.raises(TypeError):
        f.one_of([1, value])
    with pytest.raises(TypeError):
        Filter.in_set("x", [value])
    assert f.matches_all()


def test_int_out_of_range_and_failing_iterables():
    f = Filter().field("x")
    with pytest.raises(RuntimeError):
        f.equals(2**63)
    assert f.equals(2**63 - 1).exact_constraints() == [("x", [2**63 - 1])]

    def broken():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError):
        f.one_of(broken())
    assert f.exact_constraints() == [("x", [2**63 - 1])]


@pytest.mark.parametrize("call", [
    lambda: Filter().one_of(5),
    lambda: Filter.in_set("a", 5),
    lambda: Filter().matches([("a", 1)]),
    lambda: Filter().and_(5),
    lambda: Filter().or_("x"),
    lambda: Filter.not_({}),
    lambda: Filter().field(1),
    lambda: Filter().contains(1),
    lambda: Filter.has_substring(1, "x"),
    lambda: Filter().and_(None),
    lambda: Filter().field(arg0="a"),
])
def test_incompatible_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_of_the_factories():
    f = Filter.compare(value=1, op="eq", field="a")
    assert f.exact_constraints() == [("a", [1])]
    assert Filter.in_set(values=[2], field="b").exact_constraints() == [("b", [2])]
    assert Filter.has_substring(substring="x", field="c").matches({"c": "xyz"})
    assert Filter().matches(payload={})


def test_bytes_field_names():
    assert Filter().field(b"ab").equals(1).exact_constraints() == [("ab", [1])]
    assert Filter().field(bytearray(b"ab")).equals(1).exact_constraints() == [("ab", [1])]
    caf = "caf\u00e9"
    assert Filter.compare(caf.encode(), "eq", 1).exact_constraints() == [(caf, [1])]
    assert Filter.in_set(caf.encode(), [2]).exact_constraints() == [(caf, [2])]
    assert Filter.has_substring(caf.encode(), "x").matches({caf: "axb"}) is True


NOT_UTF8 = b"\xff\xfe"


@pytest.mark.parametrize("call", [
    lambda f: f.field(NOT_UTF8),
    lambda f: f.field(bytearray(NOT_UTF8)),
    lambda f: Filter.compare(NOT_UTF8, "eq", 1),
    lambda f: Filter.compare(field=b"a\xc3", op="eq", value=1),
    lambda f: Filter.in_set(NOT_UTF8, [1]),
    lambda f: Filter.has_substring(NOT_UTF8, "x"),
])
def test_field_names_that_are_not_utf8_are_refused(call):
    # Such a name could never be read back: exact_constraints returns it as str.
    f = Filter().field("a").equals(1)
    with pytest.raises(ValueError, match="^field names must be valid UTF-8$"):
        call(f)
    assert f.equals(2).exact_constraints() == [("a", [1]), ("a", [2])]  # the pending field is kept


@pytest.mark.parametrize("substring", [
    b"\xc3",              # the first byte of "é": would match part of a character
    b"\xff\xfe",
    bytearray(b"\xc3"),
    b"caf\xc3",           # a valid prefix, then a cut character
    b"\xed\xa0\x80",      # an encoded surrogate
    b"\xc0\xaf",          # an overlong "/"
])
@pytest.mark.parametrize("build", [
    lambda f, s: f.field("t").contains(s),
    lambda f, s: Filter.has_substring("t", s),
    lambda f, s: Filter.has_substring(field="t", substring=s),
])
def test_substrings_that_are_not_utf8_are_refused(build, substring):
    f = Filter().field("t").equals("x")
    with pytest.raises(ValueError) as e:
        build(f, substring)
    assert str(e.value) == "substrings must be valid UTF-8"
    assert f.exact_constraints() == [("t", ["x"])]  # the fluent chain is unchanged


@pytest.mark.parametrize("substring, text, expected", [
    (b"caf\xc3\xa9", "caf\u00e9 noir", True),
    (bytearray(b"\xc3\xa9"), "caf\u00e9", True),
    (b"", "anything", True),
    (b"the", "caf\u00e9", False),
])
def test_substrings_given_as_utf8_bytes_match_as_their_text(substring, text, expected):
    assert Filter().field("t").contains(substring).matches({"t": text}) is expected
    assert Filter.has_substring("t", substring).matches({"t": text}) is expected


def test_dict_subclass_payload():
    class D(dict):
        pass

    assert Filter().field("a").equals(1).matches(D(a=1))


def test_long_fluent_chain_builds_prints_matches_and_drops():
    n = 100_000
    f = Filter().field("k")
    for i in range(n):
        f.not_equals(i)
    assert repr(f) == "<Filter>"
    assert f.matches({"k": -1}) and not f.matches({"k": n - 1})
    assert f.exact_constraints() is None
    g = f.and_(Filter.compare("j", "eq", 1))  # shares the deep tree
    h = Filter.not_(f).or_(g)
    assert h.matches({"k": 5}) and not h.matches({"k": -1})
    assert h.matches({"k": -1, "j": 1})
    s = c.SearchStatement()
    s.where = f
    del f, g, h
    assert s.where.matches({"k": -1})
    s.where = Filter()
    del s

    eq = Filter().field("k")
    for i in range(n):
        eq.equals(1)
    constraints = eq.exact_constraints()
    assert len(constraints) == n and constraints[0] == ("k", [1])
    assert eq.matches({"k": 1}) and not eq.matches({"k": 2})
    del eq, constraints

    # or_ and not_ chains grow deep on their left too.
    o = Filter.compare("k", "eq", 0)
    for i in range(1, n):
        o = o.or_(Filter.compare("k", "eq", i))
    assert o.matches({"k": n - 1}) and not o.matches({"k": n})
    neg = Filter.compare("k", "eq", 0)
    for _ in range(n):
        neg = Filter.not_(neg)
    assert neg.matches({"k": 0})
    del o, neg


def test_nan_and_infinity_payloads():
    assert Filter().field("x").lt(math.inf).matches({"x": sys.float_info.max})
    assert Filter().field("x").equals(NAN).matches({"x": 1})


def _vault_with_table():
    db = c.open(":memory:", dimension=2, metric="euclidean", use_default_text_embedder=False)
    vault = db.vault("t")
    values = [3, 2.5, NAN, -0.0, False, True, HELLO, "", None]
    for i, value in enumerate(values):
        data = {"other": 3, "i": i}
        if value is not None:
            data["k"] = value
        vault.place([float(i), 0.0], data)
    return db, vault


def test_where_selects_what_matches_selects():
    db, vault = _vault_with_table()
    records = vault.scan()
    assert len(records) == len(ROWS)
    combined = [LEAVES[0].or_(LEAVES[6]), Filter.not_(LEAVES[5]), Filter().field("i").lt(4),
                Filter().field("i").gte(2).field("k").one_of([2.5, True, ""]), Filter()]
    for f in LEAVES + combined:
        expected = sorted(r["id"] for r in records if f.matches(r["data"]))
        assert sorted(r["id"] for r in vault.scan(where=f)) == expected
        hits = vault.seek([0.0, 0.0], top=len(ROWS), where=f)
        assert sorted(h.id for h in hits) == expected
    db.close()

