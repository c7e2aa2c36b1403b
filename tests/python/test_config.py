"""Config, GraphParams, QuantParams, LocalEmbedderConfig, TextEmbedderInfo and
describe_local_embedder."""
import os
import random
import re
import shutil
import struct
import subprocess
import sys

import pytest

from tulvo import _core
from directory_helpers import directory_bytes

FINGERPRINT = re.compile(r"[0-9a-f]{16}")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def doc_text(method):
    """The docstring without pybind11's generated signature line."""
    return method.__doc__.split("\n\n", 1)[1].rstrip("\n")


def embed_nothing(texts):
    return [[0.0] * 3 for _ in texts]


# ---------------------------------------------------------------- Config

def test_config_defaults():
    c = _core.Config()
    assert c.dimension_val == 0
    assert (c.metric_val, c.index_val, c.durability_val, c.access_mode_val) == (
        "cosine", "graph", "standard", "read_write")
    assert c.metric_enum == _core.Metric.cosine and c.index_enum == _core.IndexType.graph
    assert c.durability_enum == _core.Durability.standard
    assert c.access_mode_enum == _core.AccessMode.read_write
    assert c.segmented_storage_enabled is True
    assert c.metadata_acceleration_enabled is True and c.auto_text_embedder_enabled is True
    for flag in ("has_quantization", "has_gpu", "has_text_embedder", "has_pending_local_text_embedder"):
        assert getattr(c, flag) is False, flag
    assert c.local_text_embedder_config is None and c.text_embedder_info is None
    g = c.graph_params_val
    assert (g.max_connections, g.ef_construction, g.ef_search) == (16, 200, 50)
    assert g.compaction_ratio == 0.20000000298023224
    q = c.quantization_val
    assert (q.codec, q.pq_dim, q.pq_bits, q.train_iters, q.opq_iters) == ("none", 0, 8, 10, 4)
    assert repr(c) == "<Config dimension=0 metric=cosine index=graph>"


def test_config_fluent_setters_return_the_same_object():
    c = _core.Config()
    assert c.dimension(384) is c
    assert c.metric("euclidean") is c
    assert repr(c) == "<Config dimension=384 metric=euclidean index=graph>"
    chained = (c.index("exact").graph_params(_core.GraphParams()).quantization(_core.QuantParams())
               .durability("relaxed").access_mode("read_only").segmented_storage(False)
               .metadata_acceleration(False).auto_text_embedder(False).local_text_embedder()
               .text_embedder(None))
    assert chained is c
    assert repr(c) == "<Config dimension=384 metric=euclidean index=exact>"
    assert c.durability_val == "relaxed" and c.access_mode_val == "read_only"
    assert not c.segmented_storage_enabled and not c.metadata_acceleration_enabled
    assert not c.auto_text_embedder_enabled


def test_config_result_keeps_working_after_the_name_goes():
    c = _core.Config().dimension(3)
    same = c.metric("dot_product")
    del c
    assert same.metric_val == "dot_product" and same.dimension_val == 3


@pytest.mark.parametrize("setter, start, text", [
    ("index", "graph", "exact"),
    ("index", "exact", "graph"),
    ("durability", "standard", "paranoid"),
    ("durability", "paranoid", "standard"),
    ("durability", "standard", "relaxed"),
    ("durability", "standard", "ephemeral"),
    ("access_mode", "read_write", "read_only"),
    ("access_mode", "read_only", "read_write"),
])
def test_config_names(setter, start, text):
    c = getattr(_core.Config(), setter)(start)  # another member first, so the name is seen to act
    assert getattr(c, setter)(text) is c
    assert getattr(c, setter + "_val") == text


# Capitalised, misspelt, cut or empty names: none of them is a member's name.
UNKNOWN_NAMES = [
    ("index", "unknown index type name", ["EXACT", "Exact", "flat", "hnsw", "exact\0", ""]),
    ("durability", "unknown durability name", ["paranoia", "fast", "strict", "Standard", ""]),
    ("access_mode", "unknown access mode name", ["readonly", "ro", "READ_ONLY", "read_only\0", ""]),
]


