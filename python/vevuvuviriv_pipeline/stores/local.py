"""The local index as a store of the pipeline: documents kept in segments in a folder,
searched in this process. The default store of `vevuvuviriv index` and `search`.

    store = LocalIndex("vevuvuviriv-index")          # a folder, made by the first run
    index_files(["news.txt"], store=store)            # a new index (pipeline.py)
    add_files(["more.txt"], store=store)              # changes in place (changes.py)
    with store.searcher() as searcher:                # LocalSearcher: the live commit, once
        hits = searcher.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first

The pieces: folder.py keeps the folder's protocol (the marker that proves a folder is an
index, the lock, the commits and CURRENT, the clean-up); segmented.py writes segments and
commits them (IndexWriter: index, add, delete, optimize); searcher.py reads the live commit
(LocalSearcher). This module gives them the store contract's shape.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, ClassVar

from vevuvuviriv_pipeline.folder import DEFAULT_PATH
from vevuvuviriv_pipeline.renamed import deprecated
from vevuvuviriv_pipeline.stores.registry import register

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.report import Progress, Summary
    from vevuvuviriv_pipeline.searcher import LocalSearcher
    from vevuvuviriv_pipeline.segmented import Deleted, IndexWriter
    from vevuvuviriv_pipeline.tasks import Job
    from vevuvuviriv_pipeline.tokens import Tokenizer


@register
@dataclass(frozen=True)
class LocalIndex:
    """A local index folder, as a store of the pipeline (see the module description)."""

    kind: ClassVar[str] = "local"
    # One writer: a cluster's workers write segments, which this process commits.
    single_writer: ClassVar[bool] = True

    path: str = DEFAULT_PATH

    def __post_init__(self) -> None:
        object.__setattr__(self, "path", os.fspath(self.path))

    @classmethod
    def claims(cls, where: str) -> bool:
        return True  # the default kind: any folder

    @property
    def where(self) -> str:
        return self.path

    @property
    def is_file(self) -> bool:
        """single_writer, under the name it had before."""
        deprecated("LocalIndex.is_file", "LocalIndex.single_writer")
        return self.single_writer

    # The reader

    def searcher(
        self, *, tokenizer: Tokenizer | None = None, threads: int | None = None
    ) -> LocalSearcher:
        """Opens the live commit for any number of searches (searcher.py)."""
        from vevuvuviriv_pipeline.searcher import LocalSearcher

        return LocalSearcher(self.path, tokenizer=tokenizer, threads=threads)

    def open(self, tokenizer=None, threads: int | None = None) -> LocalSearcher:
        """searcher, under the name it had before."""
        deprecated("LocalIndex.open", "LocalIndex.searcher")
        return self.searcher(tokenizer=tokenizer, threads=threads)

    # The writer

    def writer(self, **options) -> IndexWriter:
        """An IndexWriter of this folder (segmented.py): changes committed together."""
        from vevuvuviriv_pipeline.segmented import IndexWriter

        return IndexWriter(self.path, **options)

    def part_bytes(self, memory: int) -> int | None:
        """Parts that fit the buffer of the memory budget (segmented.part_bytes_for)."""
        from vevuvuviriv_pipeline.segmented import part_bytes_for

        return part_bytes_for(memory)

    def index(  # noqa: PLR0913
        self,
        parts: list,
        job: Job,
        progress: Progress | None,
        *,
        memory: int,
        cluster: object = None,
        insert_from_workers: bool | None = None,
    ) -> Summary:
        """A new index written in segments (segmented.build_local); a cluster's workers write
        segments, which this process commits (insert_from_workers changes nothing here)."""
        from vevuvuviriv_pipeline.segmented import build_local

        return build_local(parts, job, self, progress, memory, cluster)

    def add(  # noqa: PLR0913
        self,
        parts: list,
        *,
        tokenizer: Tokenizer | None,
        choices: dict | None,
        keep_text: bool,
        progress: Progress | None,
        memory: int,
    ) -> Summary:
        from vevuvuviriv_pipeline.segmented import add_local

        return add_local(parts, self, tokenizer, choices, keep_text, progress, memory)

    def delete(self, keys: list[str]) -> Deleted:
        from vevuvuviriv_pipeline.segmented import delete_local

        return delete_local(self, keys)

    def optimize(self) -> None:
        """Merges the index into one segment, its deleted documents dropped."""
        from vevuvuviriv_pipeline.segmented import optimize_local

        optimize_local(self)
