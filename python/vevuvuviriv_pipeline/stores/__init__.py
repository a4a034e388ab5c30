"""The stores of an index, behind one contract (contract.py): the local index (local.py, the
default) and Milvus (milvus/), each a kind in the registry (registry.py), which tells from a
path or an address which kind of store it names.

    store = store_for("news.db")                 # MilvusStore; "my-index": LocalIndex
    with store.searcher() as searcher:           # text queries in, lists of Hit out
        hits = searcher.search(["经济发展"], k=10)
    store.index(parts, job, progress, memory=memory)   # the writer: index, add, delete,
                                                       # optimize (pipeline.py, changes.py)

MilvusSearcher is imported when first used (with the Milvus code behind it).
"""

from vevuvuviriv_pipeline.lazy import imported_on_use
from vevuvuviriv_pipeline.stores.contract import Build, Inserter, Searcher, Store, VectorStore
from vevuvuviriv_pipeline.stores.local import LocalIndex
from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore
from vevuvuviriv_pipeline.stores.registry import kind_named, kind_of, kinds, register, store_for

__getattr__ = imported_on_use(__name__, {"MilvusSearcher": "vevuvuviriv_pipeline.stores.milvus"})

__all__ = [
    "Build",
    "Inserter",
    "LocalIndex",
    "MilvusSearcher",
    "MilvusStore",
    "Searcher",
    "Store",
    "VectorStore",
    "kind_named",
    "kind_of",
    "kinds",
    "register",
    "store_for",
]
