"""replay_wal over logs written byte by byte from the record layout.

Record: magic 0x5C0B7A01 (u32 LE), op (u8), vault (u32 length + bytes), 16 id
bytes, the op's body, then the CRC-32C of every byte before it (u32 LE).
Bodies: insert (1) and insert_ex (4) a u16 count of floats, the floats and the
payload, insert_ex then the three attachment blocks; insert_quantized (7) the
codec (u8), a u16 code length, the code, the payload and the three blocks;
every other op none. Payload: u32 count, then per entry key, type tag (0 i64,
1 f64, 2 bool u8, 3 string) and value. Each attachment block: a presence byte,
then its fields.
"""
import gc
import pathlib
import struct
import uuid

import pytest

from tulvo import _core as c


def _crc32c_table():
    table = []
    for n in range(256):
        v = n
        for _ in range(8):
            v = (v >> 1) ^ 0x82F63B78 if v & 1 else v >> 1
        table.append(v)
    return table


_TABLE = _crc32c_table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def test_crc32c_check_value():
    assert crc32c(b"123456789") == 0xE3069283


def s(text):
    raw = text if isinstance(text, bytes) else text.encode()
    return struct.pack("<I", len(raw)) + raw


def payload(d):
    out = struct.pack("<I", len(d))
    for k in sorted(d, key=lambda k: k if isinstance(k, bytes) else k.encode()):
        v = d[k]
        out += s(k)
        if isinstance(v, bool):
            out += b"\x02" + bytes([v])
        elif isinstance(v, int):
            out += b"\x00" + struct.pack("<q", v)
        elif isinstance(v, float):
            out += b"\x01" + struct.pack("<d", v)
        else:
            out += b"\x03" + s(v)
    return out


def blocks(document=None, chunk=None, lineage=None):
    out = b""
    if document is None:
        out += b"\x00"
    else:
        out += b"\x01" + s(document[0]) + s(document[1]) + s(document[2])
    if chunk is None:
        out += b"\x00"
    else:
        out += b"\x01" + s(chunk[0]) + struct.pack("<III", *chunk[1:])
    if lineage is None:
        out += b"\x00"
    else:
        out += b"\x01" + s(lineage[0]) + s(lineage[1]) + s(lineage[2]) + payload(lineage[3])
    return out


def record(op, vault, rid, body=b""):
    head = struct.pack("<IB", 0x5C0B7A01, op) + s(vault) + rid.bytes + body
    return head + struct.pack("<I", crc32c(head))


def insert(vault, rid, vector, data, **attachments):
    body = struct.pack("<H", len(vector)) + struct.pack(f"<{len(vector)}f", *vector)
    body += payload(data)
    if attachments:
        return record(4, vault, rid, body + blocks(**attachments))
    return record(1, vault, rid, body)


def insert_quantized(vault, rid, codec, code, data, **attachments):
    body = struct.pack("<BH", codec, len(code)) + code + payload(data) + blocks(**attachments)
    return record(7, vault, rid, body)


def erase(vault, rid):
    return record(3, vault, rid)


NIL = uuid.UUID(int=0)
BEGIN = record(5, "", NIL)
COMMIT = record(6, "", NIL)
A = uuid.UUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")
B = uuid.UUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c")


@pytest.fixture
def log(tmp_path):
    def write(*records):
        path = tmp_path / "wal.log"
        path.write_bytes(b"".join(records))
        return str(path)
    return write


def ops(entries):
    return [(int(e.op), e.id) for e in entries]


def test_surface():
    assert c.WalEntry.__doc__ == "One replayed write-ahead log record."
    assert [n for n in vars(c.WalEntry) if not n.startswith("_")] == [
        "op", "vault", "id", "vector", "data", "document", "chunk", "lineage"]
    docs = {"id": "Record identifier this entry applies to.",
            "vector": "Vector payload; empty for erases and transaction markers.",
            "data": "Metadata payload."}
    for name in ("op", "vault", "id", "vector", "data", "document", "chunk", "lineage"):
        assert getattr(c.WalEntry, name).__doc__ == docs.get(name, ""), name
    doc = c.replay_wal.__doc__.split("\n", 1)[1].strip()
    assert doc.startswith("Replay a write-ahead log file without opening the database.")
    with pytest.raises(TypeError):
        c.WalEntry()


def test_missing_and_empty_logs(tmp_path, log):
    assert c.replay_wal(str(tmp_path / "absent.log")) == []
    assert c.replay_wal(log()) == []
    assert c.replay_wal(str(tmp_path)) == []  # a directory holds no records


