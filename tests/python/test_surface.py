"""The module's attribute set and order, and the registration conventions."""
import pytest

from tulvo import _core

# Every name the module registers, in registration order.
FINAL_ORDER = [
    "__version__",
    "TulvoError", "DimensionMismatch", "InvalidVector", "ConfigError", "NotFound",
    "StorageError", "LockConflict", "ParseError",
    "Metric", "IndexType", "Durability", "Comparator", "AccessMode", "QueryStrategy",
    "TextEmbedderKind",
    "generate_id", "is_valid_id", "normalize", "magnitude", "distance", "requires_normalization",
    "metric_to_string", "metric_from_string",
    "validate_tql", "tokenize_tql",
    "VectorRef", "SearchStatement", "FetchStatement", "ScanStatement", "InsertStatement",
    "DeleteStatement",
    "parse_tql",
    "TokenKind",
    "Token",
    "GraphParams",
    "Codec",
    "QuantParams",
    "LocalEmbedderConfig", "TextEmbedderInfo",
    "IndexSnapshotKind",
    "IvfSnapshot", "PqSnapshot", "IndexSnapshot",
    "WalOp",
    "WalEntry",
    "replay_wal",
    "describe_local_embedder",
    "Config",
    "GpuError",
    "GpuDeviceInfo", "BatchStats",
    "gpu_devices", "gpu_cpu_fallback_info", "gpu_runtime_device_info", "gpu_error_message",
    "gpu_can_fit_index", "gpu_select",
    "DocumentAttachment", "ChunkInfo", "EmbeddingLineage",
    "QueryPlan", "VaultInfo", "Result",
    "Filter",
    "TransactionVault", "Transaction",
    "Vault",
    "Database",
    "open", "open_with_config",
]

# What this part of the module registers; the rest joins in its place.
VALUE_LAYER = FINAL_ORDER[:24] + [
    "TokenKind", "GraphParams", "Codec", "QuantParams", "LocalEmbedderConfig",
    "TextEmbedderInfo", "IndexSnapshotKind", "WalOp", "describe_local_embedder", "Config",
    "GpuError",
]

# What the object layer registers: TQL tools and statements, snapshot records,
# log inspection, the accelerator surface, attachments, results and Filter.
OBJECT_LAYER = [
    "validate_tql", "tokenize_tql", "VectorRef", "SearchStatement", "FetchStatement",
    "ScanStatement", "InsertStatement", "DeleteStatement", "parse_tql", "Token",
    "IvfSnapshot", "PqSnapshot", "IndexSnapshot", "WalEntry", "replay_wal",
    "GpuDeviceInfo", "BatchStats", "gpu_devices", "gpu_cpu_fallback_info",
    "gpu_runtime_device_info", "gpu_error_message", "gpu_can_fit_index", "gpu_select",
    "DocumentAttachment", "ChunkInfo", "EmbeddingLineage", "QueryPlan", "VaultInfo", "Result",
    "Filter",
]

STANDARD = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]


def test_attribute_order():
    names = list(vars(_core))
    assert names[:5] == STANDARD
    assert names[-1] == "__file__"
    registered = names[5:-1]
    assert [n for n in registered if n not in FINAL_ORDER] == []
    assert registered == [n for n in FINAL_ORDER if n in registered]
    assert [n for n in VALUE_LAYER if n not in registered] == []
    assert [n for n in OBJECT_LAYER if n not in registered] == []
    assert registered == FINAL_ORDER


NO_CONSTRUCTOR = ["Database", "Vault", "Result", "VaultInfo", "WalEntry", "Transaction",
                  "TransactionVault"]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    if not hasattr(_core, name):
        pytest.skip(f"{name} not bound yet")
    with pytest.raises(TypeError) as e:
        getattr(_core, name)()
    assert str(e.value) == f"tulvo._core.{name}: No constructor defined!"


@pytest.mark.parametrize("name", ["GraphParams", "QuantParams", "LocalEmbedderConfig",
                                  "TextEmbedderInfo", "Config", "VectorRef", "SearchStatement",
                                  "FetchStatement", "ScanStatement", "InsertStatement",
                                  "DeleteStatement", "Token", "IvfSnapshot", "PqSnapshot",
                                  "IndexSnapshot", "GpuDeviceInfo", "BatchStats",
                                  "DocumentAttachment", "ChunkInfo", "EmbeddingLineage",
                                  "QueryPlan", "Filter"])
def test_value_classes(name):
    cls = getattr(_core, name)
    obj = cls()
    assert type(obj) is cls and cls.__module__ == "tulvo._core"
    with pytest.raises(AttributeError):
        obj.no_such_attribute = 1  # no dynamic attributes

    class Sub(cls):
        pass

    assert isinstance(Sub(), cls)


def test_package_exposes_the_names():
    import tulvo

    for name in VALUE_LAYER[1:] + OBJECT_LAYER:
        assert getattr(tulvo, name) is getattr(_core, name)
