"""TQL tools without a database: validate_tql, tokenize_tql, parse_tql and Token."""
import pytest

from tulvo import _core as c

K = c.TokenKind


def _user_doc(f):
    return f.__doc__.split("\n", 1)[1].strip() if "\n" in f.__doc__ else ""


def test_docstrings():
    assert _user_doc(c.tokenize_tql) == (
        "Tokenize a TQL source string. Returns a list of Token objects.")
    assert _user_doc(c.validate_tql).startswith("Validate a TQL statement.")
    doc = _user_doc(c.parse_tql)
    assert doc.startswith("Parse a TQL statement into its abstract syntax tree.")
    names = ["SearchStatement", "FetchStatement", "ScanStatement", "InsertStatement",
             "DeleteStatement"]
    positions = [doc.index(n) for n in names]
    assert positions == sorted(positions) and "isinstance" in doc
    assert c.Token.__doc__ is None
    assert [n for n in vars(c.Token) if not n.startswith("_")] == [
        "kind", "text", "number", "is_integer"]


def _tokens(source):
    return [(t.kind, t.text, t.number, t.is_integer) for t in c.tokenize_tql(source)]


END = (K.end, "", 0.0, False)

# Each text with its tokens, worked out by hand from the tokenizer's rules.
TOKEN_TABLE = [
    ("", [END]),
    ("# only a comment", [END]),
    ("  \t\n# c\n  ", [END]),
    ("a<=b", [(K.word, "a", 0.0, False), (K.punct, "<=", 0.0, False),
              (K.word, "b", 0.0, False), END]),
    ("=>", [(K.punct, "=", 0.0, False), (K.punct, ">", 0.0, False), END]),
    ("-5", [(K.number, "-5", -5.0, True), END]),
    ("- 5", [(K.punct, "-", 0.0, False), (K.number, "5", 5.0, True), END]),
    ("1.", [(K.number, "1.", 1.0, False), END]),
    ("007 2.25", [(K.number, "007", 7.0, True), (K.number, "2.25", 2.25, False), END]),
    ("1e5", [(K.number, "1", 1.0, True), (K.word, "e5", 0.0, False), END]),
    ('"a#b" x', [(K.string, "a#b", 0.0, False), (K.word, "x", 0.0, False), END]),
    ('""', [(K.string, "", 0.0, False), END]),
    ("$q_1", [(K.punct, "$", 0.0, False), (K.word, "q_1", 0.0, False), END]),
    ('"caf\u00e9"', [(K.string, "caf\u00e9", 0.0, False), END]),
]


@pytest.mark.parametrize("source, expected", TOKEN_TABLE)
def test_token_table(source, expected):
    assert _tokens(source) == expected
    assert _tokens(source.encode()) == expected
    assert _tokens(bytearray(source.encode())) == expected
    assert len(c.tokenize_tql(source=source)) == len(expected)


def test_token_objects():
    [t] = c.tokenize_tql("")
    assert t.kind == K.end and repr(t) == "<Token kind=4 text=''>"
    assert repr(c.Token()) == "<Token kind=4 text=''>"
    d = c.Token()
    assert (d.kind, d.text, d.number, d.is_integer) == END
    word, num, end = c.tokenize_tql("seek 3")
    assert repr(word) == "<Token kind=0 text='seek'>"
    assert repr(num) == "<Token kind=1 text='3'>"
    assert type(num.number) is float
    for field in ("kind", "text", "number", "is_integer"):
        with pytest.raises(AttributeError):
            setattr(d, field, getattr(d, field))
    [q, e] = c.tokenize_tql("\"it's\"")
    assert repr(q) == "<Token kind=2 text='it's'>"


VALID = [
    ("seek in docs nearest [1, 2] top 3 yield", c.SearchStatement),
    ("fetch from docs id \"abc\" yield", c.FetchStatement),
    ("scan in docs where a = 1 limit 2 yield", c.ScanStatement),
    ("place in docs vector [0.5] data {\"k\": 1}", c.InsertStatement),
    ("erase from docs id \"abc\"", c.DeleteStatement),
]


@pytest.mark.parametrize("source, cls", VALID)
def test_parse_gives_the_statement_class(source, cls):
    assert c.validate_tql(source) is None and c.validate_tql(source=source) is None
    s = c.parse_tql(source=source)
    assert type(s) is cls
    others = [k for _, k in VALID if k is not cls]
    assert not any(isinstance(s, k) for k in others)


