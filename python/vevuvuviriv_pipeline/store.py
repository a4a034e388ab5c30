"""The vector store: a Milvus Lite file (embedded, the default) or a Milvus server, reached
the same way through pymilvus.

    store = Store("vevuvuviriv.db")                 # or Store("http://host:19530", token=...)
    build = store.start_build()                      # a new collection under a new name
    build.insert(ids, files, lines, texts, vectors)  # any number of times
    build.finish(model_json, meta)                   # model stored, index switched, old dropped
    index = store.open_index()                       # what search reads
    index.search([{column: weight}], k=10)

An index named NAME is an alias NAME that points to the documents collection of one build,
NAME_<build>, beside which NAME_<build>_model holds the BM25 model's JSON text in chunks. A
build writes both under new names and moves the alias only at the end, so a failed or
interrupted run leaves the previous index as it was; `abandon` drops what a failed build
wrote. Collections carry the property "vevuvuviriv.format", which tells our collections
from those of other tools: a collection or alias named NAME without it is never touched.
A build's collections are marked "building" (with the host and process writing them) until
they are complete; what a killed run, or a failed one that could not drop its collections,
leaves is dropped by the next build of the same index name (see drop_debris).

A file store is Milvus Lite serving from threads of the process that opens it, which holds
the file until it ends: another process meets "the store is in use by another process".
Documents go in column by column (see insert_documents), which costs half the CPU time of a
dict per row.

Sparse vectors in Milvus take columns 0 to 2**32 - 2 and positive weights: the column
2**32 - 1 of `token_index` is stored as 2**32 - 2, its weight added to that column's, for
documents and queries alike (the same as two tokens that share a hash). The text kept for
display is cut to fit the store's 65,535-byte text field.

The user's ids of the documents (a corpus in JSON lines, TSV, ...) are the VARCHAR field
"key" beside the INT64 primary key "id", "" for plain lines (whose ids are their positions):
the integer key stays the document's identity and orders ties as the local index does, and
the same build serves plain lines and corpora with ids. Collections written before the field
existed are read as plain lines.

Credentials (a token, or "user:password") are kept out of every message and of repr.
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import secrets
import socket
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from urllib.parse import urlsplit, urlunsplit

from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError, debugging
from vevuvuviriv_pipeline.hit import Hit

FORMAT = "1"
FORMAT_KEY = "vevuvuviriv.format"
BUILD_KEY = "vevuvuviriv.build"
OWNER_KEY = "vevuvuviriv.owner"  # host:pid of the run writing a build
BUILDING = "building"
META_KEY = "vevuvuviriv.meta"
MODEL_SUFFIX = "_model"
TEXT_BYTES = 65535
FILE_BYTES = 4096
KEY_BYTES = 4096  # readers.ID_BYTES: a longer id is refused when it is read, never cut
MODEL_CHUNK = 16000  # characters: at most 64,000 bytes of UTF-8
LAST_COLUMN = (1 << 32) - 1  # refused by Milvus; stored as LAST_COLUMN - 1
INSERT_BATCH = 10000  # rows a call: larger batches gain nothing measurable
SERVER_SCHEMES = ("http://", "https://", "tcp://", "unix:", "grpc://")
LITE_LOCK = "LOCK"  # the file in a Milvus Lite store that its process holds a flock on
# A search reply holds at most this many bytes: Milvus refuses to send more than 256 MiB, and
# a batch of queries is sized so that its reply stays below this whatever the documents hold.
REPLY_BYTES = 64 << 20
HIT_BYTES = FILE_BYTES + KEY_BYTES + 64  # a hit without its text: id, score, line, file, key
TEXT_ROW_BYTES = TEXT_BYTES + 64  # a text read back by id
MAX_TOP_K = 16384  # the most hits Milvus returns for a query


def _milvus():
    try:
        import pymilvus
    except ImportError:
        raise PipelineError(
            "the store needs pymilvus and milvus-lite: pip install 'vevuvuviriv[store]'"
        ) from None
    # pymilvus and Milvus Lite (which serves from threads of this process) log every failed
    # call with its traceback; the error reaches the caller anyway, unless the user debugs.
    if not debugging():
        logging.getLogger("pymilvus").setLevel(logging.CRITICAL)
        logging.getLogger("milvus_lite").setLevel(logging.CRITICAL)
    return pymilvus


@dataclass(repr=False)
class Store:
    """Where an index lives: uri (a file ending in .db, or a server address), the index name
    (collection), and the server's credentials (token: "user:password" or an API key)."""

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

    def __repr__(self) -> str:
        return f"Store({self.where!r}, {self.collection!r})"

    def scrub(self, text: str) -> str:
        """Returns text with the credentials replaced by ***."""
        secrets_ = [self.token, urlsplit(self.uri).password if not self.is_file else None]
        for secret in secrets_:
            if secret:
                text = text.replace(secret, "***")
        return text

    @property
    def is_file(self) -> bool:
        return not self.uri.startswith(SERVER_SCHEMES)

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
        if self.is_file:
            self._check_file(create)
        pymilvus = _milvus()
        with _LiteFailure() as failure:
            try:
                return pymilvus.MilvusClient(
                    uri=self.uri, token=self.token or "", db_name=self.db_name, timeout=30
                )
            except Exception as error:  # noqa: BLE001  pymilvus raises several kinds
                trouble = _file_trouble(self) if self.is_file else None
                reason = self.scrub(_reason(failure.error or error))
                raise PipelineError(
                    trouble or f"cannot open the store {self.where}: {reason}"
                ) from None

    def _check_file(self, create: bool) -> None:
        if not self.uri.endswith(".db"):
            raise PipelineError(f"a store file name ends in .db: {self.uri}")
        if os.path.isdir(self.uri):
            return
        if os.path.exists(self.uri):
            raise PipelineError(f"{self.uri} is not a Milvus Lite store")
        if not create:
            raise NotIndexed(f"no store at {self.uri}", again=False)
        folder = os.path.dirname(os.path.abspath(self.uri))
        if not os.path.isdir(folder):
            raise PipelineError(f"cannot create the store {self.uri}: no folder {folder}")

    def start_build(self) -> Build:
        """Connects, checks that NAME is ours (or free), drops what earlier runs left behind
        (see drop_debris) and returns a new build. A file store that this build creates is
        removed again if the build is abandoned."""
        new_file = self.is_file and not os.path.exists(self.uri)
        client = self.connect(create=True)
        try:
            current = _current_collection(client, self)
            drop_debris(client, self, current)
        except BaseException:
            if new_file:
                _remove_file_store(self, client)
            raise
        stamp = time.strftime("%Y%m%d%H%M%S") + "_" + secrets.token_hex(3)
        return Build(self, client, f"{self.collection}_{stamp}", current, new_file)

    def open_changes(self) -> Changes:
        """Connects and returns the current index for adding and deleting documents in place
        (see Changes); raises PipelineError if there is none."""
        index = self.open_index()
        return Changes(index)

    def open_index(self) -> Index:
        """Connects and returns the current index; raises PipelineError if there is none."""
        client = self.connect()
        name = _current_collection(client, self)
        if name is None:
            raise NotIndexed(
                f"the store {self.where} holds no index {self.collection!r}", again=False
            )
        return Index(self, client, name)


