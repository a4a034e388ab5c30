"""Index a corpus into the store and search it: in this process, or on a Dask cluster.

    summary = index_files(["news.txt"])                          # into ./vevuvuviriv-index
    summary = index_files(["news.txt"], store="news.db")         # into Milvus Lite
    summary = index_files(paths, store=store, cluster=client)   # a distributed.Client
    summary = index_texts(["第一篇文档", "第二篇"], store=store)
    hits = search(["自然语言处理"], store=store, k=10)           # one list of Hit a query

Every line of every file is a document (lines without any token are counted but neither
trained nor stored), or every record of a corpus in JSON lines, TSV, CSV, Parquet or a folder
(readers/), which keeps the user's ids beside the position ids. The work runs in two passes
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

The store, a local index (stores/local.py, the default) or Milvus (stores/milvus/), keeps its
previous index until the new one is complete. A local index is written in segments in bounded
memory (segmented.py): each part is counted once, with no training pass, since its weights
are computed at query time from the statistics of the live documents. Milvus keeps the
vectors of the two passes (passes.py). Every function here calls a store through the store
contract (stores/contract.py) only, whatever its kind; the registry (stores/registry.py)
tells the kind from a path or address.

This module is the public API: it checks the arguments, plans the parts and hands them to the
store.
The rest lives beside it, each piece importable from here too: tasks.py (what travels to the
workers: the job, the parts, the partial models, the encoded documents, and the tasks that
make them), runners.py (the passes in this process or on a cluster, behind one interface),
passes.py (the orchestration of a run: stages, store, checks, times) and report.py (the
progress and the summary).
"""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Iterable, Iterator, Sequence

# encoding and settings: no longer used here, reachable from here as before (pl.encoding).
from vevuvuviriv_pipeline import arguments, encoding, settings, stores  # noqa: F401
from vevuvuviriv_pipeline.encoding import QUERY_BATCH
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.folder import index_holding
from vevuvuviriv_pipeline.hit import Hit
from vevuvuviriv_pipeline.readers import Fields, Source, is_stream, local_copy
from vevuvuviriv_pipeline.renamed import old_names
from vevuvuviriv_pipeline.report import Progress, Silent, Summary
from vevuvuviriv_pipeline.runners import ONE_PASS_BYTES
from vevuvuviriv_pipeline.searcher import LocalSearcher
from vevuvuviriv_pipeline.segmented import DEFAULT_MEMORY, check_memory
from vevuvuviriv_pipeline.stores import MilvusStore, Searcher, store_for
from vevuvuviriv_pipeline.tasks import (
    K1_MAX,
    MAX_PART,
    MIN_PART,
    Encoded,
    FilePart,
    Job,
    Placement,
    TextsPart,
    Trained,
    default_part_bytes,
    encode_part,
    encoded_rows,
    merge_all,
    merge_trained,
    merge_tree,
    plan_parts,
    train_part,
)
from vevuvuviriv_pipeline.text import STDIN, display_name
from vevuvuviriv_pipeline.tokens import Tokenizer

# The names of the pieces below, importable from here as before they had modules of their own.
__all__ = [
    "K1_MAX",
    "MAX_PART",
    "MIN_PART",
    "ONE_PASS_BYTES",
    "QUERY_BATCH",
    "TEXTS_PER_PART",
    "Encoded",
    "FilePart",
    "Job",
    "Placement",
    "Progress",
    "Summary",
    "TextsPart",
    "Trained",
    "as_store",
    "default_part_bytes",
    "encode_part",
    "encoded_rows",
    "index_files",
    "index_texts",
    "merge_all",
    "merge_trained",
    "merge_tree",
    "plan_parts",
    "search",
    "search_iter",
    "train_part",
]

TEXTS_PER_PART = 16384  # of index_texts; a part's texts go to the native pass in one call

# The store that store= names (stores/registry.py): None is the local index in the current
# folder; a server address or a file ending in .db a Milvus store; any other path a local
# index folder; a store is itself.
as_store = store_for


