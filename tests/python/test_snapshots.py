"""Index snapshot records: plain data holders whose part views never dangle."""
import gc

import pytest

from tulvo import _core as c

F32_TENTH = 0.10000000149011612  # the 32-bit float nearest 0.1, widened exactly


def _members(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def _doc(cls, name):
    return getattr(cls, name).__doc__


def test_members_and_docstrings():
    assert _members(c.IvfSnapshot) == ["n_lists", "n_probe", "centroids", "assignments"]
    assert _members(c.PqSnapshot) == ["pq_dim", "pq_bits", "codebook", "codes"]
    assert _members(c.IndexSnapshot) == ["kind", "metric", "dimension", "ids", "vectors",
                                         "ivf", "pq"]
    assert c.IvfSnapshot.__doc__ == "Inverted-file clustering state from an IVF index."
    assert c.PqSnapshot.__doc__ == "Product-quantization codebook and codes."
    assert c.IndexSnapshot.__doc__.count(".") == 1 and c.IndexSnapshot.__doc__.endswith(".")
    docs = {
        (c.IvfSnapshot, "n_lists"): "Number of coarse clusters.",
        (c.IvfSnapshot, "n_probe"): "Clusters visited per query.",
        (c.IvfSnapshot, "centroids"): "Row-major cluster centroids.",
        (c.IvfSnapshot, "assignments"): "Per-vector cluster assignment.",
        (c.PqSnapshot, "pq_dim"): "Number of subquantizers.",
        (c.PqSnapshot, "pq_bits"): "Bits per subquantizer code.",
        (c.PqSnapshot, "codebook"): "Trained centroids for every subquantizer.",
        (c.PqSnapshot, "codes"): "Encoded vectors.",
        (c.IndexSnapshot, "ids"): "Record identifiers, aligned with :attr:`vectors`.",
        (c.IndexSnapshot, "vectors"): "Row-major vector data.",
        (c.IndexSnapshot, "ivf"): "IVF clustering state, when present.",
        (c.IndexSnapshot, "pq"): "Product-quantization state, when present.",
        (c.IndexSnapshot, "kind"): "",
        (c.IndexSnapshot, "metric"): "",
        (c.IndexSnapshot, "dimension"): "",
    }
    for (cls, name), text in docs.items():
        assert _doc(cls, name) == text, name


def test_defaults_and_reprs():
    s = c.IndexSnapshot()
    assert s.kind == c.IndexSnapshotKind.unknown and s.metric == c.Metric.cosine
    assert (s.dimension, s.ids, s.vectors, s.ivf, s.pq, len(s)) == (0, [], [], None, None, 0)
    assert repr(s) == "<IndexSnapshot vectors=0 dimension=0>"
    p = c.PqSnapshot()
    assert (p.pq_dim, p.pq_bits, p.codebook, p.codes) == (0, 0, [], [])
    assert repr(p) == "<PqSnapshot pq_dim=0 pq_bits=0>"
    i = c.IvfSnapshot()
    assert (i.n_lists, i.n_probe, i.centroids, i.assignments) == (0, 0, [], [])
    assert repr(i) == "<IvfSnapshot n_lists=0>"
    i.n_lists = 2**64 - 1
    assert repr(i) == "<IvfSnapshot n_lists=18446744073709551615>"
    p.pq_dim, p.pq_bits = 4294967295, 7
    assert repr(p) == "<PqSnapshot pq_dim=4294967295 pq_bits=7>"


def test_vectors_are_copies_of_32_bit_values():
    s = c.IndexSnapshot()
    s.vectors = [1, 2.5]
    s.dimension = 2
    assert s.vectors == [1.0, 2.5] and len(s) == 0
    assert repr(s) == "<IndexSnapshot vectors=0 dimension=2>"
    s.vectors.append(3.0)
    assert s.vectors == [1.0, 2.5]
    s.vectors = (0.1,)
    assert s.vectors == [F32_TENTH]
    with pytest.raises(AttributeError):
        s.ids = []


# (object maker, field, accepted values, refused values)
FIELD_TABLE = [
    (c.IndexSnapshot, "dimension", [0, 65535, True], [65536, -1, 1.0, "1"]),
    (c.IvfSnapshot, "n_lists", [0, 2**64 - 1], [2**64, -1, 0.5]),
    (c.IvfSnapshot, "n_probe", [3], [-3, 3.0]),
    (c.PqSnapshot, "pq_dim", [2**32 - 1], [2**32, -1]),
    (c.PqSnapshot, "pq_bits", [0], [-1, 8.0]),
    (c.PqSnapshot, "codes", [[0, 255], bytearray(b"ab")], [[256], [-1], b"ab", "ab", [1.0]]),
    (c.PqSnapshot, "codebook", [[1, 2.5], (0.5,)], ["12", b"\x01", [None], 3]),
    (c.IvfSnapshot, "centroids", [[]], [[1, "x"]]),
    (c.IvfSnapshot, "assignments", [[0, 2**32 - 1]], [[2**32], [0, -1]]),
    (c.IndexSnapshot, "vectors", [[0.5]], [[0.5, "1"], "0.5"]),
]


@pytest.mark.parametrize("make, field, good, bad", FIELD_TABLE)
def test_field_ranges(make, field, good, bad):
    obj = make()
    for value in good:
        setattr(obj, field, value)
        expected = list(value) if isinstance(value, (list, tuple, bytearray)) else int(value)
        assert getattr(obj, field) == expected
    before = getattr(obj, field)
    for value in bad:
        with pytest.raises(TypeError):
            setattr(obj, field, value)
        assert getattr(obj, field) == before, value


def test_enum_fields_are_views_and_refuse_other_types():
    s = c.IndexSnapshot()
    k = s.kind
    s.kind = c.IndexSnapshotKind.graph
    assert k == c.IndexSnapshotKind.graph
    s.metric = c.Metric.dot_product
    assert s.metric == c.Metric.dot_product
    for field, value in (("kind", 2), ("kind", "graph"), ("metric", "cosine"),
                         ("metric", c.IndexSnapshotKind.exact)):
        with pytest.raises(TypeError):
            setattr(s, field, value)
    assert s.kind == c.IndexSnapshotKind.graph and s.metric == c.Metric.dot_product
    # The enumeration view keeps its snapshot alive.
    del s
    gc.collect()
    assert k == c.IndexSnapshotKind.graph


@pytest.mark.parametrize("part, make, field, other", [
    ("pq", c.PqSnapshot, "pq_dim", c.IvfSnapshot),
    ("ivf", c.IvfSnapshot, "n_lists", c.PqSnapshot),
])
def test_parts_read_as_views_and_assign_as_copies(part, make, field, other):
    s = c.IndexSnapshot()
    setattr(s, part, make())
    setattr(getattr(s, part), field, 4)
    assert getattr(getattr(s, part), field) == 4
    p = make()
    setattr(s, part, p)
    setattr(p, field, 8)
    assert getattr(getattr(s, part), field) == 0
    with pytest.raises(TypeError):
        setattr(s, part, other())
    with pytest.raises(TypeError):
        setattr(s, part, 1)
    setattr(s, part, None)
    assert getattr(s, part) is None


@pytest.mark.parametrize("part, make, field", [
    ("pq", c.PqSnapshot, "codes"),
    ("ivf", c.IvfSnapshot, "centroids"),
])
def test_part_views_never_dangle(part, make, field):
    # A view read before its part is replaced, removed or its snapshot
    # dropped keeps the part it was read from, usable for reads and writes.
    s = c.IndexSnapshot()
    setattr(s, part, make())
    view = getattr(s, part)
    setattr(view, field, list(range(200)))
    setattr(s, part, None)  # the snapshot lets go of the part
    gc.collect()
    assert getattr(view, field) == list(range(200))
    setattr(view, field, [1] * 1000)  # writes go to the detached part
    assert getattr(s, part) is None

    setattr(s, part, make())
    second = getattr(s, part)
    setattr(s, part, make())  # replaced by a fresh part
    setattr(second, field, [7])
    assert getattr(getattr(s, part), field) == []
    assert getattr(second, field) == [7]

    third = getattr(s, part)
    del s
    gc.collect()
    setattr(third, field, [3] * 50)
    assert getattr(third, field) == [3] * 50
    repr(view), repr(second), repr(third)


def test_part_reads_share_one_part():
    s = c.IndexSnapshot()
    s.pq = c.PqSnapshot()
    a, b = s.pq, s.pq
    a.pq_bits = 6
    assert b.pq_bits == 6 and s.pq.pq_bits == 6
