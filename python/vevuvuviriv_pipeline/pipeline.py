"""Index a corpus into the store and search it: in this process, or on a Dask cluster.

    summary = index_files(["news.txt"])                          # into ./vevuvuviriv-index
    summary = index_files(["news.txt"], store=Store("news.db"))  # into Milvus Lite
    summary = index_files(paths, store=store, cluster=client)   # a distributed.Client
    summary = index_texts(["第一篇文档", "第二篇"], store=store)
    hits = search(["自然语言处理"], store=store, k=10)           # one list of Hit a query

Every line of every file is a document (lines without any token are counted but neither
trained nor stored), or every record of a corpus in JSON lines, TSV, CSV, Parquet or a folder
(readers.py), which keeps the user's ids beside the position ids. The work runs in two passes
over parts of the input, byte ranges of the files (row groups, runs of files) that each worker
reads for itself:

1. train: each part is cut into tokens and trains a partial encoder; the partial encoders are
   merged pairwise in a tree into the model;
2. encode: each part is cut again and encoded with the model; the vectors go to the store,
   through this process for a file store (which takes one writer), from the workers for a
   server.

Both passes cut, count and weigh in the module's native pass (BM25.train_texts and
encode_texts): no token list is made in Python. In this process the native pass runs on every
core; on a cluster each task runs on one thread, the workers being the parallelism. In this
process, input of up to ONE_PASS_BYTES is read at once and both passes are one native call
(encode_texts with train=True), which cuts each text once instead of twice; the result is the
same.

The model counts integers only (documents, lengths, document frequencies), so merging is
exact: the model and every vector are the same, bit for bit, whatever the number of workers
and however the input is split. A document's id is its line's position in the whole input
(counting from 0 over the files in order), so ids do not depend on the split either.

The store, a local index (local.py, the default) or Milvus (store.py), keeps its previous
index until the new one is complete: a failure at any point, bad input included, leaves it as
it was; so does input without a single document, which would make an index that finds
nothing.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Protocol

from vevuvuviriv_pipeline import arguments, encoding
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.local import Index, LocalIndex
from vevuvuviriv_pipeline.readers import Fields, Records, Source, is_stream
from vevuvuviriv_pipeline.store import SERVER_SCHEMES, Build, Hit, Store, Writer
from vevuvuviriv_pipeline.text import STDIN, InvalidText, display_name, range_texts
from vevuvuviriv_pipeline.tokens import Tokenizer

TEXTS_PER_PART = 16384  # of index_texts; a part's texts go to the native pass in one call
QUERY_BATCH = 1024  # queries cut at once by search_iter for a Milvus store
# The largest k1 for which every token of a document weighs more than 0 (see encode_part), in
# float32 too (see arguments.K1_MAX).
K1_MAX = arguments.K1_MAX
MIN_PART = 1 << 20
# Input up to this size is read at once and cut once (see _Runner.one_pass); larger input is
# read twice, part by part, which bounds the memory to a part's texts and rows.
ONE_PASS_BYTES = 256 << 20
MAX_PART = 16 << 20


class Progress(Protocol):
    """What the pipeline reports while it works; the command line draws it."""

    def start(self, stage: str, total_bytes: int) -> None: ...

    def advance(self, nbytes: int, lines: int) -> None: ...

    def finish(self) -> None: ...


@dataclass
class Summary:
    """What an index run did."""

    documents: int = 0  # lines with at least one token: trained and stored
    lines: int = 0
    tokens: int = 0
    vocabulary: int = 0
    bytes: int = 0
    # Wall time of each stage (the passes: read, train and encode, or train, encode; store;
    # finish: the model, the index's files, the switch; then open store, load: the segmenter's
    # data; other: what no stage covers) and the total, which the stages add up to; except the
    # stages named in `within`, which ran inside another.
    seconds: dict[str, float] = field(default_factory=dict)
    within: dict[str, str] = field(default_factory=dict)  # stage: the stage it ran inside


@dataclass(frozen=True)
class Job:
    """What every part is processed with."""

    tokenizer: Tokenizer
    b: float = 0.75
    k1: float = 1.2
    keep_text: bool = True
    threads: int | None = None  # of the native passes; None: every core


@dataclass(frozen=True)
class FilePart:
    """The lines that start in bytes [start, end) of a file."""

    path: str  # absolute: workers may run elsewhere
    name: str  # as the user gave it, for the store and messages
    start: int
    end: int
    number: int = 0  # the input's position among the inputs: lines count within each

    @property
    def size(self) -> int:
        return self.end - self.start

    def texts(self) -> list[str]:
        try:
            return range_texts(self.path, self.start, self.end)
        except InvalidText as error:
            raise InvalidText(
                self.path, None, error.offset, error.column, error.byte, self.name
            ) from None

    def records(self) -> Records:
        return Records(self.texts(), None)  # plain lines: position ids


@dataclass(frozen=True)
class TextsPart:
    """Texts given in memory: each is one document, whatever it contains."""

    items: tuple[str, ...]
    name: str = "<texts>"
    number: int = 0

    @property
    def size(self) -> int:
        return sum(len(text.encode("utf-8", "surrogatepass")) for text in self.items)

    def texts(self) -> list[str]:
        return list(self.items)

    def records(self) -> Records:
        return Records(self.texts(), None)


@dataclass
class Trained:
    """The first pass over a part: its partial encoder and counts."""

    encoder: object
    lines: int = 0
    documents: int = 0
    tokens: int = 0


@dataclass(frozen=True)
class Placement:
    """Where the documents of a part go: the id and line number of its first line, and how
    many of its lines have tokens (counted by the first pass)."""

    first_id: int
    first_line: int
    documents: int


@dataclass
class Encoded:
    """The second pass over a part: what goes into the store."""

    ids: object  # numpy int64 array
    lines: object
    files: list[str]
    texts: list[str]
    vectors: object  # csr_array, one row per document
    keys: list[str] | None = None  # the user's ids; None: position ids (plain lines)

    def __len__(self) -> int:
        return len(self.ids)


def train_part(job: Job, part) -> Trained:
    """Cuts the part and trains a new partial encoder on its documents."""
    encoder = encoding.new_encoder(job.b, job.k1)
    jieba, options = job.tokenizer.jieba(), job.tokenizer.native_options()
    texts = part.texts()  # one call for the whole part: the native pass learns each word once
    encoding.train_texts(encoder, jieba, texts, options, job.threads)
    return Trained(encoder, len(texts), encoder.doc_count, encoder.doc_length_total)


def merge_trained(first: Trained, second: Trained) -> Trained:
    """Returns the two merged; neither input changes (a cluster may run a merge again)."""
    return Trained(
        encoding.merged(first.encoder, second.encoder),
        first.lines + second.lines,
        first.documents + second.documents,
        first.tokens + second.tokens,
    )


def merge_all(items: list[Trained]) -> Trained:
    """Returns the items merged into one (none of them changes)."""
    return merge_tree(list(items), merge_trained)


def merge_tree(items: list, merge) -> object:
    """Merges items pairwise, level by level: ((0 1) (2 3)) (4 ...)."""
    while len(items) > 1:
        paired = [merge(items[i], items[i + 1]) for i in range(0, len(items) - 1, 2)]
        items = paired + (items[-1:] if len(items) % 2 else [])
    return items[0]


def encode_part(job: Job, part, model: Trained, place: Placement) -> Encoded:
    """Cuts the part again and encodes its documents with the merged model.

    The documents are the lines with at least one token: exactly those whose rows are not
    empty, as a token weighs count / (K + count) > 0 with a finite K (b in [0, 1], k1 at most
    K1_MAX) and weights of colliding tokens add up. The first pass counted them, which checks it.
    """
    records = part.records()
    all_texts = records.texts
    jieba, options = job.tokenizer.jieba(), job.tokenizer.native_options()
    rows = encoding.encode_texts(model.encoder, jieba, all_texts, options, job.threads)
    spans = [(part, place, 0, len(all_texts))]
    return encoded_rows(job, spans, all_texts, rows, records.keys)


def encoded_rows(job: Job, spans: list, all_texts: list[str], rows, all_keys=None) -> Encoded:
    """Returns what goes into the store: the rows of the lines that have weights. rows and
    all_texts (and all_keys, the user's ids, when the records have them): one per line of some
    parts, in order; spans: (part, placement, first, end) of each part's lines among them.
    Each part's count is checked against its first pass's."""
    import numpy as np

    kept = np.flatnonzero(np.diff(rows.indptr))
    ids, lines, files = [], [], []
    for part, place, first, end in spans:
        low, high = np.searchsorted(kept, [first, end])
        if high - low != place.documents:
            raise PipelineError(
                f"{part.name}: {place.documents} lines have tokens but {high - low} have weights"
            )
        ids.append(place.first_id + kept[low:high] - first)
        lines.append(place.first_line + kept[low:high] - first)
        files += [part.name] * int(high - low)
    vectors = rows if len(kept) == rows.shape[0] else rows[kept]
    return Encoded(
        np.concatenate(ids) if ids else kept,
        np.concatenate(lines) if lines else kept,
        files,
        [all_texts[i] for i in kept] if job.keep_text else [""] * len(kept),
        vectors,
        None if all_keys is None else [all_keys[i] for i in kept.tolist()],
    )


def plan_parts(paths: Sequence[str], part_bytes: int) -> list[FilePart]:
    """Splits the files into parts of about part_bytes bytes (an empty file: no part)."""
    parts = []
    for number, path in enumerate(paths):
        absolute = os.path.abspath(path)
        try:
            size = os.path.getsize(absolute)
            with open(absolute, "rb"):
                pass
        except OSError as error:
            raise PipelineError(f"cannot read {path}: {error.strerror or error}") from None
        parts.extend(
            FilePart(absolute, path, start, min(start + part_bytes, size), number)
            for start in range(0, size, part_bytes)
        )
    return parts


def default_part_bytes(total: int, workers: int) -> int:
    return max(MIN_PART, min(MAX_PART, total // max(1, workers * 8)))


class _Runner:
    """The two passes in this process: parts one after another; or both in one pass (see
    one_pass) when the input is small enough to hold at once."""

    one_pass_bytes = ONE_PASS_BYTES

    def train(self, job: Job, parts: list, progress) -> tuple[Trained, list[tuple[int, int]]]:
        done = []
        for part in parts:
            done.append(train_part(job, part))
            progress.advance(part.size, done[-1].lines)
        return merge_tree(done, merge_trained), [(t.lines, t.documents) for t in done]

    def encode(self, job, parts, model, places, progress, write) -> None:
        for part, place in zip(parts, places, strict=True):
            encoded = encode_part(job, part, model, place)
            write(encoded)
            progress.advance(part.size, len(encoded))

    def one_pass(self, job: Job, parts: list, progress, write, summary: Summary) -> Trained:
        """Both passes in one: every part is read, then one native call trains on all the
        texts in order and encodes them with the model so trained, cutting each text once.
        The model and rows are those of the two passes, bit for bit (the model's counts are
        integers, and training on all the texts at once equals merging the parts' models).
        Returns the model; the documents of all the parts go to write at once."""
        import numpy as np

        began = time.perf_counter()
        progress.start("read", summary.bytes)
        texts_of, keys_of = [], []
        try:
            for part in parts:
                records = part.records()
                texts_of.append(records.texts)
                keys_of.append(records.keys)
                progress.advance(part.size, len(texts_of[-1]))
        except InvalidText as error:
            raise error.located() from None
        finally:
            progress.finish()
        summary.seconds["read"] = time.perf_counter() - began
        began = time.perf_counter()
        encoder = encoding.new_encoder(job.b, job.k1)
        texts = [text for part_texts in texts_of for text in part_texts]
        keys = _joined_keys(keys_of, texts_of)
        rows = encoding.train_and_encode_texts(
            encoder, job.tokenizer.jieba(), texts, job.tokenizer.native_options(), job.threads
        )
        bounds = np.cumsum([0] + [len(part_texts) for part_texts in texts_of])
        has_weights = np.diff(rows.indptr) > 0
        counts = [
            (int(end - start), int(np.count_nonzero(has_weights[start:end])))
            for start, end in zip(bounds[:-1], bounds[1:], strict=True)
        ]
        model = Trained(encoder, len(has_weights), encoder.doc_count, encoder.doc_length_total)
        summary.seconds["train and encode"] = time.perf_counter() - began
        # One write for the whole input: the rows stay one matrix, never split and joined.
        del texts_of
        spans = zip(parts, _places(parts, counts), bounds[:-1], bounds[1:], strict=True)
        progress.start("store", summary.bytes)
        try:
            write(encoded_rows(job, list(spans), texts, rows, keys))
            progress.advance(summary.bytes, model.lines)
        finally:
            progress.finish()
        return model


class _ClusterRunner:
    """The two passes on a Dask cluster: workers read their own parts. With a writer, the
    workers insert their vectors themselves (a server takes many writers); otherwise the
    vectors come back to this process, part by part. Each task's native pass runs on
    `threads` threads (default one: the workers are the parallelism)."""

    def __init__(self, client, insert_from_workers: bool = False, threads: int = 1) -> None:
        self.client = client
        self.insert_from_workers = insert_from_workers
        self.threads = threads
        self.writer: Writer | None = None  # set once the build exists
        self.insert_seconds = 0.0

    def train(self, job: Job, parts: list, progress) -> tuple[Trained, list[tuple[int, int]]]:
        from distributed import as_completed, wait

        job = dataclasses.replace(job, threads=self.threads)
        futures = self.client.map(train_part, [job] * len(parts), parts, pure=False)
        sizes = dict(zip((f.key for f in futures), parts, strict=True))
        for future in as_completed(futures):
            if future.status == "finished":
                progress.advance(sizes[future.key].size, 0)
        wait(futures)
        _raise_first_error(futures)
        counts = self.client.gather(self.client.map(_counts_of, futures, pure=False))
        model = merge_tree(
            self._merged_per_worker(futures),
            lambda a, b: self.client.submit(merge_trained, a, b, pure=False),
        )
        self.model_future = model
        return model.result(), counts

    def _merged_per_worker(self, futures: list) -> list:
        """Merges the partial encoders that each worker holds where they are, so that only
        one encoder a worker travels to the tree above (another worker may step in for one
        that died). Returns a future of each worker's merged encoder."""
        holders = self.client.who_has(futures)
        groups: dict[str, list] = {}
        for future in futures:
            where = holders.get(future.key) or ("",)
            groups.setdefault(where[0], []).append(future)
        return [
            self.client.submit(merge_all, group, pure=False, **_placed_on(where))
            for where, group in groups.items()
        ]

    def encode(self, job, parts, model, places, progress, write) -> None:
        from distributed import as_completed

        job = dataclasses.replace(job, threads=self.threads)
        task = encode_part if self.writer is None else _encode_and_insert
        extra = () if self.writer is None else (self.writer,)
        futures = [
            self.client.submit(task, job, part, self.model_future, place, *extra, pure=False)
            for part, place in zip(parts, places, strict=True)
        ]
        sizes = dict(zip((f.key for f in futures), parts, strict=True))
        for future in as_completed(futures):
            result = future.result()
            if self.writer is None:
                write(result)
                progress.advance(sizes[future.key].size, len(result))
            else:
                self.insert_seconds += result[1]
                progress.advance(sizes[future.key].size, result[0])
            future.release()


def _encode_and_insert(job, part, model, place: Placement, writer: Writer):
    """Encodes a part and inserts it from the worker; returns (documents, insert seconds)."""
    encoded = encode_part(job, part, model, place)
    began = time.perf_counter()
    if len(encoded):
        writer.insert(
            encoded.ids, encoded.files, encoded.lines, encoded.texts, encoded.vectors, encoded.keys
        )
    return len(encoded), time.perf_counter() - began


def _placed_on(worker: str) -> dict:
    """The arguments of Client.submit that prefer the worker (none for an unknown one)."""
    return {"workers": [worker], "allow_other_workers": True} if worker else {}


def _counts_of(trained: Trained) -> tuple[int, int]:
    return trained.lines, trained.documents


def _raise_first_error(futures) -> None:
    """Raises the error of the first failed part in input order, with its line located."""
    for future in futures:
        if future.status == "error":
            error = future.exception()
            if isinstance(error, InvalidText):
                raise error.located()
            raise error


class _Silent:
    def start(self, stage: str, total_bytes: int) -> None:
        pass

    def advance(self, nbytes: int, lines: int) -> None:
        pass

    def finish(self) -> None:
        pass


def _places(parts: list, counts: list[tuple[int, int]]) -> list[Placement]:
    """Returns the placement of each part from the (lines, documents) counts of all."""
    places = []
    next_id = 0
    next_line: dict[int, int] = {}  # by input: a file named twice counts from 1 each time
    for part, (lines, documents) in zip(parts, counts, strict=True):
        line = next_line.get(part.number, 1)
        places.append(Placement(next_id, line, documents))
        next_id += lines
        next_line[part.number] = line + lines
    return places


def _joined_keys(keys_of: list, texts_of: list) -> list | None:
    """The user's ids of the parts' records in order (None for records of plain lines), or
    None when no part has ids."""
    if all(keys is None for keys in keys_of):
        return None
    joined: list = []
    for keys, texts in zip(keys_of, texts_of, strict=True):
        joined += keys if keys is not None else [None] * len(texts)
    return joined


def _run(parts: list, job: Job, store, runner, progress) -> Summary:
    """Both passes and the store: the common road of every index function. The store is a
    Store (Milvus) or a LocalIndex: start_build, then the build's insert, finish or abandon."""
    progress = progress or _Silent()
    started = time.perf_counter()
    summary = Summary(bytes=sum(part.size for part in parts))
    job.tokenizer.load()  # unusable data stops the run here, before the store is touched
    loaded = time.perf_counter()
    build = store.start_build()
    opened = time.perf_counter()
    if isinstance(runner, _ClusterRunner) and runner.insert_from_workers:
        runner.writer = build.writer()
    try:
        if isinstance(runner, _Runner) and parts and summary.bytes <= runner.one_pass_bytes:
            model = _one_pass(build, runner, job, parts, progress, summary)
        else:
            model, counts = _train(runner, job, parts, progress, summary)
            _encode_into(build, runner, job, parts, model, counts, progress, summary)
        summary.vocabulary = model.encoder.vocabulary_size
        if summary.documents == 0:  # never switch the index to one that finds nothing
            raise PipelineError(
                f"no documents: no line or record of the input has a word; the index at "
                f"{store.where} is left as it was"
            )
        began = time.perf_counter()
        build.finish(encoding.dumps(model.encoder), _meta(job, summary))
        summary.seconds["finish"] = time.perf_counter() - began  # model, index files, switch
    except BaseException:
        build.abandon(new_store_too=True)  # a failed first run leaves no store behind
        raise
    summary.seconds["open store"] = opened - loaded
    summary.seconds["load"] = loaded - started
    total = time.perf_counter() - started
    stages = [value for stage, value in summary.seconds.items() if stage not in summary.within]
    summary.seconds["other"] = max(0.0, total - sum(stages))
    summary.seconds["total"] = total
    return summary


def _train(runner, job: Job, parts: list, progress, summary: Summary):
    """The first pass: returns the merged model and the line count of each part."""
    began = time.perf_counter()
    progress.start("train", summary.bytes)
    try:
        if parts:
            model, counts = runner.train(job, parts, progress)
        else:
            model, counts = Trained(encoding.new_encoder(job.b, job.k1)), []
    except InvalidText as error:
        raise error.located() from None
    finally:
        progress.finish()
    summary.lines, summary.documents, summary.tokens = model.lines, model.documents, model.tokens
    summary.seconds["train"] = time.perf_counter() - began
    return model, counts


class _Inserter:
    """Hands the encoded parts to the build and times it."""

    def __init__(self, build) -> None:
        self.build = build
        self.seconds = 0.0

    def __call__(self, encoded: Encoded) -> None:
        if len(encoded):
            began = time.perf_counter()
            self.build.insert(
                encoded.ids,
                encoded.files,
                encoded.lines,
                encoded.texts,
                encoded.vectors,
                encoded.keys,
            )
            self.seconds += time.perf_counter() - began


def _one_pass(build, runner: _Runner, job: Job, parts: list, progress, summary: Summary):
    """Both passes in one native call (see _Runner.one_pass); returns the model."""
    write = _Inserter(build)
    model = runner.one_pass(job, parts, progress, write, summary)
    summary.lines, summary.documents, summary.tokens = model.lines, model.documents, model.tokens
    summary.seconds["store"] = write.seconds
    return model


def _encode_into(build: Build, runner, job, parts, model, counts, progress, summary) -> None:
    write = _Inserter(build)
    began = time.perf_counter()
    progress.start("encode", summary.bytes)
    try:
        if parts:
            runner.encode(job, parts, model, _places(parts, counts), progress, write)
    finally:
        progress.finish()
    if getattr(runner, "writer", None) is not None:
        # Inserted on the workers while they encode: the time they spent inserting, added up
        # over the workers, lies within the encode stage's wall time.
        summary.seconds["encode"] = time.perf_counter() - began
        summary.seconds["store"] = runner.insert_seconds
        summary.within["store"] = "encode"
    else:
        summary.seconds["store"] = write.seconds
        summary.seconds["encode"] = time.perf_counter() - began - write.seconds


def _meta(job: Job, summary: Summary) -> dict:
    return {
        **job.tokenizer.choices(),
        "b": job.b,
        "k1": job.k1,
        "documents": summary.documents,
        "lines": summary.lines,
    }


def as_store(store: Store | LocalIndex | str | os.PathLike | None) -> Store | LocalIndex:
    """Returns the store that store names: None is the local index in the current folder; a
    path or URL names a Milvus store if it is a server address or a file ending in .db, a
    local index folder otherwise; a Store or LocalIndex is itself."""
    if store is None:
        return LocalIndex()
    if isinstance(store, (Store, LocalIndex)):
        return store
    where = os.fspath(store)
    if where.startswith(SERVER_SCHEMES) or where.endswith(".db"):
        return Store(where)
    return LocalIndex(where)


def index_files(
    paths: Sequence[str | os.PathLike],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    tokenizer: Tokenizer | None = None,
    b: float = 0.75,
    k1: float = 1.2,
    keep_text: bool = True,
    cluster=None,
    part_bytes: int | None = None,
    progress: Progress | None = None,
    insert_from_workers: bool | None = None,
    format: str | None = None,  # noqa: A002  the command line's word
    fields: Fields | None = None,
) -> Summary:
    """Indexes the documents of the inputs into the store: every line of plain text files
    ("-": standard input), or the records of the other formats of readers.py (format: forced
    for every input; default: guessed from each one's extension), with the user's ids.

    cluster: None (this process) or a distributed.Client. part_bytes: the size of the parts
    the files are split into (default: by input size and workers); it changes nothing in
    the result. insert_from_workers: whether the workers insert their vectors themselves
    (default: for a server, not for a file store, which takes one writer process). Pipes,
    FIFOs and standard input are read once into a temporary file as they come; a cluster
    refuses them (its workers read the files themselves). Raises PipelineError for bad input
    (no documents at all included) or an unusable store.
    """
    b, k1 = _check_parameters(b, k1, keep_text)
    part_bytes = arguments.count("part_bytes", part_bytes, none=True)
    arguments.flag("insert_from_workers", insert_from_workers, none=True)
    names = arguments.paths("paths", paths)
    job = Job(tokenizer or Tokenizer.main_job(), b, k1, keep_text)
    if names.count(STDIN) > 1:
        raise PipelineError("standard input ('-') can be read only once; name it once")
    streams = [name for name in names if is_stream(name)]
    if streams and cluster is not None:
        raise PipelineError(
            f"{display_name(streams[0])} is a stream (standard input or a pipe), which the "
            "workers of a cluster cannot read; give files"
        )
    store = as_store(store)
    with contextlib.ExitStack() as stack:
        sources = []
        for number, name in enumerate(names):
            source = Source.of(name, number, fields, format)
            if name in streams:
                folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="vevuvuviriv-"))
                source = dataclasses.replace(source, path=_spool(name, folder))
            sources.append(source)
        workers = len(cluster.scheduler_info().get("workers", {})) if cluster is not None else 1
        total = sum(os.path.getsize(s.path) for s in sources if os.path.isfile(s.path))
        part_bytes = part_bytes or default_part_bytes(total, workers)
        split_csv = cluster is not None or total > ONE_PASS_BYTES
        parts = [part for s in sources for part in _source_parts(s, part_bytes, split_csv)]
        runner: _Runner | _ClusterRunner = _Runner()
        if cluster is not None:
            if insert_from_workers is None:
                insert_from_workers = not store.is_file
            runner = _ClusterRunner(cluster, insert_from_workers)
        return _run(parts, job, store, runner, progress)


