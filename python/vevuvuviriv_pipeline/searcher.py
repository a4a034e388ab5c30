"""Reading the local index: Index opens the live commit of an index folder once, for any
number of searches, and keeps answering from it while newer commits are switched in, until
refresh() moves it to the newest one.

    with Index("vevuvuviriv-index") as index:
        hits = index.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first
        if index.refresh():                            # a newer commit was opened
            ...

CURRENT is read once and the commit it names opened (see folder.py); if a file of it vanished
meanwhile (removed after a newer commit was switched in) CURRENT is read again. An opened
commit stays usable while a newer one replaces it: its arrays are mapped and its database
open, which keeps removed files alive. Index objects are for one thread at a time (the SQLite
connection).

A missing or damaged file gives a NotIndexed error naming it (run index again); a file that
cannot be read for lack of rights a PipelineError saying "permission denied".
"""

from __future__ import annotations

import json
import os
import sqlite3
from collections.abc import Iterator
from pathlib import Path

from vevuvuviriv_pipeline import arguments, encoding
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.folder import (
    CURRENT,
    Vanished,
    damaged,
    denied,
    read_commit,
    read_current,
    reason,
)
from vevuvuviriv_pipeline.hit import Hit
from vevuvuviriv_pipeline.postings import Postings

DEFAULT_PATH = "vevuvuviriv-index"
FORMAT = 1  # of a build's meta.json
POSTING_FILES = ("columns", "starts", "rows", "weights")
DATABASE = "docs.sqlite"
QUERY_BATCH = 1024  # queries a search works on at once: their rows, hits and texts
LOOKUP_BATCH = 900  # ids per SQL statement, below every SQLite's limit on parameters
OPEN_ATTEMPTS = 8  # the commit read may be replaced and its files removed meanwhile


class Index:
    """The current build of a local index, opened once for any number of searches:

        with Index("vevuvuviriv-index") as index:
            for hit in index.search(["经济发展"], k=5)[0]:
                print(hit.score, hit.file, hit.line, hit.text)

    The queries are cut as the index's documents were (the choices stored with the index;
    tokenizer gives only the data files) and ranked on `threads` threads (default: every
    core). Raises PipelineError when there is no index or a file of it is damaged. An Index
    answers from the commit it opened until refresh(), whatever runs commit meanwhile. One
    thread at a time; open one Index per thread.
    """

    def __init__(self, path=DEFAULT_PATH, *, tokenizer=None, threads: int | None = None) -> None:
        self.path = os.fspath(path)
        self.threads = arguments.count("threads", threads, none=True)
        self.given_tokenizer = tokenizer
        self.db = None
        self.commit = self._open_live()

    def _open_live(self) -> str:
        """Opens the commit that CURRENT names; returns its name."""
        folder = Path(self.path)
        for attempt in range(OPEN_ATTEMPTS):
            name = read_current(folder) if folder.is_dir() else None
            if name is None:
                raise NotIndexed(f"no index at {self.path}", again=False)
            try:
                commit = read_commit(folder, name)
                if len(commit.builds) != 1:
                    raise damaged(folder / name, "it names no build, or several")
                self._open(folder / commit.builds[0], self.given_tokenizer)
                return name
            except Vanished as gone:
                if read_current(folder) == name or attempt == OPEN_ATTEMPTS - 1:
                    raise NotIndexed(
                        f"the index file {folder / CURRENT} names {name}, but {gone.path} is "
                        "missing",
                        again=True,
                    ) from None
        raise AssertionError("unreachable")

    def refresh(self) -> bool:
        """Moves this Index to the newest commit of its folder if CURRENT names another one
        than it has open; returns whether it did. Searches before the call answer from the
        old commit, after it from the new one; on failure (a damaged newer commit, say) the
        error is raised and the old commit stays open."""
        if self.db is None:
            raise PipelineError(f"the index {self.path} is closed")
        if read_current(Path(self.path)) == self.commit:
            return False
        kept = self.__dict__.copy()
        try:
            self.commit = self._open_live()
        except BaseException:
            db = self.db
            self.__dict__.update(kept)
            if db is not None and db is not kept["db"]:
                db.close()
            raise
        kept["db"].close()
        return self.commit != kept["commit"]

    def _open(self, build: Path, tokenizer) -> None:
        import numpy as np

        from vevuvuviriv_pipeline.tokens import Tokenizer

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
        self.tokenizer = (tokenizer or Tokenizer.from_data()).with_choices(self.meta)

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


def _corrupt(path: Path, why: str) -> NotIndexed:
    return damaged(path, why)


def _unreadable(path: Path, error: OSError) -> PipelineError:
    """A file that cannot be read: damage (run index again), or no right to read it."""
    if denied(error):
        return PipelineError(f"cannot read the index file {path}: {reason(error)}")
    return _corrupt(path, str(error) or type(error).__name__)


def _read_text(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    except UnicodeDecodeError as error:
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
        raise Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    except (ValueError, EOFError) as error:
        raise _corrupt(path, str(error) or type(error).__name__) from None


def _open_database(path: Path):
    try:
        with open(path, "rb"):  # a missing file, or one without the right to read it
            pass
    except FileNotFoundError:
        raise Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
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