def test_parsed_values():
    s = c.parse_tql('seek in v nearest $q top 2.9 threshold 0.5 where a = 1 and b in [2, "x"] '
                    "rank_by score project x, y yield")
    assert (s.vault, s.query.binding, s.query.literal) == ("v", "q", [])
    assert (s.top, s.threshold, s.rank_by, s.projection) == (2, 0.5, "score", ["x", "y"])
    assert s.where.exact_constraints() == [("a", [1]), ("b", [2, "x"])]
    assert repr(s.query) == "<VectorRef binding='q'>"
    i = c.parse_tql('place in v vector [0.1, 2] data {"z": 1.5, "a": true, "a": 2}')
    assert i.vector == [0.10000000149011612, 2.0]
    assert i.data == {"a": True, "z": 1.5}
    f = c.parse_tql('fetch from v id "x-y" yield')
    assert repr(f) == "<FetchStatement vault='v' id='x-y'>"
    sc = c.parse_tql("scan in v offset 3 yield")
    assert (sc.offset, sc.limit) == (3, None) and sc.where.matches_all()


PARSE_ERRORS = [
    ("", "TQL: expected a statement keyword, got ''"),
    ("select * from t", "TQL: expected a statement keyword, got 'select'"),
    ("seek in v nearest [1] top x yield", "TQL: expected a number"),
    ("seek in v nearest [1]", "TQL: expected 'yield'"),
    ("seek in v nearest [1] 5 yield", "TQL: unexpected token '5' in seek"),
    ("scan in v where a == 1 yield", "TQL: unknown comparator '=='"),
    ("fetch v", "TQL: expected 'from'"),
]


@pytest.mark.parametrize("source, message", PARSE_ERRORS)
def test_parse_errors(source, message):
    for fn in (c.validate_tql, c.parse_tql):
        with pytest.raises(c.ParseError) as e:
            fn(source)
        assert str(e.value) == message
    assert c.tokenize_tql(source)[-1].kind == K.end  # tokenizing alone succeeds


@pytest.mark.parametrize("fn", [c.validate_tql, c.tokenize_tql, c.parse_tql])
def test_unterminated_string_is_the_root_error(fn):
    with pytest.raises(c.TulvoError) as e:
        try:
            fn('fetch from v id "abc')
        except c.ParseError:
            pytest.fail("ParseError caught an unterminated string")
    assert type(e.value) is c.TulvoError
    assert str(e.value) == "TQL: unterminated string literal"


@pytest.mark.parametrize("fn", [c.validate_tql, c.tokenize_tql, c.parse_tql])
def test_number_out_of_range_is_index_error(fn):
    with pytest.raises(IndexError):
        fn("seek in v nearest [" + "9" * 400 + "] yield")


@pytest.mark.parametrize("fn", [c.validate_tql, c.tokenize_tql, c.parse_tql])
def test_source_must_be_text(fn):
    for bad in (None, 5, ["seek"]):
        with pytest.raises(TypeError):
            fn(bad)


def test_split_utf8_letter_in_tokens_and_messages():
    # Outside a string an accented letter is two one-byte punctuation tokens;
    # their texts are not valid UTF-8 alone and raise when read, never worse.
    tokens = c.tokenize_tql("\u00e9")
    assert [t.kind for t in tokens] == [K.punct, K.punct, K.end]
    for t in tokens[:2]:
        with pytest.raises(UnicodeDecodeError):
            t.text
        with pytest.raises(UnicodeDecodeError):
            repr(t)
    # The parser's message carries the first byte of the letter: the
    # translation escapes it, so the caller still gets ParseError (not the
    # interpreter's UnicodeDecodeError) with a readable message.
    for source, message in [
        ("\u00e9", "TQL: expected a statement keyword, got '\\xc3'"),
        (b"seek in v nearest [1] \xc3\xa9 yield", "TQL: unexpected token '\\xc3' in seek"),
        ("scan in v where a \u00e9 1", "TQL: unknown comparator '\\xc3'"),
    ]:
        for fn in (c.validate_tql, c.parse_tql):
            with pytest.raises(c.ParseError) as e:
                fn(source)
            assert type(e.value) is c.ParseError and e.value.args == (message,)
    # Whole letters inside string literals pass through.
    assert c.parse_tql('fetch from v id "\u00e9" yield').id == "\u00e9"


def test_no_state_between_calls():
    a = c.parse_tql("scan in v where a = 1 yield")
    b = c.parse_tql("scan in v where a = 1 yield")
    assert a is not b and a.where is not b.where
    a.where.field("z").equals(2)
    assert b.where.exact_constraints() == [("a", [1])]
