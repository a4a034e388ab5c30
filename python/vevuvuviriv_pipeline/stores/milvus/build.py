"""Writing a Milvus store: one run of index as new collections under new names, switched in
at the end; the documents inserted column by column; what failed or killed runs left behind
dropped by the next.

    build = store.start_build()                      # a new collection under a new name
    build.insert(ids, files, lines, texts, vectors)  # any number of times
    build.writer()                                   # what a worker takes along to insert
    build.finish(model_json, meta)                   # model stored, index switched, old dropped

An index named NAME is an alias NAME that points to the documents collection of one build,
NAME_<build>, beside which NAME_<build>_model holds the BM25 model's JSON text in chunks. A
build writes both under new names and moves the alias only at the end, so a failed or
interrupted run leaves the previous index as it was; `abandon` drops what a failed build
wrote. A build's collections are marked "building" (with the host and process writing them)
until they are complete; what a killed run, or a failed one that could not drop its
collections, leaves is dropped by the next build of the same index name (see drop_debris).

Documents go in column by column (see insert_documents), which costs half the CPU time of a
dict per row. Sparse vectors in Milvus take columns 0 to 2**32 - 2 and positive weights: the
column 2**32 - 1 of `token_index` is stored as 2**32 - 2, its weight added to that column's,
for documents and queries alike (the same as two tokens that share a hash). The text kept for
display is cut to fit the store's 65,535-byte text field.

The user's ids of the documents (a corpus in JSON lines, TSV, ...) are the VARCHAR field
"key" beside the INT64 primary key "id", "" for plain lines (whose ids are their positions):
the integer key stays the document's identity and orders ties as the local index does, and
the same build serves plain lines and corpora with ids.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import socket
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.stores.milvus.connection import (
    BUILD_KEY,
    BUILDING,
    FORMAT,
    FORMAT_KEY,
    META_KEY,
    MODEL_SUFFIX,
    OWNER_KEY,
    call,
    collection_properties,
    connect,
    current_collection,
    remove_file_store,
)

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore

TEXT_BYTES = 65535
FILE_BYTES = 4096
KEY_BYTES = 4096  # readers.ID_BYTES: a longer id is refused when it is read, never cut
MODEL_CHUNK = 16000  # characters: at most 64,000 bytes of UTF-8
LAST_COLUMN = (1 << 32) - 1  # refused by Milvus; stored as LAST_COLUMN - 1
INSERT_BATCH = 10000  # rows a call: larger batches gain nothing measurable


def _owner() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _running(owner: str | None) -> bool:
    """Whether the run owner ("host:pid") may still be writing: a run of another host may be;
    one of this host is while its process lives (and is not this one, which starts a build
    only when its earlier ones are over); a build without an owner is older than owners."""
    host, _, pid = (owner or "").rpartition(":")
    if host != socket.gethostname():
        return bool(host)
    if not pid.isdigit() or int(pid) == os.getpid():
        return False
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # a process of another user
        return True
    return True


def drop_debris(client, store: MilvusStore, current: str | None) -> list[str]:
    """Drops the collections of the index name that no index uses: those of builds that were
    killed or failed (marked as building), and complete ones the alias never reached or left.
    A file store has one writer, the process that holds it (this one), so all of them are
    debris; on a server, another run may be writing, so only the builds of runs of this host
    that are gone are dropped. Returns the names dropped."""
    pattern = re.compile(rf"{re.escape(store.collection)}_[0-9]{{14}}_[0-9a-f]{{6}}")
    keep = {current, (current or "") + MODEL_SUFFIX}
    dropped = []
    for name in call(store, "list collections", client.list_collections):
        if name in keep or not pattern.fullmatch(name.removesuffix(MODEL_SUFFIX)):
            continue
        properties = collection_properties(client, store, name)
        if properties.get(BUILD_KEY) != name.removesuffix(MODEL_SUFFIX):
            continue  # not written by vevuvuviriv
        building = properties.get(FORMAT_KEY) == BUILDING
        if not store.is_file and not (building and not _running(properties.get(OWNER_KEY))):
            continue
        if building or properties.get(FORMAT_KEY) == FORMAT:
            call(store, f"drop {name}", client.drop_collection, name)
            dropped.append(name)
    return dropped


def _schema(client, text: bool):
    from pymilvus import DataType

    schema = client.create_schema(auto_id=False, enable_dynamic_field=False)
    schema.add_field("id", DataType.INT64, is_primary=True)
    if text:
        schema.add_field("file", DataType.VARCHAR, max_length=FILE_BYTES)
        schema.add_field("line", DataType.INT64)
        schema.add_field("text", DataType.VARCHAR, max_length=TEXT_BYTES)
        schema.add_field("key", DataType.VARCHAR, max_length=KEY_BYTES)
    else:
        schema.add_field("part", DataType.VARCHAR, max_length=TEXT_BYTES)
    schema.add_field("vector", DataType.SPARSE_FLOAT_VECTOR)
    index = client.prepare_index_params()
    index.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
    return schema, index


def fit_utf8(text: str, limit: int) -> str:
    """Returns the longest prefix of text whose UTF-8 form has at most limit bytes."""
    raw = text.encode("utf-8", "surrogatepass")
    if len(raw) <= limit:
        return text
    return raw[:limit].decode("utf-8", "ignore")


def sparse_rows(vectors) -> list[dict[int, float]]:
    """Returns the rows of a csr_array as {column: weight}, column 2**32 - 1 folded."""
    vectors = fold_last_column_of_rows(vectors)
    indptr, indices, data = vectors.indptr, vectors.indices, vectors.data
    return [
        dict(zip(indices[start:end].tolist(), data[start:end].tolist(), strict=True))
        for start, end in zip(indptr[:-1].tolist(), indptr[1:].tolist(), strict=True)
    ]


def fold_last_column(columns: list[int], weights: list[float]) -> dict[int, float]:
    """Returns {column: weight} with the weight of column 2**32 - 1 added to the one before
    (a query's vector; documents go through fold_last_column_of_rows)."""
    vector = dict(zip(columns, weights, strict=True))
    if LAST_COLUMN in vector:
        weight = vector.pop(LAST_COLUMN)
        vector[LAST_COLUMN - 1] = vector.get(LAST_COLUMN - 1, 0.0) + weight
    return vector


def fold_last_column_of_rows(vectors):
    """Returns the csr_array with every weight of column 2**32 - 1 added to the column before,
    as fold_last_column does for one vector (the same object when no row has that column)."""
    last = vectors.indices == LAST_COLUMN
    if not last.any():
        return vectors
    folded = vectors.copy()
    folded.indices[last] = LAST_COLUMN - 1
    folded.has_canonical_format = False
    folded.sum_duplicates()
    return folded


def insert_documents(  # noqa: PLR0913
    store: MilvusStore, client, name: str, ids, files, lines, texts, vectors, keys=None
) -> None:
    """Inserts documents into the collection name, column by column in batches: the vectors
    go as slices of the CSR rows, which pymilvus packs without a dict per row. keys: the
    user's ids (None: none, as for plain lines)."""
    import numpy as np

    ids, lines = np.asarray(ids, dtype=np.int64), np.asarray(lines, dtype=np.int64)
    vectors = fold_last_column_of_rows(vectors)
    insert = _column_insert(client) or _row_insert
    for start in range(0, len(ids), INSERT_BATCH):
        end = min(start + INSERT_BATCH, len(ids))
        columns = {
            "id": ids[start:end].tolist(),
            "file": [fit_utf8(f, FILE_BYTES) for f in files[start:end]],
            "line": lines[start:end].tolist(),
            "text": [fit_utf8(t, TEXT_BYTES) for t in texts[start:end]],
            "key": [""] * (end - start) if keys is None else [k or "" for k in keys[start:end]],
            "vector": vectors[start:end],
        }
        call(store, f"insert into {name}", insert, client, name, columns)


def _column_insert(client):
    """Returns pymilvus's column-oriented insert for the client, or None where it has none.

    MilvusClient.insert takes only a dict per row, which pymilvus then checks and packs field
    by field: most of the CPU time of an index run into Milvus Lite. The column-oriented
    call that the ORM's Collection.insert makes (GrpcHandler.batch_insert) takes whole
    columns and a CSR matrix, and costs half as much CPU. pymilvus 3.0 offers it only
    through the ORM, marked for removal in 3.1, or through the client's connection handler,
    as here; a pymilvus without it gets the row insert, which gives the same collection.
    """
    connection = getattr(client, "_get_connection", None)
    context = getattr(client, "_generate_call_context", None)
    batch_insert = getattr(connection() if connection else None, "batch_insert", None)
    if batch_insert is None or context is None:
        return None
    from pymilvus import DataType

    types = {
        "id": DataType.INT64,
        "file": DataType.VARCHAR,
        "line": DataType.INT64,
        "text": DataType.VARCHAR,
        "key": DataType.VARCHAR,
        "vector": DataType.SPARSE_FLOAT_VECTOR,
    }

    def insert(client, name: str, columns: dict) -> None:
        entities = [{"name": k, "type": types[k], "values": v} for k, v in columns.items()]
        batch_insert(name, entities, context=context())

    return insert


def _row_insert(client, name: str, columns: dict) -> None:
    """MilvusClient.insert, a dict per row: what every pymilvus takes."""
    rows = [
        {"id": i, "file": f, "line": n, "text": t, "key": k, "vector": v}
        for i, f, n, t, k, v in zip(
            columns["id"],
            columns["file"],
            columns["line"],
            columns["text"],
            columns["key"],
            sparse_rows(columns["vector"]),
            strict=True,
        )
    ]
    client.insert(name, rows)


def start_build(store: MilvusStore) -> Build:
    """Connects, checks that the index name is ours (or free), drops what earlier runs left
    behind (see drop_debris) and returns a new build. A file store that this build creates
    is removed again if the build is abandoned."""
    new_file = store.is_file and not os.path.exists(store.uri)
    client = connect(store, create=True)
    try:
        current = current_collection(client, store)
        drop_debris(client, store, current)
    except BaseException:
        if new_file:
            remove_file_store(store, client)
        raise
    stamp = time.strftime("%Y%m%d%H%M%S") + "_" + secrets.token_hex(3)
    return Build(store, client, f"{store.collection}_{stamp}", current, new_file)


# One connection per process and store, for the workers that insert into a server.
_WRITERS: dict[tuple[str, str | None, str], object] = {}


@dataclass(frozen=True)
class Writer:
    """Inserts into one build's collection from any process (a worker of a cluster)."""

    store: MilvusStore
    name: str

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        where = (self.store.uri, self.store.token, self.store.db_name)
        client = _WRITERS.get(where)
        if client is None:
            client = _WRITERS[where] = connect(self.store)
        insert_documents(self.store, client, self.name, ids, files, lines, texts, vectors, keys)


class Build:
    """One run of index: new collections under new names, switched in by finish."""

    def __init__(
        self, store: MilvusStore, client, name: str, previous: str | None, new_file: bool = False
    ) -> None:
        self.store, self.client, self.name, self.previous = store, client, name, previous
        self.new_file = new_file  # the store file is this build's (see abandon)
        self.created: list[str] = []
        schema, index = _schema(client, text=True)
        try:
            self._create(name, schema, index)
        except BaseException:
            self.abandon(new_store_too=True)
            raise

    def _create(self, name: str, schema, index) -> None:
        self.created.append(name)  # first: a create that fails half way is dropped too
        call(
            self.store,
            f"create {name}",
            self.client.create_collection,
            name,
            schema=schema,
            index_params=index,
            properties={FORMAT_KEY: BUILDING, BUILD_KEY: self.name, OWNER_KEY: _owner()},
        )

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        """Adds documents: ids, source file and line, text ("" to leave it out), vectors and
        the user's ids (None: none)."""
        insert_documents(
            self.store, self.client, self.name, ids, files, lines, texts, vectors, keys
        )

    def writer(self) -> Writer:
        """Returns what another process needs to insert into this build."""
        return Writer(self.store, self.name)

    def finish(self, model_json: str, meta: dict) -> None:
        """Stores the model, marks the build complete and points the index name at it."""
        model = self.name + MODEL_SUFFIX
        schema, index = _schema(self.client, text=False)
        self._create(model, schema, index)
        parts = [model_json[i : i + MODEL_CHUNK] for i in range(0, len(model_json), MODEL_CHUNK)]
        rows = [{"id": i, "part": p, "vector": {0: 1.0}} for i, p in enumerate(parts)]
        call(self.store, f"store the model in {model}", self.client.insert, model, rows)
        for name in (self.name, model):
            call(self.store, f"flush {name}", self.client.flush, name)
        done = {FORMAT_KEY: FORMAT, BUILD_KEY: self.name, META_KEY: json.dumps(meta)}
        for name in (model, self.name):  # documents last: their mark makes the build whole
            call(self.store, f"mark {name}", self.client.alter_collection_properties, name, done)
        self._switch()

    def _switch(self) -> None:
        alias = self.store.collection
        if self.previous is None:
            call(self.store, f"create alias {alias}", self.client.create_alias, self.name, alias)
        else:
            call(self.store, f"move alias {alias}", self.client.alter_alias, self.name, alias)
        self.created = []
        if self.previous is not None and self.previous != alias:
            for name in (self.previous + MODEL_SUFFIX, self.previous):
                self._drop(name)

    def _drop(self, name: str) -> None:
        # On a full disk Milvus Lite's first drop deletes the write-ahead log, then fails to
        # close it; the second finds room to finish. What stays marked as building is dropped
        # by the next run on the store.
        for _ in range(2):
            try:
                if self.client.has_collection(name):
                    self.client.drop_collection(name)
                return
            except Exception:  # noqa: BLE001  a leftover costs space, not correctness
                pass

    def abandon(self, new_store_too: bool = False) -> None:
        """Drops what this build created; the index name keeps its earlier build. With
        new_store_too, a store file that this build created goes too."""
        for name in reversed(self.created):
            self._drop(name)
        self.created = []
        if self.new_file and new_store_too:
            self.new_file = False
            remove_file_store(self.store, self.client)
