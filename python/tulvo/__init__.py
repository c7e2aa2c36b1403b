"""tulvo: an embedded local vector database."""

from . import _core
from ._core import *  # noqa: F401,F403

__doc__ = _core.__doc__
__version__ = _core.__version__
__all__ = [name for name in dir(_core) if not name.startswith("_")]
