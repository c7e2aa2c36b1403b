"""Module functions over ids, vectors and metrics."""
import math
import re
import struct
import time

import pytest

from tulvo import _core

M = _core.Metric
HEX = "0123456789abcdef0123456789abcdef"


def test_generate_id_shape_and_order():
    first = _core.generate_id()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", first)
    assert _core.is_valid_id(first)
    time.sleep(0.003)
    assert _core.generate_id() > first
    # The leading 48 bits are the creation time in milliseconds.
    assert abs(int(first.replace("-", "")[:12], 16) - time.time() * 1000) < 60_000


@pytest.mark.parametrize("text, valid", [
    (HEX, True), (HEX.upper(), True), ("-" + HEX[:5] + "--" + HEX[5:] + "-", True),
    ("", False), (HEX[:31], False), (HEX + "a", False), (HEX[:31] + "g", False),
    (HEX[:31] + "\0", False), (b"01234567" * 4, True),
])
def test_is_valid_id(text, valid):
    assert _core.is_valid_id(text) is valid


def test_is_valid_id_keyword_and_wrong_type():
    assert _core.is_valid_id(id=HEX)
    with pytest.raises(TypeError):
        _core.is_valid_id(5)


def test_normalize_values():
    # Exact 32-bit results: 3/5, 4/5 and 1/sqrt(2) rounded to float32.
    assert _core.normalize([3, 4]) == (0.6000000238418579, 0.800000011920929)
    assert _core.normalize([1, 1]) == (0.7071067690849304, 0.7071067690849304)
    assert _core.normalize([]) == ()
    assert _core.normalize([0, 0]) == (0.0, 0.0)
    assert _core.normalize(vector=(2, 0)) == (1.0, 0.0)


HALF_ROOT2 = 0.7071067690849304  # 1/sqrt(2) rounded to float32
MAX_FLOAT = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]


@pytest.mark.parametrize("vector, expected", [
    # Squares overflow to infinity.
    ([1e20, 0, 0, 0], (1.0, 0.0, 0.0, 0.0)),
    ([1e20, -1e20], (HALF_ROOT2, -HALF_ROOT2)),
    ([3 * 2.0**70, 4 * 2.0**70], (0.6000000238418579, 0.800000011920929)),
    ([MAX_FLOAT, -MAX_FLOAT, MAX_FLOAT, -MAX_FLOAT], (0.5, -0.5, 0.5, -0.5)),
    # Squares underflow to zero, of normal and of subnormal components.
    ([1e-23, 0, 0, 0], (1.0, 0.0, 0.0, 0.0)),
    ([1e-30, 0], (1.0, 0.0)),
    ([3 * 2.0**-140, -4 * 2.0**-140], (0.6000000238418579, -0.800000011920929)),
    # The zero vector stays as it is.
    ([0.0, -0.0], (0.0, -0.0)),
])
def test_normalize_at_the_edges_of_the_float_range(vector, expected):
    out = _core.normalize(vector)
    assert out == expected
    assert [math.copysign(1, x) for x in out] == [math.copysign(1, x) for x in expected]


def test_normalize_keeps_negative_zero_and_propagates_nan():
    out = _core.normalize([-0.0, 0.0])
    assert math.copysign(1, out[0]) == -1 and math.copysign(1, out[1]) == 1
    assert all(math.isnan(x) for x in _core.normalize([float("nan"), 1]))
    inf_case = _core.normalize([math.inf, 1])
    assert math.isnan(inf_case[0]) and inf_case[1] == 0.0


def test_magnitude_values():
    assert _core.magnitude([3, 4]) == 5.0
    assert _core.magnitude([1, 1]) == 1.4142135381698608  # float32 sqrt(2), not the double one
    assert _core.magnitude([]) == 0.0
    assert _core.magnitude([1e20]) == math.inf


@pytest.mark.parametrize("metric, a, b, expected", [
    ("euclidean", [0, 0], [3, 4], 5.0),
    ("cosine", [2, 0], [2, 0], -3.0),
    ("dot_product", [1, 0], [0, 1], -0.0),
    (M.cosine, [1, 0], [1, 0], 0.0),
    ("cosine", [1, 0], [1, 0], 0.0),
    ("euclidean", [1, 0], [1, 0, 5], 0.0),
    (M.dot_product, [0.5, 0.25], [2, 4], -2.0),
    (M(7), [1, 2], [3, 4], 0.0),
    ("euclidean", [], [], 0.0),
])
def test_distance(metric, a, b, expected):
    got = _core.distance(metric, a, b)
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


