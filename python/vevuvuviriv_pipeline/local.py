"""The local index: the documents' BM25 rows kept as posting lists in a folder, searched in this
process. The default store of `vevuvuviriv index` and `search`.

    store = LocalIndex("vevuvuviriv-index")          # a folder, made by the first build
    build = store.start_build()                       # takes the folder's lock
    build.insert(ids, files, lines, texts, vectors)   # any number of times
    build.finish(model_json, meta)                    # written, switched in, older builds gone
    with Index("vevuvuviriv-index") as index:         # opens the current build once
        hits = index.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first

The folder:

    CURRENT              the name of the complete build that searches read ("build-...")
    lock                 the pid of the index run at work, held with fcntl.flock
    build-<stamp>/       a complete build, never changed once written:
        meta.json        format, the tokenizer's choices, b, k1, counts of lines and documents
        model.json       the BM25 model (what BM25.load reads)
        columns.npy      int64, the columns present, ascending
        starts.npy       int64, column i's entries are starts[i] to starts[i + 1]
        rows.npy         int32, the rows of each column's entries, ascending within a column
        weights.npy      float64, the document weights beside them
        ids.npy          int64, the document id of each row, ascending
        docs.sqlite      id -> file, line, text and the user's id (key), read only for the hits
    .tmp-<stamp>/        a build being written; left behind only by a run that was killed

Posting lists rather than rows because a query reads the lists of its own columns only; saved
as .npy files they are memory-mapped, so opening a build costs milliseconds whatever its size.
SQLite (standard library) holds the texts: a hit's text is one indexed lookup by id, and a
corrupt file is reported as such rather than read as garbage. The user's ids of the documents
(a corpus in JSON lines, TSV, ...) are the column key of docs, NULL for plain lines, whose ids
are their positions; builds written before that column existed are read as plain lines. The
integer id stays the row's identity (ids.npy, the order of ties), so the posting lists do not
change with the ids the user keeps.

Writing: a build is written into a new .tmp-<stamp> folder, every file synced to the disk, the
folder renamed to build-<stamp>, then CURRENT replaced atomically (CURRENT.tmp written, synced,
renamed over CURRENT, the folder synced), then the older builds removed. One run at a time
holds the lock; a second fails at once naming the first's pid. The lock dies with its process,
so a killed run leaves at most a .tmp folder (or a build that CURRENT does not name), which the
next run removes before it starts. A failed run (full disk included) removes its own.

Reading: CURRENT is read once and its build opened; if the build vanished meanwhile (removed
after a newer one was switched in) CURRENT is read again. An opened build stays usable while a
newer one replaces it: its arrays are mapped and its database open, which keeps removed files
alive. Index objects are for one thread at a time (the SQLite connection).

A missing or damaged file gives a PipelineError naming it.
"""

from __future__ import annotations

import contextlib
import errno
import itertools
import json
import os
import re
import secrets
import shutil
import sqlite3
import time
from collections.abc import Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from vevuvuviriv_pipeline import arguments, encoding, settings
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.hit import Hit
from vevuvuviriv_pipeline.postings import Postings, search_module

DEFAULT_PATH = "vevuvuviriv-index"
FORMAT = 1
CURRENT = "CURRENT"
LOCK = "lock"
BUILD_PREFIX = "build-"
TEMP_PREFIX = ".tmp-"
POSTING_FILES = ("columns", "starts", "rows", "weights")
DATABASE = "docs.sqlite"
# The build is thrown away on any failure, so SQLite keeps no journal and leaves the syncing to
# finish; large pages and cache, one connection: texts go in with the least work per row.
BUILD_PRAGMAS = (
    "PRAGMA page_size=65536",
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA locking_mode=EXCLUSIVE",
    "PRAGMA cache_size=-65536",
)
QUERY_BATCH = 1024  # queries a search works on at once: their rows, hits and texts
LOOKUP_BATCH = 900  # ids per SQL statement, below every SQLite's limit on parameters
_BUILD_NAME = re.compile(r"build-[0-9A-Za-z_-]+")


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
        PipelineError if another run holds the lock or the folder is not an index. A folder
        that the build creates is removed again if the build fails."""
        folder = Path(self.path)
        try:
            made = not folder.is_dir()
            folder.mkdir(exist_ok=True)
        except FileExistsError:
            raise PipelineError(f"{self.path} is not a folder") from None
        except OSError as error:
            raise PipelineError(f"cannot create the index {self.path}: {_reason(error)}") from None
        _refuse_foreign(folder)
        lock = _Lock(folder / LOCK, self.path)
        try:
            _remove_debris(folder)
        except BaseException:
            lock.release()
            raise
        return LocalBuild(folder, lock, made)  # which releases the lock if it fails

    def open(self, tokenizer=None, threads: int | None = None) -> Index:
        return Index(self.path, tokenizer=tokenizer, threads=threads)


def _remove_made_folder(folder: Path) -> None:
    """Removes an index folder that a failed first run made, if it holds nothing but the lock
    file."""
    with contextlib.suppress(OSError):
        if set(os.listdir(folder)) <= {LOCK}:
            shutil.rmtree(folder)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _refuse_foreign(folder: Path) -> None:
    """A folder that holds files but nothing of ours is someone else's: it is not written to."""
    names = os.listdir(folder)
    ours = {CURRENT, LOCK, CURRENT + ".tmp"}
    if names and not any(n in ours or n.startswith((BUILD_PREFIX, TEMP_PREFIX)) for n in names):
        raise PipelineError(f"{folder} is not a vevuvuviriv index (it holds other files)")


