"""The Milvus store's modules before they moved to stores/milvus/ (connection.py, build.py,
search.py, changes.py): their names, importable from here as before. `Store` and `Index` are
now MilvusStore and MilvusCollection, and warn when used under their old names."""

from vevuvuviriv_pipeline.hit import Hit
from vevuvuviriv_pipeline.renamed import old_names
from vevuvuviriv_pipeline.stores.milvus.build import (
    FILE_BYTES,
    INSERT_BATCH,
    KEY_BYTES,
    LAST_COLUMN,
    MODEL_CHUNK,
    TEXT_BYTES,
    Build,
    Writer,
    drop_debris,
    fit_utf8,
    fold_last_column,
    fold_last_column_of_rows,
    insert_documents,
    sparse_rows,
)
from vevuvuviriv_pipeline.stores.milvus.changes import KEYS_A_CALL, Changes
from vevuvuviriv_pipeline.stores.milvus.connection import (
    BUILD_KEY,
    BUILDING,
    FORMAT,
    FORMAT_KEY,
    LITE_LOCK,
    META_KEY,
    MODEL_SUFFIX,
    OWNER_KEY,
)
from vevuvuviriv_pipeline.stores.milvus.search import (
    HIT_BYTES,
    MAX_TOP_K,
    REPLY_BYTES,
    TEXT_ROW_BYTES,
    MilvusCollection,
    MilvusSearcher,
)
from vevuvuviriv_pipeline.stores.milvus.store import SERVER_SCHEMES, MilvusStore

__all__ = [
    "BUILDING",
    "BUILD_KEY",
    "FILE_BYTES",
    "FORMAT",
    "FORMAT_KEY",
    "HIT_BYTES",
    "INSERT_BATCH",
    "KEYS_A_CALL",
    "KEY_BYTES",
    "LAST_COLUMN",
    "LITE_LOCK",
    "MAX_TOP_K",
    "META_KEY",
    "MODEL_CHUNK",
    "MODEL_SUFFIX",
    "OWNER_KEY",
    "REPLY_BYTES",
    "SERVER_SCHEMES",
    "TEXT_BYTES",
    "TEXT_ROW_BYTES",
    "Build",
    "Changes",
    "Hit",
    "MilvusCollection",
    "MilvusSearcher",
    "MilvusStore",
    "Writer",
    "drop_debris",
    "fit_utf8",
    "fold_last_column",
    "fold_last_column_of_rows",
    "insert_documents",
    "sparse_rows",
]

__getattr__ = old_names(
    __name__,
    {
        "Store": ("MilvusStore", lambda: MilvusStore),
        "Index": ("MilvusCollection", lambda: MilvusCollection),
    },
)