def test_distance_keywords_in_any_order():
    assert _core.distance(b=[3, 4], a=[0, 0], metric="euclidean") == 5.0


def test_distance_with_shorter_b_is_refused_naming_both_lengths():
    with pytest.raises(_core.DimensionMismatch) as e:
        _core.distance("euclidean", [1, 2, 3], [1])
    assert "3" in str(e.value) and "1" in str(e.value)
    with pytest.raises(_core.DimensionMismatch):
        _core.distance(M.cosine, [1], [])


def test_distance_resolves_the_metric_before_the_vectors():
    with pytest.raises(_core.ConfigError) as e:
        _core.distance("Cosine", ["x"], [1])
    assert str(e.value) == "unknown metric name"


@pytest.mark.parametrize("metric", [0, b"cosine", None, 1.5])
def test_distance_metric_of_another_type_is_a_runtime_error(metric):
    with pytest.raises(RuntimeError) as e:
        _core.distance(metric, [1], [1])
    assert not isinstance(e.value, _core.TulvoError)


@pytest.mark.parametrize("name", ["cosine\0", "cosine\0x", "euclidean\0", "cos"])
def test_metric_names_with_nul_or_prefix_are_refused(name):
    for call in (lambda: _core.metric_from_string(name),
                 lambda: _core.requires_normalization(name),
                 lambda: _core.distance(name, [1], [1])):
        with pytest.raises(_core.ConfigError, match="^unknown metric name$"):
            call()


def test_distance_item_that_is_not_a_number():
    with pytest.raises(RuntimeError):
        _core.distance("cosine", [1, "x"], [1, 1])
    with pytest.raises(TypeError):
        _core.distance("cosine", 5, [1])


@pytest.mark.parametrize("metric, expected", [
    ("cosine", True), (M.cosine, True), ("euclidean", False), (M.euclidean, False),
    ("dot_product", False), (M.dot_product, False), (M(7), False),
])
def test_requires_normalization(metric, expected):
    assert _core.requires_normalization(metric) is expected


@pytest.mark.parametrize("metric, name", [
    (M.cosine, "cosine"), (M.euclidean, "euclidean"), (M.dot_product, "dot_product"), (M(7), "cosine"),
])
def test_metric_to_string(metric, name):
    assert _core.metric_to_string(metric) == name


@pytest.mark.parametrize("arg", ["cosine", 0])
def test_metric_to_string_refuses_other_types(arg):
    with pytest.raises(TypeError):
        _core.metric_to_string(arg)


def test_metric_from_string():
    for name in ("cosine", "euclidean", "dot_product"):
        got = _core.metric_from_string(name)
        assert got == getattr(M, name) and type(got) is M
    assert _core.metric_from_string(name=b"euclidean") == M.euclidean
    with pytest.raises(_core.ConfigError, match="^unknown metric name$"):
        _core.metric_from_string("EUCLIDEAN")
    with pytest.raises(_core.ConfigError, match="^unknown metric name$"):
        _core.metric_from_string("manhattan")


def test_docstrings():
    assert _core.generate_id.__doc__.splitlines()[2] == "Generate a fresh record identifier."
    first = {
        "is_valid_id": "Return True when ``id`` is a well-formed record identifier.",
        "normalize": "Return ``vector`` scaled to unit length.",
        "magnitude": "Return the Euclidean length (L2 norm) of ``vector``.",
        "distance": "Compute the ordering-normalized distance between two vectors.",
        "requires_normalization": "Return True if vectors should be L2-normalized for this metric.",
        "metric_to_string": "Convert a Metric enum value to its string name.",
        "metric_from_string": "Parse a string into a Metric enum value.",
    }
    for name, text in first.items():
        doc = getattr(_core, name).__doc__
        # pybind11 puts the generated signature line first.
        assert doc.split("\n\n", 1)[1].startswith(text), name