@pytest.mark.parametrize("setter, message, text", [
    (setter, message, text) for setter, message, texts in UNKNOWN_NAMES for text in texts])
def test_config_unknown_names_are_refused_and_change_nothing(setter, message, text):
    c = _core.Config().index("exact").durability("relaxed").access_mode("read_only")
    with pytest.raises(_core.ConfigError) as e:
        getattr(c, setter)(text)
    assert type(e.value) is _core.ConfigError and str(e.value) == message
    assert (c.index_val, c.durability_val, c.access_mode_val) == ("exact", "relaxed", "read_only")


def test_config_enum_properties_follow_the_names():
    c = _core.Config().index("exact").durability("ephemeral").access_mode("read_only")
    assert c.index_enum == _core.IndexType.exact
    assert c.durability_enum == _core.Durability.ephemeral
    assert c.access_mode_enum == _core.AccessMode.read_only


@pytest.mark.parametrize("name", ["Cosine", "cosine\0", "manhattan", ""])
def test_config_metric_is_strict(name):
    c = _core.Config().metric("dot_product")
    with pytest.raises(_core.ConfigError) as e:
        c.metric(name)
    assert str(e.value) == "unknown metric name"
    assert c.metric_val == "dot_product"


@pytest.mark.parametrize("call", [
    lambda c: c.metric(_core.Metric.euclidean),
    lambda c: c.index(1),
    lambda c: c.dimension(65536),
    lambda c: c.dimension(-1),
    lambda c: c.dimension(8.0),
    lambda c: c.segmented_storage([]),
    lambda c: c.segmented_storage("yes"),
    lambda c: c.graph_params(_core.QuantParams()),
    lambda c: c.graph_params(None),
    lambda c: c.local_text_embedder(None),
    lambda c: c.text_embedder(embed_nothing, dimension=70000),
])
def test_config_argument_type_errors_change_nothing(call):
    c = _core.Config().dimension(5)
    with pytest.raises(TypeError):
        call(c)
    assert repr(c) == "<Config dimension=5 metric=cosine index=graph>"
    assert c.segmented_storage_enabled and not c.has_text_embedder


def test_config_keywords():
    c = _core.Config().dimension(dim=65535).metric(metric="euclidean").index(type="exact")
    c.durability(level="relaxed").access_mode(mode="read_only").segmented_storage(enabled=0)
    c.graph_params(params=_core.GraphParams(max_connections=4))
    assert c.dimension_val == 65535 and c.graph_params_val.max_connections == 4
    assert not c.segmented_storage_enabled


@pytest.mark.parametrize("value, stored", [(None, False), (1, True), (0, False), (True, True)])
def test_config_switches_take_truth_values(value, stored):
    c = _core.Config()
    for name in ("segmented_storage", "metadata_acceleration", "auto_text_embedder"):
        getattr(c, name)(value)
        assert getattr(c, name + "_enabled") is stored


def test_config_nested_records_are_copies():
    c = _core.Config()
    g = _core.GraphParams(max_connections=8)
    c.graph_params(g)
    g.max_connections = 99
    assert c.graph_params_val.max_connections == 8
    read = c.graph_params_val
    read.ef_search = 1
    assert c.graph_params_val.ef_search == 50
    q = c.quantization_val
    q.codec = "pq"
    assert not c.has_quantization


def test_config_quantization_is_stored_unchecked():
    c = _core.Config().quantization(_core.QuantParams(codec="pq", pq_bits=99))
    assert c.has_quantization is True
    assert c.quantization_val.pq_bits == 99 and c.quantization_val.codec == "pq"


def test_config_python_embedder_description():
    c = _core.Config().dimension(16).text_embedder(embed_nothing)
    info = c.text_embedder_info
    assert type(info) is _core.TextEmbedderInfo
    assert (info.kind, info.provider, info.model, info.revision, info.backend) == (
        _core.TextEmbedderKind.external, "python", "callable", "", "python-callable")
    assert (info.dimension, info.fingerprint, info.storage_path) == (16, "", "")
    assert (info.rehydratable, info.loaded, info.auto_attached) == (False, True, False)
    assert c.has_text_embedder and not c.has_pending_local_text_embedder


