"""Reading the local index: LocalSearcher opens the live commit of an index folder once, for any
number of searches, and keeps answering from it while newer commits are switched in, until
refresh() moves it to the newest one.

    with LocalSearcher("vevuvuviriv-index") as index:
        hits = index.search(["经济发展", "体育"], k=10)  # a list of Hit per query, best first
        if index.refresh():                            # a newer commit was opened
            ...

CURRENT is read once and the commit it names opened (see folder.py): its segments, their
deletions and the model of its statistics (segmented.py). If a file of it vanished meanwhile
(removed after a newer commit was switched in) CURRENT is read again. An opened commit stays
usable while a newer one replaces it: its segments are mapped, which keeps removed files
alive. The queries are cut, weighed by the commit's model and searched over the segments with
the commit's statistics in one native call (segments.search_texts: no Python object per token
or query row): each document weighed at query time as a fresh index of the live documents
weighs it. Safe for one thread at a time; open one LocalSearcher per thread.

The queries' tokens are looked up in the model file one by one (commits.ModelFile) until those
lookups have cost about what parsing the whole model once does; from then on the searcher
weighs with the whole model, and cuts each query once only. A hit's text is read from the
segment when first asked for (Hit.text), so a search that wants ids and scores reads none.

A missing or damaged file gives a NotIndexed error naming it (run index again); a file that
cannot be read for lack of rights a PipelineError saying "permission denied"; an index
folder of the first format (CURRENT naming a build) a NotIndexed error: index it again.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from pathlib import Path

from vevuvuviriv_pipeline import arguments, encoding, settings
from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.folder import (
    CURRENT,
    DEFAULT_PATH,
    Vanished,
    read_commit,
    read_current,
)
from vevuvuviriv_pipeline.hit import Hit, Unread
from vevuvuviriv_pipeline.renamed import old_names
from vevuvuviriv_pipeline.segments import SegmentError

OPEN_ATTEMPTS = 8  # the commit read may be replaced and its files removed meanwhile
# Looking a token up in the model file costs about as much CPU as parsing this many bytes of its
# token table (the query's cut, the bisection and the small model made, per token: 1.6 us
# against 29 ns a byte for bench_search's corpus, 4.8 MB of table, and 1.6 against 23 for its
# first 20,000 lines, the CMRC questions, about 26 tokens each with their bigrams): a searcher
# parses the whole model once its lookups have cost that.
LOOKUP_BYTES = 70


class LocalSearcher:
    """The live commit of a local index, opened once for any number of searches:

        with LocalSearcher("vevuvuviriv-index") as index:
            for hit in index.search(["经济发展"], k=5)[0]:
                print(hit.score, hit.file, hit.line, hit.text)

    The queries are cut as the index's documents were (the choices and data stored with the
    index, settings.py; tokenizer gives only the data files, which must be the same) and
    ranked on `threads` threads (default: every core). Raises PipelineError when there is no
    index or a file of it is damaged. A LocalSearcher answers from the commit it opened until
    refresh(), whatever runs commit meanwhile. One thread at a time; open one LocalSearcher
    per thread.
    """

    def __init__(self, path=DEFAULT_PATH, *, tokenizer=None, threads: int | None = None) -> None:
        self.path = os.fspath(path)
        self.threads = arguments.count("threads", threads, none=True)
        self.given_tokenizer = tokenizer
        self.segments = None
        self._parts = None  # _search_parts, made by the first search of a commit
        self.commit = self._open_live()

    def _open_live(self) -> str:
        """Opens the commit that CURRENT names; returns its name."""
        folder = Path(self.path)
        for attempt in range(OPEN_ATTEMPTS):
            name = read_current(folder) if folder.is_dir() else None
            if name is None:
                raise NotIndexed(f"no index at {self.path}", again=False)
            try:
                self._open(folder, read_commit(folder, name))
                return name
            except Vanished as gone:
                if read_current(folder) == name or attempt == OPEN_ATTEMPTS - 1:
                    raise NotIndexed(
                        f"the index file {folder / CURRENT} names {name}, but {gone.path} is "
                        "missing",
                        again=True,
                    ) from None
        raise AssertionError("unreachable")

    def _open(self, folder: Path, commit: protocol.Commit) -> None:
        from vevuvuviriv_pipeline.commits import (
            ModelFile,
            commit_data,
            model_crc32,
            open_live,
            read_index_bytes,
        )

        data = commit_data(folder, commit, self.path)
        meta, stats, model, entries = (
            data["meta"],
            data["statistics"],
            data["model"],
            data["segments"],
        )
        segments = [open_live(folder, entry) for entry in entries]
        # The model file is checked, not parsed: a search looks its queries' tokens up in it.
        raw = read_index_bytes(folder / model)
        if model_crc32(raw) != data["model_crc32"]:
            ModelFile.reason(folder / model, raw)  # what is wrong with it, if it says
            raise protocol.damaged(folder / model, "its checksum is not the one its commit keeps")
        model_file = ModelFile(folder / model, raw)
        if model_file.documents != stats["documents"]:
            raise protocol.damaged(folder / model, "its document count is not the commit's")
        where = f"the index file {folder / commit.name}"
        self.tokenizer = settings.query_tokenizer(meta, self.given_tokenizer, where)
        self.meta, self.statistics, self.segments = meta, stats, segments
        self._parts = None
        self.model_file = model_file
        self.folder = folder
        # What every search of this commit passes: its statistics and the tokenizer's choices.
        self._weighing = {
            "doc_count": self.documents,
            "total_length": int(stats["total_length"]),
            "k1": float(meta["k1"]),
            "b": float(meta["b"]),
            **self.tokenizer.native_options(),
        }
        self._lookup_budget = (model_file.table[1] - model_file.table[0]) // LOOKUP_BYTES
        self._whole_model = None  # parsed once the lookups have used up their budget

    @property
    def model(self):
        """The BM25 model of the open commit's statistics (parsed when first asked for; later
        queries are then weighed with it, without lookups: a long-lived searcher may ask for it
        once up front)."""
        return self.model_file.whole()

    @property
    def model_json(self) -> str:
        """The text of the open commit's model file (what BM25.load reads)."""
        return self.model_file.text()

    def refresh(self) -> bool:
        """Moves this searcher to the newest commit of its folder if CURRENT names another one
        than it has open; returns whether it did. Searches before the call answer from the
        old commit, after it from the new one; on failure (a damaged newer commit, say) the
        error is raised and the old commit stays open."""
        self._check_open()
        if read_current(Path(self.path)) == self.commit:
            return False
        kept = self.__dict__.copy()
        try:
            self.commit = self._open_live()
        except BaseException:
            self.__dict__.update(kept)
            raise
        return self.commit != kept["commit"]

    def __enter__(self) -> LocalSearcher:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Lets go of the mapped segments."""
        self.segments = self._parts = None

    def _check_open(self) -> None:
        if self.segments is None:
            raise PipelineError(f"the index {self.path} is closed")

    @property
    def documents(self) -> int:
        """The live documents (those with a token: what search can find)."""
        return int(self.statistics["documents"])

    def document(self, doc_id: int) -> Hit | None:
        """The live document whose position id is doc_id, as a Hit with score 0.0; None when
        the commit has no such document (never added, or deleted)."""
        self._check_open()
        from vevuvuviriv_pipeline.commits import doc_of

        for live in self.segments:
            at = doc_of(live.ids, doc_id)
            if at is not None:
                if live.deletions is not None and at in live.deletions:
                    return None
                return _hit(live, at, 0.0)
        return None

    def encode(self, queries: list[str]):
        """Returns the queries' rows (a csr_array): their tokens as the documents' were cut,
        weighed by the index's model."""
        queries = arguments.texts("queries", queries)
        return encoding.encode_query_texts(
            self.query_model(queries),
            self.tokenizer.jieba(),
            queries,
            self.tokenizer.native_options(),
            self.threads,
        )

    def query_model(self, queries: list[str]):
        """A BM25 that encodes these queries as the index's model does: the model's
        statistics of their tokens only, found without parsing the whole model file (see
        commits.ModelFile); the whole model once this searcher's lookups have cost as much as
        parsing it."""
        if self._whole_model is None:
            self._whole_model = self.model_file.parsed  # once `model` was asked for, say
        if self._whole_model is not None:
            return self._whole_model
        tokens = {token for row in self.tokenizer.tokens_many(queries) for token in row}
        self._lookup_budget -= len(tokens)
        if self._lookup_budget < 0:
            self._whole_model = self.model_file.whole()
            return self._whole_model
        return self.model_file.for_tokens(tokens)

    def search(self, queries, k: int = 10, *, texts: bool = False) -> list[list[Hit]]:
        """Returns the k best documents of each query (str), best first: score descending,
        then in the order the documents came into the index (id ascending for the documents
        of one index run). A query without tokens finds nothing. A hit's text is read when
        first asked for (a page's texts together); with texts, every hit's text is read with
        the ranking, in the same native call, for a caller that shows them all."""
        queries, k, batch, texts = self._checked(queries, k, encoding.QUERY_BATCH, texts)
        if len(queries) <= batch:  # one call, as most are: without the batches' generator
            return self._search(queries, k, texts)
        return list(self._batches(queries, k, batch, texts))

    def search_iter(
        self, queries, k: int = 10, batch: int = encoding.QUERY_BATCH, *, texts: bool = False
    ) -> Iterator[list[Hit]]:
        """Yields search's list of hits for each query, in order, working on batch queries at
        a time, so that memory does not grow with the number of queries. The arguments are
        checked before this returns."""
        return self._batches(*self._checked(queries, k, batch, texts))

    def _checked(self, queries, k, batch, texts) -> tuple[list[str], int, int, bool]:
        queries = arguments.texts("queries", queries)
        k = arguments.count("k", k)
        batch = arguments.count("batch", batch)
        texts = arguments.flag("texts", texts)
        self._check_open()
        return queries, k, batch, texts

    def _batches(self, queries: list[str], k: int, batch: int, texts: bool) -> Iterator[list[Hit]]:
        return (
            hits
            for first in range(0, len(queries), batch)
            for hits in self._search(queries[first : first + batch], k, texts)
        )

    def _search(self, queries: list[str], k: int, texts: bool) -> list[list[Hit]]:
        self._check_open()
        if not queries or self.documents == 0:
            return [[] for _ in queries]
        search, makers, segments = self._parts or self._search_parts()
        found = search(
            self.query_model(queries),
            self.tokenizer.jieba(),
            queries,
            k=min(k, self.documents),
            hit_texts=texts,
        )
        if texts:
            return [_page_with_texts(row, makers, segments) for row in found]
        return [_page(row, makers, segments) for row in found]

    def _search_parts(self):
        """What every search of the open commit uses, made when the first one runs: its
        segments' search (SearchParts.lists_search), each segment's hit maker (_hit_maker) and
        the segments themselves."""
        from vevuvuviriv_pipeline.segments import SearchParts

        parts = SearchParts([(live.segment, live.deletions) for live in self.segments])
        self._parts = (
            parts.lists_search(threads=self.threads, **self._weighing),
            [_hit_maker(live) for live in self.segments],
            [live.segment for live in self.segments],
        )
        return self._parts


