"""The newest commit of a local index, for a server that answers while other processes write.

    snapshots = Snapshots("vevuvuviriv-index", tokenizer)   # opens the current commit now
    with snapshots.lease() as index:                          # in a worker thread
        hits = index.search(["经济发展"], k=10)

A commit (an `index` run, or any later writer) replaces the index folder's small file CURRENT
by a rename. Each lease first looks at that file, at most once every `interval` seconds: a
stat, so that the check costs microseconds. When it changed, the thread that noticed opens the
new commit while the others go on leasing the one they have; then new leases get the new one.
A lease holds its snapshot to the end of its request, so a request in flight finishes on the
commit it started on; the old snapshot is closed once its last lease ends.

When the commit that CURRENT names cannot be opened (missing, damaged, half-written by a tool
that does not write builds whole) there is no snapshot: leases raise Unavailable with the
reason, which the server answers with 503, until a commit opens again. It is tried again when
CURRENT changes, and every `retry` seconds meanwhile.

A snapshot holds `pool` searchers (LocalSearcher) of the same commit, one per thread searching
at a time (a searcher is for one thread at a time); they are opened together, so that all of
them are the same commit.

This is the one place that knows how a commit is noticed and opened, and what of a searcher the
server reads besides its searches (commit_of, segments_of, document): the index's own way to
see the newest commit replaces `_current_signature` and `_open` here.
"""

from __future__ import annotations

import contextlib
import os
import queue
import threading
import time
from collections.abc import Iterator
from pathlib import Path

from vevuvuviriv_pipeline import LocalSearcher, PipelineError
from vevuvuviriv_pipeline.errors import NotIndexed
from vevuvuviriv_pipeline.folder import CURRENT


def commit_of(index: LocalSearcher) -> str:
    """The name of the commit the searcher has open."""
    return index.commit


def segments_of(index: LocalSearcher) -> int:
    """How many segments the commit has."""
    return len(index.segments)


def document(index: LocalSearcher, doc_id: int) -> dict | None:
    """The document at position doc_id as the API gives it, None if there is none."""
    hit = index.document(doc_id)
    if hit is None:
        return None
    return {
        "docid": hit.doc_id,
        "id": hit.position,
        "file": hit.file,
        "line": hit.line,
        "text": hit.text,
    }


class Unavailable(Exception):
    """No commit of the index can be read now; the text says why."""


class Snapshot:
    """One commit, opened as `pool` searchers, and how many leases hold it."""

    def __init__(self, indexes: list[LocalSearcher]) -> None:
        self.first = indexes[0]
        self.commit = commit_of(self.first)
        self.free: queue.SimpleQueue[LocalSearcher] = queue.SimpleQueue()
        for index in indexes:
            self.free.put(index)
        self.all = indexes
        self.users = 0
        self.retired = False

    def close(self) -> None:
        for index in self.all:
            index.close()


class Snapshots:
    """The newest readable commit of the index at path; see the module description."""

    def __init__(
        self,
        path: str | os.PathLike,
        tokenizer,
        *,
        pool: int = 1,
        interval: float = 0.05,
        retry: float = 1.0,
    ) -> None:
        """Opens the current commit; raises PipelineError (NotIndexed) if there is none that
        can be read."""
        self.path = os.fspath(path)
        self.tokenizer, self.pool = tokenizer, pool
        self.interval, self.retry = interval, retry
        self._lock = threading.Lock()
        self._opening = False
        self._failed = float("-inf")  # when an open last failed
        self._checked = time.monotonic()
        self._signature = self._current_signature()
        self._snapshot: Snapshot | None = self._open()
        self._problem = ""

    def _current_signature(self):
        """What changes when CURRENT is replaced: its inode, size and time of change."""
        try:
            info = os.stat(Path(self.path) / CURRENT)
        except OSError:
            return None
        return (info.st_ino, info.st_size, info.st_mtime_ns)

    def _open(self) -> Snapshot:
        """Opens `pool` searchers of one commit (the current one)."""
        for _attempt in range(8):  # a commit may land while they are being opened
            indexes: list[LocalSearcher] = []
            try:
                for _ in range(self.pool):
                    indexes.append(LocalSearcher(self.path, tokenizer=self.tokenizer, threads=1))
            except BaseException:
                for index in indexes:
                    index.close()
                raise
            if len({commit_of(index) for index in indexes}) == 1:
                return Snapshot(indexes)
            for index in indexes:
                index.close()
        raise NotIndexed(f"the index {self.path} changes too fast to be opened", again=True)

    @property
    def commit(self) -> str | None:
        """The commit that new leases get, None while none can be read."""
        snapshot = self._snapshot
        return snapshot.commit if snapshot is not None else None

    @contextlib.contextmanager
    def lease(self) -> Iterator[LocalSearcher]:
        """Yields a searcher of the newest readable commit for this thread alone, until the end
        of the block; raises Unavailable if there is none."""
        self._refresh()
        with self._lock:
            snapshot = self._snapshot
            if snapshot is None:
                raise Unavailable(self._problem)
            snapshot.users += 1
        index = snapshot.free.get()
        try:
            yield index
        finally:
            snapshot.free.put(index)
            self._release(snapshot)

    def _release(self, snapshot: Snapshot) -> None:
        with self._lock:
            snapshot.users -= 1
            done = snapshot.retired and snapshot.users == 0
        if done:
            snapshot.close()

    def _refresh(self) -> None:
        """Opens the commit CURRENT names if it changed (checked at most every interval)."""
        now = time.monotonic()
        if now - self._checked < self.interval:
            return
        with self._lock:
            if self._opening or now - self._checked < self.interval:
                return
            self._checked = now
            signature = self._current_signature()
            if signature == self._signature and (
                self._snapshot is not None or now - self._failed < self.retry
            ):
                return
            self._opening = True
        try:
            try:
                snapshot: Snapshot | None = self._open()
                problem = ""
            except PipelineError as error:
                snapshot = None
                problem = error.problem if isinstance(error, NotIndexed) else str(error)
        finally:
            with self._lock:
                self._opening = False
        self._install(snapshot, signature, problem)

    def _install(self, snapshot: Snapshot | None, signature, problem: str) -> None:
        with self._lock:
            old, self._snapshot = self._snapshot, snapshot
            self._signature, self._problem = signature, problem
            if snapshot is None:
                self._failed = time.monotonic()
            done = old is not None and old.users == 0
            if old is not None:
                old.retired = True
        if done:
            old.close()

    def close(self) -> None:
        """Closes the current snapshot (leases still held keep theirs until they end)."""
        self._install(None, self._signature, "the server is stopping")
