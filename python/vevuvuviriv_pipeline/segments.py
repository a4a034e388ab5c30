"""Segments: immutable folders of counted documents, searched with weights computed at query time.

    counted = count_texts(jieba, texts, threads=2)          # term counts per text, natively
    writer = SegmentWriter()
    writer.add(counted, keys, texts)                        # any number of batches
    info = writer.write(folder)                             # one immutable, synced segment
    segment = Segment.open(folder)                          # memory-mapped, cheap
    gone = Deletions(segment, segment.find_keys(["a", "b"]))
    gone.write(path)                                 # or write_deletions(path, segment, docs)
    seg, doc, score = search([(segment, gone)], queries, doc_count=n, total_length=t,
                             k1=1.2, b=0.75, k=10)
    seg, doc, score = search_texts(SearchParts([(segment, gone)]), model, jieba, ["问题"],
                                   doc_count=n, total_length=t, k1=1.2, b=0.75, k=10)
    info = merge([(segment, gone), (other, None)], out_folder)

The layer (native/index, reached through the companion module `_search`) knows nothing of
commits, models or folders of segments: whoever keeps an index names its live segments, their
deletions, and the statistics of the live documents, and hands those to `search`.

What a segment holds (native/index/README.md gives the bytes): per term, a term being a token
text with its column (BM25.token_index of the text; two texts may share a column and stay two
terms), the documents holding it with their term frequencies, in blocks of 128 postings with
the block's largest tf and smallest document length; per document its length (tokens counted
by the token rule of BM25.encode_texts), its key (str or None) and its text. Weights are not
stored: `search` computes a document's weight for a query entry at column c as
`DocumentWeight(K, tf)` = tf / (K + tf), K = k1 * ((dl / avgdl) * b + (1 - b)) evaluated as
BM25 does with avgdl = total_length / doc_count, summed over the document's terms at column c in
byte order of their texts (as a BM25 row adds colliding tokens), and the score is the sum over
the query row's entries, in the row's order, of query weight times that weight: bit for bit
`BM25.scores` of the rows `encode_texts(train=True)` makes when the statistics are those of the
documents searched.

Documents are numbered 0, 1, ... within a segment in the order they were added. Documents with
no token are kept (key and text) but have length 0 and hold no term: they add nothing to the
statistics, as BM25 training skips them. The order of all documents of an index is the order of
its segments as passed, then document number: the order of ties in `search` and the order
`merge` keeps.

Errors: arguments of the wrong kind raise TypeError, impossible values ValueError; a segment or
deletion file that is missing, truncated, damaged (checksum, sizes, header) or from another
segment raises `SegmentError` (a ValueError) naming the file and what is wrong; a failed write
raises OSError and leaves no complete-looking folder (the caller removes what it made).
Long calls release the interpreter lock and stop at Ctrl-C (KeyboardInterrupt) between chunks.
Objects here are safe to share between threads once made, except a SegmentWriter (one thread).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from os import PathLike
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import vevuvuviriv

Path = Union[str, "PathLike[str]"]


def _native():
    """The companion module, imported when first needed."""
    from vevuvuviriv_pipeline import _search

    return _search


class SegmentError(ValueError):
    """A segment or deletion file that cannot be used: missing, truncated, damaged, or written
    for another segment. The message names the file."""


@dataclass(frozen=True)
class TermCounts:
    """Counts per term of some documents: `texts[i]` (the token text) occurs `occurrences[i]`
    times in `documents[i]` of them. Terms in ascending (BM25.token_index(text), text bytes)
    order, each once; terms with a zero count are left out. What a BM25 model's token table
    gains from these documents: `documents` in frequency="documents" mode (the pipeline's),
    `occurrences` in frequency="occurrences" mode. The counts are numpy arrays, or lists
    where the call was asked for lists."""

    texts: list[str]
    occurrences: numpy.typing.NDArray[numpy.int64] | list[int]
    documents: numpy.typing.NDArray[numpy.int64] | list[int]


@dataclass(frozen=True)
class Statistics:
    """What some documents add to BM25 statistics: `documents` counts those with at least one
    token (BM25's document count), `total_length` their tokens, `terms` their term counts."""

    documents: int
    total_length: int
    terms: TermCounts


@dataclass(frozen=True)
class SegmentInfo:
    """A written segment: its folder's name (the last part of the path it was written to), its
    build identity (32 hex digits shared by every file of the folder), its documents (all of
    them, with or without tokens) and what they add to the statistics."""

    name: str
    identity: str
    documents: int
    statistics: Statistics


def count_texts(
    jieba: vevuvuviriv.Jieba,
    texts: Sequence[str],
    *,
    cut: str = "search",
    drop_whitespace: bool = True,
    drop_punctuation: bool = True,
    drop_stop_words: bool = True,
    bigrams: bool = False,
    threads: int | None = None,
) -> Counted:
    """Counts the tokens of each text by the rule of BM25.encode_texts with the same choices
    (the same native code): per text its length (tokens) and each distinct token's text and
    occurrences. No Python object is made per token. Raises what encode_texts raises for bad
    texts or choices. Runs on `threads` threads (default every core) without the interpreter
    lock; Ctrl-C stops it between chunks."""
    return Counted(
        _native().count_texts(
            jieba,
            texts,
            cut=cut,
            drop_whitespace=drop_whitespace,
            drop_punctuation=drop_punctuation,
            drop_stop_words=drop_stop_words,
            bigrams=bigrams,
            threads=threads,
        )
    )


class Counted:
    """Counted texts (count_texts), held in native memory until a SegmentWriter takes them.
    `len()` is the number of texts, `memory` the bytes held, `total_length` the tokens of all
    texts. Opaque otherwise; read-only."""

    def __init__(self, native) -> None:
        self._native = native

    def __len__(self) -> int:
        return len(self._native)

    @property
    def memory(self) -> int:
        return self._native.memory

    @property
    def total_length(self) -> int:
        return self._native.total_length


class SegmentWriter:
    """Buffers documents in native memory and writes them as one segment.

        writer = SegmentWriter()
        writer.add(counted, keys, texts)      # len(keys) == len(texts) == len(counted)
        writer.memory                          # bytes held: compare with a budget
        info = writer.write(folder)            # the writer is empty again afterwards

    Not for concurrent use. A failed `add` (bad arguments, memory) leaves the buffer as it was."""

    def __init__(self) -> None:
        self._native = _native().SegmentWriter()

    def add(
        self, counted: Counted, keys: Sequence[str | None], texts: Sequence[str | bytes]
    ) -> None:
        """Appends the counted documents with their keys (the user's ids, or None) and texts,
        numbered after those already buffered. A text given as bytes is stored as given (a
        caller's own encoding; read back with Segment.text_bytes), a str as UTF-8; either is
        compressed in blocks when the segment is written. ValueError when the three lengths
        differ; TypeError for a key that is not str or None or a text that is neither str nor
        bytes."""
        self._native.add(counted._native, keys, texts)

    @property
    def documents(self) -> int:
        """Documents buffered."""
        return self._native.documents

    @property
    def memory(self) -> int:
        """Bytes the buffer holds (counts, keys, texts, term table), about what `write` needs
        again while it inverts the counts."""
        return self._native.memory

    def write(self, folder: Path, *, lists: bool = False, sync: bool = True) -> SegmentInfo:
        """Writes the buffered documents (possibly none) as a segment in `folder`, which must
        not exist (its parent must): every file written, synced, then the folder synced. Empties
        the buffer on success; on failure (OSError, memory) the buffer stays and `folder` may
        hold part of the files, which the caller removes. Releases the interpreter lock. With
        lists, the term counts of the statistics come as lists of ints, not numpy arrays
        (numpy is then not needed). sync=False leaves every file and the folder unsynced, for
        the caller to sync before anything names the segment."""
        return _info(self._native.write(str(folder), lists=lists, sync=sync))

    def clear(self) -> None:
        """Drops the buffered documents."""
        self._native.clear()


class Segment:
    """A written segment, memory-mapped. Opening checks every file's header, size and build
    identity (cheap); `verify()` reads everything and checks the checksums and the postings'
    structure. The mapping stays valid while the object lives, whatever happens to the folder
    (removed files stay readable)."""

    def __init__(self, native) -> None:
        self._native = native

    @classmethod
    def open(cls, folder: Path) -> Segment:
        """Opens the segment in `folder`; SegmentError when a file is missing or does not match,
        OSError when it cannot be read."""
        return cls(_raise_as_segment_error(lambda: _native().Segment(str(folder))))

    @property
    def folder(self) -> str:
        return self._native.folder

    @property
    def identity(self) -> str:
        """The build identity, 32 hex digits (what a deletion file names)."""
        return self._native.identity

    @property
    def documents(self) -> int:
        """Documents, with or without tokens; numbered 0 to documents - 1."""
        return self._native.documents

    def statistics(
        self,
        docs: Sequence[int] | numpy.typing.NDArray[numpy.int64] | None = None,
        *,
        lists: bool = False,
    ) -> Statistics:
        """What the documents `docs` (default: all; each counted once however often named) add
        to BM25 statistics: what deleting them subtracts. ValueError for a number out of range.
        With lists, the term counts come as lists of ints, not numpy arrays (numpy is then not
        needed). Releases the interpreter lock."""
        return _statistics(self._native.statistics(docs, lists=lists))

    @property
    def key(self) -> Callable[[int], str | None]:
        """key(doc): the key a document was added with. IndexError out of range. (The native
        call itself, as a search calls it for each hit.)"""
        return self._native.key

    def text(self, doc: int) -> str:
        """The text a document was added with (bytes that are not UTF-8 come back with
        surrogate escapes). IndexError out of range; SegmentError when its compressed block is
        damaged (each block carries a checksum)."""
        return _raise_as_segment_error(lambda: self._native.text(doc))

    def texts(self, docs: list[int]) -> list[str]:
        """The texts of these documents, read in one call (a page of hits). Errors as
        `text`."""
        return _raise_as_segment_error(lambda: self._native.texts(docs))

    def text_bytes(self, doc: int) -> bytes:
        """The stored bytes of a document's text: its UTF-8, or the bytes it was added as.
        Errors as `text`."""
        return _raise_as_segment_error(lambda: self._native.text_bytes(doc))

    def length(self, doc: int) -> int:
        """A document's tokens. IndexError out of range."""
        return self._native.length(doc)

    def find_keys(
        self, keys: Sequence[str], deletions: Deletions | None = None
    ) -> numpy.typing.NDArray[numpy.int64]:
        """For each key, the first document (lowest number) holding it that `deletions` does not
        mark, or -1. One pass over the segment's keys."""
        return self._native.find_keys(keys, None if deletions is None else deletions._native)

    def verify(self) -> None:
        """Reads every file whole: checksums, the term table's order, every posting block's
        documents and frequencies within range and ascending. SegmentError at the first fault."""
        _raise_as_segment_error(self._native.verify)


class Deletions:
    """The deleted documents of one segment, a bitset bound to the segment's identity. Never
    changed once made: `union` makes a new one.

        gone = Deletions(segment, [3, 7])
        gone.write(path)                   # a checksummed file; Deletions.read(path, segment)
    """

    def __init__(self, segment: Segment, docs=()) -> None:
        """Marks `docs` (numbers of `segment`; repeats allowed). ValueError out of range."""
        self._native = _native().Deletions(segment._native, docs)

    @classmethod
    def read(cls, path: Path, segment: Segment) -> Deletions:
        """Reads a deletion file written for `segment`; SegmentError when damaged or written for
        another segment (identity or size), OSError when unreadable."""
        made = cls.__new__(cls)
        made._native = _raise_as_segment_error(
            lambda: _native().Deletions.read(str(path), segment._native)
        )
        return made

    def write(self, path: Path) -> None:
        """Writes the file at `path` (replaced atomically when it exists), synced."""
        self._native.write(str(path))

    def union(self, docs) -> Deletions:
        """These deletions and `docs`."""
        made = Deletions.__new__(Deletions)
        made._native = self._native.union(docs)
        return made

    def __len__(self) -> int:
        """Documents marked."""
        return len(self._native)

    def __contains__(self, doc: int) -> bool:
        return doc in self._native

    def docs(self) -> numpy.typing.NDArray[numpy.int64]:
        """The marked documents, ascending."""
        return self._native.docs()


def write_deletions(path: Path, segment: Segment, docs) -> Deletions:
    """Writes a deletion file for `segment` marking `docs` and returns it."""
    deletions = Deletions(segment, docs)
    deletions.write(path)
    return deletions


def read_deletions(path: Path, segment: Segment) -> Deletions:
    """Deletions.read."""
    return Deletions.read(path, segment)


Part = tuple[Segment, Deletions | None]


def search(
    parts: Sequence[Part],
    queries,
    *,
    doc_count: int,
    total_length: int,
    k1: float,
    b: float,
    k: int,
    threads: int | None = None,
    exhaustive: bool = False,
) -> tuple[
    numpy.typing.NDArray[numpy.int32],
    numpy.typing.NDArray[numpy.int64],
    numpy.typing.NDArray[numpy.float64],
]:
    """The exact top-k documents of every query row over the live documents of `parts`.

    `queries` is a CSR matrix (anything with indptr, indices, data: scipy's csr_array, or an
    (indptr, indices, data) tuple) of query rows as BM25.encode_texts(kind="queries") makes
    them with the statistics `doc_count` (documents with tokens), `total_length` (their tokens),
    `k1` and `b` of the live documents. Returns (segments, docs, scores), each of shape
    (queries, k): the index in `parts` and the document number of each hit, best first, and
    its score; -1, -1 and 0.0 fill the places no document takes. A document is a hit when it
    holds a column of the query and is not deleted; ties (and -0.0 against 0.0) go by the order
    of parts then documents, NaN scores after every number: the ranking of Postings.top_k.

    Document-at-a-time with block-max MaxScore when the weights allow an upper bound (k1 > 0,
    0 <= b <= 1, finite query weights), else (or with exhaustive=True) every posting of the
    query's columns is scored; both give the same hits and scores bit for bit. Runs on
    `threads` threads (default every core), queries spread over them, without the interpreter
    lock; Ctrl-C stops it between chunks of queries. ValueError when doc_count or
    total_length cannot be BM25 statistics (doc_count < 1 or average length below 1, when any
    query has entries)."""
    indptr, indices, data = _csr(queries)
    return _native().search(
        [(segment._native, None if gone is None else gone._native) for segment, gone in parts],
        indptr,
        indices,
        data,
        doc_count=doc_count,
        total_length=total_length,
        k1=k1,
        b=b,
        k=k,
        threads=threads,
        exhaustive=exhaustive,
    )


class SearchParts:
    """The (segment, deletions or None) pairs of `parts` converted once, for the many calls of
    search_texts over one set of live segments (an open index): a call then hands them over
    whole instead of converting each pair. Keeps the segments and deletions alive."""

    def __init__(self, parts: Sequence[Part]) -> None:
        self._native = _native().SearchParts(
            [(segment._native, None if gone is None else gone._native) for segment, gone in parts]
        )

    def __len__(self) -> int:
        return len(self._native)

    def lists_search(self, *, threads: int | None = None, **weighing) -> Callable[..., list]:
        """search_texts over these parts with its hits as lists, everything but the model,
        jieba, texts, k and hit_texts given once (weighing: doc_count, total_length, k1, b and
        the token choices): a function of (model, jieba, texts, k=..., hit_texts=...). An open
        index calls it for every query, so it goes to the native call without a Python call
        around it."""
        import functools

        return functools.partial(
            _native().search_texts, self._native, threads=threads, lists=True, **weighing
        )


def search_texts(
    parts: SearchParts,
    model,
    jieba,
    texts: Sequence[str],
    *,
    doc_count: int,
    total_length: int,
    k1: float,
    b: float,
    k: int,
    threads: int | None = None,
    lists: bool = False,
    hit_texts: bool = False,
    **choices,
) -> (
    tuple[
        numpy.typing.NDArray[numpy.int32],
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.float64],
    ]
    | list[list[tuple[int, int, float]]]
):
    """search(parts, model.encode_texts(jieba, texts, kind="queries", **choices), ...) in one
    native call: the texts are cut and weighed by `model` (a BM25 with the statistics of the
    live documents) by the same code and token choices (cut, drop_whitespace, drop_punctuation,
    drop_stop_words, bigrams: those of encode_texts) and their rows searched (pruned) without
    coming back to Python. The same results, errors and threads as the two calls; the model is
    read-locked while the texts are weighed only. With lists, the hits come as a list per text
    of its (part, doc, score) tuples, best first, without the places no document takes: the
    same hits, without making numpy arrays (nor loading numpy). With hit_texts (lists only), each
    tuple also holds the hit's text, read in the same call (None when its block is damaged:
    Segment.text raises the error), for a caller that shows every hit's text."""
    return _native().search_texts(
        parts._native,
        model,
        jieba,
        texts,
        doc_count=doc_count,
        total_length=total_length,
        k1=k1,
        b=b,
        k=k,
        threads=threads,
        lists=lists,
        hit_texts=hit_texts,
        **choices,
    )


def merge(parts: Sequence[Part], folder: Path) -> SegmentInfo:
    """Writes the live documents of `parts` as one segment in `folder` (which must not exist),
    in their order (parts, then document number), deleted ones dropped: keys, texts, lengths and
    postings copied, never weighed. Streams: a k-way merge of the term tables, one term's
    postings decoded at a time; memory stays small whatever the segments' size. As
    SegmentWriter.write for failures; releases the interpreter lock, Ctrl-C stops it between
    terms."""
    return _info(
        _native().merge(
            [(segment._native, None if gone is None else gone._native) for segment, gone in parts],
            str(folder),
        )
    )


def _csr(queries):
    """The int64/int64/float64 arrays of a CSR matrix or (indptr, indices, data) tuple."""
    import numpy as np

    if isinstance(queries, tuple):
        indptr, indices, data = queries
    else:
        indptr, indices, data = queries.indptr, queries.indices, queries.data
    return (
        np.ascontiguousarray(indptr, dtype=np.int64),
        np.ascontiguousarray(indices, dtype=np.int64),
        np.ascontiguousarray(data, dtype=np.float64),
    )


def _statistics(native) -> Statistics:
    documents, total_length, texts, occurrences, holding = native
    return Statistics(documents, total_length, TermCounts(texts, occurrences, holding))


def _info(native) -> SegmentInfo:
    name, identity, documents, statistics = native
    return SegmentInfo(name, identity, documents, _statistics(statistics))


def _raise_as_segment_error(call):
    """Runs call(), turning the native module's ValueError about a file into SegmentError."""
    try:
        return call()
    except ValueError as error:
        if isinstance(error, SegmentError):
            raise
        raise SegmentError(str(error)) from None