def test_valid_log(log):
    path = log(insert("docs", A, [1.0, 2.0], {"k": 1}), erase("docs", A))
    first, second = c.replay_wal(path=path)
    assert first.op == c.WalOp.insert and first.vault == "docs" and first.id == str(A)
    assert first.vector == (1.0, 2.0) and first.data == {"k": 1}
    assert (first.document, first.chunk, first.lineage) == (None, None, None)
    assert second.op == c.WalOp.erase and second.id == str(A)
    assert second.vector == () and second.data == {}
    assert repr(second) == f"<WalEntry vault='docs' id='{A}'>"


def test_properties_read_fresh_copies_and_are_read_only(log):
    [e] = c.replay_wal(log(insert("v", A, [0.1], {"z": "t", "a": 2.5})))
    assert e.vector == (0.10000000149011612,) and e.vector == e.vector
    d = e.data
    assert list(d) == ["a", "z"]
    d["new"] = 1
    assert "new" not in e.data
    for name in ("op", "vault", "id", "vector", "data", "document"):
        with pytest.raises(AttributeError):
            setattr(e, name, None)


def test_attachments_are_views_of_the_entry(log):
    path = log(insert("v", A, [1.0], {}, document=("text", "u", "text/x"),
                      chunk=("key", 1, 2, 3), lineage=("p", "m", "r", {"b": True})))
    [e] = c.replay_wal(path)
    assert e.op == c.WalOp.insert_ex
    doc, chunk, lin = e.document, e.chunk, e.lineage
    assert (doc.text, doc.uri, doc.mime_type) == ("text", "u", "text/x")
    assert (chunk.document_key, chunk.ordinal, chunk.char_start, chunk.char_end) == ("key", 1, 2, 3)
    assert (lin.provider, lin.model, lin.revision, lin.attributes) == ("p", "m", "r", {"b": True})
    doc.text = "changed"
    assert e.document.text == "changed"
    del e
    gc.collect()
    # The views keep their entry alive.
    assert doc.text == "changed" and chunk.ordinal == 1 and lin.attributes == {"b": True}
    assert c.replay_wal(path)[0].document.text == "text"  # the file is never written


def test_document_only(log):
    [e] = c.replay_wal(log(insert("v", A, [1.0], {}, document=("t", "", "text/plain"))))
    assert e.op == c.WalOp.insert_ex and e.chunk is None and e.lineage is None
    assert isinstance(e.document, c.DocumentAttachment)


def test_transaction_windows(log):
    committed = log(BEGIN, insert("v", A, [1.0], {}), insert("v", B, [2.0], {}), COMMIT)
    assert ops(c.replay_wal(committed)) == [(1, str(A)), (1, str(B))]
    unfinished = log(insert("v", A, [1.0], {}), BEGIN, insert("v", B, [2.0], {}))
    assert ops(c.replay_wal(unfinished)) == [(1, str(A))]
    restarted = log(BEGIN, insert("v", A, [1.0], {}), BEGIN, erase("v", B), COMMIT)
    assert ops(c.replay_wal(restarted)) == [(3, str(B))]


def _flip(data, at):
    out = bytearray(data)
    out[at] ^= 0x40
    return bytes(out)


def test_torn_and_damaged_logs(log):
    r1 = insert("v", A, [1.0], {"k": 1})
    r2 = insert("v", B, [2.0], {"k": 2})
    r3 = erase("v", A)
    full = r1 + r2 + r3
    assert len(c.replay_wal(log(full))) == 3
    cases = [
        ("torn last record", full[:-1], 2),
        ("last record cut in its body", full[:-len(r3) + 5], 2),
        ("byte changed in the last record", _flip(full, len(full) - 6), 2),
        ("byte changed in the first record", _flip(full, 10), 0),
        ("bad magic in the middle", r1 + _flip(r2, 0) + r3, 1),
        ("trailing garbage", full + b"\x01\x7a\x0b", 3),
    ]
    for name, data, count in cases:
        entries = c.replay_wal(log(data))
        assert ops(entries) == ops(c.replay_wal(log(full)))[:count], name
    # A damaged commit marker drops its whole transaction.
    txn = r1 + BEGIN + r2 + COMMIT
    assert ops(c.replay_wal(log(txn))) == [(1, str(A)), (1, str(B))]
    assert ops(c.replay_wal(log(txn[:-2]))) == [(1, str(A))]


def test_quantized_insert_has_no_member(log):
    path = log(insert_quantized("v", A, 3, b"\x01\x02", {"k": "x"}, chunk=("c", 4, 5, 6)))
    [e] = c.replay_wal(path)
    assert int(e.op) == 7 and e.op.name == "???"
    assert repr(e.op) == "<WalOp.???: 7>"
    assert all(e.op != m for m in c.WalOp.__members__.values())
    assert e.vector == () and e.data == {"k": "x"}
    assert e.chunk.ordinal == 4 and e.document is None


