"""The local index in segments: documents written in bounded memory as immutable segments,
added, deleted and merged in place, each change made live by one commit.

    with IndexWriter("vevuvuviriv-index") as writer:   # the live commit; takes the lock
        writer.add_texts(["又一篇文档"], keys=["doc-9"])   # doc-9 replaced if it was there
        deleted = writer.delete(["doc-7", "3"])         # the user's ids (positions of lines)
        writer.commit()                                  # one atomic switch; merges first
    with IndexWriter(path, create=True, tokenizer=t) as writer:   # a new index (index)
        ...

A segment (segments.py: per term its documents and frequencies, per document its length,
key and text) sits in a folder seg-<stamp>/ of the index folder with its side files
(commits.py). A segment never changes; deleting documents writes a new deletion file
seg-<stamp>.del-<generation> of all its deleted documents, which the next commit names. A
commit (commit-<generation>.json, see folder.py) names the live segments in order, their
deletion files, the statistics of the live documents (documents with tokens, their total
length), the tokenizer's choices, b and k1, and model-<generation>.json: the BM25 model of
those statistics (what BM25.load reads), written for every commit. Searches weigh documents
with these statistics at query time, so every query ranks and scores as a fresh index of the
live documents would.

Document order: the segments' order, then the documents' order within each; added documents
come after every earlier one, and merges join adjacent segments only, so the order stays the
order in which documents came (ties rank by it, and position ids ascend with it).

Memory: documents are counted by the native token rule (segments.count_texts) and buffered in
native memory; when the buffer reaches the budget (`memory`, bytes) it is written as a
segment and emptied. Peak memory is about the budget plus a part's texts and the process's
own, whatever the size of the input: nothing kept grows with the corpus (the side values are
per buffer; a written segment is named, not kept open, and opened only while read; the heap a
write frees goes back to the system; a merge streams its inputs, postings and side columns
alike). What grows is the live statistics' term table at the commit, with the vocabulary.

Merging (merge_policy): after an add, at most one merge of up to MERGE_FACTOR adjacent
segments of the same size tier (a segment's size: its bytes on disk times the share of its
documents that are live; tier: by powers of MERGE_FACTOR above MERGE_FLOOR), together at most
MAX_MERGED; a segment above half of MAX_MERGED is left alone. So the work of an add is bounded
whatever the index's size: the full segments a large `index` writes (a 256 MB buffer writes
about 50 MB) are never merged again by adds, only by optimize(), which merges every segment
into one and drops deleted documents. The segments' number grows with the index's size over
MAX_MERGED / 2, plus a few per tier.

What a change reads: the commit names each segment with its counts (documents, deleted, bytes,
first and last position ids), so a writer decides without opening a segment which ones a
delete of position ids may touch and what to merge; a segment's key filter (commits.py) tells
which ones may hold a key. The model file of a commit is the previous one changed by the
statistics of the documents added and deleted (self.change), counted as they are written or
found (a delete takes its documents' statistics while it has their segment open to find them),
so a commit opens only the segments it merges.

Replacing: an added document whose id (key) the index already holds, or that an earlier
document of the same writer holds, replaces it: the earlier one is deleted at the commit.
Plain lines have no key and replace nothing; their ids are positions after the index's lines.
"""

from __future__ import annotations

import bisect
import contextlib
import math
import os
import time
from array import array
from dataclasses import dataclass, field
from pathlib import Path

from vevuvuviriv_pipeline import arguments, settings
from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline.commits import (
    MODEL_PREFIX,
    SEGMENT_PREFIX,
    Live,
    Pieces,
    Run,
    Statistics,
    commit_data,
    doc_of,
    folder_bytes,
    key_filter,
    key_hashes,
    live_statistics,
    model_crc32,
    next_model,
    open_live,
    place_in,
    previous_model,
    write_side,
)
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.report import Progress, Silent, Summary
from vevuvuviriv_pipeline.text import InvalidText
from vevuvuviriv_pipeline.tokens import CHOICES, Tokenizer

DEFAULT_MEMORY = 256 << 20  # the buffer's budget, bytes: see the module description
MIN_MEMORY = 16 << 20  # below this a build cannot hold a part's counts beside the buffer
MERGE_FACTOR = 8
MERGE_FLOOR = 1 << 20  # bytes: segments up to this size are all of the lowest tier
MAX_MERGED = 64 << 20  # bytes: a merge's output at most; a segment above half of it stays
SIDE_PIECE = 1 << 20  # values of a side column a merge reads and writes at a time
# A buffer that held less than this is not worth handing back (see _give_back_memory): the trim
# walks the whole heap, about 4 ms, more than a small add's buffer is worth.
TRIM_FLOOR = 8 << 20


def check_memory(memory: object) -> int:
    """The budget, checked: an int of at least MIN_MEMORY bytes."""
    value = arguments.count("memory", memory)
    if value < MIN_MEMORY:
        raise PipelineError(
            f"a memory budget of {value} bytes is too small: a build works in at least "
            f"{MIN_MEMORY >> 20} MB"
        )
    return value