def _fetched(k: int) -> int:
    """How many hits a query asks the store for at first, to break ties at the k-th place by
    id: 16 more than k (a tie past them is asked again; see Index._search_batch)."""
    return min(MAX_TOP_K, k + 16)


def _file_trouble(store: Store) -> str | None:
    """Why a file store could not be opened, from what this process can check itself (the
    libraries' own messages vary and come with their tracebacks): another process holds its
    lock, or Milvus Lite cannot write where it must (its lock file, or the folder it creates
    the store in). None if neither explains it."""
    path = os.path.abspath(store.uri)
    lock = os.path.join(path, LITE_LOCK)
    if _locked(lock):
        return f"the store is in use by another process: {store.where}"
    if os.path.isdir(path):
        unwritable = lock if os.path.exists(lock) and not os.access(lock, os.W_OK) else path
    else:
        unwritable = os.path.dirname(path)
    if not os.access(unwritable, os.W_OK):
        return f"cannot open the store {store.where}: {unwritable} is read-only"
    return None


def _locked(path: str) -> bool:
    """Whether another process holds the flock that Milvus Lite takes on the store's lock file.
    Asks for a shared lock without waiting, and lets go of it at once."""
    import fcntl

    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)  # closing drops the lock, if taken
    return False


def _remove_file_store(store: Store, client) -> None:
    """Closes a file store that this process created and removes it. Milvus Lite serves the file
    from this process until told to stop (pymilvus never does), holding its lock and files:
    the server is stopped first. Best effort: what stays is an empty store, which the next
    run takes as it is."""
    import shutil

    with contextlib.suppress(Exception):
        client.close()
    try:
        from milvus_lite.server_manager import server_manager_instance

        server_manager_instance.release_server(store.uri)
    except Exception:  # noqa: BLE001  another Milvus Lite: the files stay
        return
    shutil.rmtree(store.uri, ignore_errors=True)


