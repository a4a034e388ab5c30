"""The local index: the documents' BM25 rows kept as posting lists in a folder, searched in this
process. The default store of `vevuvuviriv index` and `search`.

    store = LocalIndex("vevuvuviriv-index")          # a folder, made by the first build
    build = store.start_build()                       # takes the folder's lock
    build.insert(ids, files, lines, texts, vectors)   # any number of times
    build.finish(model_json, meta)                    # written, committed, older builds gone
    with Index("vevuvuviriv-index") as index:         # opens the live commit once
        hits = index.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first

This module writes builds; searcher.py reads them (Index); folder.py keeps the folder's
protocol both follow: the marker that proves a folder is an index, the lock, the commits and
CURRENT, the clean-up. A build folder:

    build-<stamp>/       a complete build, never changed once written:
        meta.json        format, the tokenizer's choices, b, k1, counts of lines and documents
        model.json       the BM25 model (what BM25.load reads)
        columns.npy      int64, the columns present, ascending
        starts.npy       int64, column i's entries are starts[i] to starts[i + 1]
        rows.npy         int32, the rows of each column's entries, ascending within a column
        weights.npy      float64, the document weights beside them
        ids.npy          int64, the document id of each row, ascending
        docs.sqlite      id -> file, line, text and the user's id (key), read only for the hits

Posting lists rather than rows because a query reads the lists of its own columns only; saved
as .npy files they are memory-mapped, so opening a build costs milliseconds whatever its size.
SQLite (standard library) holds the texts: a hit's text is one indexed lookup by id, and a
corrupt file is reported as such rather than read as garbage. The user's ids of the documents
(a corpus in JSON lines, TSV, ...) are the column key of docs, NULL for plain lines, whose ids
are their positions; builds written before that column existed are read as plain lines. The
integer id stays the row's identity (ids.npy, the order of ties), so the posting lists do not
change with the ids the user keeps.

Writing: a build is written into a new .tmp-<stamp> folder, every file synced to the disk, the
folder renamed to build-<stamp>, then a commit naming it is switched in (folder.switch), then
what the live commit does not need is removed. One run at a time holds the lock; a second
fails at once naming the first's pid. The lock dies with its process, so a killed run leaves
at most a .tmp folder (or a build that no live commit names), which the next run removes
before it starts. A failed or interrupted run (full disk included) removes its own.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import os
import sqlite3
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.folder import (
    BUILD_PREFIX,
    CURRENT,
    LOCK,
    MARKER,
    TEMP_PREFIX,
    fsync_folder,
    write_synced,
)
from vevuvuviriv_pipeline.postings import search_module
from vevuvuviriv_pipeline.searcher import (
    DATABASE,
    DEFAULT_PATH,
    FORMAT,
    POSTING_FILES,
    Index,
)

# Importable from here, as before the folder's protocol and the reading had modules of their own.
__all__ = [
    "BUILD_PREFIX",
    "CURRENT",
    "DEFAULT_PATH",
    "LOCK",
    "MARKER",
    "TEMP_PREFIX",
    "Index",
    "LocalBuild",
    "LocalIndex",
]

# The build is thrown away on any failure, so SQLite keeps no journal and leaves the syncing to
# finish; large pages and cache, one connection: texts go in with the least work per row.
BUILD_PRAGMAS = (
    "PRAGMA page_size=65536",
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA locking_mode=EXCLUSIVE",
    "PRAGMA cache_size=-65536",
)


@dataclass(frozen=True)
class LocalIndex:
    """A local index folder, as a store of the pipeline (see the module description)."""

    path: str = DEFAULT_PATH
    is_file = True  # one writer: the vectors of a cluster come back to this process

    def __post_init__(self) -> None:
        object.__setattr__(self, "path", os.fspath(self.path))

    @property
    def where(self) -> str:
        return self.path

    def start_build(self) -> LocalBuild:
        """Takes the lock, removes what killed runs left and returns a new build; raises
        PipelineError if another run holds the lock or the folder is not an index (see
        folder.claim: nothing of a foreign folder is touched). A folder that the build
        creates is removed again if the build fails."""
        folder, made = protocol.claim(self.path)
        try:
            lock = protocol.Lock(folder)
        except BaseException:
            if made:
                protocol.remove_made_folder(folder)
            raise
        try:
            protocol.remove_debris(folder)
        except BaseException:
            lock.release()
            raise
        return LocalBuild(folder, lock, made)  # which releases the lock if it fails

    def open(self, tokenizer=None, threads: int | None = None) -> Index:
        return Index(self.path, tokenizer=tokenizer, threads=threads)


def _save_array(file, array) -> None:
    """Writes array as a .npy file. Not np.save, whose failed writes carry no error number."""
    from numpy.lib import format as npy

    npy.write_array_header_1_0(file, npy.header_data_from_array_1_0(array))
    file.write(memoryview(array.reshape(-1)).cast("B"))


class LocalBuild:
    """One index run: a new build folder, switched in by finish (see the module description).
    Holds the index's lock until finish or abandon."""

    def __init__(self, folder: Path, lock: protocol.Lock, made_folder: bool = False) -> None:
        import numpy as np

        self._np = np
        self.index_folder, self.lock = folder, lock
        self.made_folder = made_folder  # the index folder is this build's (see abandon)
        stamp = protocol.stamp()
        self.name = BUILD_PREFIX + stamp
        self.folder = folder / (TEMP_PREFIX + stamp)
        self.pieces: list[tuple] = []  # (ids, indptr, indices, data) of each insert
        self.file_ids: dict[str, int] = {}
        self.db = None
        # The texts go into SQLite on a thread of their own, while this one goes on encoding
        # or building the posting lists (both without the interpreter lock); one thread keeps
        # the inserts in order and the connection to one user at a time.
        self.texts_thread = ThreadPoolExecutor(1, thread_name_prefix="vevuvuviriv-texts")
        self.pending: list[Future] = []
        try:
            with self._writing(self.folder):
                self.folder.mkdir()
                self.db = sqlite3.connect(
                    self.folder / DATABASE, isolation_level=None, check_same_thread=False
                )
                for pragma in BUILD_PRAGMAS:
                    self.db.execute(pragma)
                self.db.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
                self.db.execute(
                    "CREATE TABLE docs (id INTEGER PRIMARY KEY, file INTEGER NOT NULL, "
                    "line INTEGER NOT NULL, text TEXT NOT NULL, key TEXT)"
                )
                self.db.execute("BEGIN")
        except BaseException:
            self.abandon(new_store_too=True)
            raise

    @contextlib.contextmanager
    def _writing(self, path: Path):
        """Turns a failed write (full disk, say) into a PipelineError naming path."""
        try:
            yield
        except OSError as error:
            why = protocol.reason(error)
            raise PipelineError(f"cannot write the index {path}: {why}") from None
        except sqlite3.Error as error:
            raise PipelineError(f"cannot write the index {path}: {error}") from None

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        """Adds documents: ids, source file and line, text ("" to leave it out), vectors (a
        csr_array, one row per id) and the user's ids (None: none, as for plain lines)."""
        np = self._np
        self._raise_failed()
        ids = np.asarray(ids, dtype=np.int64)
        numbers = {name: self._file_id(name) for name in set(files)}  # a few names, repeated
        file_ids = [numbers[name] for name in files]
        keys = list(keys) if keys is not None else itertools.repeat(None, len(ids))
        rows = zip(
            ids.tolist(), file_ids, np.asarray(lines).tolist(), list(texts), keys, strict=True
        )
        self.pending.append(self.texts_thread.submit(self._insert_texts, rows))
        indptr = np.asarray(vectors.indptr, dtype=np.int64)
        self.pieces.append((ids, indptr, vectors.indices, vectors.data))

    def _insert_texts(self, rows) -> None:
        with self._writing(self.folder / DATABASE):
            self.db.executemany("INSERT INTO docs VALUES (?, ?, ?, ?, ?)", rows)

    def _raise_failed(self, wait: bool = False) -> None:
        """Raises the error of a failed insert (waiting for every insert if wait)."""
        pending, self.pending = self.pending, []
        for future in pending:
            if wait or future.done():
                future.result()
            else:
                self.pending.append(future)

    def _file_id(self, name: str) -> int:
        known = self.file_ids.get(name)
        if known is None:
            known = self.file_ids[name] = len(self.file_ids)
        return known

    def writer(self):
        raise PipelineError("a local index takes its documents from the indexing process only")

    def finish(self, model_json: str, meta: dict) -> None:
        """Writes the posting lists, the model and the meta data, then switches the index to
        this build and removes the older ones."""
        ids, indptr, indices, data = self._rows()
        columns, starts, rows, weights = search_module().postings(indptr, indices, data)
        del indptr, indices, data
        arrays = dict(zip(POSTING_FILES, (columns, starts, rows, weights), strict=True))
        arrays["ids"] = ids
        for name, array in arrays.items():
            path = self.folder / f"{name}.npy"
            with self._writing(path):
                write_synced(path, lambda file, a=array: _save_array(file, a))
        meta = {"format": FORMAT, **meta, "rows": int(len(ids))}
        texts = {"model.json": model_json, "meta.json": json.dumps(meta, ensure_ascii=False)}
        for name, text in texts.items():
            path = self.folder / name
            with self._writing(path):
                write_synced(path, lambda file, t=text: file.write(t.encode("utf-8")))
        self._raise_failed(wait=True)
        self.texts_thread.shutdown()
        database = self.folder / DATABASE
        with self._writing(database):
            names = ((number, name) for name, number in self.file_ids.items())
            self.db.executemany("INSERT INTO files VALUES (?, ?)", names)
            self.db.execute("COMMIT")
            self.db.close()
            self.db = None
            fd = os.open(database, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        self._switch(meta)

    def _rows(self):
        """Returns the inserted rows as one CSR, ordered by id, so that a row's position ranks
        ties by id. Each insert holds a run of ascending ids and runs do not interleave (the
        parts of a cluster come back in any order): sorting the runs sorts the rows."""
        np = self._np
        pieces, self.pieces = self.pieces, []
        pieces.sort(key=lambda piece: int(piece[0][0]) if len(piece[0]) else -1)
        if len(pieces) == 1:  # the whole input in one insert: nothing to join
            ids, indptr, indices, data = pieces[0]
        else:
            ids = np.concatenate([np.zeros(0, dtype=np.int64)] + [p[0] for p in pieces])
            lengths = np.concatenate([np.zeros(0, np.int64)] + [np.diff(p[1]) for p in pieces])
            indices = np.concatenate([np.zeros(0, dtype=np.int64)] + [p[2] for p in pieces])
            data = np.concatenate([np.zeros(0, dtype=np.float64)] + [p[3] for p in pieces])
            indptr = np.zeros(len(ids) + 1, dtype=np.int64)
            np.cumsum(lengths, out=indptr[1:])
        del pieces
        if len(ids) > 1 and not np.all(ids[1:] > ids[:-1]):
            raise ValueError("the documents' ids are not runs of ascending ids")
        indices = np.asarray(indices, dtype=np.int64)
        return ids, indptr, indices, np.asarray(data, dtype=np.float64)

    def _switch(self, meta: dict) -> None:
        folder, built = self.index_folder, self.index_folder / self.name
        with self._writing(built):
            fsync_folder(self.folder)
            os.rename(self.folder, built)
            self.folder = built
        with self._writing(folder / CURRENT):
            protocol.switch(folder, [self.name], {"documents": meta.get("documents")})
        self._clean_up()

    def _clean_up(self) -> None:
        """Removes what the live commit (as the disk has it) does not need, and lets go of
        the lock: after a switch, the older builds; after a failure, this one."""
        try:
            protocol.remove_debris(self.index_folder)
        finally:
            self.lock.release()

    def abandon(self, new_store_too: bool = False) -> None:
        """Removes what this build wrote, unless the live commit names it (an interrupt may
        come after the switch), and releases the lock; with new_store_too, the index folder as
        well if this build made it and nothing was committed in it."""
        self.texts_thread.shutdown(wait=True, cancel_futures=True)
        self.pending = []
        if self.db is not None:
            with contextlib.suppress(sqlite3.Error):
                self.db.close()
            self.db = None
        self.pieces = []
        if self.lock.fd < 0:
            return  # finished, or abandoned before
        with contextlib.suppress(OSError):
            protocol.remove_debris(self.index_folder)
        if self.made_folder and new_store_too:  # under the lock: no other run writes in it
            protocol.remove_made_folder(self.index_folder)
        self.lock.release()
