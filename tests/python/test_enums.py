"""The module's enumerations."""
import pickle

import pytest

from tulvo import _core

ENUMS = {
    "Metric": [("cosine", 0), ("euclidean", 1), ("dot_product", 2)],
    "IndexType": [("graph", 0), ("exact", 1)],
    "Durability": [("paranoid", 0), ("standard", 1), ("relaxed", 2), ("ephemeral", 3)],
    "Comparator": [("eq", 0), ("ne", 1), ("lt", 2), ("le", 3), ("gt", 4), ("ge", 5)],
    "AccessMode": [("read_write", 0), ("read_only", 1)],
    "QueryStrategy": [("ann_index", 0), ("exact_candidates", 1), ("full_scan", 2),
                      ("text_probe", 3), ("hybrid_fusion", 4)],
    "TextEmbedderKind": [("external", 0), ("local_builtin", 1)],
    "TokenKind": [("word", 0), ("number", 1), ("string", 2), ("punct", 3), ("end", 4)],
    "Codec": [("none", 0), ("pq", 1), ("opq", 2), ("sq8", 3)],
    "IndexSnapshotKind": [("unknown", 0), ("exact", 1), ("graph", 2), ("gpu_brute_force", 3),
                          ("gpu_ivf_flat", 4), ("gpu_ivf_pq", 5), ("gpu_graph", 6),
                          ("gpu_hybrid", 7), ("gpu_distributed", 8)],
    "WalOp": [("insert", 1), ("erase", 3), ("insert_ex", 4), ("txn_begin", 5), ("txn_commit", 6)],
    "GpuError": [("device_not_found", 0), ("insufficient_memory", 1), ("kernel_launch_failed", 2),
                 ("transfer_failed", 3), ("index_build_failed", 4), ("unsupported_metric", 5),
                 ("initialization_failed", 6), ("backend_unavailable", 7)],
}
UNSIGNED_8 = {"Codec", "WalOp"}


@pytest.mark.parametrize("name", ENUMS)
def test_members_values_and_order(name):
    cls = getattr(_core, name)
    assert [(k, int(v)) for k, v in cls.__members__.items()] == ENUMS[name]
    for member, value in ENUMS[name]:
        m = getattr(cls, member)
        assert m.name == member and m.value == value and int(m) == value
        assert m.__index__() == value
        assert cls(value) == m and hash(m) == value
        assert pickle.loads(pickle.dumps(m)) == m
        assert repr(m) == f"<{name}.{member}: {value}>" and str(m) == f"{name}.{member}"


@pytest.mark.parametrize("name", ENUMS)
def test_construction_range(name):
    cls = getattr(_core, name)
    bad = [256, -1] if name in UNSIGNED_8 else [2**31, -(2**31) - 1]
    for value in bad + [1.0, "1", None]:
        with pytest.raises(TypeError):
            cls(value)
    edge = 255 if name in UNSIGNED_8 else -(2**31)
    assert cls(edge).name == "???" and int(cls(edge)) == edge


def test_strict_equality_and_no_ordering():
    M = _core.Metric
    assert M.cosine == M.cosine and not (M.cosine != M.cosine)
    assert (M.cosine == 0) is False and (M.cosine != 0) is True
    assert (M.cosine == "cosine") is False
    assert (M.cosine == _core.IndexType.graph) is False
    assert M.cosine != _core.IndexType.graph
    for compare in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b,
                    lambda a, b: a >= b):
        with pytest.raises(TypeError):
            compare(M.euclidean, M.dot_product)
    with pytest.raises(TypeError):
        M.euclidean + M.dot_product
    with pytest.raises(TypeError):
        M.euclidean | M.dot_product


def test_spot_values():
    assert int(_core.Codec.sq8) == 3 and _core.Codec(3) == _core.Codec.sq8
    assert int(_core.WalOp.txn_commit) == 6
    assert _core.WalOp(2).name == "???" and _core.WalOp(7).name == "???"
    assert hash(_core.Durability.relaxed) == 2
    assert {_core.Durability.relaxed: 1}[_core.Durability(2)] == 1
    assert _core.Metric(1) == _core.Metric.euclidean
    assert list(_core.TokenKind.__members__) == ["word", "number", "string", "punct", "end"]


def test_members_are_not_module_attributes():
    for name, members in ENUMS.items():
        for member, _ in members:
            assert member not in vars(_core), member


def test_docstrings():
    assert _core.IndexSnapshotKind.__doc__.startswith("Which index produced a snapshot.")
    doc = _core.WalOp.__doc__
    assert doc.startswith("Kind of a write-ahead log record.")
    assert ("txn_commit : End of a transaction batch. Records inside an unterminated "
            "begin..commit window are discarded on replay.") in doc
    assert "insert_ex : Insert carrying document, chunk, or lineage attachments." in doc
    assert "txn_begin : Start of a transaction batch." in doc
    assert "  insert\n" in doc and "insert :" not in doc and "erase :" not in doc
    assert _core.Metric.__doc__.lstrip().startswith("Members:")
