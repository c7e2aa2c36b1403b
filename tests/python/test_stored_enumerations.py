"""Enumeration bytes of the directory files that hold no value of their set.

IDENTITY's metric and index type, the kind of the stored text embedder, the
metric inside a vault's stored codebook, the codebook's and a record's codec
tag: each is one byte of a file that carries no checksum. A byte outside its
set is damage; open refuses it with StorageError instead of opening a
database that computes nonsense distances from it, and writes nothing.
"""
import shutil
import struct

import pytest

from tulvo import _core
from directory_helpers import directory_bytes

NAME = "v"


def _build(path, segmented):
    config = (_core.Config().dimension(4).segmented_storage(segmented)
              .quantization(_core.QuantParams(codec="sq8")))
    with _core.open_with_config(str(path), config) as db:
        for i in range(20):
            db.vault(NAME).place([1, i, 0, 0], {"n": i})
        db.quantize(NAME)  # and checkpoints


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    root = tmp_path_factory.mktemp("sources")
    for name, segmented in [("segments", True), ("snapshot", False)]:
        _build(root / name, segmented)
    return root


def _stored_file(path, kind):
    """The relative name of the file of that kind, and where its vault's codebook starts."""
    if kind == "segment":
        (segment,) = (path / "segments").iterdir()
        return f"segments/{segment.name}", 8 + 4 + len(NAME)
    return "tulvo.snapshot", 15 + 4 + len(NAME)


def _codebook_offsets(data, start):
    """Offsets inside one vault body: the codebook tag, the quantizer's metric,
    the first record's codec tag."""
    (length,) = struct.unpack_from("<I", data, start + 1)
    return {"codebook tag": start, "quantizer metric": start + 6,
            "record codec": start + 5 + length + 4 + 16}


SEGMENT_METRIC = "vault segment holds an unknown codebook metric: "
SNAPSHOT_METRIC = "snapshot holds an unknown codebook metric: "

# (source, file, offset or field, bad byte, message); a new message ends in
# the damaged file's path.
CASES = [
    ("segments", "IDENTITY", 10, 3, "IDENTITY holds an unknown metric: "),
    ("segments", "IDENTITY", 10, 200, "IDENTITY holds an unknown metric: "),
    ("snapshot", "IDENTITY", 11, 2, "IDENTITY holds an unknown index type: "),
    ("segments", "IDENTITY", 11, 255, "IDENTITY holds an unknown index type: "),
    ("segments", "TEXT_EMBEDDER.manifest", 8, 2,
     "text embedder manifest holds an unknown embedder kind: "),
    ("snapshot", "TEXT_EMBEDDER.manifest", 8, 255,
     "text embedder manifest holds an unknown embedder kind: "),
    ("segments", "segment", "quantizer metric", 3, SEGMENT_METRIC),
    ("segments", "segment", "quantizer metric", 200, SEGMENT_METRIC),
    ("snapshot", "snapshot", "quantizer metric", 3, SNAPSHOT_METRIC),
    ("snapshot", "snapshot", "quantizer metric", 255, SNAPSHOT_METRIC),
    # Checked before, with the messages they always had.
    ("segments", "segment", "codebook tag", 4, "unknown codebook codec tag"),
    ("snapshot", "snapshot", "codebook tag", 200, "unknown codebook codec tag"),
    ("segments", "segment", "record codec", 4, "unknown record codec tag"),
    ("snapshot", "snapshot", "record codec", 255, "unknown record codec tag"),
]


def _case_id(case):
    source, file, field, bad, _ = case
    return f"{source}-{file}-{field}-{bad}"


@pytest.mark.parametrize("case", CASES, ids=_case_id)
@pytest.mark.parametrize("mode", ["read_write", "read_only"])
def test_open_refuses_an_enumeration_byte_outside_its_set(sources, tmp_path, case, mode):
    source, file, field, bad, message = case
    path = tmp_path / "db"
    shutil.copytree(sources / source, path)
    if file in ("segment", "snapshot"):
        relative, start = _stored_file(path, file)
        data = bytearray((path / relative).read_bytes())
        at = _codebook_offsets(data, start)[field]
    else:
        relative = file
        data = bytearray((path / relative).read_bytes())
        at = field
    assert data[at] != bad
    data[at] = bad
    (path / relative).write_bytes(bytes(data))
    before = directory_bytes(path)
    with pytest.raises(_core.StorageError) as e:
        _core.open(str(path), access_mode=mode)
    names_file = message.endswith(": ")
    assert str(e.value) == (message + str(path / relative) if names_file else message)
    assert directory_bytes(path) == before


@pytest.mark.parametrize("source", ["segments", "snapshot"])
def test_every_value_of_each_set_still_opens(sources, tmp_path, source):
    """Each metric and index type that IDENTITY can hold opens as that value."""
    for metric, index in [(0, 0), (1, 1), (2, 0)]:
        path = tmp_path / f"{source}-{metric}-{index}"
        shutil.copytree(sources / source, path)
        identity = bytearray((path / "IDENTITY").read_bytes())
        identity[10], identity[11] = metric, index
        (path / "IDENTITY").write_bytes(bytes(identity))
        with _core.open(str(path), access_mode="read_only") as db:
            assert db.config.metric_val == ["cosine", "euclidean", "dot_product"][metric]
            assert db.config.index_val == ["graph", "exact"][index]
            assert db.vault(NAME).count() == 20
