"""The value conversions between Python objects and engine values."""
import array
import enum
import math
import struct

import pytest

from tulvo import _core

INT64_MAX = 2**63 - 1


def f32(x):
    """x rounded to the nearest 32-bit float, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


class FloatLike:
    """Stands in for a numeric library's scalar: only __float__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class IndexLike:
    """Stands in for a numeric library's integer scalar: only __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Color(enum.IntEnum):
    red = 7


# ---------------------------------------------------------------- vectors

@pytest.mark.parametrize("given, expected", [
    ([1, 2.5, True], (1.0, 2.5, 1.0)),
    ((x for x in [0.5, 0.25]), (0.5, 0.25)),
    (b"\x01\x02", (1.0, 2.0)),
    ("", ()),
    ([], ()),
    ([1e39, -1e39], (math.inf, -math.inf)),
    ([0.1], (f32(0.1),)),
    ([FloatLike(0.1), IndexLike(3)], (f32(0.1), 3.0)),
    ([2**64], (float(2**64),)),
])
def test_vector_from_iterable(probe, given, expected):
    got = probe.vector_roundtrip(given)
    assert got == expected
    assert all(type(x) is float for x in got)


def test_vector_nan_passes_through(probe):
    assert math.isnan(probe.vector_roundtrip([float("nan")])[0])


@pytest.mark.parametrize("given", ["12", [1.0, None], [10**400], [object()], [1j]])
def test_vector_item_that_is_not_a_number_is_a_cast_error(probe, given):
    with pytest.raises(RuntimeError):
        probe.vector_roundtrip(given)


def test_vector_non_iterable_raises_the_type_error_of_iter(probe):
    with pytest.raises(TypeError, match="not iterable"):
        probe.vector_roundtrip(5)


def test_vector_iteration_error_propagates_unchanged(probe):
    def gen():
        yield 1.0
        raise KeyError("from the generator")

    with pytest.raises(KeyError, match="from the generator"):
        probe.vector_roundtrip(gen())


def test_generator_is_iterated_once_through_public_function():
    calls = []

    def gen():
        for x in (3, 4):
            calls.append(x)
            yield x

    g = gen()
    assert _core.magnitude(g) == 5.0
    assert calls == [3, 4]
    assert _core.magnitude(g) == 0.0  # consumed


def test_vector_with_an_object_that_refuses_float(probe):
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no")

    with pytest.raises(RuntimeError):
        probe.vector_roundtrip([Bad()])


ITEMS = [1, 2.5, True, 1e39, -1e39, 0.1, FloatLike(0.1), IndexLike(3), 2**64, Color.red]


def test_list_and_tuple_convert_as_their_iterators_do(probe):
    expected = probe.vector_roundtrip(x for x in ITEMS)  # the iterator protocol
    assert expected == (1.0, 2.5, 1.0, math.inf, -math.inf, f32(0.1), f32(0.1), 3.0,
                        float(2**64), 7.0)
    assert probe.vector_roundtrip(ITEMS) == expected
    assert probe.vector_roundtrip(tuple(ITEMS)) == expected


@pytest.mark.parametrize("given", [[1.0, None], (1.0, object()), [1.0, 10**400]])
def test_list_and_tuple_refuse_a_bad_item_with_the_cast_error(probe, given):
    with pytest.raises(RuntimeError):
        probe.vector_roundtrip(given)


def test_list_changed_by_a_conversion_is_read_as_its_iterator_reads_it(probe):
    class Shrinks:
        def __float__(self):
            del shrinking[1:]
            return 1.0

    class Grows:
        def __float__(self):
            growing.append(5.0)
            return 1.0

    shrinking = [Shrinks(), 2.0, 3.0]
    growing = [Grows()]
    assert probe.vector_roundtrip(shrinking) == (1.0,)
    assert probe.vector_roundtrip(growing) == (1.0, 5.0)


def test_list_subclass_with_its_own_iteration_is_iterated(probe):
    class Reversed(list):
        def __iter__(self):
            return reversed(self)

    assert probe.vector_roundtrip(Reversed([1.0, 2.0])) == (2.0, 1.0)


@pytest.mark.parametrize("make", [
    lambda v: array.array("f", v),
    lambda v: array.array("d", v),
    lambda v: memoryview(array.array("d", v)),
    lambda v: memoryview(array.array("f", v)),
    lambda v: memoryview(array.array("d", [x for y in v for x in (y, -7.0)]))[::2],
    lambda v: memoryview(array.array("f", [x for y in v for x in (y, -7.0)]))[::2],
    # contiguous floats one byte off their alignment
    lambda v: memoryview(b"\0" + array.array("f", v).tobytes())[1:].cast("f"),
])
def test_float_buffers_convert_as_their_items_do(probe, make):
    values = [0.1, -3.0, 1e39, 2.0**-149, 7.0]
    assert probe.vector_roundtrip(make(values)) == (f32(0.1), -3.0, math.inf, 2.0**-149, 7.0)
    assert probe.vector_roundtrip(make(values)) == probe.vector_roundtrip(iter(make(values)))


def test_other_buffers_go_through_the_iterator(probe):
    assert probe.vector_roundtrip(array.array("i", [3, -2])) == (3.0, -2.0)
    assert probe.vector_roundtrip(memoryview(b"\x01\x02")) == (1.0, 2.0)


def test_buffer_nan_and_empty(probe):
    assert math.isnan(probe.vector_roundtrip(array.array("d", [math.nan]))[0])
    assert probe.vector_roundtrip(array.array("f")) == ()


def test_buffer_that_cannot_be_iterated_raises_as_iteration_does(probe):
    two_d = memoryview(bytes(4)).cast("B", shape=[2, 2])
    with pytest.raises(NotImplementedError):
        list(two_d)
    with pytest.raises(NotImplementedError):
        probe.vector_roundtrip(two_d)
    released = memoryview(array.array("f", [1.0]))
    released.release()
    with pytest.raises(ValueError, match="released"):
        probe.vector_roundtrip(released)


def test_numpy_arrays_convert_as_their_items_do(probe):
    import numpy as np  # pinned in the test requirements: a missing numpy fails, never skips

    base = np.array([0.1, -3.0, 1e39, 2.0**-149, 7.0, 1e-3])
    # The casts of 1e39 overflow on purpose (to inf, and to an undefined int).
    with np.errstate(over="ignore", invalid="ignore"):
        arrays = (base.astype(np.float32), base, base[::2], base.astype(">f8"),
                  base.astype(np.float16), base.astype(np.int64)[:2], base.reshape(2, 3).T[0])
    for arr in arrays:
        assert probe.vector_roundtrip(arr) == probe.vector_roundtrip(x for x in arr)
    with pytest.raises(RuntimeError):
        probe.vector_roundtrip(base.reshape(2, 3))
    with pytest.raises(TypeError):
        probe.vector_roundtrip(np.float32(1.0) * np.ones(()))


# ---------------------------------------------------------------- payload values

@pytest.mark.parametrize("value, tag", [
    (True, 2), (False, 2), (1, 0), (1.0, 1), ("1", 3),
    (INT64_MAX, 0), (-(2**63), 0), (Color.red, 0), (float("inf"), 1),
])
def test_payload_value_alternative(probe, value, tag):
    assert probe.payload_value_tag(value) == tag


@pytest.mark.parametrize("value", [None, b"x", [1], {}, 1j, FloatLike(1.0), IndexLike(1)])
def test_payload_value_of_another_type_is_refused(probe, value):
    with pytest.raises(TypeError) as e:
        probe.payload_value_tag(value)
    assert str(e.value) == "metadata values must be int, float, bool, or str"


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, "\ud800"])
def test_payload_value_out_of_range_or_not_encodable_is_a_cast_error(probe, value):
    with pytest.raises(RuntimeError):
        probe.payload_value_tag(value)


# ---------------------------------------------------------------- payloads

def test_payload_round_trip_orders_keys_bytewise_and_keeps_types(probe):
    got = probe.payload_roundtrip({"z": 1, "a": True, "m": 0.5, "\u00e9": "\u2014", "B": Color.red})
    assert list(got) == ["B", "a", "m", "z", "\u00e9"]
    assert got == {"B": 7, "a": True, "m": 0.5, "z": 1, "\u00e9": "\u2014"}
    assert type(got["a"]) is bool and type(got["B"]) is int and type(got["z"]) is int


@pytest.mark.parametrize("given, expected", [
    ({}, {}),
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({"a": 1, b"a": 2}, {"a": 1}),
    ({b"a": 2, "a": 1}, {"a": 2}),
    ({"": 0}, {"": 0}),
    ({b"caf\xc3\xa9": "x"}, {"caf\u00e9": "x"}),
])
def test_payload_from_dict(probe, given, expected):
    got = probe.payload_roundtrip(given)
    assert got == expected and list(got) == sorted(expected, key=lambda k: k.encode())


def test_payload_later_duplicate_is_still_converted(probe):
    with pytest.raises(TypeError, match="metadata values must be"):
        probe.payload_roundtrip({"a": 1, b"a": [1]})


def test_payload_dict_subclass_is_read_through_its_storage(probe):
    class Tricky(dict):
        def items(self):
            raise AssertionError("items called")

        def __iter__(self):
            raise AssertionError("__iter__ called")

        def keys(self):
            raise AssertionError("keys called")

    assert probe.payload_roundtrip(Tricky(k=1)) == {"k": 1}


@pytest.mark.parametrize("given, error, message", [
    ({1: 2}, RuntimeError, None),
    ({"\ud800": 1}, RuntimeError, None),
    ({"k": [1]}, TypeError, "metadata values must be int, float, bool, or str"),
    ({"k": 2**63}, RuntimeError, None),
    ({b"\xff": 1}, ValueError, "metadata keys must be valid UTF-8"),
    ({b"ok": 1, b"\xc3": 1}, ValueError, "metadata keys must be valid UTF-8"),
    ([("a", 1)], TypeError, "metadata must be a dict"),
    (None, TypeError, "metadata must be a dict"),
])
def test_payload_from_dict_failures(probe, given, error, message):
    with pytest.raises(error) as e:
        probe.payload_roundtrip(given)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("pairs", [[(b"\xff", b"x")], [(b"k", b"\xfe\xff")]])
def test_payload_to_dict_refuses_bytes_that_are_not_utf8(probe, pairs):
    with pytest.raises(UnicodeDecodeError):
        probe.payload_from_raw_pairs(pairs)


# ---------------------------------------------------------------- records

RECORD_KEYS = ["id", "vector", "data", "document", "chunk", "lineage", "approximate", "codec"]


@pytest.mark.parametrize("codec, approximate, name", [
    (0, False, "none"), (1, True, "pq"), (2, True, "opq"), (3, True, "sq8"), (200, True, "none"),
])
def test_record_dict(probe, codec, approximate, name):
    d = probe.record_dict(False, codec)
    assert list(d) == RECORD_KEYS
    assert d["id"] == "01234567-89ab-cdef-0123-456789abcdef"
    assert d["vector"] == (f32(0.1), 2.0)
    assert list(d["data"]) == ["a", "b"] and d["data"] == {"a": True, "b": 2}
    assert d["document"] is None and d["chunk"] is None and d["lineage"] is None
    assert d["approximate"] is approximate and d["codec"] == name


@pytest.mark.skipif(not hasattr(_core, "DocumentAttachment"), reason="attachment classes not bound")
def test_record_dict_attachments_are_copies(probe):
    first = probe.record_dict(True, 0)
    second = probe.record_dict(True, 0)
    assert type(first["document"]) is _core.DocumentAttachment
    assert type(first["chunk"]) is _core.ChunkInfo
    assert type(first["lineage"]) is _core.EmbeddingLineage
    assert first["document"].mime_type == "text/markdown"
    assert first["chunk"].char_end == 3
    assert first["document"] is not second["document"]


# ---------------------------------------------------------------- ids and comparators

HEX = "0123456789abcdef0123456789abcdef"
CANON = "01234567-89ab-cdef-0123-456789abcdef"


@pytest.mark.parametrize("given", [CANON, HEX, HEX.upper(), "----" + HEX, CANON.encode(),
                                   bytearray(HEX.encode())])
def test_optional_record_id_accepts(probe, given):
    assert probe.optional_record_id(given) == CANON


def test_optional_record_id_none(probe):
    assert probe.optional_record_id(None) is None


@pytest.mark.parametrize("given, message", [
    (HEX[:31], "RecordID string must contain 32 hex digits"),
    (HEX + "0", "RecordID string must contain 32 hex digits"),
    ("", "RecordID string must contain 32 hex digits"),
    (HEX[:31] + "g", "invalid hex digit in RecordID"),
    (HEX[:31] + "\0", "invalid hex digit in RecordID"),
])
def test_optional_record_id_refuses(probe, given, message):
    with pytest.raises(_core.ConfigError) as e:
        probe.optional_record_id(given)
    assert str(e.value) == message


def test_optional_record_id_of_a_number_is_a_cast_error(probe):
    with pytest.raises(RuntimeError) as e:
        probe.optional_record_id(123)
    assert not isinstance(e.value, _core.TulvoError)


@pytest.mark.parametrize("text, value", [
    ("eq", 0), ("ne", 1), ("lt", 2), ("le", 3), ("gt", 4), ("ge", 5), ("gte", 5),
])
def test_comparator_names(probe, text, value):
    assert probe.comparator(text) == value


@pytest.mark.parametrize("text", ["lte", "EQ", "GE", "==", "", "eq\0", "e"])
def test_comparator_unknown(probe, text):
    with pytest.raises(ValueError) as e:
        probe.comparator(text)
    assert str(e.value) == "unknown comparator: expected one of eq, ne, lt, le, gt, ge"