def _reason(error: Exception) -> str:
    message = getattr(error, "message", None) or str(error)
    return " ".join(str(message).split())


class _LiteFailure(logging.Handler):
    """Within `with`, keeps the exception that Milvus Lite logs when it cannot open a file
    store (pymilvus then raises only "Open local milvus failed"), and keeps its traceback off
    stderr."""

    LOGGER = "milvus_lite.server_manager"

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.error: BaseException | None = None

    def emit(self, record: logging.LogRecord) -> None:
        if record.exc_info and record.exc_info[1] is not None:
            self.error = record.exc_info[1]

    def __enter__(self) -> _LiteFailure:
        logger = logging.getLogger(self.LOGGER)
        self._saved = logger.level, logger.propagate
        if not debugging():
            logger.setLevel(logging.ERROR)
            logger.propagate = False
        logger.addHandler(self)
        return self

    def __exit__(self, *exc) -> None:
        logger = logging.getLogger(self.LOGGER)
        logger.removeHandler(self)
        logger.level, logger.propagate = self._saved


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


def drop_debris(client, store: Store, current: str | None) -> list[str]:
    """Drops the collections of the index name that no index uses: those of builds that were
    killed or failed (marked as building), and complete ones the alias never reached or left.
    A file store has one writer, the process that holds it (this one), so all of them are
    debris; on a server, another run may be writing, so only the builds of runs of this host
    that are gone are dropped. Returns the names dropped."""
    pattern = re.compile(rf"{re.escape(store.collection)}_[0-9]{{14}}_[0-9a-f]{{6}}")
    keep = {current, (current or "") + MODEL_SUFFIX}
    dropped = []
    for name in _call(store, "list collections", client.list_collections):
        if name in keep or not pattern.fullmatch(name.removesuffix(MODEL_SUFFIX)):
            continue
        properties = _properties(client, store, name)
        if properties.get(BUILD_KEY) != name.removesuffix(MODEL_SUFFIX):
            continue  # not written by vevuvuviriv
        building = properties.get(FORMAT_KEY) == BUILDING
        if not store.is_file and not (building and not _running(properties.get(OWNER_KEY))):
            continue
        if building or properties.get(FORMAT_KEY) == FORMAT:
            _call(store, f"drop {name}", client.drop_collection, name)
            dropped.append(name)
    return dropped


def _call(store: Store, what: str, function, *args, **kwargs):
    """Runs a pymilvus call; its failure becomes a PipelineError naming what was done."""
    try:
        return function(*args, **kwargs)
    except PipelineError:
        raise
    except Exception as error:  # noqa: BLE001
        reason = store.scrub(_reason(error))
        raise PipelineError(f"store {store.where}: cannot {what}: {reason}") from None


def _properties(client, store: Store, name: str) -> dict[str, str]:
    description = _call(store, f"read {name}", client.describe_collection, name)
    return dict(description.get("properties") or {})


