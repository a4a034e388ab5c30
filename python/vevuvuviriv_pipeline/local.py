"""The local index's names before the stores had a package of their own (stores/local.py),
and before the folder's protocol (folder.py) and the reading (searcher.py) had modules:
importable from here as before. `Index` is now LocalSearcher, and warns under its old name."""

from vevuvuviriv_pipeline.folder import BUILD_PREFIX, CURRENT, LOCK, MARKER, TEMP_PREFIX
from vevuvuviriv_pipeline.renamed import old_names
from vevuvuviriv_pipeline.searcher import DEFAULT_PATH, LocalSearcher
from vevuvuviriv_pipeline.stores.local import LocalIndex

__all__ = [
    "BUILD_PREFIX",
    "CURRENT",
    "DEFAULT_PATH",
    "LOCK",
    "MARKER",
    "TEMP_PREFIX",
    "LocalIndex",
    "LocalSearcher",
]

__getattr__ = old_names(__name__, {"Index": ("LocalSearcher", lambda: LocalSearcher)})