def test_config_python_embedder_names_and_dimension():
    c = _core.Config().dimension(16)
    c.text_embedder(embed_nothing, provider="p", model="m", revision="r", dimension=4)
    info = c.text_embedder_info
    assert (info.provider, info.model, info.revision, info.dimension) == ("p", "m", "r", 4)


def test_config_embedder_takes_the_dimension_at_the_time_of_the_call():
    c = _core.Config().text_embedder(embed_nothing)
    c.dimension(16)
    assert c.text_embedder_info.dimension == 0


def test_config_embedder_states():
    c = _core.Config().local_text_embedder()
    assert c.has_pending_local_text_embedder and c.has_text_embedder
    c.text_embedder(embed_nothing)
    assert not c.has_pending_local_text_embedder and c.has_text_embedder
    assert c.local_text_embedder_config is None
    c.local_text_embedder(_core.LocalEmbedderConfig(model="compact"))
    assert c.text_embedder_info.backend == "builtin-hash"
    c.text_embedder(None)
    assert not c.has_text_embedder and c.text_embedder_info is None
    assert not c.has_pending_local_text_embedder


def test_config_accepts_a_non_callable_embedder():
    c = _core.Config().text_embedder(42)
    assert c.has_text_embedder


def test_config_pending_local_embedder_description():
    c = _core.Config().local_text_embedder()
    info = c.text_embedder_info
    assert (info.kind, info.provider, info.model, info.revision, info.backend) == (
        _core.TextEmbedderKind.local_builtin, "tulvo-local", "default", "v1", "builtin-hash")
    assert (info.dimension, info.fingerprint) == (0, "")
    assert (info.rehydratable, info.loaded, info.auto_attached) == (True, False, False)
    c.dimension(8)
    info = c.text_embedder_info
    assert info.dimension == 8 and FINGERPRINT.fullmatch(info.fingerprint)
    pending = c.local_text_embedder_config
    assert type(pending) is _core.LocalEmbedderConfig and pending.model == "default"
    pending.model = "compact"
    assert c.local_text_embedder_config.model == "default"


def test_config_local_embedder_is_copied_and_checked_only_when_described():
    options = _core.LocalEmbedderConfig(model="nope", revision="v9")
    c = _core.Config().local_text_embedder(config=options)
    options.model = "default"
    with pytest.raises(_core.ConfigError) as e:
        c.text_embedder_info
    assert str(e.value) == "unknown local text embedder model 'nope@v9'"


def test_config_docstrings():
    assert _core.Config.__doc__.startswith("A fluent builder for everything fixed at database-open time.")
    assert "open_with_config" in _core.Config.__doc__
    assert doc_text(_core.Config.quantization) == (
        "Selects a compression codec. Call :meth:`Vault.quantize` to train it and compress the vault.")
    props = {
        "has_quantization": "True when a compression codec is configured.",
        "durability_val": "Durability level as a string.",
        "has_pending_local_text_embedder": "True when a local text embedder is configured but not "
        "yet instantiated (it is created when the database is opened).",
        "local_text_embedder_config": "The pending :class:`LocalEmbedderConfig`, or ``None``.",
    }
    for name, text in props.items():
        assert getattr(_core.Config, name).__doc__ == text
    assert _core.Config.has_gpu.__doc__.strip() and "\n" not in _core.Config.has_gpu.__doc__.strip()


def test_config_properties_are_read_only():
    c = _core.Config()
    with pytest.raises(AttributeError):
        c.dimension_val = 3