def _current_collection(client, store: Store) -> str | None:
    """Returns the documents collection that the index name points to, None if the name is
    free; raises PipelineError if the name belongs to something that is not ours."""
    name = store.collection
    aliases = _call(store, "list aliases", client.list_aliases).get("aliases", [])
    if name in aliases:
        target = _call(store, f"read alias {name}", client.describe_alias, name)
        target = target["collection_name"]
    elif _call(store, f"look for {name}", client.has_collection, name):
        target = name
    else:
        return None
    if _properties(client, store, target).get(FORMAT_KEY) != FORMAT:
        raise PipelineError(
            f"the store {store.where} has a collection {name!r} that vevuvuviriv did not "
            "write; choose another index name"
        )
    return target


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
    store: Store, client, name: str, ids, files, lines, texts, vectors, keys=None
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
        _call(store, f"insert into {name}", insert, client, name, columns)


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


# One connection per process and store, for the workers that insert into a server.
_WRITERS: dict[tuple[str, str | None, str], object] = {}


@dataclass(frozen=True)
class Writer:
    """Inserts into one build's collection from any process (a worker of a cluster)."""

    store: Store
    name: str

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        where = (self.store.uri, self.store.token, self.store.db_name)
        client = _WRITERS.get(where)
        if client is None:
            client = _WRITERS[where] = self.store.connect()
        insert_documents(self.store, client, self.name, ids, files, lines, texts, vectors, keys)


