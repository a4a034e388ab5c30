"""Names of a package imported when first used, so that importing the package stays cheap
for the commands that never use them (a search of the local index never reaches Milvus).

    __getattr__ = imported_on_use(__name__, {"MilvusSearcher": "pkg.stores.milvus.search"})
"""

from __future__ import annotations

import importlib


def imported_on_use(package: str, names: dict[str, str]):
    """Returns a package's __getattr__ that imports names[name] (a module) when `name` is first
    asked for, and keeps the value in the package from then on."""

    def __getattr__(name: str) -> object:
        if name not in names:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(names[name]), name)
        setattr(importlib.import_module(package), name, value)
        return value

    return __getattr__