def index_files(
    paths: Sequence[str | os.PathLike],
    *,
    store: stores.Store | str | os.PathLike | None = None,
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
    skip_bad: bool = False,
    memory: int = DEFAULT_MEMORY,
) -> Summary:
    """Indexes the documents of the inputs into the store: every line of plain text files
    ("-": standard input), or the records of the other formats of readers/ (format: forced
    for every input; default: guessed from each one's extension), with the user's ids.

    cluster: None (this process) or a distributed.Client. part_bytes: the size of the parts
    the files are split into (default: by input size and workers); it changes nothing in
    the result. insert_from_workers: whether the workers insert their vectors themselves
    (default: for a server, not for a file store, which takes one writer process). Pipes,
    FIFOs and standard input are read once into a temporary file as they come, and files
    compressed with gzip, bzip2 or xz (known by their first bytes) are decompressed into one;
    a cluster refuses both (its workers read the files themselves). An input whose format is
    guessed as plain lines but whose first line is a JSON object is refused (format= says).
    skip_bad: a bad record, a line that is not UTF-8 or a folder's file that cannot be read
    is no document, counted in the summary (Summary.skipped), rather than the end of the run;
    a CSV file's broken quoting and bytes that are not UTF-8 still stop it. memory: the
    budget in bytes of a local index's buffer (see segmented.py; a Milvus store takes none).
    Raises PipelineError for bad input (no documents at all included) or an unusable store.
    """
    b, k1 = _check_parameters(b, k1, keep_text)
    part_bytes = arguments.count("part_bytes", part_bytes, none=True)
    arguments.flag("insert_from_workers", insert_from_workers, none=True)
    arguments.flag("skip_bad", skip_bad)
    memory = check_memory(memory)
    job = Job(tokenizer or Tokenizer.main_job(), b, k1, keep_text)
    store = as_store(store)
    progress = progress or Silent()
    part_bytes = part_bytes or store.part_bytes(memory)
    inputs = input_parts(paths, format, fields, part_bytes, cluster, skip_bad, progress)
    with inputs as (parts, listed):
        summary = store.index(
            parts,
            job,
            progress,
            memory=memory,
            cluster=cluster,
            insert_from_workers=insert_from_workers,
        )
    # The inputs' listing (and the copies of streams and compressed files) before the run,
    # beside the other work before the passes (open store, load).
    seconds = summary.seconds
    summary.seconds = {stage: value for stage, value in seconds.items() if stage != "other"}
    summary.seconds.update({"list inputs": listed, "other": seconds["other"]})
    summary.seconds["total"] = seconds["total"] + listed
    return summary


@contextlib.contextmanager
def input_parts(
    paths,
    format: str | None,  # noqa: A002  the command line's word
    fields: Fields | None,
    part_bytes: int | None = None,
    cluster=None,
    skip_bad: bool = False,
    progress: Progress | None = None,
) -> Iterator[tuple[list, float]]:
    """Yields the parts of the inputs in order (what index_files reads; add_files too) and the
    seconds their listing took: the paths checked, an index's own files refused, streams and
    compressed files copied into a temporary folder (removed on leaving)."""
    names = arguments.paths("paths", paths)
    if names.count(STDIN) > 1:
        raise PipelineError("standard input ('-') can be read only once; name it once")
    _refuse_index_files(names)
    streams = [name for name in names if is_stream(name)]
    if streams and cluster is not None:
        raise PipelineError(
            f"{display_name(streams[0])} is a stream (standard input or a pipe), which the "
            "workers of a cluster cannot read; give files"
        )
    progress = progress or Silent()
    with _FolderOnUse() as folder:
        began = time.perf_counter()
        progress.start("list", None)  # a folder of many files takes a while to list
        try:
            sources = _sources(names, folder, fields, format, skip_bad, cluster is not None)
            parts = _parts(sources, cluster, part_bytes, progress)
        finally:
            progress.finish()
        yield parts, time.perf_counter() - began


class _FolderOnUse:
    """A temporary folder made when its path is first taken (os.fspath), removed on leaving the
    with block if it was made. Most runs read their inputs where they lie: making and removing
    a folder, with the import of tempfile, cost an add a few milliseconds for nothing."""

    def __init__(self) -> None:
        self.made = None

    def __fspath__(self) -> str:
        if self.made is None:
            import tempfile

            self.made = tempfile.TemporaryDirectory(prefix="vevuvuviriv-")
        return self.made.name

    def __enter__(self) -> _FolderOnUse:
        return self

    def __exit__(self, *exc: object) -> None:
        if self.made is not None:
            self.made.cleanup()