class _Lock:
    """An exclusive flock on the lock file, which holds the owner's pid; released by release()
    or by the death of the process."""

    def __init__(self, path: Path, where: str) -> None:
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise PipelineError(f"cannot lock the index {where}: {_reason(error)}") from None
        try:
            import fcntl

            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            owner = os.pread(self.fd, 32, 0).decode("ascii", "replace").strip()
            os.close(self.fd)
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise PipelineError(f"cannot lock the index {where}: {_reason(error)}") from None
            who = f"process {owner}" if owner.isdigit() else "another process"
            raise PipelineError(
                f"the index {where} is in use by {who} (an index run); wait for it to finish"
            ) from None
        try:
            os.ftruncate(self.fd, 0)
            os.pwrite(self.fd, f"{os.getpid()}\n".encode("ascii"), 0)
        except OSError:
            pass  # the pid is a courtesy to the next run's message; the lock holds without it

    def release(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _current_name(folder: Path) -> str | None:
    """Returns the build that CURRENT names, None if there is no CURRENT."""
    path = folder / CURRENT
    try:
        name = path.read_text(encoding="ascii").strip()
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineError(f"cannot read the index file {path}: {error}") from None
    if not _BUILD_NAME.fullmatch(name):
        raise NotIndexed(f"the index file {path} is corrupt", again=True)
    return name


def _remove_debris(folder: Path) -> None:
    """Removes what failed or killed runs left: temporary folders and files, and every build
    that CURRENT does not name (the lock is held: no run is writing)."""
    try:
        current = _current_name(folder)
    except PipelineError:
        current = None  # a damaged CURRENT: the next switch replaces it, the builds stay
        keep_builds = True
    else:
        keep_builds = False
    for name in os.listdir(folder):
        path = folder / name
        if name.startswith(TEMP_PREFIX) or name == CURRENT + ".tmp":
            _remove(path)
        elif name.startswith(BUILD_PREFIX) and name != current and not keep_builds:
            _remove(path)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def _fsync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _save_array(file, array) -> None:
    """Writes array as a .npy file. Not np.save, whose failed writes carry no error number."""
    from numpy.lib import format as npy

    npy.write_array_header_1_0(file, npy.header_data_from_array_1_0(array))
    file.write(memoryview(array.reshape(-1)).cast("B"))


def _write_synced(path: Path, write) -> None:
    """Creates path, lets write(file) fill it and syncs it to the disk."""
    with open(path, "xb") as file:
        write(file)
        file.flush()
        os.fsync(file.fileno())


class LocalBuild:
    """One index run: a new build folder, switched in by finish (see the module description).
    Holds the index's lock until finish or abandon."""

    def __init__(self, folder: Path, lock: _Lock, made_folder: bool = False) -> None:
        import numpy as np

        self._np = np
        self.index_folder, self.lock = folder, lock
        self.made_folder = made_folder  # the index folder is this build's (see abandon)
        stamp = time.strftime("%Y%m%d%H%M%S") + "-" + secrets.token_hex(4)
        self.name = BUILD_PREFIX + stamp
        self.folder = folder / (TEMP_PREFIX + stamp)
        self.switched = False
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
            raise PipelineError(f"cannot write the index {path}: {_reason(error)}") from None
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
                _write_synced(path, lambda file, a=array: _save_array(file, a))
        meta = {"format": FORMAT, **meta, "rows": int(len(ids))}
        texts = {"model.json": model_json, "meta.json": json.dumps(meta, ensure_ascii=False)}
        for name, text in texts.items():
            path = self.folder / name
            with self._writing(path):
                _write_synced(path, lambda file, t=text: file.write(t.encode("utf-8")))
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
        self._switch()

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

    def _switch(self) -> None:
        folder, built = self.index_folder, self.index_folder / self.name
        with self._writing(built):
            _fsync_folder(self.folder)
            os.rename(self.folder, built)
            self.folder = built
            _fsync_folder(folder)
        staged = folder / (CURRENT + ".tmp")
        with self._writing(folder / CURRENT):
            _remove(staged)
            _write_synced(staged, lambda file: file.write(f"{self.name}\n".encode("ascii")))
            os.replace(staged, folder / CURRENT)
            self.switched = True
        with contextlib.suppress(OSError):  # the switch is done; this makes it durable
            _fsync_folder(folder)
        for name in os.listdir(folder):
            if name.startswith(BUILD_PREFIX) and name != self.name:
                _remove(folder / name)
        self.lock.release()

    def abandon(self, new_store_too: bool = False) -> None:
        """Removes what this build wrote (unless it was switched in) and releases the lock;
        with new_store_too, the index folder as well if this build made it."""
        self.texts_thread.shutdown(wait=True, cancel_futures=True)
        self.pending = []
        if self.db is not None:
            with contextlib.suppress(sqlite3.Error):
                self.db.close()
            self.db = None
        self.pieces = []
        if not self.switched:
            _remove(self.folder)
            if self.made_folder and new_store_too:  # under the lock: no other run writes in it
                _remove_made_folder(self.index_folder)
        self.lock.release()


class Index:
    """The current build of a local index, opened once for any number of searches:

        with Index("vevuvuviriv-index") as index:
            for hit in index.search(["经济发展"], k=5)[0]:
                print(hit.score, hit.file, hit.line, hit.text)

    The queries are cut as the index's documents were (the choices and data stored with the
    index, settings.py; tokenizer gives only the data files, which must be the same) and
    ranked on `threads` threads (default: every core). Raises PipelineError when there is no
    index or a file of it is damaged. One thread at a time; open one Index per thread.
    """

    def __init__(self, path=DEFAULT_PATH, *, tokenizer=None, threads: int | None = None) -> None:
        self.path = os.fspath(path)
        self.threads = arguments.count("threads", threads, none=True)
        folder = Path(self.path)
        for attempt in range(8):  # the named build may vanish when a newer one is switched in
            name = _current_name(folder) if folder.is_dir() else None
            if name is None:
                raise NotIndexed(f"no index at {self.path}", again=False)
            try:
                self._open(folder / name, tokenizer)
                return
            except _Vanished as gone:
                if _current_name(folder) == name or attempt == 7:
                    raise NotIndexed(
                        f"the index file {folder / CURRENT} names {name}, but {gone.path} is "
                        "missing",
                        again=True,
                    ) from None

    def _open(self, build: Path, tokenizer) -> None:
        import numpy as np

        self.build = build
        self.meta = _read_json(build / "meta.json")
        if not isinstance(self.meta, dict) or self.meta.get("format") != FORMAT:
            raise _corrupt(build / "meta.json", "not an index meta file of this version")
        self.model_json = _read_text(build / "model.json")
        self.model = _load_model(build / "model.json", self.model_json)
        arrays = [_load_array(build / f"{name}.npy") for name in (*POSTING_FILES, "ids")]
        self.ids = arrays.pop()
        n_rows = self.meta.get("rows")
        if (
            self.ids.dtype != np.int64
            or self.ids.ndim != 1
            or len(self.ids) != n_rows
            or (len(self.ids) > 1 and not np.all(self.ids[1:] > self.ids[:-1]))
        ):
            raise _corrupt(build / "ids.npy", "its ids do not match the index")
        try:
            self.postings = Postings(*arrays, n_rows)
        except ValueError as error:
            files = ", ".join(f"{name}.npy" for name in POSTING_FILES)
            raise _corrupt(build, f"its posting lists ({files}) disagree: {error}") from None
        self.db, self.has_keys = _open_database(build / DATABASE)
        where = f"the index file {build / 'meta.json'}"
        self.tokenizer = settings.query_tokenizer(self.meta, tokenizer, where)

    def __enter__(self) -> Index:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Closes the database and lets go of the mapped arrays."""
        db, self.db = getattr(self, "db", None), None
        if db is not None:
            db.close()
        self.postings = self.ids = None

    @property
    def documents(self) -> int:
        return len(self.ids)

    def encode(self, queries: list[str]):
        """Returns the queries' rows (a csr_array): their tokens as the documents' were cut,
        weighed by the index's model."""
        return self.model.encode_texts(
            self.tokenizer.jieba(),
            arguments.texts("queries", queries),
            kind="queries",
            threads=self.threads,
            **self.tokenizer.native_options(),
        )

    def search(self, queries, k: int = 10) -> list[list[Hit]]:
        """Returns the k best documents of each query (str), best first: score descending,
        id ascending among equal scores. A query without tokens finds nothing."""
        return list(self.search_iter(queries, k))

    def search_iter(self, queries, k: int = 10, batch: int = QUERY_BATCH) -> Iterator[list[Hit]]:
        """Yields search's list of hits for each query, in order, working on batch queries at
        a time, so that memory does not grow with the number of queries. The arguments are
        checked before this returns."""
        queries = arguments.texts("queries", queries)
        k = arguments.count("k", k)
        batch = arguments.count("batch", batch)
        if self.db is None:
            raise PipelineError(f"the index {self.path} is closed")
        return (
            hits
            for first in range(0, len(queries), batch)
            for hits in self._search(queries[first : first + batch], k)
        )

    def _search(self, queries: list[str], k: int) -> list[list[Hit]]:
        if self.db is None:
            raise PipelineError(f"the index {self.path} is closed")
        if not queries or self.documents == 0:
            return [[] for _ in queries]
        rows, scores = self.postings.top_k(
            self.encode(queries), min(k, self.documents), self.threads
        )
        found = rows >= 0
        ids = self.ids[rows[found]]
        documents = self._documents(ids.tolist())
        results: list[list[Hit]] = [[] for _ in queries]
        for q, doc_id, score in zip(
            found.nonzero()[0].tolist(), ids.tolist(), scores[found].tolist(), strict=True
        ):
            file, line, text, key = documents[doc_id]
            results[q].append(Hit(doc_id, score, file, line, text, key))
        return results

    def _documents(self, ids: list[int]) -> dict[int, tuple[str, int, str, str | None]]:
        """Returns file, line, text and key of each id, read from the database."""
        wanted = sorted(set(ids))
        found: dict[int, tuple[str, int, str, str | None]] = {}
        key = "docs.key" if self.has_keys else "NULL"
        path = self.build / DATABASE
        try:
            for first in range(0, len(wanted), LOOKUP_BATCH):
                batch = wanted[first : first + LOOKUP_BATCH]
                marks = ", ".join("?" * len(batch))
                for doc_id, file, line, text, doc_key in self.db.execute(
                    f"SELECT docs.id, files.name, docs.line, docs.text, {key} FROM docs "
                    f"JOIN files ON files.id = docs.file WHERE docs.id IN ({marks})",
                    batch,
                ):
                    found[doc_id] = (file, line, text, doc_key)
        except sqlite3.Error as error:
            raise _corrupt(path, str(error)) from None
        if len(found) != len(wanted):
            raise _corrupt(path, "documents of the index are missing from it")
        return found


class _Vanished(Exception):
    """A file of a build is missing: the build may have been removed after a switch."""

    def __init__(self, path: Path) -> None:
        super().__init__(str(path))
        self.path = path


def _corrupt(path: Path, reason: str) -> NotIndexed:
    reason = " ".join(reason.split())
    return NotIndexed(f"the index file {path} is damaged ({reason})", again=True)


def _read_text(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise _Vanished(path) from None
    except (OSError, UnicodeDecodeError) as error:
        raise _corrupt(path, str(error)) from None


def _read_json(path: Path):
    try:
        return json.loads(_read_text(path))
    except json.JSONDecodeError as error:
        raise _corrupt(path, f"not JSON: {error}") from None


def _load_model(path: Path, text: str):
    try:
        return encoding.loads(text)
    except encoding.ModelTextError as error:
        raise _corrupt(path, str(error)) from None


def _load_array(path: Path):
    import numpy as np

    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except FileNotFoundError:
        raise _Vanished(path) from None
    except (OSError, ValueError, EOFError) as error:
        raise _corrupt(path, str(error) or type(error).__name__) from None


def _open_database(path: Path):
    if not path.exists():
        raise _Vanished(path)
    # immutable: a build never changes, so SQLite takes no locks and keeps no journal.
    uri = "file:" + _uri_path(path) + "?mode=ro&immutable=1"
    try:
        db = sqlite3.connect(uri, uri=True, check_same_thread=False)
        db.execute("SELECT id, file, line, text FROM docs LIMIT 1").fetchall()
        db.execute("SELECT id, name FROM files LIMIT 1").fetchall()
        columns = {row[1] for row in db.execute("PRAGMA table_info(docs)")}
    except sqlite3.Error as error:
        raise _corrupt(path, str(error)) from None
    return db, "key" in columns  # builds of before the user's ids have no key column


def _uri_path(path: Path) -> str:
    from urllib.parse import quote

    return quote(str(path.resolve()))
