import pathlib
import re
import sys
import tomllib

import tulvo
from tulvo import _core


def test_runs_under_312():
    assert sys.version_info[:2] == (3, 12)


def test_module_attributes():
    assert _core.__doc__ == "TULVO \u2014 embedded local vector database (C extension)"
    assert _core.__version__ == "1.1.0"
    assert tulvo.__version__ == "1.1.0"


def test_package_metadata_reads_the_module_version():
    """The wheel's version is not written in pyproject.toml: scikit-build-core
    reads it from CMakeLists.txt with the configured pattern, the same project
    version the module is compiled with."""
    root = pathlib.Path(__file__).resolve().parents[2]
    config = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    assert "version" not in config["project"]
    assert "version" in config["project"]["dynamic"]
    setting = config["tool"]["scikit-build"]["metadata"]["version"]
    assert setting["provider"] == "scikit_build_core.metadata.regex"
    source = (root / setting["input"]).read_text(encoding="utf-8")
    found = re.search(setting["regex"], source, re.MULTILINE)
    assert found is not None
    assert found.group("value") == _core.__version__


def _other_interpreter():
    """A CPython other than 3.12 that really runs (pyenv shims may not)."""
    import glob
    import os
    import shutil
    import subprocess

    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = [shutil.which("python3.13"), shutil.which("python3.11")]
    candidates += sorted(glob.glob(os.path.join(root, "versions", "3.1[13]*", "bin", "python3")))
    for path in filter(None, candidates):
        try:
            ok = subprocess.run([path, "-c", "import sys"], capture_output=True).returncode == 0
        except OSError:
            ok = False
        if ok:
            return path
    return None


def test_other_interpreter_version_is_refused():
    import subprocess

    import pytest

    other = _other_interpreter()
    if other is None:
        pytest.skip("no second CPython installed")
    probe = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        "loader = m.ExtensionFileLoader('_core', sys.argv[1])\n"
        "spec = u.spec_from_file_location('_core', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    u.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    result = subprocess.run([other, "-c", probe, _core.__file__], capture_output=True, text=True)
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