def part_bytes_for(memory: int) -> int:
    """The size of the input parts read at once: a part's texts and counts take a few times
    its size beside the buffer."""
    from vevuvuviriv_pipeline.tasks import MAX_PART, MIN_PART

    return max(MIN_PART, min(MAX_PART, memory // 16))


# ---------------------------------------------------------------------------------------------
# The writer


@dataclass
class _Buffer:
    """The documents counted but not yet written: in the native writer, and their side values
    (8 bytes a value, not a Python int each)."""

    writer: object
    ids: array = field(default_factory=lambda: array("q"))
    lines: array = field(default_factory=lambda: array("q"))
    file_numbers: array = field(default_factory=lambda: array("i"))
    key_hashes: array = field(default_factory=lambda: array("Q"))  # commits.key_hashes

    @property
    def documents(self) -> int:
        return len(self.ids)


@dataclass
class _Entry:
    """A segment of the writer's index, named rather than held open: the writer opens it when it
    reads it and lets it go afterwards, because an open segment keeps in memory the pages its
    opening checked (its term table), which would make a build's memory grow with its number of
    segments. documents: all of the segment's; marked: those its deletion file marks; size: its
    bytes on disk; first_id, last_id: its documents' position ids (None without documents)."""

    name: str
    deletion_file: str | None = None
    documents: int = 0
    marked: int = 0
    size: int = 0
    first_id: int | None = None
    last_id: int | None = None

    def counts(self) -> dict:
        """The entry of the segment in a commit (commits.ENTRY_COUNTS)."""
        return {
            "name": self.name,
            "deletions": self.deletion_file,
            "documents": self.documents,
            "deleted": self.marked,
            "bytes": self.size,
            "first_id": self.first_id,
            "last_id": self.last_id,
        }

    def live_size(self, deleted: int) -> int:
        """Its bytes weighed by its live share (deleted: documents deleted and not marked)."""
        if self.documents <= 0:
            return 0
        return self.size * (self.documents - self.marked - deleted) // self.documents


@dataclass
class Deleted:
    """What a delete did: documents deleted, and the ids given that no document has."""

    deleted: int = 0
    unknown: list[str] = field(default_factory=list)


class IndexWriter:
    """Changes to a local index, made live together by commit() (see the module description).
    Holds the folder's lock from opening to close(); a second writer fails at once naming the
    first. Searches read the last commit meanwhile. Not for concurrent use.

    create=True starts a new index from scratch (what `index` does: the old one stays live
    until the commit replaces it), with tokenizer, b and k1; otherwise the live commit is
    opened and its tokenizer choices used (tokenizer gives only the data files; choices that
    differ from the index's are refused). memory: the buffer's budget in bytes.
    """

    def __init__(
        self,
        path=None,
        *,
        create: bool = False,
        tokenizer: Tokenizer | None = None,
        choices: dict | None = None,
        b: float = 0.75,
        k1: float = 1.2,
        keep_text: bool = True,
        memory: int = DEFAULT_MEMORY,
        threads: int | None = None,
    ) -> None:
        self.memory = check_memory(memory)
        self.threads = arguments.count("threads", threads, none=True)
        self.keep_text = arguments.flag("keep_text", keep_text)
        self.path = os.fspath(path if path is not None else protocol.DEFAULT_PATH)
        self.lock = None
        self.made = False
        self.folder, self.made = protocol.claim(self.path)
        try:
            self.lock = protocol.Lock(self.folder)
            protocol.remove_debris(self.folder)
            self._start(create, tokenizer, choices, b, k1)
        except BaseException:
            self.close(failed=True)
            raise

    def _start(self, create, tokenizer, choices, b, k1) -> None:
        from vevuvuviriv_pipeline.segments import SegmentWriter

        self.segments: list[_Entry] = []
        self.meta: dict = {}
        self.committed: dict | None = None  # the last commit's data
        self.model_read: _Ahead | None = None  # its model file, when read ahead (read_model)
        if not create:
            self._open_live()
            self.tokenizer = tokenizer_for(tokenizer, choices, self.meta, self.path)
            self.b, self.k1 = float(self.meta["b"]), float(self.meta["k1"])
        else:
            self.tokenizer = tokenizer or Tokenizer.main_job()
            self.b, self.k1 = arguments.b_value("b", b), arguments.k1_value("k1", k1)
            self.meta = {"lines": 0}
        self.next_id = int(self.meta.get("lines", 0))
        self.base = len(self.segments)  # segments of the live commit; those after are new
        self.deleted: dict[str, set[int]] = {}  # segment name: documents deleted here
        # Of those, the documents whose statistics the change has already lost (taken when they
        # were found, the segment open), and the segment's whole deletions made then: the
        # commit writes these without opening the segment again.
        self.counted: dict[str, set[int]] = {}
        self.marks: dict[str, object] = {}
        self.added_keys: dict[str, tuple[str | None, int]] = {}  # key: (segment, doc) last
        self.replacing = not create
        # What the live documents' statistics gain since the last commit; None until the first
        # commit of a new index, whose model is counted from its segments.
        self.change: Statistics | None = None if create else Statistics()
        self.buffer = _Buffer(SegmentWriter())
        self.files: dict[str, int] = {}
        # The syncs of the last segment written, under way on their threads (_sync_soon).
        self.syncing: _Ahead | None = None
        self.changed = create
        self.summary = Summary()

    def read_model(self) -> None:
        """Starts reading and checking the live commit's model file on a thread, for the next
        commit, which changes it, to take rather than read it then: an add's reading (a few
        MB, read and checksummed with the interpreter lock let go) runs beside its counting."""
        if self.committed is not None and self.change is not None:
            self.model_read = _Ahead(previous_model, self.folder, self.committed)

    def _open_live(self) -> None:
        name = protocol.read_current(self.folder)
        if name is None:
            raise NotIndexed(f"no index at {self.path}", again=False)
        commit = protocol.read_commit(self.folder, name)
        data = commit_data(self.folder, commit, self.path)
        self.segments = [_Entry(e["name"], e.get("deletions")) for e in data["segments"]]
        for entry, where in zip(self.segments, data["segments"], strict=True):
            if where.get("documents") is not None:
                entry.documents, entry.marked, entry.size = (
                    where["documents"],
                    where["deleted"],
                    where["bytes"],
                )
                entry.first_id, entry.last_id = where["first_id"], where["last_id"]
            else:  # a commit of an earlier version, without the counts: each opened once
                live = self._open(entry)
                entry.size = folder_bytes(self.folder / entry.name)
                if len(live.ids):
                    entry.first_id, entry.last_id = int(live.ids[0]), int(live.ids[-1])
        self.meta = dict(data["meta"])
        self.committed = data

    def _open(self, entry: _Entry) -> Live:
        """The segment of entry, opened (and counted); the caller drops it when done."""
        where = {"name": entry.name, "deletions": entry.deletion_file}
        try:
            live = open_live(self.folder, where)
        except protocol.Vanished as gone:
            raise NotIndexed(f"the index file {gone.path} is missing", again=True) from None
        entry.documents = live.segment.documents
        entry.marked = len(live.deletions) if live.deletions is not None else 0
        return live

    def _each(self):
        """Every segment opened in turn, each let go before the next is opened."""
        for entry in self.segments:
            yield self._open(entry)

    # -- adding

    def add_texts(self, texts, keys=None, *, file: str = "<texts>", first_line: int = 1) -> int:
        """Adds each text as a document (keys: the user's ids, or None), lines numbered from
        first_line in file; returns the documents added. Replaces documents of the same keys
        at the commit (not with create)."""
        from vevuvuviriv_pipeline.segments import count_texts

        texts = arguments.texts("texts", texts)
        keys = list(keys) if keys is not None else [None] * len(texts)
        if len(keys) != len(texts):
            raise ValueError("keys and texts differ in length")
        if not texts:
            return 0
        counted = count_texts(
            self.tokenizer.jieba(), texts, threads=self.threads, **self.tokenizer.native_options()
        )
        if self.buffer.documents and self.buffer.writer.memory + counted.memory > self.memory:
            self.flush()
        first_doc = self.buffer.documents
        stored = texts if self.keep_text else [""] * len(texts)
        self.buffer.writer.add(counted, keys, stored)
        number = self.files.setdefault(file, len(self.files))
        self.buffer.ids.extend(range(self.next_id, self.next_id + len(texts)))
        self.buffer.lines.extend(range(first_line, first_line + len(texts)))
        self.buffer.file_numbers.extend(array("i", [number]) * len(texts))
        self.buffer.key_hashes.extend(key_hashes(keys))
        self.next_id += len(texts)
        if self.replacing:
            for offset, key in enumerate(keys):
                if key is not None:
                    self._added(key, None, first_doc + offset)
        self.summary.lines += len(texts)
        self.summary.tokens += counted.total_length
        self.changed = True
        if self.buffer.writer.memory > self.memory:
            self.flush()
        return len(texts)

    def _added(self, key: str, segment: str | None, doc: int) -> None:
        """Records the last document of a key; an earlier one of this writer is deleted."""
        earlier = self.added_keys.get(key)
        if earlier is not None:
            self.deleted.setdefault(earlier[0] or "", set()).add(earlier[1])
            self.marks.pop(earlier[0] or "", None)  # no longer all of the segment's
        self.added_keys[key] = (segment, doc)

    def add_parts(self, parts, progress: Progress | None = None) -> None:
        """Adds the records of input parts (pipeline.input_parts), lines counted per input."""
        progress = progress or Silent()
        next_line: dict[int, int] = {}
        for part in parts:
            try:
                records = part.records()
            except InvalidText as error:
                raise error.located() from None
            line = next_line.get(part.number, 1)
            self.add_texts(records.texts, records.keys, file=part.name, first_line=line)
            next_line[part.number] = line + len(records.texts)
            self.summary.skipped += records.skipped  # bad records taken as none (skip_bad)
            self.summary.first_skipped = self.summary.first_skipped or records.first_skipped
            progress.advance(part.size, len(records.texts))

    def add_parts_on(self, cluster, parts, progress: Progress | None = None) -> None:
        """Adds the parts through a Dask cluster: each worker counts a part and writes it as a
        segment into the index folder (which the workers must reach: a local cluster, or a
        shared file system); this process gives the segments their ids and lines, in input
        order. One segment a part; the merge policy joins them."""
        from distributed import as_completed

        progress = progress or Silent()
        self.flush()
        stamp = protocol.stamp()
        units = [self.folder / f"{protocol.TEMP_PREFIX}{stamp}-{i}" for i in range(len(parts))]
        job = {"tokenizer": self.tokenizer, "keep_text": self.keep_text}
        futures = [
            cluster.submit(segment_part, job, part, str(unit), pure=False)
            for part, unit in zip(parts, units, strict=True)
        ]
        sizes = {future.key: part.size for future, part in zip(futures, parts, strict=True)}
        for future in as_completed(futures):
            if future.status == "finished":
                progress.advance(sizes[future.key], 0)
        next_line: dict[int, int] = {}
        for part, unit, future in zip(parts, units, futures, strict=True):
            error = future.exception() if future.status == "error" else None
            if isinstance(error, InvalidText):
                raise error.located()
            if error is not None:
                raise error
            texts, documents, tokens, (skipped, first_skipped), hashes = future.result()
            future.release()
            self.summary.skipped += skipped
            self.summary.first_skipped = self.summary.first_skipped or first_skipped
            line = next_line.get(part.number, 1)
            next_line[part.number] = line + texts
            if not texts:
                protocol.remove(unit)
                continue
            name = SEGMENT_PREFIX + protocol.stamp()
            ids = range(self.next_id, self.next_id + texts)
            with self._writing(unit):
                write_side(unit, ids, range(line, line + texts), [0] * texts, [part.name], hashes)
                os.rename(unit, self.folder / name)
            size = folder_bytes(self.folder / name)
            self.segments.append(_Entry(name, None, texts, 0, size, ids[0], ids[-1]))
            self.change = None  # the workers' counts are not at hand: counted at the commit
            self.next_id += texts
            self.summary.lines += texts
            self.summary.documents += documents
            self.summary.tokens += tokens
            self.changed = True

    def flush(self) -> None:
        """Writes the buffer as a new segment (not live before the commit)."""
        buffer = self.buffer
        if not buffer.documents:
            return
        buffered = buffer.writer.memory
        stamp = protocol.stamp()
        temporary = self.folder / f"{protocol.TEMP_PREFIX}{stamp}"
        name = SEGMENT_PREFIX + stamp
        with self._writing(temporary):
            temporary.mkdir()
            # The counts as lists where the change needs them (numpy unloaded), else as arrays,
            # which cost nothing to hand over.
            info = buffer.writer.write(
                temporary / "segment",
                lists=self.change is not None,
                sync=False,
            )
            files = sorted(self.files, key=self.files.__getitem__)
            columns = (buffer.ids, buffer.lines, buffer.file_numbers)
            side = write_side(
                temporary, *columns, files, buffer.key_hashes, info.identity, sync=False
            )
            os.rename(temporary, self.folder / name)
            unit = self.folder / name
            written = [unit / "segment" / file for file in os.listdir(unit / "segment")]
            self._sync_soon([*written, unit / "segment", *(unit / file for file in side), unit])
        if self.change is not None:
            self.change.add(info.statistics)
        pending = self.deleted.pop("", set())
        if pending:
            self.deleted[name] = pending
        for key, (segment, doc) in self.added_keys.items():
            if segment is None:
                self.added_keys[key] = (name, doc)
        size = folder_bytes(self.folder / name)
        self.segments.append(
            _Entry(name, None, info.documents, 0, size, buffer.ids[0], buffer.ids[-1])
        )
        self.summary.documents += info.statistics.documents
        self.buffer.ids, self.buffer.lines = array("q"), array("q")
        self.buffer.file_numbers, self.buffer.key_hashes = array("i"), array("Q")
        self.files = {}
        if buffered >= TRIM_FLOOR:
            _give_back_memory()

    def _sync_soon(self, paths: list[Path]) -> None:
        """Starts syncing the files of the segment just written (and its folders) on threads
        of their own, beside what follows: an add's commit computes and writes its model file
        meanwhile, a build counts its next buffer. The commit waits for them before it
        switches (a commit names a segment only once they are synced), and so does the next
        segment's write, so that one segment's syncs are under way at a time whatever the
        segments a build writes. Call within _writing."""
        self._synced()
        self.syncing = _Ahead(protocol.sync_files, paths)

    def _synced(self) -> None:
        """Waits for the syncs under way (_sync_soon); raises their failure. Call within
        _writing."""
        syncing, self.syncing = self.syncing, None
        if syncing is not None:
            syncing.result()

    @contextlib.contextmanager
    def _writing(self, path: Path):
        """Turns a failed write (full disk, say) into a PipelineError naming path."""
        try:
            yield
        except OSError as error:
            why = protocol.reason(error)
            raise PipelineError(f"cannot write the index {path}: {why}") from None

    # -- deleting

    def delete(self, keys) -> Deleted:
        """Deletes the documents of the user's ids (keys; a number also names the plain line of
        that position) at the commit; returns what it will delete. The segments that may hold
        them are looked into on up to `threads` threads (default: one a core), each opened,
        searched and its deleted documents' statistics taken while the interpreter lock is let
        go, a few at a time so that few are open at once; what they give is recorded in index
        order."""
        keys = arguments.texts("keys", keys)
        self.flush()
        wanted = list(dict.fromkeys(keys))
        hashes = key_hashes(wanted)
        positions = sorted(
            (int(k), k) for k in wanted if k.isascii() and k.isdigit() and len(k) < 19
        )
        numbers = [at for at, _ in positions]
        candidates = []
        for entry in self.segments:
            held = []
            if entry.first_id is not None:
                low = bisect.bisect_left(numbers, entry.first_id)
                high = bisect.bisect_right(numbers, entry.last_id)
                held = [k for _, k in positions[low:high]]
            named = self._may_hold(entry, wanted, hashes)
            if held or named:  # else neither its position ids nor its keys can be wanted
                candidates.append((entry, held, named))
        found: set[str] = set()
        deleted = 0
        threads = self.threads or os.cpu_count() or 1
        for name, here, fresh, taken in _in_turn(self._look_up, candidates, threads):
            found |= here
            deleted += self._note(name, fresh, *taken) if fresh else 0
        if deleted:
            self.changed = True
        return Deleted(deleted, [key for key in wanted if key not in found])

    def _look_up(self, candidate) -> tuple:
        """For (entry, position ids, keys) of a segment that may hold them: its name, the keys
        found, the live documents found that this writer has not deleted yet, and what
        _taken gives of those. The segment is let go before this returns. Reads this writer's
        state only (a delete's lookups run on threads)."""
        entry, numbers, named = candidate
        live = self._open(entry)
        found: set[str] = set()
        docs = self._find(live, named, found) | self._positions(live, numbers, found)
        fresh = docs - self.deleted.get(live.name, set())
        return live.name, found, fresh, self._taken(live, fresh) if fresh else None

    def _may_hold(self, entry: _Entry, keys: list[str], hashes) -> list[str]:
        """The keys (hashes: their key_hashes) that the segment's key filter may hold: all of
        them for a segment without one."""
        if not keys:
            return []
        try:
            held = key_filter(self.folder, entry.name)
        except protocol.Vanished as gone:
            raise NotIndexed(f"the index file {gone.path} is missing", again=True) from None
        if held is None:
            return keys
        return [
            key
            for key, value in zip(keys, hashes, strict=True)
            if place_in(held, value) is not None
        ]

    def _find(self, live: Live, keys: list[str], found: set[str]) -> set[int]:
        """The live documents of the segment whose keys are among keys (every one of a key
        that repeats)."""
        from vevuvuviriv_pipeline.segments import Deletions

        docs: set[int] = set()
        gone = self._deletions(live)
        while keys:
            hits = live.segment.find_keys(keys, gone)
            new = [
                (key, int(doc)) for key, doc in zip(keys, hits.tolist(), strict=True) if doc >= 0
            ]
            if not new:
                break
            found.update(key for key, _ in new)
            docs.update(doc for _, doc in new)
            keys = [key for key, _ in new]
            gone = Deletions(live.segment, sorted(docs | self._deleted_docs(live)))
        return docs

    def _positions(self, live: Live, keys: list[str], found: set[str]) -> set[int]:
        """The live plain lines (no key) of the segment whose position ids the keys are (keys
        of digits only)."""
        docs = set()
        gone = self._deletions(live)
        for key in keys:
            position = int(key)
            doc = doc_of(live.ids, position)
            if doc is not None and live.segment.key(doc) is None:
                if gone is None or doc not in gone:
                    docs.add(doc)
                    found.add(str(position))
        return docs

    def _record(self, live: Live, docs: set[int]) -> int:
        """Deletes the documents of the opened segment at the commit; returns how many were not
        deleted yet."""
        fresh = docs - self.deleted.get(live.name, set())
        return self._note(live.name, fresh, *self._taken(live, fresh)) if fresh else 0

    def _taken(self, live: Live, fresh: set[int]) -> tuple:
        """What deleting the documents fresh (not deleted yet) of the opened segment needs of
        it: their statistics (None when the change is not kept) and the segment's deletions
        with them, so that the commit need not open it again."""
        statistics = None
        if self.change is not None:
            statistics = live.segment.statistics(sorted(fresh), lists=True)
        return statistics, self._deletions(live, fresh)

    def _note(self, name: str, fresh: set[int], statistics, marks) -> int:
        """Records the deletion of the documents fresh of the segment name at the commit, with
        what _taken gave; returns their number. Their statistics leave the change now."""
        self.deleted.setdefault(name, set()).update(fresh)
        if statistics is not None:
            self.change.add(statistics, -1)
            self.counted.setdefault(name, set()).update(fresh)
        self.marks[name] = marks
        return len(fresh)

    def _deleted_docs(self, live: Live) -> set[int]:
        """The documents of the segment deleted, before this writer and by it."""
        gone = self._deletions(live)
        return set() if gone is None else set(gone.docs().tolist())

    def _deletions(self, live: Live, more: set[int] = frozenset()):
        """The segment's deletions with those of this writer (and more)."""
        from vevuvuviriv_pipeline.segments import Deletions

        extra = self.deleted.get(live.name, set()) | more
        if not extra:
            return live.deletions
        if live.deletions is None:
            return Deletions(live.segment, sorted(extra))
        return live.deletions.union(sorted(extra))

    # -- merging and committing

    def optimize(self) -> None:
        """Merges every segment into one at the commit, deleted documents dropped."""
        self.flush()
        self._apply_replacements()
        if len(self.segments) > 1 or any(self._live_count(e) < e.documents for e in self.segments):
            self._merge(0, len(self.segments))
            self.changed = True

    def _apply_replacements(self) -> None:
        """Deletes the earlier documents of every key added by this writer."""
        if not self.added_keys:
            return
        keys = list(self.added_keys)
        hashes = key_hashes(keys)
        for entry in self.segments:
            named = self._may_hold(entry, keys, hashes)
            if not named:
                continue
            live = self._open(entry)
            newest = {
                doc for key, (segment, doc) in self.added_keys.items() if segment == live.name
            }
            self.summary.replaced += self._record(live, self._find(live, named, set()) - newest)
        self.added_keys = {}

    def merge_once(self) -> bool:
        """At most one merge, the one merge_policy picks; returns whether it merged."""
        self.flush()
        self._apply_replacements()
        sizes = [e.live_size(len(self.deleted.get(e.name, ()))) for e in self.segments]
        chosen = merge_policy(sizes)
        if chosen is None:
            return False
        self._merge(*chosen)
        self.changed = True
        return True

    def _live_count(self, entry: _Entry) -> int:
        """The segment's documents that are neither marked in its deletion file nor deleted by
        this writer (the two are apart: a delete finds only documents not yet deleted)."""
        return entry.documents - entry.marked - len(self.deleted.get(entry.name, ()))

    def _merge(self, start: int, end: int) -> None:
        """Replaces segments[start:end] by one merged segment of their live documents."""
        import numpy as np

        from vevuvuviriv_pipeline.segments import merge

        chosen = [self._open(entry) for entry in self.segments[start:end]]
        parts = [(live.segment, self._deletions(live)) for live in chosen]
        stamp = protocol.stamp()
        temporary = self.folder / f"{protocol.TEMP_PREFIX}{stamp}"
        name = SEGMENT_PREFIX + stamp
        files: dict[str, int] = {}
        remaps = [
            np.array([files.setdefault(f, len(files)) for f in live.files], dtype=np.int32)
            for live in chosen
        ]
        keeps = []  # per segment: a mask of its kept documents, None for all
        for live, (_, gone) in zip(chosen, parts, strict=True):
            keep = None
            if gone is not None and len(gone):
                keep = np.ones(live.segment.documents, dtype=bool)
                keep[gone.docs()] = False
            keeps.append(keep)
        length = sum(self._live_count(entry) for entry in self.segments[start:end])

        def column(side: str) -> Pieces:
            remap = remaps if side == "file_numbers" else None
            return Pieces(length, lambda: _side_pieces(chosen, side, keeps, remap))

        filters = [key_filter(self.folder, live.name) for live in chosen]
        # The inputs' filters together: a superset of the merged keys (those of dropped
        # documents stay), which a filter may be.
        hashes = None if any(f is None for f in filters) else np.concatenate(filters)
        first_id, last_id = _kept_range(chosen, keeps)
        with self._writing(temporary):
            temporary.mkdir()
            info = merge(parts, temporary / "segment")
            names = sorted(files, key=files.__getitem__)
            sides = map(column, ("ids", "lines", "file_numbers"))
            write_side(temporary, *sides, names, hashes, info.identity)
            os.rename(temporary, self.folder / name)
        for live in chosen:
            self._applied(live)
            self._forget(live.name)
        size = folder_bytes(self.folder / name)
        self.segments[start:end] = [_Entry(name, None, info.documents, 0, size, first_id, last_id)]
        _give_back_memory()

    def _applied(self, live: Live) -> None:
        """Takes from the change what the documents this writer deleted from the segment took
        from the statistics, those not taken when they were found, when its deletions are
        written or merged away."""
        pending = self.deleted.get(live.name, set()) - self.counted.get(live.name, set())
        if pending and self.change is not None:
            self.change.add(live.segment.statistics(sorted(pending), lists=True), -1)

    def _forget(self, name: str) -> None:
        """Drops what this writer keeps of a segment's deletions once applied."""
        self.deleted.pop(name, None)
        self.counted.pop(name, None)
        self.marks.pop(name, None)

    def commit(self, merge: bool = True) -> str | None:
        """Makes every change since the last commit live in one switch (folder.switch): the
        buffer written, replaced documents deleted, at most one merge (merge=True), the
        deletion files, the model and the commit file. Returns the new commit's name, None
        when there was nothing to commit."""
        self.flush()
        self._apply_replacements()
        if not self.changed:
            return None
        if merge:
            self.merge_once()
        self._write_deletions()
        previous = self.committed if self.change is not None else None
        ahead, self.model_read = self.model_read, None
        read = ahead.result() if ahead is not None else None
        model_file = next_model(
            self.folder,
            previous,
            self.change if self.change is not None else Statistics(),
            lambda: live_statistics(self._each()),
            self.b,
            self.k1,
            read if previous is not None else None,
        )
        if model_file.documents == 0 and self.base == 0 and self.meta.get("lines", 0) == 0:
            raise PipelineError(
                f"no documents: no line or record of the input has a word; the index at "
                f"{self.path} is left as it was"
            )
        generation = protocol.next_generation(self.folder)
        model = f"{MODEL_PREFIX}{generation}.json"
        with self._writing(self.folder / model):
            protocol.remove(self.folder / model)
            protocol.write_file(self.folder / model, model_file.data)  # synced by the switch
        meta = {
            **self.meta,
            **settings.stored(self.tokenizer),
            "b": self.b,
            "k1": self.k1,
            "documents": model_file.documents,
            "lines": self.next_id,
        }
        entries = [entry.counts() for entry in self.segments]
        names = [s.name for s in self.segments]
        names += [s.deletion_file for s in self.segments if s.deletion_file] + [model]
        data = {
            "segments": entries,
            "model": model,
            "model_crc32": model_crc32(model_file.data),
            "meta": meta,
            "statistics": {
                "documents": model_file.documents,
                "total_length": model_file.total_length,
            },
        }
        with self._writing(self.folder / protocol.CURRENT):
            self._synced()
            name = protocol.switch(self.folder, names, data, generation, (self.folder / model,))
        self.meta = meta
        self.base = len(self.segments)
        self.changed = False
        self.change = Statistics()
        self.summary.vocabulary = model_file.vocabulary
        self.committed = data
        with contextlib.suppress(OSError):
            protocol.remove_debris(self.folder)
        return name

    def _write_deletions(self) -> None:
        """Writes a deletion file for every segment with new deletions."""
        generation = protocol.next_generation(self.folder)
        for entry in self.segments:
            pending = self.deleted.get(entry.name)
            if not pending:
                continue
            gone = self.marks.get(entry.name)
            uncounted = pending - self.counted.get(entry.name, set())
            live = None
            if gone is None or (self.change is not None and uncounted):
                live = self._open(entry)
                gone = self._deletions(live)
            path_name = f"{entry.name}.del-{generation}"
            with self._writing(self.folder / path_name):
                protocol.remove(self.folder / path_name)
                gone.write(self.folder / path_name)
            if live is not None:
                self._applied(live)
            self._forget(entry.name)
            entry.deletion_file, entry.marked = path_name, len(gone)

    def close(self, failed: bool = False) -> None:
        """Lets go of the lock; what was not committed is removed."""
        lock, self.lock = self.lock, None
        if lock is None:
            return
        with contextlib.suppress(OSError):
            protocol.remove_debris(self.folder)
        if self.made and failed:
            protocol.remove_made_folder(self.folder)
        lock.release()

    def __enter__(self) -> IndexWriter:
        return self

    def __exit__(self, kind, value, trace) -> None:
        self.close(failed=kind is not None)


class _Ahead:
    """A call run on a thread of its own from now on; result() waits for it and returns its
    value or raises its error. A result never asked for is dropped with the thread (a
    daemon: a failed run does not wait for it). The thread, and the threads it starts, block
    SIGINT and SIGTERM: the kernel then hands them to the main thread, whose handlers stop
    the run, even while it waits in a blocking call that a signal taken by another thread
    would not interrupt."""

    def __init__(self, call, *args) -> None:
        import threading

        self._value = self._error = None
        self._thread = threading.Thread(target=self._run, args=(call, args), daemon=True)
        self._thread.start()

    def _run(self, call, args) -> None:
        import signal

        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            self._value = call(*args)
        except BaseException as error:  # raised again in the caller's thread
            self._error = error

    def result(self):
        self._thread.join()
        if self._error is not None:
            raise self._error
        return self._value


def segment_part(job: dict, part, unit: str) -> tuple:
    """A cluster's task: counts a part and writes its documents as the segment unit/segment;
    returns (texts, documents with tokens, tokens, (bad records skipped, the first's error),
    the key filter's hashes of its keys). Repeatable: a unit left by an earlier try is
    replaced."""
    from vevuvuviriv_pipeline.segments import SegmentWriter, count_texts

    tokenizer = job["tokenizer"]
    records = part.records()
    texts = records.texts
    protocol.remove(Path(unit))
    skipped = (records.skipped, records.first_skipped)
    if not texts:
        return 0, 0, 0, skipped, None
    counted = count_texts(tokenizer.jieba(), texts, threads=1, **tokenizer.native_options())
    writer = SegmentWriter()
    keys = records.keys if records.keys is not None else [None] * len(texts)
    writer.add(counted, keys, texts if job["keep_text"] else [""] * len(texts))
    Path(unit).mkdir()
    info = writer.write(Path(unit) / "segment")
    hashes = key_hashes(keys)
    return len(texts), info.statistics.documents, counted.total_length, skipped, hashes


def _side_pieces(chosen: list[Live], side: str, keeps: list, remaps: list | None):
    """The side column `side` of the kept documents of the chosen segments in turn, SIDE_PIECE
    values at a time; file numbers renumbered by remaps."""
    for number, live in enumerate(chosen):
        column = getattr(live, side)  # a memory map of the .npy file, or a Run (commits.py)
        pieces = column.pieces(SIDE_PIECE) if isinstance(column, Run) else _read_pieces(column)
        first = 0
        for values in pieces:
            count = len(values)
            if keeps[number] is not None:
                values = values[keeps[number][first : first + count]]
            first += count
            yield values if remaps is None else remaps[number][values]


def _read_pieces(mapped):
    """The values of a mapped side file, read from the file SIDE_PIECE values at a time (plain
    reads: a mapped file read whole would stay resident while the merge lasts)."""
    import numpy as np

    width = mapped.dtype.itemsize
    with open(mapped.filename, "rb") as file:
        file.seek(mapped.offset)
        for first in range(0, len(mapped), SIDE_PIECE):
            count = min(SIDE_PIECE, len(mapped) - first)
            values = np.frombuffer(file.read(count * width), dtype=mapped.dtype)
            if len(values) != count:
                raise protocol.damaged(Path(mapped.filename), "shorter than it was")
            yield values


def _in_turn(work, items: list, threads: int):
    """work(item) of each item, yielded in the items' order, run on up to `threads` threads
    with at most that many items under way (each may hold an open segment). Inline for one
    thread or one item. A failure is raised where its result comes; whatever ends the caller's
    loop cancels the items not started and waits for those under way."""
    if threads <= 1 or len(items) <= 1:
        yield from map(work, items)
        return
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor

    pool = ThreadPoolExecutor(min(threads, len(items)))
    try:
        under_way: deque = deque()
        for item in items:
            under_way.append(pool.submit(work, item))
            if len(under_way) >= threads:
                yield under_way.popleft().result()
        while under_way:
            yield under_way.popleft().result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _give_back_memory() -> None:
    """Hands the heap freed by a segment's write back to the system (glibc's malloc_trim; a no-op
    elsewhere). Without it the freed buffer stays with the process, in pieces that the next
    buffer, grown step by step, and the counting threads' own heaps reuse only in part: memory
    crept up by tens of MB with each segment written."""
    import ctypes

    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return
    trim(0)


def merge_policy(sizes: list[int]) -> tuple[int, int] | None:
    """The merge after an add, of the segments of these live sizes (bytes) in index order:
    (start, end) of segments to merge, or None. The first run of at least MERGE_FACTOR
    adjacent segments of one tier, none above MAX_MERGED / 2, merged from its start: up to
    MERGE_FACTOR of them while their sizes together stay within MAX_MERGED (always two at
    least, each being at most half of it)."""
    eligible = [size <= MAX_MERGED // 2 for size in sizes]
    tiers = [_tier(size) if ok else -1 for size, ok in zip(sizes, eligible, strict=True)]
    run_start = 0
    for i in range(1, len(tiers) + 1):
        if i == len(tiers) or tiers[i] != tiers[run_start]:
            if tiers[run_start] >= 0 and i - run_start >= MERGE_FACTOR:
                end, total = run_start, 0
                while end < run_start + MERGE_FACTOR and total + sizes[end] <= MAX_MERGED:
                    total += sizes[end]
                    end += 1
                return run_start, end
            run_start = i
    return None


def _tier(size: int) -> int:
    if size <= MERGE_FLOOR:
        return 0
    return 1 + int(math.log(size / MERGE_FLOOR, MERGE_FACTOR))


def _kept_range(chosen: list[Live], keeps: list) -> tuple[int | None, int | None]:
    """The first and last position ids of the kept documents of the segments (keeps: a mask
    of each one's kept documents, None for all)."""
    import numpy as np

    ends = []
    for live, keep in zip(chosen, keeps, strict=True):
        docs = [0, len(live.ids) - 1] if keep is None else np.flatnonzero(keep)
        if len(live.ids) and len(docs):
            ends.append((int(live.ids[docs[0]]), int(live.ids[docs[-1]])))
    return (ends[0][0], ends[-1][1]) if ends else (None, None)


def tokenizer_for(tokenizer, choices, stored: dict, where: str) -> Tokenizer:
    """The tokenizer that cuts added documents as the index's were: the stored choices and
    data (settings.py; tokenizer gives only the data files, which must be the same); the
    choices asked for must be the same."""
    tokenizer = settings.query_tokenizer(stored, tokenizer, f"the meta data of {where}")
    have = tokenizer.choices()
    unknown = set(choices or {}) - set(CHOICES)
    if unknown:
        raise PipelineError(f"unknown tokenizer choices: {', '.join(sorted(unknown))}")
    differ = {n: v for n, v in (choices or {}).items() if have[n] != v}
    if differ:
        asked = ", ".join(f"{name} {value!r}" for name, value in sorted(differ.items()))
        kept = ", ".join(f"{name} {have[name]!r}" for name in sorted(differ))
        raise PipelineError(
            f"the index {where} cuts its documents with {kept}, not {asked}; add with the "
            "index's choices (leave them out), or index everything again"
        )
    return tokenizer


# ---------------------------------------------------------------------------------------------
# What the pipeline's functions call


def build_local(parts, job, store, progress, memory: int, cluster=None) -> Summary:
    """A new local index of the parts (index_files, index_texts): switched in at the end.
    cluster: None (this process) or a distributed.Client whose workers write segments."""
    progress = progress or Silent()
    began = time.perf_counter()
    job.tokenizer.load()
    loaded = time.perf_counter()
    with IndexWriter(
        store.path,
        create=True,
        tokenizer=job.tokenizer,
        b=job.b,
        k1=job.k1,
        keep_text=job.keep_text,
        memory=memory,
        threads=job.threads,
    ) as writer:
        opened = time.perf_counter()
        progress.start("index", sum(part.size for part in parts))
        try:
            if cluster is None:
                writer.add_parts(parts, progress)
            else:
                writer.add_parts_on(cluster, parts, progress)
        finally:
            progress.finish()
        counted = time.perf_counter()
        while cluster is not None and writer.merge_once():
            pass  # a segment a part: joined into tiers here, by the policy's merges
        writer.commit(merge=False)
        summary = writer.summary
    summary.bytes = sum(part.size for part in parts)
    summary.seconds = {
        "load": loaded - began,
        "open store": opened - loaded,
        "read and count": counted - opened,
        "finish": time.perf_counter() - counted,
    }
    total = time.perf_counter() - began
    summary.seconds["other"] = max(0.0, total - sum(summary.seconds.values()))
    summary.seconds["total"] = total
    return summary


def add_local(parts, store, tokenizer, choices, keep_text, progress, memory=DEFAULT_MEMORY):
    began = time.perf_counter()
    with IndexWriter(
        store.path, tokenizer=tokenizer, choices=choices, keep_text=keep_text, memory=memory
    ) as writer:
        writer.read_model()
        writer.tokenizer.load()
        progress = progress or Silent()
        progress.start("add", sum(part.size for part in parts))
        try:
            writer.add_parts(parts, progress)
        finally:
            progress.finish()
        writer.commit()
        summary = writer.summary
    summary.bytes = sum(part.size for part in parts)
    summary.seconds["total"] = time.perf_counter() - began
    return summary


def delete_local(store, keys) -> Deleted:
    with IndexWriter(store.path, memory=MIN_MEMORY) as writer:
        deleted = writer.delete(keys)
        writer.commit(merge=False)
    return deleted


def optimize_local(store) -> None:
    with IndexWriter(store.path, memory=MIN_MEMORY) as writer:
        writer.optimize()
        writer.commit(merge=False)