def test_unknown_op_keeps_vault_and_id(log):
    [e] = c.replay_wal(log(record(9, "v", A)))
    assert int(e.op) == 9 and e.vault == "v" and e.id == str(A) and e.data == {}


def test_markers_never_appear(log):
    entries = c.replay_wal(log(BEGIN, COMMIT, BEGIN, erase("v", A), COMMIT))
    assert [e.op for e in entries] == [c.WalOp.erase]


def test_path_types(tmp_path, log):
    path = log(erase("v", A))
    assert len(c.replay_wal(path.encode())) == 1
    assert len(c.replay_wal(bytearray(path.encode()))) == 1
    for bad in (pathlib.Path(path), None, 5):
        with pytest.raises(TypeError):
            c.replay_wal(bad)


# A lead byte followed by ASCII: no UTF-8, however the record's checksum
# was made to hold.
BAD = b"\xc3("

# Every text a record carries, each holding BAD in turn.
BAD_TEXT_RECORDS = {
    "vault of an insert": insert(BAD, B, [1.0], {}),
    "vault of an erase": erase(BAD, B),
    "metadata key": insert("v", B, [1.0], {BAD: 1}),
    "metadata value": insert("v", B, [1.0], {"k": BAD}),
    "document text": insert("v", B, [1.0], {}, document=(BAD, "u", "text/plain")),
    "document uri": insert("v", B, [1.0], {}, document=("t", BAD, "text/plain")),
    "document mime type": insert("v", B, [1.0], {}, document=("t", "u", BAD)),
    "chunk key": insert("v", B, [1.0], {}, chunk=(BAD, 1, 2, 3)),
    "lineage provider": insert("v", B, [1.0], {}, lineage=(BAD, "m", "r", {})),
    "lineage model": insert("v", B, [1.0], {}, lineage=("p", BAD, "r", {})),
    "lineage revision": insert("v", B, [1.0], {}, lineage=("p", "m", BAD, {})),
    "lineage attribute key": insert("v", B, [1.0], {}, lineage=("p", "m", "r", {BAD: 1})),
    "lineage attribute value": insert("v", B, [1.0], {}, lineage=("p", "m", "r", {"k": BAD})),
    "quantized metadata value": insert_quantized("v", B, 3, b"\x01", {"k": BAD}),
}


@pytest.mark.parametrize("field", BAD_TEXT_RECORDS)
def test_a_record_whose_text_is_not_utf8_ends_the_replay(log, field):
    # Like a record that cannot be decoded: the records before it come back,
    # it and everything behind it do not, so no text getter meets it.
    good, bad, later = insert("v", A, [1.0], {"k": "v"}), BAD_TEXT_RECORDS[field], erase("v", A)
    entries = c.replay_wal(log(good, bad, later))
    assert ops(entries) == [(1, str(A))]
    [e] = entries
    assert (e.vault, e.data, repr(e)) == ("v", {"k": "v"}, f"<WalEntry vault='v' id='{A}'>")
    # Inside a transaction it keeps the commit marker from being reached.
    assert ops(c.replay_wal(log(good, BEGIN, later, bad, COMMIT))) == [(1, str(A))]
    assert c.replay_wal(log(bad, good)) == []


def _utf8_candidates():
    # Every lead byte, alone and before continuation bytes at the edges of
    # the ranges that decide overlong forms, surrogates and the top of the
    # code space, and before bytes that cannot continue a sequence.
    tails = [b"", b"\x7f", b"\xc0", b"\x80", b"\x8f", b"\x90", b"\x9f", b"\xa0", b"\xbf",
             b"\x80\x80", b"\x8f\xbf", b"\x9f\xbf", b"\xa0\x80", b"\xbf\x7f", b"\x80\x80\x80",
             b"\x8f\xbf\xbf", b"\x90\x80\x80", b"\xbf\xbf\xbf", b"\x80\x80\x7f"]
    for lead in range(256):
        for tail in tails:
            yield bytes([lead]) + tail


def _decodes(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def test_text_is_refused_exactly_when_python_cannot_decode_it(log):
    differ = []
    for raw in _utf8_candidates():
        for text in (raw, b"ok " + raw + b" ok"):
            entries = c.replay_wal(log(erase(text, A)))
            if (len(entries) == 1) != _decodes(text):
                differ.append(text)
            for e in entries:
                assert e.vault == text.decode("utf-8")
    assert differ == []