def _source_parts(source: Source, part_bytes: int, split_csv: bool) -> list:
    if source.format != "lines":
        return source.parts(part_bytes, split_csv)
    return [
        dataclasses.replace(part, name=display_name(source.name), number=source.number)
        for part in plan_parts([source.path], part_bytes)
    ]


def _spool(name: str, folder: str) -> str:
    """Copies a stream into a file of the folder, which both passes then read."""
    spooled = os.path.join(folder, "input")
    try:
        stream = sys.stdin.buffer if name == STDIN else open(name, "rb")  # noqa: SIM115
        with stream if name != STDIN else contextlib.nullcontext(), open(spooled, "wb") as out:
            shutil.copyfileobj(stream, out, 1 << 20)
    except OSError as error:
        reason = error.strerror or error
        raise PipelineError(f"cannot read {display_name(name)}: {reason}") from None
    return spooled


def index_texts(
    texts: Iterable[str],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    tokenizer: Tokenizer | None = None,
    b: float = 0.75,
    k1: float = 1.2,
    keep_text: bool = True,
    progress: Progress | None = None,
) -> Summary:
    """Indexes each str as one document (source "<texts>", line = position + 1)."""
    b, k1 = _check_parameters(b, k1, keep_text)
    items = tuple(arguments.texts("texts", texts))
    job = Job(tokenizer or Tokenizer.main_job(), b, k1, keep_text)
    parts = [TextsPart(items[i : i + TEXTS_PER_PART]) for i in range(0, len(items), TEXTS_PER_PART)]
    return _run(parts, job, as_store(store), _Runner(), progress)


