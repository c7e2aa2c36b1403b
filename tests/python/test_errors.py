"""Engine errors reach Python as exceptions of the same names."""
import os
import re
import subprocess
import sys

import numpy  # pinned in the test requirements: a missing numpy fails, never skips
import pytest

from tulvo import _core

NAMES = ["TulvoError", "DimensionMismatch", "InvalidVector", "ConfigError", "NotFound",
         "StorageError", "LockConflict", "ParseError"]


def test_classes_bases_and_names():
    assert issubclass(_core.TulvoError, RuntimeError)
    assert _core.TulvoError.__bases__ == (RuntimeError,)
    for name in NAMES:
        cls = getattr(_core, name)
        assert cls.__name__ == name
        assert cls.__module__ == _core.__name__ == "tulvo._core"
        assert cls.__qualname__ == name
        if name != "TulvoError":
            assert cls.__bases__ == (_core.TulvoError,)


@pytest.mark.parametrize("name", NAMES)
def test_each_engine_class_becomes_its_python_class(probe, name):
    message = f"{name} message \u2014 with text"
    with pytest.raises(getattr(_core, name)) as e:
        probe.raise_engine(name, message)
    assert type(e.value) is getattr(_core, name)
    assert str(e.value) == message and e.value.args == (message,)
    assert isinstance(e.value, _core.TulvoError) and isinstance(e.value, RuntimeError)


def test_message_ends_at_a_nul(probe):
    with pytest.raises(_core.NotFound) as e:
        probe.raise_engine("NotFound", "before\0after")
    assert str(e.value) == "before"


@pytest.mark.parametrize("kind, cls", [("out_of_range", IndexError), ("runtime_error", RuntimeError)])
def test_standard_errors_are_not_tulvo_errors(probe, kind, cls):
    with pytest.raises(cls) as e:
        probe.raise_engine(kind, "plain")
    assert type(e.value) is cls and str(e.value) == "plain"


def test_cheap_public_triggers():
    with pytest.raises(_core.ConfigError) as e:
        _core.metric_from_string("manhattan")
    assert type(e.value) is _core.ConfigError and str(e.value) == "unknown metric name"
    with pytest.raises(_core.DimensionMismatch):
        _core.distance("cosine", [1, 2], [1])
    try:
        _core.metric_from_string("manhattan")
    except RuntimeError as caught:  # the root and RuntimeError both catch it
        assert isinstance(caught, _core.TulvoError)


@pytest.mark.skipif(not hasattr(_core, "tokenize_tql"), reason="TQL functions not bound")
def test_tql_tokenizer_errors():
    with pytest.raises(_core.TulvoError) as e:
        _core.tokenize_tql('seek "unterminated')
    assert type(e.value) is _core.TulvoError
    with pytest.raises(IndexError):
        _core.tokenize_tql("9" * 400)  # beyond a double; "1e999" is a number and a word


def test_user_exception_from_an_embedder_comes_back_unchanged(probe):
    class Custom(KeyError):
        pass

    def embedder(texts):
        raise Custom("missing")

    c = _core.Config().text_embedder(embedder)
    for call in (probe.embed, probe.embed_on_native_thread, probe.embed_holding_lock):
        with pytest.raises(Custom) as e:
            call(c, "text")
        assert type(e.value) is Custom and e.value.args == ("missing",)


NOT_UTF8 = b"name \xff\xc3 end"
SHOWN = "name \\xff\\xc3 end"


@pytest.mark.parametrize("kind, cls", [(name, getattr(_core, name)) for name in NAMES] + [
    ("out_of_range", IndexError), ("invalid_argument", ValueError), ("runtime_error", RuntimeError),
])
@pytest.mark.parametrize("message, shown", [("plain", "plain"), (NOT_UTF8, SHOWN)])
def test_an_error_already_set_becomes_the_cause(probe, kind, cls, message, shown):
    # The exception is thrown with a Python KeyError already set.
    with pytest.raises(cls) as e:
        probe.raise_engine(kind, message, pending=True)
    assert type(e.value) is cls and e.value.args == (shown,)
    cause = e.value.__cause__
    assert type(cause) is KeyError and cause.args == ("pending",)
    assert e.value.__context__ is cause


# Imports the probe and the module in the given order, then lets the probe
# throw its own exception class from one of its functions.
FOREIGN_CLASS = r"""
import sys
sys.path[:0] = sys.argv[1:3]
order = sys.argv[3].split(",")
for name in order:
    __import__(name)
import _test_probe
try:
    _test_probe.raise_probe_error("mine")
except Exception as e:
    print(type(e).__module__, type(e).__qualname__, str(e))
"""


@pytest.mark.parametrize("order", ["_test_probe,tulvo._core", "tulvo._core,_test_probe"])
def test_another_modules_exception_class_is_left_to_its_translator(probe, order):
    paths = [os.path.dirname(probe.__file__), os.path.dirname(os.path.dirname(_core.__file__))]
    out = subprocess.run([sys.executable, "-c", FOREIGN_CLASS, *paths, order],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "_test_probe ProbeError mine"


# An argument of the wrong type inside an accepted one is pybind11's cast
# error, a RuntimeError that names the C++ type it wanted.
@pytest.mark.parametrize("call, given, wanted", [
    (lambda v: v.place([1, 0], document="text"), "str", "DocumentAttachment"),
    (lambda v: v.place([1, 0], id=42), "int", "basic_string"),
    (lambda v: v.place(numpy.ones((2, 2))), "numpy.ndarray", "float"),
    (lambda v: v.place([1, 0], {1: "x"}), "int", "basic_string"),
], ids=["document", "id", "two-dimensional vector", "metadata key"])
def test_a_cast_error_names_the_type_it_wanted(call, given, wanted):
    vault = _core.open(":memory:", 2, use_default_text_embedder=False).vault("v")
    with pytest.raises(RuntimeError) as e:
        call(vault)
    assert type(e.value) is RuntimeError
    head = f"Unable to cast Python instance of type <class '{given}'> to C++ type '"
    named = re.fullmatch(re.escape(head) + r"(.+)'", str(e.value))
    assert named and named[1] != "?" and wanted in named[1], str(e.value)
    assert vault.count() == 0