def _refuse_index_files(names: list[str]) -> None:
    """An input that is a local index folder, or lies in one, is refused: an index's own files
    are never documents (a folder input leaves out the index folders below it)."""
    found = index_holding(name for name in names if name != STDIN)
    if found is not None:
        name, folder = found
        what = (
            "is a local index" if os.path.abspath(name) == folder else f"lies in the index {folder}"
        )
        raise PipelineError(f"{display_name(name)} {what}: an index's own files are not documents")


def _sources(
    names, folder: os.PathLike, fields, fmt, skip_bad: bool, clustered: bool
) -> list[Source]:
    """The inputs, streams and compressed files copied into folder (see local_copy)."""
    sources = []
    for number, name in enumerate(names):
        named = Source.of(name, number, fields, fmt, skip_bad)
        source = local_copy(named, folder, guessed=not fmt)
        if clustered and source.path != named.path:
            raise PipelineError(
                f"{source.name} is compressed, and the workers of a cluster read the files "
                "themselves; decompress it first"
            )
        sources.append(source)
    return sources


def _parts(sources: list[Source], cluster, part_bytes: int | None, progress: Progress) -> list:
    """The parts of the inputs, of part_bytes (default: by input size and workers); each file
    of a folder counts for the progress of the listing."""
    workers = len(cluster.scheduler_info().get("workers", {})) if cluster is not None else 1
    total = sum(os.path.getsize(s.path) for s in sources if os.path.isfile(s.path))
    part_bytes = part_bytes or default_part_bytes(total, workers)
    split_csv = cluster is not None or total > ONE_PASS_BYTES

    def listed(size: int) -> None:
        progress.advance(size, 1)

    return [part for s in sources for part in s.parts(part_bytes, split_csv, listed)]


def index_texts(
    texts: Iterable[str],
    *,
    store: stores.Store | str | os.PathLike | None = None,
    tokenizer: Tokenizer | None = None,
    b: float = 0.75,
    k1: float = 1.2,
    keep_text: bool = True,
    progress: Progress | None = None,
    memory: int = DEFAULT_MEMORY,
) -> Summary:
    """Indexes each str as one document (source "<texts>", line = position + 1)."""
    b, k1 = _check_parameters(b, k1, keep_text)
    memory = check_memory(memory)
    items = tuple(arguments.texts("texts", texts))
    job = Job(tokenizer or Tokenizer.main_job(), b, k1, keep_text)
    parts = [TextsPart(items[i : i + TEXTS_PER_PART]) for i in range(0, len(items), TEXTS_PER_PART)]
    return as_store(store).index(parts, job, progress, memory=memory)


def _check_parameters(b: object, k1: object, keep_text: object) -> tuple[float, float]:
    arguments.flag("keep_text", keep_text)
    return arguments.b_value("b", b), arguments.k1_value("k1", k1)


def search(
    queries: Sequence[str],
    *,
    store: stores.Store | str | os.PathLike | None = None,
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
    store: stores.Store | str | os.PathLike | None = None,
    k: int = 10,
    tokenizer: Tokenizer | None = None,
) -> Iterator[list[Hit]]:
    """Yields what search returns, one list of Hit a query in the order of the queries, as
    the store answers them: the queries go to the store in batches, so memory does not grow
    with their number. The arguments are checked and the store opened before this returns;
    the store stays open until the iterator is exhausted or closed."""
    queries = arguments.texts("queries", queries)
    k = arguments.count("k", k)
    searcher = as_store(store).searcher(tokenizer=tokenizer)
    return _closing(searcher, searcher.search_iter(queries, k))


# Names this module gave before the stores shared one contract.
__getattr__ = old_names(
    __name__,
    {
        "Index": ("stores.LocalIndex.searcher, or searcher.LocalSearcher", lambda: LocalSearcher),
        "Store": ("stores.MilvusStore", lambda: MilvusStore),
    },
)


def _closing(searcher: Searcher, results: Iterator[list[Hit]]) -> Iterator[list[Hit]]:
    with searcher:
        yield from results
