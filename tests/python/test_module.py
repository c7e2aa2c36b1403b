import sys

import tulvo
from tulvo import _core


def test_runs_under_312():
    assert sys.version_info[:2] == (3, 12)


def test_module_attributes():
    assert _core.__doc__ == "TULVO \u2014 embedded local vector database (C extension)"
    assert _core.__version__ == "1.1.0"
    assert tulvo.__version__ == "1.1.0"
