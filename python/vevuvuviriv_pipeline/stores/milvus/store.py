"""A Milvus store as a store of the pipeline: a Milvus Lite file (embedded, the default) or a
Milvus server, reached the same way through pymilvus.

    store = MilvusStore("vevuvuviriv.db")          # or MilvusStore("http://host:19530", token=...)
    index_files(["news.txt"], store=store)          # the two passes, then the switch (build.py)
    with store.searcher() as searcher:              # text queries (search.py)
        hits = searcher.search(["经济发展"], k=10)

The connection and its diagnosis are in connection.py, the writing in build.py, the search in
search.py, the changes in place in changes.py, each imported where first used: telling a store
by its address (the registry asks every kind) and the changes of a local index need none of
them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, ClassVar
from urllib.parse import urlsplit, urlunsplit

from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.renamed import deprecated
from vevuvuviriv_pipeline.stores.registry import register

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.report import Progress, Summary
    from vevuvuviriv_pipeline.segmented import Deleted
    from vevuvuviriv_pipeline.stores.milvus.build import Build
    from vevuvuviriv_pipeline.stores.milvus.changes import Changes
    from vevuvuviriv_pipeline.stores.milvus.search import MilvusCollection, MilvusSearcher
    from vevuvuviriv_pipeline.tasks import Job
    from vevuvuviriv_pipeline.tokens import Tokenizer

SERVER_SCHEMES = ("http://", "https://", "tcp://", "unix:", "grpc://")


@register
@dataclass(repr=False)
class MilvusStore:
    """Where an index lives: uri (a file ending in .db, or a server address), the index name
    (collection), and the server's credentials (token: "user:password" or an API key)."""

    kind: ClassVar[str] = "milvus"

    uri: str = "vevuvuviriv.db"
    collection: str = "vevuvuviriv"
    token: str | None = field(default=None, repr=False)
    db_name: str = ""

    def __post_init__(self) -> None:
        self.uri = os.fspath(self.uri)
        if not self.collection.replace("_", "a").isalnum() or self.collection[0].isdigit():
            raise PipelineError(
                f"index name {self.collection!r}: letters, digits and underscores, "
                "not starting with a digit"
            )

    @classmethod
    def claims(cls, where: str) -> bool:
        """Whether a path or address names a Milvus store: a server or a file ending in .db."""
        return where.startswith(SERVER_SCHEMES) or where.endswith(".db")

    def __repr__(self) -> str:
        return f"MilvusStore({self.where!r}, {self.collection!r})"

    def scrub(self, text: str) -> str:
        """Returns text with the credentials replaced by ***."""
        secrets_ = [self.token, urlsplit(self.uri).password if not self.is_file else None]
        for secret in secrets_:
            if secret:
                text = text.replace(secret, "***")
        return text

    @property
    def is_file(self) -> bool:
        """Whether the store is a Milvus Lite file (else a server)."""
        return not self.uri.startswith(SERVER_SCHEMES)

    @property
    def single_writer(self) -> bool:
        """A file store has one writer, the process that holds it; a server takes many."""
        return self.is_file

    @property
    def where(self) -> str:
        """The store for messages: the file, or the server address without credentials."""
        if self.is_file:
            return self.uri
        parts = urlsplit(self.uri)
        host = parts.hostname or ""
        netloc = host + (f":{parts.port}" if parts.port else "")
        return urlunsplit((parts.scheme, netloc, parts.path, "", ""))

    def connect(self, create: bool = False):
        """Returns a MilvusClient; a missing file store is created only if create."""
        from vevuvuviriv_pipeline.stores.milvus.connection import connect

        return connect(self, create)

    # The reader

    def open_collection(self) -> MilvusCollection:
        """Connects and returns the current index's collection; raises NotIndexed if there is
        none."""
        from vevuvuviriv_pipeline.stores.milvus.connection import current_collection
        from vevuvuviriv_pipeline.stores.milvus.search import MilvusCollection

        client = self.connect()
        name = current_collection(client, self)
        if name is None:
            raise NotIndexed(
                f"the store {self.where} holds no index {self.collection!r}", again=False
            )
        return MilvusCollection(self, client, name)

    def open_index(self) -> MilvusCollection:
        """open_collection, under the name it had before."""
        deprecated("MilvusStore.open_index", "MilvusStore.open_collection")
        return self.open_collection()

    def searcher(
        self, *, tokenizer: Tokenizer | None = None, threads: int | None = None
    ) -> MilvusSearcher:
        """Connects and opens the current index for text queries (search.py)."""
        from vevuvuviriv_pipeline.stores.milvus.search import MilvusSearcher

        return MilvusSearcher(self.open_collection(), tokenizer=tokenizer, threads=threads)

    # The writer

    def start_build(self) -> Build:
        """A new build of the index name (build.py): written beside the current index,
        switched in by its finish."""
        from vevuvuviriv_pipeline.stores.milvus.build import start_build

        return start_build(self)

    def open_changes(self) -> Changes:
        """Connects and returns the current index for adding and deleting documents in place
        (changes.py); raises NotIndexed if there is none."""
        from vevuvuviriv_pipeline.stores.milvus.changes import Changes

        return Changes(self.open_collection())

    def part_bytes(self, memory: int) -> int | None:
        return None  # no buffer: the runners size the parts by input and workers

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
        """The two passes of passes.py into a new build; memory is a local index's budget,
        unused here. insert_from_workers (default: for a server, not for a file store, which
        takes one writer process): whether a cluster's workers insert their vectors."""
        from vevuvuviriv_pipeline.passes import run
        from vevuvuviriv_pipeline.runners import ClusterRunner, LocalRunner, Runner

        runner: Runner = LocalRunner()
        if cluster is not None:
            if insert_from_workers is None:
                insert_from_workers = not self.single_writer
            runner = ClusterRunner(cluster, insert_from_workers)
        return run(parts, job, self, runner, progress)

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
        from vevuvuviriv_pipeline.stores.milvus.changes import add_documents

        return add_documents(self, parts, tokenizer, choices, keep_text, progress)

    def delete(self, keys: list[str]) -> Deleted:
        from vevuvuviriv_pipeline.stores.milvus.changes import delete_documents

        return delete_documents(self, keys)

    def optimize(self) -> None:
        raise PipelineError(
            f"{self.where}: a Milvus store compacts itself; optimize is for a local index"
        )
