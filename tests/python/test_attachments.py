"""Record attachments: plain data holders with type-checked fields."""
import pytest

from tulvo import _core as c

U32_MAX = 2**32 - 1


@pytest.mark.parametrize("cls, fields", [
    (c.DocumentAttachment, ["text", "uri", "mime_type"]),
    (c.ChunkInfo, ["document_key", "ordinal", "char_start", "char_end"]),
    (c.EmbeddingLineage, ["provider", "model", "revision", "attributes"]),
])
def test_surface(cls, fields):
    assert [n for n in vars(cls) if not n.startswith("_")] == fields
    assert cls.__doc__ is None
    for f in fields:
        assert getattr(cls, f).__doc__ == "", f  # pybind11's text for no docstring


def test_document_constructors():
    d = c.DocumentAttachment()
    assert (d.text, d.uri, d.mime_type) == ("", "", "text/plain")
    assert repr(d) == "<DocumentAttachment mime_type='text/plain'>"
    d = c.DocumentAttachment("some text")
    assert (d.text, d.uri, d.mime_type) == ("some text", "", "text/plain")
    d = c.DocumentAttachment(text="t", mime_type="text/markdown")
    assert (d.text, d.uri, d.mime_type) == ("t", "", "text/markdown")
    assert repr(c.DocumentAttachment("a", "b", "c")) == "<DocumentAttachment mime_type='c'>"
    assert repr(c.DocumentAttachment("a", mime_type="x'y")) == "<DocumentAttachment mime_type='x'y'>"
    for call in (lambda: c.DocumentAttachment(uri="u"), lambda: c.DocumentAttachment(mime_type="m"),
                 lambda: c.DocumentAttachment(1)):
        with pytest.raises(TypeError):
            call()
    d.text = "x"
    assert d.text == "x"


def test_chunk_numbers_are_unsigned_32_bit():
    ch = c.ChunkInfo()
    assert (ch.document_key, ch.ordinal, ch.char_start, ch.char_end) == ("", 0, 0, 0)
    assert repr(ch) == "<ChunkInfo key='' ordinal=0>"
    ch.ordinal = U32_MAX
    assert repr(ch) == "<ChunkInfo key='' ordinal=4294967295>"
    for field in ("ordinal", "char_start", "char_end"):
        setattr(ch, field, 7)
        for bad in (-1, U32_MAX + 1, 1.0, "1", None):
            with pytest.raises(TypeError):
                setattr(ch, field, bad)
            assert getattr(ch, field) == 7
        setattr(ch, field, True)
        assert getattr(ch, field) == 1
    ch.char_start, ch.char_end = 10, 5
    assert (ch.char_start, ch.char_end) == (10, 5)
    ch.document_key = "doc"
    assert repr(ch) == "<ChunkInfo key='doc' ordinal=1>"


def test_lineage_attributes():
    lin = c.EmbeddingLineage()
    assert (lin.provider, lin.model, lin.revision, lin.attributes) == ("", "", "", {})
    lin.provider, lin.model, lin.revision = "p", "m", "r"
    assert repr(lin) == "<EmbeddingLineage provider='p' model='m'>"
    lin.attributes = {"b": 1, "a": 2.5, "c": True, "d": "x"}
    assert list(lin.attributes.items()) == [("a", 2.5), ("b", 1), ("c", True), ("d", "x")]
    assert type(lin.attributes["c"]) is bool
    first, second = lin.attributes, lin.attributes
    assert first == second and first is not second
    lin.attributes["k"] = 1
    assert "k" not in lin.attributes
    with pytest.raises(TypeError) as e:
        lin.attributes = {"z": 0, "k": [1]}
    assert str(e.value) == "metadata values must be int, float, bool, or str"
    with pytest.raises(TypeError):
        lin.attributes = [("a", 1)]
    assert lin.attributes == {"a": 2.5, "b": 1, "c": True, "d": "x"}


@pytest.mark.parametrize("make, field", [
    (c.DocumentAttachment, "text"), (c.DocumentAttachment, "uri"),
    (c.DocumentAttachment, "mime_type"), (c.ChunkInfo, "document_key"),
    (c.EmbeddingLineage, "provider"), (c.EmbeddingLineage, "model"),
    (c.EmbeddingLineage, "revision"),
])
def test_string_fields(make, field):
    obj = make()
    setattr(obj, field, "caf\u00e9")
    assert getattr(obj, field) == "caf\u00e9"
    setattr(obj, field, b"raw")
    assert getattr(obj, field) == "raw"
    with pytest.raises(TypeError):
        setattr(obj, field, 5)
    assert getattr(obj, field) == "raw"
    # Half a letter is refused, so the field (stored with a record) always
    # reads back, and so does the representation that shows it.
    with pytest.raises(ValueError) as e:
        setattr(obj, field, b"\xc3")
    assert str(e.value) == "attachment fields must be valid UTF-8"
    assert getattr(obj, field) == "raw"
    repr(obj)
    setattr(obj, field, bytearray("caf\u00e9", "utf-8"))
    assert getattr(obj, field) == "caf\u00e9"


def test_instances_compare_by_identity():
    assert c.ChunkInfo() != c.ChunkInfo()