def _check_parameters(b: object, k1: object, keep_text: object) -> tuple[float, float]:
    arguments.flag("keep_text", keep_text)
    return arguments.b_value("b", b), arguments.k1_value("k1", k1)


def search(
    queries: Sequence[str],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    k: int = 10,
    tokenizer: Tokenizer | None = None,
) -> list[list[Hit]]:
    """Returns the k best documents of each query, best first, by BM25 score: score descending,
    id ascending among equal scores.

    The queries are cut as the index's documents were (mode and dropped words come from the
    index); tokenizer gives only the data files. A query without tokens finds nothing.
    """
    return list(search_iter(queries, store=store, k=k, tokenizer=tokenizer))


def search_iter(
    queries: Sequence[str],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    k: int = 10,
    tokenizer: Tokenizer | None = None,
) -> Iterator[list[Hit]]:
    """Yields what search returns, one list of Hit a query in the order of the queries, as
    the store answers them: the queries go to the store in batches, so memory does not grow
    with their number. The arguments are checked and the store opened before this returns;
    the store stays open until the iterator is exhausted or closed."""
    queries = arguments.texts("queries", queries)
    k = arguments.count("k", k)
    store = as_store(store)
    if isinstance(store, LocalIndex):
        local = Index(store.path, tokenizer=tokenizer)
        return _closing(local, local.search_iter(queries, k))
    index = store.open_index()
    tokenizer = (tokenizer or Tokenizer.from_data()).with_choices(index.meta)
    try:
        model = encoding.loads(index.model_json)
    except encoding.ModelTextError as error:
        raise PipelineError(f"the store's model is damaged ({error}); index again") from None
    return index.search_iter(_query_vectors(tokenizer, model, queries), k)


def _closing(index: Index, results: Iterator[list[Hit]]) -> Iterator[list[Hit]]:
    with index:
        yield from results


def _query_vectors(tokenizer: Tokenizer, model, queries: list[str]) -> Iterator[dict]:
    """Yields the {column: weight} of each query (empty without tokens), a batch cut at once."""
    for first in range(0, len(queries), QUERY_BATCH):
        for tokens in tokenizer.tokens_many(queries[first : first + QUERY_BATCH]):
            try:
                yield encoding.encode_query(model, tokens) if tokens else {}
            except RuntimeError:  # "BM25 has not been initialized": no documents
                yield {}
