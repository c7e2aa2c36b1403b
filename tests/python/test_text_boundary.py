"""Text at the Python boundary.

- Engine messages that hold bytes which are not UTF-8 (a damaged file name
  read from a manifest) still reach Python as the engine's class, or as the
  built-in class of a standard exception, with the bytes escaped.
- Bytes that are not UTF-8 are refused, with ValueError and before anything
  changes, wherever text is stored, names something or is written to a file.
- Paths and codec names are compared as whole texts: a NUL does not cut them.
"""
import os
import shutil

import pytest

from tulvo import _core

# ---------------------------------------------------------------- messages


def _flip(path, needle, offset, bit):
    data = bytearray(path.read_bytes())
    at = data.index(needle) + offset
    data[at] ^= 1 << bit
    path.write_bytes(bytes(data))
    return data[at]


@pytest.fixture(scope="module")
def damaged_source(tmp_path_factory):
    """A database on disk with a segment and a built-in embedder artifact."""
    path = tmp_path_factory.mktemp("source") / "db"
    db = _core.open(str(path), 4)
    db.vault("docs").place([1, 0, 0, 0], {"a": 1})
    db.vault("docs").place_document("hello world")
    db.checkpoint()
    db.close()
    return path


def _damaged_copy(source, tmp_path, name, needle, offset, bit):
    path = tmp_path / "copy"
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(source, path)
    return path, _flip(path / name, needle, offset, bit)


def _open_and_read(path):
    db = _core.open(str(path))
    try:
        db.list_vaults()
    finally:
        db.close()


@pytest.mark.parametrize("name, needle", [
    ("tulvo.manifest", b"vault_0_"),
    ("TEXT_EMBEDDER.manifest", b"text_embedder/default_v1_4"),
])
def test_a_damaged_file_name_in_a_manifest_is_a_storage_error(damaged_source, tmp_path,
                                                              name, needle):
    # The high bit of the first letter: 'v' (0x76) becomes 0xf6, 't' 0xf4.
    path, byte = _damaged_copy(damaged_source, tmp_path, name, needle, 0, 7)
    with pytest.raises(_core.TulvoError) as e:
        _open_and_read(path)
    assert type(e.value) is _core.StorageError
    message = str(e.value)
    assert e.value.args == (message,)
    assert f"\\x{byte:02x}" in message  # the byte is shown, escaped
    message.encode("utf-8")  # and the text is printable anywhere


@pytest.mark.parametrize("name, needle, length", [
    ("tulvo.manifest", b"vault_0_", 28),
    ("TEXT_EMBEDDER.manifest", b"text_embedder/", 37),
])
def test_every_high_bit_flip_of_a_manifest_file_name_is_a_tulvo_error(
        damaged_source, tmp_path, name, needle, length):
    # Only the high bit makes a name that is not UTF-8: a flip of a lower bit
    # of an ASCII letter leaves another ASCII letter.
    outcomes = set()
    for offset in range(length):
        path, _ = _damaged_copy(damaged_source, tmp_path, name, needle, offset, 7)
        try:
            _open_and_read(path)
            outcomes.add("opened")
        except _core.TulvoError as e:
            str(e).encode("utf-8")
            outcomes.add(type(e).__name__)
    assert outcomes <= {"opened", "StorageError"}, outcomes


BAD = b"name \xff\xc3 end"
SHOWN = "name \\xff\\xc3 end"


@pytest.mark.parametrize("name", ["TulvoError", "DimensionMismatch", "InvalidVector", "ConfigError",
                                  "NotFound", "StorageError", "LockConflict", "ParseError"])
def test_engine_messages_that_are_not_utf8_keep_their_class(probe, name):
    with pytest.raises(getattr(_core, name)) as e:
        probe.raise_engine(name, BAD)
    assert type(e.value) is getattr(_core, name) and e.value.args == (SHOWN,)