def test_config_docstring_says_what_a_reopen_does(tmp_path):
    doc = " ".join(_core.Config.__doc__.split())
    assert ("A reopen takes all three from the database: a different non-zero dimension raises "
            ":class:`ConfigError`, while a different metric or index type is ignored and the "
            "stored one is used.") in doc
    path = str(tmp_path / "db")
    _core.open_with_config(path, _core.Config().dimension(4).metric("euclidean").index("exact")).close()
    db = _core.open_with_config(path, _core.Config().dimension(4).metric("dot_product").index("graph"))
    assert (db.config.metric_val, db.config.index_val) == ("euclidean", "exact")
    db.close()
    with pytest.raises(_core.ConfigError, match="^configured dimension conflicts with database$"):
        _core.open_with_config(path, _core.Config().dimension(5))


# ---------------------------------------------------------------- names given to open




OPEN_UNKNOWN_NAMES = [
    (keyword, message, text)
    for keyword, message, texts in UNKNOWN_NAMES if keyword != "durability" for text in texts]


@pytest.mark.parametrize("keyword, message, text", OPEN_UNKNOWN_NAMES)
def test_open_refuses_an_unknown_name_before_it_creates_anything(tmp_path, keyword, message, text):
    with pytest.raises(_core.ConfigError) as e:
        _core.open(":memory:", 2, **{keyword: text})
    assert type(e.value) is _core.ConfigError and str(e.value) == message
    parent = tmp_path / "parent"
    with pytest.raises(_core.ConfigError) as e:
        _core.open(str(parent / "db"), 2, **{keyword: text})
    assert str(e.value) == message
    assert not parent.exists()


def test_open_of_an_existing_database_with_an_unknown_name_changes_nothing(tmp_path):
    path = tmp_path / "db"
    db = _core.open(str(path), 2, index="exact")
    db.vault("v").place([1, 0], {"k": 1})
    db.close()
    before = directory_bytes(path)
    for kwargs, message in [({"index": "flat"}, "unknown index type name"),
                            ({"access_mode": "readonly"}, "unknown access mode name")]:
        with pytest.raises(_core.ConfigError) as e:
            _core.open(str(path), **kwargs)
        assert str(e.value) == message
    assert directory_bytes(path) == before
    db = _core.open(str(path), access_mode="read_only")
    assert db.vault("v").read_only and db.vault("v").count() == 1
    assert db.config.index_val == "exact"
    db.close()


def test_open_names():
    assert _core.open(":memory:", 2, index="exact").config.index_val == "exact"
    assert _core.open(":memory:", 2, index="graph").config.index_val == "graph"
    db = _core.open(":memory:", 2, access_mode="read_write")
    assert db.config.access_mode_val == "read_write" and not db.vault("v").read_only


def test_open_reports_the_earliest_bad_name():
    cases = [
        ({"metric": "bad", "index": "flat", "access_mode": "ro"}, "unknown metric name"),
        ({"index": "flat", "quantization": "SQ8", "access_mode": "ro"}, "unknown index type name"),
        ({"quantization": "SQ8", "access_mode": "ro"}, "unknown quantization codec name"),
        ({"access_mode": "ro", "gpu": 1}, "unknown access mode name"),
    ]
    for kwargs, message in cases:
        with pytest.raises(_core.ConfigError) as e:
            _core.open(":memory:", 2, **kwargs)
        assert str(e.value) == message, kwargs


# ---------------------------------------------------------------- GraphParams

def test_graph_params_defaults_and_keywords():
    for g in (_core.GraphParams(), _core.GraphParams(ef_search=50)):
        assert (g.max_connections, g.ef_construction, g.ef_search, g.compaction_ratio) == (
            16, 200, 50, 0.20000000298023224)
    g = _core.GraphParams(32, 400, 100, 0.0)
    assert (g.max_connections, g.ef_construction, g.ef_search, g.compaction_ratio) == (32, 400, 100, 0.0)
    assert repr(_core.GraphParams()) == "<GraphParams M=16 ef_c=200 ef_s=50 compaction=0.200000>"
    assert repr(g) == "<GraphParams M=32 ef_c=400 ef_s=100 compaction=0.000000>"


