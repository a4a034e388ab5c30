"""What every store offers the pipeline's functions, whatever keeps its documents.

A store is a reader and a writer of one index:

    searcher = store.searcher(tokenizer=None)      # a Searcher: text queries in, hits out
    summary = store.index(parts, job, progress)    # a new index, switched in when complete
    summary = store.add(parts, tokenizer=None)     # documents added in place
    deleted = store.delete(["doc-7"])              # by the user's ids
    store.optimize()                               # what the store does to stay small

The functions of pipeline.py and changes.py call these and nothing else of a store, so a new
kind of store is one class with these methods and one line in the registry (registry.py).
A failed or interrupted write leaves the previous index as it was, whatever the store.

A store that keeps the documents' vectors (Milvus) is written by the two passes of passes.py
through a Build; the runners hand encoded documents to an Inserter, which a worker of a
cluster may take along.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, ClassVar, Protocol, runtime_checkable

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.hit import Hit
    from vevuvuviriv_pipeline.report import Progress, Summary
    from vevuvuviriv_pipeline.segmented import Deleted
    from vevuvuviriv_pipeline.tasks import Job
    from vevuvuviriv_pipeline.tokens import Tokenizer


class Searcher(Protocol):
    """An index opened for any number of searches: the queries are texts, cut as the index's
    documents were (the choices stored with the index) and weighed by its model."""

    meta: dict

    def search(
        self, queries: Sequence[str], k: int = 10, *, texts: bool = False
    ) -> list[list[Hit]]:
        """The k best documents of each query, best first: score descending, then in the
        order the documents came into the index. A query without tokens finds nothing. With
        texts, the caller will read every hit's text: a store that reads texts apart from
        the ranking reads them with it."""
        ...

    def search_iter(
        self, queries: Sequence[str], k: int = 10, *, texts: bool = False
    ) -> Iterator[list[Hit]]:
        """search's lists of hits, one a query in order, as the store answers them: memory
        does not grow with the number of queries. The arguments are checked before this
        returns."""
        ...

    def close(self) -> None: ...

    def __enter__(self) -> Searcher: ...

    def __exit__(self, *exc: object) -> None: ...


@runtime_checkable
class Store(Protocol):
    """An index's place: the reader and the writer of the module description."""

    kind: ClassVar[str]  # the registry's name of this kind of store

    @property
    def where(self) -> str:
        """The store for messages (no credentials)."""
        ...

    @property
    def single_writer(self) -> bool:
        """Whether only this process may write: a cluster's workers then send what they made
        to it rather than write themselves."""
        ...

    def searcher(
        self, *, tokenizer: Tokenizer | None = None, threads: int | None = None
    ) -> Searcher:
        """Opens the current index for searching; raises NotIndexed if there is none."""
        ...

    def part_bytes(self, memory: int) -> int | None:
        """The size of the input parts that suits a run with this memory budget (None: the
        runners' own choice, by input size and workers)."""
        ...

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
        """A new index of the parts, switched in only when complete."""
        ...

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
        """Adds the parts' documents, cut as the index's were; a document whose user's id the
        index holds replaces it."""
        ...

    def delete(self, keys: list[str]) -> Deleted:
        """Deletes the documents of the user's ids; unknown ids are counted, not an error."""
        ...

    def optimize(self) -> None:
        """Makes the index as small and fast as it can be (or says why it cannot)."""
        ...


class Inserter(Protocol):
    """Takes encoded documents (tasks.Encoded.insert_into): a build, a worker's writer, or
    the changes of an index."""

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None: ...


class Build(Inserter, Protocol):
    """One run of index into a store that keeps vectors: new documents beside the current
    index until finish switches them in."""

    def writer(self) -> Inserter:
        """What another process (a worker) takes along to insert into this build."""
        ...

    def finish(self, model_json: str, meta: dict) -> None:
        """Stores the model and the meta data and switches the index to this build."""
        ...

    def abandon(self, new_store_too: bool = False) -> None:
        """Drops what the build wrote; the index stays as it was."""
        ...


class VectorStore(Protocol):
    """A store that keeps the documents' vectors, written by the two passes (passes.py)."""

    @property
    def where(self) -> str: ...

    def start_build(self) -> Build: ...