@pytest.mark.parametrize("kind, cls", [
    ("out_of_range", IndexError), ("invalid_argument", ValueError), ("domain_error", ValueError),
    ("length_error", ValueError), ("range_error", ValueError), ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError), ("logic_error", RuntimeError), ("system_error", RuntimeError),
])
def test_standard_messages_that_are_not_utf8_keep_their_class(probe, kind, cls):
    with pytest.raises(cls) as e:
        probe.raise_engine(kind, BAD)
    assert type(e.value) is cls and not isinstance(e.value, _core.TulvoError)
    assert str(e.value).startswith(SHOWN) and e.value.args == (str(e.value),)
    # Valid UTF-8 comes through byte for byte, as pybind11 itself gives it.
    with pytest.raises(cls) as e:
        probe.raise_engine(kind, "caf\u00e9 \u2014 ok")
    assert str(e.value).startswith("caf\u00e9 \u2014 ok")


def test_file_system_errors_show_their_paths(probe):
    with pytest.raises(RuntimeError) as e:
        probe.raise_engine("filesystem_error", b"/tmp/seg\xf6.segment")
    assert type(e.value) is RuntimeError
    assert "cannot rename" in str(e.value) and "/tmp/seg\\xf6.segment" in str(e.value)


def test_other_standard_exceptions_keep_pybind11s_translation(probe):
    with pytest.raises(MemoryError) as e:
        probe.raise_engine("bad_alloc", "")
    assert str(e.value) == "std::bad_alloc"
    with pytest.raises(RuntimeError) as e:  # a nested cause is chained
        probe.raise_engine("nested", "outer")
    assert str(e.value) == "outer"
    assert type(e.value.__cause__) is ValueError and str(e.value.__cause__) == "inner outer"
    with pytest.raises(RuntimeError, match="^unknown kind x$"):
        probe.raise_engine("x", "")


# ---------------------------------------------------------------- refused text

NOT_UTF8 = b"\xff\xfe"
ID = "0123456789abcdef0123456789abcdef"


def _embed(texts):
    return [[1.0, 0.0, 0.0, 0.0] for _ in texts]


@pytest.fixture
def store(tmp_path):
    """A database on disk with one vault and one record, and its observable state."""
    path = tmp_path / "db"
    db = _core.open(str(path), 4)
    db.vault("v").place([1, 0, 0, 0], {"k": 1}, id=ID)
    db.checkpoint()

    def state():
        v = db.vault("v")
        return (db.list_vaults(), v.count(), (path / "wal.log").stat().st_size,
                sorted(os.listdir(path)), v.fetch(ID))

    yield db, state
    db.close()


def _txn_place(db):
    with db.begin_transaction() as t:
        t.vault("v").place([0, 1, 0, 0], {}, id=NOT_UTF8)


def _txn_erase(db):
    with db.begin_transaction() as t:
        t.vault("v").erase(NOT_UTF8 + ID.encode())


def _txn_vault(db):
    with db.begin_transaction() as t:
        t.vault(NOT_UTF8).place([0, 1, 0, 0])


