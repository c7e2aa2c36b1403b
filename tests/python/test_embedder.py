"""The Python-callable text embedder, driven the way the engine drives it."""
import gc
import threading
import weakref

import pytest

from tulvo import _core


def config_with(fn, dimension=0, **kwargs):
    return _core.Config().text_embedder(fn, dimension=dimension, **kwargs)


def test_one_vector_as_32_bit_floats(probe):
    for dim in (0, 3):
        c = config_with(lambda texts: [[0.1, 0.2, 0.3]], dim)
        assert probe.embed(c, "t") == (0.10000000149011612, 0.20000000298023224, 0.30000001192092896)


def test_batch_is_one_call_with_a_list_of_str(probe):
    seen = []

    def fn(texts):
        seen.append(texts)
        return tuple([float(len(t))] for t in texts)

    c = config_with(fn)
    assert probe.embed_batch(c, ["a", "bb", "caf\u00e9"]) == [(1.0,), (2.0,), (4.0,)]
    assert seen == [["a", "bb", "caf\u00e9"]] and type(seen[0]) is list
    assert probe.embed_batch(c, []) == []
    assert seen[-1] == []
    probe.embed(c, "x")
    probe.embed(c, "x")
    assert len(seen) == 4  # nothing cached


def test_dimension_zero_accepts_any_lengths(probe):
    c = config_with(lambda texts: [[], [1.0, 2.0]])
    assert probe.embed_batch(c, ["a", "b"]) == [(), (1.0, 2.0)]


@pytest.mark.parametrize("result, error, message", [
    ([[1.0, 2.0]], ValueError, "text embedder returned a vector with the wrong dimension"),
    ([[1.0, 2.0, 3.0, 4.0]], ValueError, "text embedder returned a vector with the wrong dimension"),
    ([[1.0, 2.0, 3.0]] * 2, ValueError, "text embedder returned a batch with the wrong length"),
    ([], ValueError, "text embedder returned a batch with the wrong length"),
    ({0: [1.0, 2.0, 3.0]}, TypeError, None),
    (7, TypeError, None),
    ((v for v in [[1.0, 2.0, 3.0]]), TypeError, None),
    ([5], TypeError, None),
    (["abc"], RuntimeError, None),
    ([[1.0, None, 3.0]], RuntimeError, None),
])
def test_failures(probe, result, error, message):
    c = config_with(lambda texts: result, 3)
    with pytest.raises(error) as e:
        probe.embed(c, "t")
    if message is not None:
        assert str(e.value) == message
    assert not isinstance(e.value, _core.TulvoError)


def test_a_dict_is_refused_before_any_length_test(probe):
    # One entry for one text: the length would match, the type does not.
    c = config_with(lambda texts: {0: [1.0]})
    with pytest.raises(TypeError, match="dict"):
        probe.embed(c, "t")


def test_a_tuple_of_lists_is_accepted(probe):
    c = config_with(lambda texts: ([1.0, 2.0, 3.0],), 3)
    assert probe.embed(c, "t") == (1.0, 2.0, 3.0)


def test_a_non_callable_fails_at_the_first_embedding(probe):
    c = config_with(42)
    with pytest.raises(TypeError, match="not callable"):
        probe.embed(c, "t")


def test_text_that_is_not_utf8_is_refused_before_the_call(probe):
    calls = []
    c = config_with(lambda texts: calls.append(texts) or [[1.0]])
    with pytest.raises(UnicodeDecodeError):
        probe.embed(c, b"\xff")
    assert calls == []


def test_calls_from_a_native_thread_and_with_the_lock_held(probe):
    c = config_with(lambda texts: [[1.0, 2.0]], 2)
    assert probe.embed_on_native_thread(c, "t") == (1.0, 2.0)
    assert probe.embed_holding_lock(c, "t") == (1.0, 2.0)
    with pytest.raises(ValueError):
        probe.embed_on_native_thread(config_with(lambda texts: [[1.0]], 2), "t")


def test_calls_from_several_python_threads(probe):
    c = config_with(lambda texts: [[float(len(texts[0]))]], 1)
    results, errors = [], []

    def worker(n):
        try:
            for _ in range(50):
                results.append(probe.embed(c, "x" * n) == (float(n),))
                results.append(probe.embed_on_native_thread(c, "y" * n) == (float(n),))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 400 and all(results)


def test_output_dimension_is_fixed_once(probe):
    c = config_with(lambda texts: [[1.0] * 384])
    probe.set_output_dimension(c, 384)
    assert c.text_embedder_info.dimension == 384
    probe.set_output_dimension(c, 768)
    assert c.text_embedder_info.dimension == 384
    assert probe.output_dimension_on_native_thread(c) == 384
    z = config_with(lambda texts: [[1.0]])
    probe.set_output_dimension(z, 0)
    assert z.text_embedder_info.dimension == 0
    # A dimension fixed later is enforced on later calls.
    probe.set_output_dimension(z, 2)
    with pytest.raises(ValueError, match="wrong dimension"):
        probe.embed(z, "t")


def test_loaded_after_unload(probe):
    c = config_with(lambda texts: [[1.0]])
    probe.unload(c)
    info = c.text_embedder_info
    assert info.loaded is True and info.rehydratable is False


class Callable:
    def __call__(self, texts):
        return [[1.0] for _ in texts]


def test_the_callable_is_released_with_the_last_owner():
    fn = Callable()
    ref = weakref.ref(fn)
    c = config_with(fn)
    del fn
    gc.collect()
    assert ref() is not None
    c.text_embedder(None)
    assert ref() is None

    fn = Callable()
    ref = weakref.ref(fn)
    c = config_with(fn)
    del fn, c
    assert ref() is None


def test_the_callable_is_released_on_a_thread_without_the_lock(probe):
    fn = Callable()
    ref = weakref.ref(fn)
    c = config_with(fn)
    del fn
    probe.drop_embedder_on_native_thread(c)
    assert ref() is None
    assert not c.has_text_embedder


def test_a_callable_replaced_by_another_is_released():
    first, second = Callable(), Callable()
    refs = weakref.ref(first), weakref.ref(second)
    c = config_with(first)
    del first
    c.text_embedder(second)
    del second
    assert refs[0]() is None and refs[1]() is not None
    c.local_text_embedder()  # the pending local options replace the runtime embedder
    assert refs[1]() is None and c.has_pending_local_text_embedder


FINALIZATION_PROBE = r"""
import sys
import _test_probe
from tulvo import _core

class Embed:
    def __call__(self, texts):
        return [[1.0] for _ in texts]

c = _core.Config().text_embedder(Embed())
_test_probe.drop_embedder_after_finalization(c)
# Held at exit by a Config too: released during finalisation with the lock.
keep = _core.Config().text_embedder(Embed())
print("ok")
"""


def test_release_after_the_interpreter_is_gone_is_harmless():
    import os
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", FINALIZATION_PROBE], capture_output=True, text=True,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n" and out.stderr == ""