class Build:
    """One run of index: new collections under new names, switched in by finish."""

    def __init__(
        self, store: Store, client, name: str, previous: str | None, new_file: bool = False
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
        _call(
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
        _call(self.store, f"store the model in {model}", self.client.insert, model, rows)
        for name in (self.name, model):
            _call(self.store, f"flush {name}", self.client.flush, name)
        done = {FORMAT_KEY: FORMAT, BUILD_KEY: self.name, META_KEY: json.dumps(meta)}
        for name in (model, self.name):  # documents last: their mark makes the build whole
            _call(self.store, f"mark {name}", self.client.alter_collection_properties, name, done)
        self._switch()

    def _switch(self) -> None:
        alias = self.store.collection
        if self.previous is None:
            _call(self.store, f"create alias {alias}", self.client.create_alias, self.name, alias)
        else:
            _call(self.store, f"move alias {alias}", self.client.alter_alias, self.name, alias)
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
            _remove_file_store(self.store, self.client)


class Index:
    """The index that an index name points to: its model, meta data and search."""

    def __init__(self, store: Store, client, name: str) -> None:
        self.store, self.client, self.name = store, client, name
        description = _call(store, f"read {name}", client.describe_collection, name)
        properties = dict(description.get("properties") or {})
        fields = {f.get("name") for f in description.get("fields") or []}
        # What a search asks for beside the id and score: the texts are read apart (_texts).
        self.output = ["file", "line"] + (["key"] if "key" in fields else [])
        self.meta = json.loads(properties.get(META_KEY, "{}"))
        self.model_json = self._read_model(properties.get(BUILD_KEY))
        _call(store, f"load {name}", client.load_collection, name)

    def _read_model(self, build: str | None) -> str:
        model = self.name + MODEL_SUFFIX
        mismatch = NotIndexed(
            f"the index {self.store.collection!r} in {self.store.where} has no model that "
            "matches its documents",
            again=True,
        )
        if not _call(self.store, f"look for {model}", self.client.has_collection, model):
            raise mismatch
        properties = _properties(self.client, self.store, model)
        if build is None or properties.get(BUILD_KEY) != build:
            raise mismatch
        _call(self.store, f"load {model}", self.client.load_collection, model)
        rows = _call(
            self.store,
            f"read {model}",
            self.client.query,
            model,
            filter="id >= 0",
            output_fields=["id", "part"],
        )
        rows.sort(key=lambda row: row["id"])
        if [row["id"] for row in rows] != list(range(len(rows))):
            raise mismatch
        return "".join(row["part"] for row in rows)

    def search(self, queries: list[dict[int, float]], k: int) -> list[list[Hit]]:
        """Returns the k best documents of each query by inner product, best first (score
        descending, id ascending among equal scores)."""
        return list(self.search_iter(queries, k))

    def search_iter(self, queries: Iterable[dict[int, float]], k: int) -> Iterator[list[Hit]]:
        """Yields search's list of hits for each query, in order, asking the store a batch of
        queries at a time: a batch's reply stays within REPLY_BYTES (see _hits), so neither
        the store nor this process holds more than a batch's hits whatever the queries."""
        fetch = _fetched(k)
        batch = max(1, REPLY_BYTES // (fetch * HIT_BYTES))
        chunk: list[dict[int, float]] = []
        for query in queries:
            chunk.append(query)
            if len(chunk) == batch:
                yield from self._search_batch(chunk, k, fetch)
                chunk = []
        if chunk:
            yield from self._search_batch(chunk, k, fetch)

    def _search_batch(self, queries: list[dict[int, float]], k: int, fetch: int) -> list[list[Hit]]:
        """The hits of a batch of queries, texts included.

        Ties are broken by id here, as in the local index and in memory: the store ranks hits
        of equal score in an order of its own (which differs between an index written by one
        process and one written by a cluster). Each query asks for `fetch` hits, more than k,
        and they are sorted by (score descending, id ascending); while the k-th score is still
        the last one fetched (the tie may go on past it), that query is asked again for four
        times as many, up to MAX_TOP_K. Beyond MAX_TOP_K documents of one score, the store's
        order stands. Each hit asked for costs the store time, hence the small margin."""
        found = self._hits(queries, fetch)
        for i, hits in enumerate(found):
            asked = fetch
            while asked < MAX_TOP_K and len(hits) == asked and hits[k - 1][0] == hits[-1][0]:
                asked = min(MAX_TOP_K, 4 * asked)
                hits = self._hits([queries[i]], asked)[0]
            found[i] = hits
        top = [sorted(hits, key=lambda hit: (-hit[0], hit[1]))[:k] for hits in found]
        texts = self._texts(sorted({hit[1] for hits in top for hit in hits}))
        return [
            [
                Hit(doc_id, score, file, line, texts[doc_id], key)
                for score, doc_id, file, line, key in hits
            ]
            for hits in top
        ]

    def _hits(self, queries: list[dict[int, float]], fetch: int) -> list[list[tuple]]:
        """(score, id, file, line, key) of up to fetch hits of each query, as the store ranks them;
        no text, which is read apart (_texts) in replies of bounded size."""
        results: list[list[tuple]] = [[] for _ in queries]
        asked = [i for i, query in enumerate(queries) if query]
        if not asked:
            return results
        data = [fold_last_column(list(queries[i]), list(queries[i].values())) for i in asked]
        found = _call(
            self.store,
            f"search {self.name}",
            self.client.search,
            self.name,
            data=data,
            anns_field="vector",
            limit=fetch,
            output_fields=self.output,
            search_params={"metric_type": "IP"},
        )
        for i, hits in zip(asked, found, strict=True):
            results[i] = [
                (
                    float(hit["distance"]),
                    int(hit["id"]),
                    hit["entity"]["file"],
                    int(hit["entity"]["line"]),
                    hit["entity"].get("key") or None,
                )
                for hit in hits
            ]
        return results

    def _texts(self, ids: list[int]) -> dict[int, str]:
        """The texts of the documents ids, read in replies of at most REPLY_BYTES."""
        texts: dict[int, str] = {}
        step = max(1, REPLY_BYTES // TEXT_ROW_BYTES)
        for first in range(0, len(ids), step):
            chunk = ids[first : first + step]
            rows = _call(
                self.store,
                f"read {self.name}",
                self.client.query,
                self.name,
                filter=f"id in {chunk}",
                output_fields=["id", "text"],
            )
            texts.update((int(row["id"]), row["text"]) for row in rows)
        missing = set(ids) - set(texts)
        if missing:
            raise NotIndexed(
                f"the index {self.store.collection!r} in {self.store.where} lost the documents "
                f"{sorted(missing)[:3]}",
                again=True,
            )
        return texts

    def vectors(self) -> dict[int, dict[int, float]]:
        """Returns every stored document vector by id (for checks; reads the whole index)."""
        rows = _call(
            self.store,
            f"read {self.name}",
            self.client.query,
            self.name,
            filter="id >= 0",
            output_fields=["id", "vector", "file", "line", "text"],
        )
        return {int(row["id"]): row for row in rows}


KEYS_A_CALL = 1000  # the user's ids a query or a delete names at once


_ESCAPES = str.maketrans({"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"})


def _literal(text: str) -> str:
    """A string literal of Milvus's filter expressions, whatever the text holds: in double
    quotes, with the backslash escapes its parser reads (it reads no \\u; other characters
    stand as they are). Milvus Lite takes no templates."""
    return '"' + text.translate(_ESCAPES) + '"'


class Changes:
    """Documents added to and deleted from the current index of a store, in place, through
    Milvus's own insert and delete by primary key:

        changes = store.open_changes()
        changes.insert(ids, files, lines, texts, vectors, keys)   # ids from changes.next_id
        found = changes.find(["doc-7", "12"])       # {user's id: [primary keys]}
        changes.delete(ids)
        changes.finish(added_lines, documents_change)

    The vectors of added documents are encoded with the stored model: its statistics (the
    document count, the average length, the document frequencies) do not move, so the added
    documents weigh as if they had been there when it was trained, and searches before and
    after an add score the old documents alike. Run index again to retrain. A document's
    user's id is its key, or, for plain lines (no key), its position id as text."""

    def __init__(self, index: Index) -> None:
        self.index, self.store, self.client, self.name = (
            index,
            index.store,
            index.client,
            index.name,
        )
        self.meta = dict(index.meta)
        self.has_keys = "key" in index.output
        lines = self.meta.get("lines")
        if type(lines) is not int or lines < 0:
            raise NotIndexed(
                f"the index {self.store.collection!r} in {self.store.where} does not say how "
                "many lines it holds",
                again=True,
            )
        self.next_id = lines  # ids are positions: the added lines come after the indexed

    def find(self, keys: list[str]) -> dict[str, list[int]]:
        """The primary keys of the documents of each user's id (an id found nowhere is left
        out): those whose key it is, and for a number, the plain line of that position."""
        if not self.has_keys:
            raise PipelineError(
                f"the index {self.store.collection!r} in {self.store.where} keeps no ids of "
                "its documents (it was written by an older vevuvuviriv); run index again"
            )
        found: dict[str, list[int]] = {}
        wanted = sorted(set(keys))
        for first in range(0, len(wanted), KEYS_A_CALL):
            chunk = wanted[first : first + KEYS_A_CALL]
            for row in self._query(f"key in [{', '.join(map(_literal, chunk))}]"):
                found.setdefault(row["key"], []).append(int(row["id"]))
            positions = [str(int(k)) for k in chunk if k.isascii() and k.isdigit() and len(k) < 19]
            if positions:
                for row in self._query(f'key == "" and id in [{", ".join(positions)}]'):
                    found.setdefault(str(row["id"]), []).append(int(row["id"]))
        return found

    def _query(self, expression: str) -> list[dict]:
        return _call(
            self.store,
            f"read {self.name}",
            self.client.query,
            self.name,
            filter=expression,
            output_fields=["id", "key"],
        )

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        insert_documents(
            self.store, self.client, self.name, ids, files, lines, texts, vectors, keys
        )

    def delete(self, ids: list[int]) -> None:
        for first in range(0, len(ids), KEYS_A_CALL):
            chunk = ids[first : first + KEYS_A_CALL]
            _call(self.store, f"delete from {self.name}", self.client.delete, self.name, ids=chunk)

    def finish(self, added_lines: int, documents: int) -> None:
        """Makes the changes durable and records the new line count (the next position id)
        and the change in the document count in the index's meta data."""
        _call(self.store, f"flush {self.name}", self.client.flush, self.name)
        self.meta["lines"] = self.next_id = self.meta["lines"] + added_lines
        self.meta["documents"] = int(self.meta.get("documents", 0)) + documents
        properties = {META_KEY: json.dumps(self.meta)}
        _call(
            self.store,
            f"mark {self.name}",
            self.client.alter_collection_properties,
            self.name,
            properties,
        )