REFUSED = [
    # (what the message names, call on (db, vault))
    ("vault names", lambda db, v: db.vault(NOT_UTF8)),
    ("vault names", lambda db, v: db.vault(bytearray(NOT_UTF8))),
    ("vault names", lambda db, v: db.quantize(NOT_UTF8)),
    ("vault names", lambda db, v: _txn_vault(db)),
    ("TQL text", lambda db, v: db.query(b"insert into \xff vector [1, 0, 0, 0] yield")),
    ("TQL text", lambda db, v: _core.validate_tql(b"scan in \xff yield")),
    ("TQL text", lambda db, v: _core.tokenize_tql(b"scan in \xff yield")),
    ("TQL text", lambda db, v: _core.parse_tql(b"scan in \xff yield")),
    ("record ids", lambda db, v: v.place([0, 1, 0, 0], id=NOT_UTF8)),
    ("record ids", lambda db, v: v.place_document("text", id=NOT_UTF8)),
    ("record ids", lambda db, v: v.place_many([{"vector": [0, 1, 0, 0], "id": NOT_UTF8}])),
    ("record ids", lambda db, v: v.place_many([{"text": "t", "id": NOT_UTF8}])),
    ("record ids", lambda db, v: v.erase(ID.encode()[:-2] + b"\xff\xfe")),
    ("record ids", lambda db, v: v.fetch(NOT_UTF8)),
    ("record ids", lambda db, v: _txn_place(db)),
    ("record ids", lambda db, v: _txn_erase(db)),
    ("document text", lambda db, v: v.place_document(NOT_UTF8)),
    ("document text", lambda db, v: v.place_document(b"caf\xc3")),
    ("document text", lambda db, v: v.place_many([{"text": NOT_UTF8}])),
    ("search text", lambda db, v: v.seek_text(NOT_UTF8)),
    ("search text", lambda db, v: v.seek_hybrid([1, 0, 0, 0], NOT_UTF8)),
    ("metadata keys", lambda db, v: v.place([0, 1, 0, 0], {NOT_UTF8: 1})),
    ("metadata keys", lambda db, v: v.place_document("t", {NOT_UTF8: 1})),
    ("attachment fields",
     lambda db, v: v.place([0, 1, 0, 0], document=_core.DocumentAttachment(NOT_UTF8))),
    ("embedder providers", lambda db, v: _core.Config().text_embedder(_embed, NOT_UTF8)),
    ("embedder models", lambda db, v: _core.Config().text_embedder(_embed, model=NOT_UTF8)),
    ("embedder revisions", lambda db, v: _core.Config().text_embedder(_embed, revision=NOT_UTF8)),
]


@pytest.mark.parametrize("what, call", REFUSED)
def test_text_that_is_not_utf8_is_refused_before_anything_changes(store, what, call):
    db, state = store
    before = state()
    with pytest.raises(ValueError) as e:
        call(db, db.vault("v"))
    assert type(e.value) is ValueError and str(e.value) == f"{what} must be valid UTF-8"
    assert state() == before


@pytest.mark.parametrize("field", ["text", "uri", "mime_type"])
def test_attachment_fields_refuse_text_that_is_not_utf8(field):
    d = _core.DocumentAttachment("t", "u", "m")
    with pytest.raises(ValueError, match="^attachment fields must be valid UTF-8$"):
        setattr(d, field, NOT_UTF8)
    assert (d.text, d.uri, d.mime_type) == ("t", "u", "m")
    with pytest.raises(ValueError, match="^attachment fields must be valid UTF-8$"):
        _core.DocumentAttachment(**{"text": "t", field: NOT_UTF8})
    for obj, name in [(_core.ChunkInfo(), "document_key"), (_core.EmbeddingLineage(), "provider"),
                      (_core.EmbeddingLineage(), "model"), (_core.EmbeddingLineage(), "revision")]:
        with pytest.raises(ValueError, match="^attachment fields must be valid UTF-8$"):
            setattr(obj, name, NOT_UTF8)
        assert getattr(obj, name) == ""


@pytest.mark.parametrize("field, what", [
    ("model", "embedder models"), ("revision", "embedder revisions"),
    ("storage_path", "embedder storage paths"),
])
def test_local_embedder_config_refuses_text_that_is_not_utf8(field, what):
    c = _core.LocalEmbedderConfig()
    before = (c.model, c.revision, c.storage_path)
    with pytest.raises(ValueError) as e:
        setattr(c, field, NOT_UTF8)
    assert str(e.value) == f"{what} must be valid UTF-8"
    assert (c.model, c.revision, c.storage_path) == before
    with pytest.raises(ValueError) as e:
        _core.LocalEmbedderConfig(**{field: NOT_UTF8})
    assert str(e.value) == f"{what} must be valid UTF-8"


@pytest.mark.parametrize("keyword, what", [
    ("embedder_provider", "embedder providers"), ("embedder_model", "embedder models"),
    ("embedder_revision", "embedder revisions"),
])
def test_open_refuses_embedder_strings_that_are_not_utf8_before_creating_anything(
        tmp_path, keyword, what):
    path = tmp_path / "db"
    with pytest.raises(ValueError) as e:
        _core.open(str(path), 4, embedder=_embed, **{keyword: NOT_UTF8})
    assert str(e.value) == f"{what} must be valid UTF-8"
    assert not path.exists()


