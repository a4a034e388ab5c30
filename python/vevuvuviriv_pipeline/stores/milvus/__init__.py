"""The Milvus store: a Milvus Lite file or a Milvus server, reached through pymilvus.

- `store` (MilvusStore: the store contract's methods, the registry's kind "milvus"),
- `connection` (reaching the store, and why it cannot be reached; the calls' errors),
- `build` (a run of index: new collections switched in at the end; inserting documents),
- `search` (MilvusCollection: search by vectors; MilvusSearcher: by text queries),
- `changes` (documents added and deleted in place).

Nothing here imports pymilvus until a store is reached, and only `store` (the kind's
registration) is imported with the package: the others when first used.
"""

from vevuvuviriv_pipeline.lazy import imported_on_use
from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore

_HERE = "vevuvuviriv_pipeline.stores.milvus"
__getattr__ = imported_on_use(
    __name__,
    {
        "Build": f"{_HERE}.build",
        "Writer": f"{_HERE}.build",
        "Changes": f"{_HERE}.changes",
        "MilvusCollection": f"{_HERE}.search",
        "MilvusSearcher": f"{_HERE}.search",
    },
)

__all__ = ["Build", "Changes", "MilvusCollection", "MilvusSearcher", "MilvusStore", "Writer"]
