"""The accelerator surface of a CPU-only build: fixed CPU descriptions, no devices."""
import pytest

from tulvo import _core as c

# Properties of GpuDeviceInfo in registration order, with the value of every
# description this build makes (name aside) and its Python type.
DEVICE_FIELDS = [
    ("vendor", "Software"),
    ("backend", "cpu"),
    ("total_memory_bytes", 0),
    ("free_memory_bytes", 0),
    ("has_unified_memory", False),
    ("supports_fp16", False),
    ("supports_cagra", False),
    ("supports_ivf_pq", False),
    ("device_index", 0),
    ("supports_bf16", False),
    ("supports_int8", False),
    ("compute_capability_major", 0),
    ("compute_capability_minor", 0),
    ("max_threads_per_block", 0),
    ("multiprocessor_count", 0),
    ("shared_memory_per_block_bytes", 0),
    ("l2_cache_bytes", 0),
    ("peak_tflops_fp32", 0.0),
    ("peak_tflops_fp16", 0.0),
    ("host_to_device_bandwidth_gb_s", 0.0),
    ("device_to_host_bandwidth_gb_s", 0.0),
    ("supports_dynamic_batching", False),
    ("supports_half_precision_search", False),
    ("memory_gb", 0.0),
]


def _members(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_device_info_members_in_registration_order():
    assert _members(c.GpuDeviceInfo) == ["name"] + [n for n, _ in DEVICE_FIELDS]
    assert c.GpuDeviceInfo.__doc__ is None


@pytest.mark.parametrize(
    "make, name",
    [
        (c.GpuDeviceInfo, "CPU Fallback Engine"),
        (c.gpu_cpu_fallback_info, "CPU Fallback Engine"),
        (c.gpu_runtime_device_info, "CPU Engine"),
    ],
)
def test_descriptions(make, name):
    d = make()
    assert d.name == name
    for field, value in DEVICE_FIELDS:
        got = getattr(d, field)
        assert got == value and type(got) is type(value), field
    assert repr(d) == f"<GpuDeviceInfo name='{name}' backend=cpu device_index=0>"
    assert make() is not d


def test_properties_are_read_only():
    d = c.GpuDeviceInfo()
    for field in ["name"] + [n for n, _ in DEVICE_FIELDS]:
        with pytest.raises(AttributeError):
            setattr(d, field, getattr(d, field))
    with pytest.raises(AttributeError):
        c.BatchStats().queries_coalesced = 1


def test_no_devices():
    a, b = c.gpu_devices(), c.gpu_devices()
    assert a == [] and b == [] and a is not b


def test_batch_stats():
    s = c.BatchStats()
    assert _members(c.BatchStats) == [
        "queries_coalesced", "kernel_launches", "avg_batch_size", "p99_latency_us"]
    assert (s.queries_coalesced, s.kernel_launches) == (0, 0)
    assert (s.avg_batch_size, s.p99_latency_us) == (0.0, 0.0)
    assert type(s.avg_batch_size) is float
    assert repr(s) == "<BatchStats coalesced=0 launches=0>"


MESSAGES = [
    "device not found",
    "insufficient memory",
    "kernel launch failed",
    "transfer failed",
    "index build failed",
    "unsupported metric",
    "initialization failed",
    "backend unavailable",
]


def test_error_messages():
    members = list(c.GpuError.__members__.values())
    assert [int(e) for e in members] == list(range(8))
    assert [c.gpu_error_message(e) for e in members] == MESSAGES
    assert c.gpu_error_message(c.GpuError.index_build_failed) == "index build failed"
    for value in (8, -1, 2**31 - 1, -(2**31)):
        assert c.gpu_error_message(c.GpuError(value)) == "unknown gpu error"


@pytest.mark.parametrize("bad", [4, "device not found", c.Metric.cosine])
def test_error_message_refuses_other_types(bad):
    with pytest.raises(TypeError):
        c.gpu_error_message(bad)


def test_none_is_refused_by_overload_resolution():
    # pybind11 2.13 turns the reference-cast failure of None into a mismatch.
    with pytest.raises(TypeError):
        c.gpu_error_message(None)
    with pytest.raises(TypeError):
        c.gpu_can_fit_index(None, 0, 0)


def test_can_fit_index_is_always_false():
    assert c.gpu_can_fit_index(c.GpuDeviceInfo(), 0, 0) is False
    assert c.gpu_can_fit_index(c.gpu_runtime_device_info(), 2**64 - 1, 1) is False
    assert c.gpu_can_fit_index(c.gpu_runtime_device_info(), True, 1) is False


@pytest.mark.parametrize(
    "args",
    [
        (c.GpuDeviceInfo(), -1, 0),
        (c.GpuDeviceInfo(), 0, 1.5),
        (c.GpuDeviceInfo(), 2**64, 0),
        (c.BatchStats(), 0, 0),
        ("cpu", 0, 0),
    ],
)
def test_can_fit_index_refuses_bad_arguments(args):
    with pytest.raises(TypeError):
        c.gpu_can_fit_index(*args)


def test_can_fit_index_takes_no_keywords():
    with pytest.raises(TypeError):
        c.gpu_can_fit_index(c.GpuDeviceInfo(), 0, arg2=0)


def test_select_accepts_anything():
    assert c.gpu_select() is None
    assert c.gpu_select(None) is None
    assert c.gpu_select(object()) is None
    assert c.gpu_select(config=123) is None
    if hasattr(c, "Config"):
        assert c.gpu_select(c.Config()) is None


def test_functions_have_no_docstrings():
    for f in (c.gpu_devices, c.gpu_cpu_fallback_info, c.gpu_runtime_device_info,
              c.gpu_error_message, c.gpu_can_fit_index, c.gpu_select):
        # pybind11 puts the generated signature first; nothing follows it.
        assert f.__doc__.strip().count("\n") == 0, f.__name__