def _hit(live, doc: int, score: float) -> Hit:
    return _hit_maker(live)(doc, score, Unread(live.segment.text, doc))


def _page(row, makers, segments) -> list[Hit]:
    """The hits of one query's (segment, doc, score) row, whose texts are read together."""
    read = _PageTexts([(segments[s], doc) for s, doc, _ in row]).read
    return [makers[s](doc, score, Unread(read, at)) for at, (s, doc, score) in enumerate(row)]


def _page_with_texts(row, makers, segments) -> list[Hit]:
    """The hits of one query's (segment, doc, score, text) row; a text the search could not
    read (None: a damaged block) is read when asked for, to raise its error then."""
    return [
        makers[s](doc, score, Unread(segments[s].text, doc) if text is None else text)
        for s, doc, score, text in row
    ]


class _PageTexts:
    """The texts of one query's hits, read together when the first is asked for: one call a
    segment rather than one a hit, as a page of hits is shown whole. A page that fails to read
    (a damaged block) reads each hit's text alone, so that only the hits of that block fail.
    It holds no hit: a page of hits is freed with its last hit, without a cycle to collect
    (the segments it holds stay mapped until then)."""

    __slots__ = ("wanted", "texts")

    def __init__(self, wanted: list) -> None:
        self.wanted = wanted  # (segment, doc) of each hit
        self.texts: list[str] | None = None

    def read(self, at: int) -> str:
        if self.texts is None:
            try:
                self.texts = _texts_of(self.wanted)
            except SegmentError:
                segment, doc = self.wanted[at]
                return segment.text(doc)
        return self.texts[at]


