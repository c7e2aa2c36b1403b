import pytest


@pytest.fixture(scope="session")
def probe():
    """The test-only native module built beside the package."""
    import _test_probe

    return _test_probe
