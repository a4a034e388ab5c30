"""The local index: documents kept in segments in a folder, searched in this process. The
default store of `vevuvuviriv index` and `search`.

    store = LocalIndex("vevuvuviriv-index")          # a folder, made by the first run
    index_files(["news.txt"], store=store)            # a new index (pipeline.py)
    add_files(["more.txt"], store=store)              # changes in place (changes.py)
    with Index("vevuvuviriv-index") as index:         # opens the live commit once
        hits = index.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first

The pieces: folder.py keeps the folder's protocol (the marker that proves a folder is an
index, the lock, the commits and CURRENT, the clean-up); segmented.py writes segments and
commits them (IndexWriter: index, add, delete, optimize); searcher.py reads the live commit
(Index). This module names the store for the pipeline's functions.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from vevuvuviriv_pipeline.folder import BUILD_PREFIX, CURRENT, LOCK, MARKER, TEMP_PREFIX
from vevuvuviriv_pipeline.searcher import DEFAULT_PATH, Index

# Importable from here, as before the folder's protocol and the reading had modules of their own.
__all__ = [
    "BUILD_PREFIX",
    "CURRENT",
    "DEFAULT_PATH",
    "LOCK",
    "MARKER",
    "TEMP_PREFIX",
    "Index",
    "LocalIndex",
]


@dataclass(frozen=True)
class LocalIndex:
    """A local index folder, as a store of the pipeline (see the module description)."""

    path: str = DEFAULT_PATH
    is_file = True  # one writer: the counts of a cluster's workers come to this process

    def __post_init__(self) -> None:
        object.__setattr__(self, "path", os.fspath(self.path))

    @property
    def where(self) -> str:
        return self.path

    def open(self, tokenizer=None, threads: int | None = None) -> Index:
        return Index(self.path, tokenizer=tokenizer, threads=threads)

    def writer(self, **options):
        """An IndexWriter of this folder (segmented.py): changes committed together."""
        from vevuvuviriv_pipeline.segmented import IndexWriter

        return IndexWriter(self.path, **options)