def test_graph_params_fields():
    g = _core.GraphParams()
    g.compaction_ratio = 0.1
    assert g.compaction_ratio == f32(0.1) == 0.10000000149011612
    g.compaction_ratio = 1
    assert g.compaction_ratio == 1.0 and type(g.compaction_ratio) is float
    g.compaction_ratio = -0.5
    g.max_connections = 0
    g.ef_search = 2**64 - 1
    assert repr(g) == f"<GraphParams M=0 ef_c=200 ef_s={2**64 - 1} compaction=-0.500000>"


@pytest.mark.parametrize("kwargs", [{"max_connections": -1}, {"max_connections": 2.5},
                                    {"ef_search": 2**64}, {"compaction_ratio": "0.1"}])
def test_graph_params_type_errors(kwargs):
    with pytest.raises(TypeError):
        _core.GraphParams(**kwargs)
    g = _core.GraphParams()
    with pytest.raises(TypeError):
        setattr(g, *next(iter(kwargs.items())))
    assert repr(g) == "<GraphParams M=16 ef_c=200 ef_s=50 compaction=0.200000>"


def test_graph_params_docstrings():
    doc = _core.GraphParams.__init__.__doc__
    assert "Tuning parameters for the HNSW graph index." in doc
    assert _core.GraphParams.max_connections.__doc__ == "HNSW ``M``: neighbours kept per node per layer."
    assert _core.GraphParams.ef_construction.__doc__ == "Beam width used while building the graph."
    assert _core.GraphParams.ef_search.__doc__ == "Beam width used while searching the graph."
    assert _core.GraphParams.compaction_ratio.__doc__ == (
        "Tombstone fraction that triggers automatic compaction; 0.0 disables it.")


@pytest.mark.parametrize("place_on", [":memory:", "fresh directory"])
def test_open_refuses_max_connections_zero_before_it_creates_anything(tmp_path, place_on):
    parent = tmp_path / "parent"
    path = place_on if place_on == ":memory:" else str(parent / "db")
    for index in ("graph", "exact"):
        config = _core.Config().dimension(3).index(index).graph_params(
            _core.GraphParams(max_connections=0))
        with pytest.raises(_core.ConfigError) as e:
            _core.open_with_config(path, config)
        assert type(e.value) is _core.ConfigError
        assert str(e.value) == "graph max_connections must be at least 1"
    assert not parent.exists()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("place_on", [":memory:", "fresh directory"])
def test_open_with_max_connections_one_links_and_finds(tmp_path, place_on):
    path = place_on if place_on == ":memory:" else str(tmp_path / "db")
    config = _core.Config().dimension(3).metric("euclidean").graph_params(
        _core.GraphParams(max_connections=1))
    db = _core.open_with_config(path, config)
    vault = db.vault("v")
    # Few records: with one link a node (two on layer 0) a large graph leaves
    # records that no beam reaches; a small one keeps every record in reach.
    rng = random.Random(11)
    rows = [[rng.gauss(0, 1) for _ in range(3)] for _ in range(20)]
    ids = [vault.place(row, {"i": i}) for i, row in enumerate(rows)]
    assert db.config.graph_params_val.max_connections == 1
    for i, row in enumerate(rows):
        hit = vault.seek(row, 1)[0]
        assert (hit.id, hit.distance, hit.data) == (ids[i], 0.0, {"i": i})
    db.close()


def test_unnamed_setter_parameter_refuses_a_keyword():
    g = _core.GraphParams()
    setter = type(g).max_connections.fset
    setter(g, 5)
    assert g.max_connections == 5
    with pytest.raises(TypeError):
        setter(g, arg0=6)
    assert g.max_connections == 5


# ---------------------------------------------------------------- QuantParams

def test_quant_params_defaults_and_repr():
    q = _core.QuantParams()
    assert (q.codec, q.codec_enum, q.pq_dim, q.pq_bits, q.train_iters, q.opq_iters) == (
        "none", _core.Codec.none, 0, 8, 10, 4)
    assert repr(q) == "<QuantParams codec=none pq_dim=0 pq_bits=8>"
    q = _core.QuantParams("opq", 24, 6, 3, 2)
    assert repr(q) == "<QuantParams codec=opq pq_dim=24 pq_bits=6>"
    assert (q.train_iters, q.opq_iters) == (3, 2)


