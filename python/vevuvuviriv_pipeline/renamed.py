"""The public API's old names, kept usable for a while: every use warns (DeprecationWarning)
and names the new one.

    __getattr__ = old_names(__name__, {"Store": ("MilvusStore", lambda: MilvusStore)})
    deprecated("Hit.id", "Hit.position")     # in a property or method kept under an old name
"""

from __future__ import annotations

import warnings
from collections.abc import Callable


def deprecated(old: str, new: str) -> None:
    """Warns that old is deprecated, naming new, at the line that used the old name (the
    caller of the function that calls this)."""
    warnings.warn(f"{old} is deprecated; use {new}", DeprecationWarning, stacklevel=3)


def old_names(module: str, renamed: dict[str, tuple[str, Callable[[], object]]]):
    """Returns a module's __getattr__ that gives its old names: renamed maps an old name to
    its new name and a function returning the object (imported only when asked for)."""

    def __getattr__(name: str) -> object:
        if name not in renamed:
            raise AttributeError(f"module {module!r} has no attribute {name!r}")
        new, load = renamed[name]
        deprecated(f"{module}.{name}", new)
        return load()

    return __getattr__
