"""The Milvus store: a Milvus Lite file or a Milvus server, reached through pymilvus.

- `store` (MilvusStore: the store contract's methods, the registry's kind "milvus"),
- `connection` (reaching the store, and why it cannot be reached; the calls' errors),
- `build` (a run of index: new collections switched in at the end; inserting documents),
- `search` (MilvusCollection: search by vectors; MilvusSearcher: by text queries),
- `changes` (documents added and deleted in place).

Nothing here imports pymilvus until a store is reached.
"""

from vevuvuviriv_pipeline.stores.milvus.build import Build, Writer
from vevuvuviriv_pipeline.stores.milvus.changes import Changes
from vevuvuviriv_pipeline.stores.milvus.search import MilvusCollection, MilvusSearcher
from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore

__all__ = ["Build", "Changes", "MilvusCollection", "MilvusSearcher", "MilvusStore", "Writer"]