@pytest.mark.parametrize("name, read, member", [
    ("none", "none", "none"), ("pq", "pq", "pq"), ("opq", "opq", "opq"), ("sq8", "sq8", "sq8"),
    ("sq", "sq8", "sq8"),
])
def test_quant_params_codec_names(name, read, member):
    for q in (_core.QuantParams(codec=name), _core.QuantParams()):
        q.codec = name
        assert q.codec == read and q.codec_enum == getattr(_core.Codec, member)


@pytest.mark.parametrize("name", ["PQ", "pq\0", "pq\0x", "sq8\0", "", "lsh"])
def test_quant_params_unknown_codec(name):
    with pytest.raises(_core.ConfigError) as e:
        _core.QuantParams(codec=name)
    assert str(e.value) == "unknown quantization codec name"
    q = _core.QuantParams(codec="opq")
    with pytest.raises(_core.ConfigError):
        q.codec = name
    assert q.codec == "opq"


@pytest.mark.parametrize("codec, bits, pq_dim, dim, message", [
    ("none", 8, 0, 0, None),
    ("pq", 8, 0, 0, "quantization requires a non-zero dimension"),
    ("sq8", 99, 0, 16, None),
    ("pq", 3, 0, 16, "pq_bits must be between 4 and 8"),
    ("opq", 9, 0, 16, "pq_bits must be between 4 and 8"),
    ("pq", 8, 7, 768, "pq_dim must divide the vector dimension"),
    ("pq", 4, 96, 768, None),
])
def test_quant_params_validate(codec, bits, pq_dim, dim, message):
    q = _core.QuantParams(codec=codec, pq_bits=bits, pq_dim=pq_dim)
    if message is None:
        assert q.validate(dim) is None
    else:
        with pytest.raises(_core.ConfigError) as e:
            q.validate(dimension=dim)
        assert str(e.value) == message


@pytest.mark.parametrize("codec, pq_dim, dim, expected", [
    ("pq", 0, 768, 96), ("pq", 0, 100, 10), ("pq", 0, 15, 1), ("pq", 0, 17, 1), ("pq", 0, 0, 1),
    ("pq", 7, 768, 96), ("opq", 24, 768, 24), ("sq8", 0, 384, 384), ("none", 0, 384, 0),
    ("none", 5, 0, 0),
])
def test_quant_params_code_bytes(codec, pq_dim, dim, expected):
    assert _core.QuantParams(codec=codec, pq_dim=pq_dim).code_bytes(dim) == expected