def _texts_of(wanted: list) -> list[str]:
    if all(segment is wanted[0][0] for segment, _ in wanted):  # most pages: one segment's hits
        return wanted[0][0].texts([doc for _, doc in wanted])
    texts = [""] * len(wanted)
    by_segment: dict = {}
    for at, (segment, _) in enumerate(wanted):
        by_segment.setdefault(segment, []).append(at)
    for segment, ats in by_segment.items():
        for at, text in zip(ats, segment.texts([wanted[at][1] for at in ats]), strict=True):
            texts[at] = text
    return texts


def _hit_maker(live) -> Callable[[int, float, Unread], Hit]:
    """The function that makes the Hit of a document of the segment `live` (its number in the
    segment, its score and its text to read), with what it reads bound once: a search makes k
    of them a query."""
    number = _reader(live.file_numbers)
    files = live.files

    def file(doc: int) -> str:
        at = number(doc)
        return files[at] if 0 <= at < len(files) else ""

    return Hit.maker(_reader(live.ids), file, _reader(live.lines), live.segment.key)


def _reader(column) -> Callable[[int], int]:
    """The value at a document number of a side column (commits.open_live's: a Run, a Mapped
    or numpy's mapped array), as an int."""
    from vevuvuviriv_pipeline.commits import Mapped, Run

    if isinstance(column, Run):
        first = column.first
        return lambda doc: first + doc  # the numbers a search gives are in the segment
    if isinstance(column, Mapped):
        return column.values.__getitem__
    return column.item


# The name LocalSearcher had before the stores shared one contract.
__getattr__ = old_names(__name__, {"Index": ("LocalSearcher", lambda: LocalSearcher)})