def test_paths_that_are_not_utf8_are_refused(tmp_path):
    path = os.fsencode(tmp_path) + b"/db\xff"
    for call in (lambda: _core.open(path, 4), lambda: _core.open_with_config(path, _core.Config())):
        with pytest.raises(ValueError, match="^database paths must be valid UTF-8$"):
            call()
    with pytest.raises(ValueError, match="^log paths must be valid UTF-8$"):
        _core.replay_wal(path + b"/wal.log")
    assert os.listdir(tmp_path) == []


def test_the_bug_report_vault_name(tmp_path):
    path = str(tmp_path / "db")
    db = _core.open(path, 4)
    with pytest.raises(ValueError, match="^vault names must be valid UTF-8$"):
        db.vault(b"\xff\xfe")
    assert db.list_vaults() == []
    db.close()
    with _core.open(path) as db:
        assert db.list_vaults() == []


def test_valid_utf8_given_as_bytes_is_still_accepted(tmp_path):
    path = tmp_path / "caf\u00e9"
    db = _core.open(os.fsencode(path), 4)
    assert db.path == str(path)
    v = db.vault("caf\u00e9".encode())
    rid = v.place([1, 0, 0, 0], {"caf\u00e9".encode(): "x"}, id=ID.encode())
    doc = v.place_document(bytearray("na\u00efve text", "utf-8"))
    assert db.list_vaults() == ["caf\u00e9"] and rid == v.fetch(ID.encode())["id"]
    assert v.fetch(doc)["document"].text == "na\u00efve text"
    assert len(v.seek_text("na\u00efve".encode(), top=2)) == 2
    db.vault("w").place([1, 0, 0, 0], {"k": "caf\u00e9"})
    assert len(db.query('scan in w where k = "caf\u00e9" yield'.encode())) == 1
    assert _core.parse_tql(b'fetch from v id "\xc3\xa9" yield').id == "\u00e9"
    db.close()
    with _core.open(str(path)) as db:
        assert db.list_vaults() == ["caf\u00e9", "w"] and db.vault("caf\u00e9").count() == 2


# ---------------------------------------------------------------- whole texts


@pytest.mark.parametrize("name", ["pq\x00", "sq8\x00x", "\x00", "none\x00"])
def test_a_codec_name_is_compared_whole(name):
    with pytest.raises(_core.ConfigError) as e:
        _core.open(":memory:", 4, quantization=name)
    assert type(e.value) is _core.ConfigError and str(e.value) == "unknown quantization codec name"
    with pytest.raises(_core.ConfigError, match="^unknown quantization codec name$"):
        _core.QuantParams(codec=name)


def test_the_bug_report_codec(tmp_path):
    with pytest.raises(_core.ConfigError, match="^unknown quantization codec name$"):
        _core.open(str(tmp_path / "db"), 4, quantization="pq\x00")
    assert not (tmp_path / "db").exists()
    assert _core.open(":memory:", 4, quantization="pq").config.quantization_val.codec == "pq"


def test_a_path_with_a_nul_is_refused_before_a_file_is_touched(tmp_path):
    path = str(tmp_path / "db")
    for call in (lambda: _core.open(path + "\x00x", 4),
                 lambda: _core.open_with_config(path + "\x00x", _core.Config().dimension(4))):
        with pytest.raises(ValueError, match="^database paths must not contain NUL characters$"):
            call()
    assert os.listdir(tmp_path) == []  # not "db": the text before the NUL
    _core.open(path, 4).close()
    with pytest.raises(ValueError, match="^log paths must not contain NUL characters$"):
        _core.replay_wal(path + "/wal.log\x00x")
    storage_nul = "^embedder storage paths must not contain NUL characters$"
    with pytest.raises(ValueError, match=storage_nul):
        _core.LocalEmbedderConfig(storage_path=str(tmp_path / "emb\x00x"))
    c = _core.LocalEmbedderConfig()
    with pytest.raises(ValueError, match=storage_nul):
        c.storage_path = str(tmp_path / "emb\x00x")
    assert c.storage_path == "" and sorted(os.listdir(tmp_path)) == ["db"]