def test_quant_params_ranges():
    q = _core.QuantParams()
    for call in (lambda: q.code_bytes(65536), lambda: q.validate(65536), lambda: q.code_bytes(-1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        q.pq_dim = 4294967296
    with pytest.raises(TypeError):
        q.pq_bits = 1.0
    q.pq_dim = 4294967295
    assert q.pq_dim == 4294967295


def test_quant_params_docstrings():
    assert "Vector compression parameters." in _core.QuantParams.__init__.__doc__
    Q = _core.QuantParams
    assert Q.codec.__doc__ == "Codec name: ``none``, ``pq``, ``opq``, or ``sq8``."
    assert Q.pq_dim.__doc__ == "Subspace count, which is also the code width in bytes. 0 selects automatically."
    assert Q.pq_bits.__doc__ == "Bits per subquantizer code, 4 to 8."
    assert Q.train_iters.__doc__ == "Lloyd iterations per subspace codebook."
    assert Q.opq_iters.__doc__ == "Rotation/codebook alternations; ``opq`` only."
    assert Q.codec_enum.__doc__ == "The codec as a :class:`Codec` enum member."
    assert doc_text(Q.code_bytes) == (
        "Bytes one vector will occupy at ``dimension``, for computing a compression ratio before training.")
    assert doc_text(Q.validate) == (
        "Raises :class:`ConfigError` if these parameters cannot describe a valid codec at ``dimension``.")


# ---------------------------------------------------------------- embedder configuration

def test_local_embedder_config():
    o = _core.LocalEmbedderConfig()
    assert (o.model, o.revision, o.storage_path, o.dimension) == ("default", "v1", "", 0)
    assert repr(o) == "<LocalEmbedderConfig model='default' revision='v1' dimension=0>"
    o = _core.LocalEmbedderConfig("compact", "v2", "/x", 12)
    assert (o.model, o.revision, o.storage_path, o.dimension) == ("compact", "v2", "/x", 12)
    o.model = "it's"
    assert repr(o) == "<LocalEmbedderConfig model='it's' revision='v2' dimension=12>"
    with pytest.raises(TypeError):
        _core.LocalEmbedderConfig(dimension=65536)
    with pytest.raises(TypeError):
        o.dimension = -1


def test_text_embedder_info_is_read_only():
    i = _core.TextEmbedderInfo()
    assert i.kind == _core.TextEmbedderKind.external
    assert (i.provider, i.model, i.revision, i.backend, i.fingerprint, i.storage_path) == ("",) * 6
    assert (i.dimension, i.rehydratable, i.loaded, i.auto_attached) == (0, False, False, False)
    assert repr(i) == "<TextEmbedderInfo provider='' model='' dimension=0>"
    with pytest.raises(AttributeError):
        i.provider = "x"


def test_describe_local_embedder_defaults():
    i = _core.describe_local_embedder()
    assert (i.kind, i.provider, i.model, i.revision, i.backend) == (
        _core.TextEmbedderKind.local_builtin, "tulvo-local", "default", "v1", "builtin-hash")
    assert (i.dimension, i.fingerprint, i.storage_path) == (0, "", "")
    assert (i.rehydratable, i.loaded, i.auto_attached) == (True, False, False)
    assert repr(i) == "<TextEmbedderInfo provider='tulvo-local' model='default' dimension=0>"


def test_describe_local_embedder_dimension_and_fingerprint(tmp_path):
    a = _core.describe_local_embedder(fallback_dimension=384)
    assert a.dimension == 384 and FINGERPRINT.fullmatch(a.fingerprint)
    assert _core.describe_local_embedder(_core.LocalEmbedderConfig(), 384).fingerprint == a.fingerprint
    b = _core.describe_local_embedder(_core.LocalEmbedderConfig(dimension=128), 384)
    assert b.dimension == 128 and b.fingerprint != a.fingerprint
    path = str(tmp_path / "missing" / "model.localembed")
    c = _core.describe_local_embedder(config=_core.LocalEmbedderConfig(storage_path=path),
                                      fallback_dimension=8, auto_attached=True)
    assert c.storage_path == path and c.auto_attached is True and c.dimension == 8
    assert not os.path.exists(path) and not (tmp_path / "missing").exists()


def test_describe_local_embedder_unknown_model():
    with pytest.raises(_core.ConfigError) as e:
        _core.describe_local_embedder(_core.LocalEmbedderConfig(model="compact", revision="v2"))
    assert str(e.value) == "unknown local text embedder model 'compact@v2'"


def test_describe_local_embedder_docstring():
    assert doc_text(_core.describe_local_embedder).startswith("Describe a local text embedder without instantiating it.")


# ---------------------------------------------------------------- reprs and locale

LOCALE_PROBE = r"""
import locale, sys
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.format_string("%f", 0.5) == "0,500000"  # the locale really uses a comma
from tulvo import _core
g = _core.GraphParams(compaction_ratio=0.25)
print(repr(g))
print(repr(_core.GraphParams()))
"""


def test_reprs_do_not_depend_on_the_locale(tmp_path):
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef not available")
    made = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          capture_output=True)
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"cannot build a comma-decimal locale: {made.stderr[-200:]!r}")
    env = dict(os.environ, LOCPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", LOCALE_PROBE], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "<GraphParams M=16 ef_c=200 ef_s=50 compaction=0.250000>",
        "<GraphParams M=16 ef_c=200 ef_s=50 compaction=0.200000>",
    ]
