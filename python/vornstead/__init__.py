"""vornstead: a flow-testing engine.

The engine itself is the extension module ``vornstead._native``; its
functions are re-exported here.
"""

from vornstead import _native
from vornstead._native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
