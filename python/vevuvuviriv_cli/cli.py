"""The vevuvuviriv command: segment Chinese text, index it into a vector store and search it.

    vevuvuviriv cut 我们在北京大学学习                 # words separated by spaces
    vevuvuviriv index docs.txt                         # into the local index ./vevuvuviriv-index
    vevuvuviriv index corpus.jsonl passages.tsv        # records with ids of their own
    vevuvuviriv add more.jsonl                         # more documents (same ids: replaced)
    vevuvuviriv delete doc-7 doc-9                     # documents gone, by their ids
    vevuvuviriv optimize                               # the local index in one segment
    vevuvuviriv search 自然语言处理                     # the best documents of the index
    vevuvuviriv search --queries q.tsv --format trec > run.trec   # a run for evaluation
    vevuvuviriv eval --qrels qrels.tsv run.trec        # MRR@10, recall@k, nDCG@10
    vevuvuviriv index --store docs.db docs.txt         # into Milvus Lite instead (--uri: a server)
    vevuvuviriv index --workers 2 news-*.txt           # on a local Dask cluster
    vevuvuviriv train docs.txt model.json              # a BM25 model file
    vevuvuviriv scan model.json docs.txt 自然语言       # rank a file's lines without a store
    vevuvuviriv encode model.json docs.txt             # JSON lines of sparse vectors
    vevuvuviriv demo                                   # the main job on the bundled sample
    vevuvuviriv serve --port 8080                      # an HTTP API and a search page

Input files are UTF-8 text, one document (or sentence) a line; "-" reads standard input.
A user mistake (a missing file, invalid UTF-8, a file that is not a model, a store that is
missing or not ours) ends with one "vevuvuviriv: error: ..." line on standard error and exit
status 1; usage errors exit with status 2. Interrupted (SIGINT) or terminated (SIGTERM), a
command stops with one line, leaves every index as it was, and exits with status 130 or 143;
`serve`, for which either signal is the ordinary end, lets the requests in flight finish and
exits with status 0.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import signal
import sys
import tempfile
import time
import traceback
from collections.abc import Iterable
from pathlib import Path

from vevuvuviriv_pipeline import PipelineError, Tokenizer, arguments, changes
from vevuvuviriv_pipeline.cluster import connect, local_cluster
from vevuvuviriv_pipeline.errors import DEBUG_LOGGER, NotIndexed
from vevuvuviriv_pipeline.local import DEFAULT_PATH, LocalIndex
from vevuvuviriv_pipeline.pipeline import Summary, index_files, search, search_iter
from vevuvuviriv_pipeline.readers import FORMATS, Fields, read_queries
from vevuvuviriv_pipeline.segmented import DEFAULT_MEMORY, MIN_MEMORY
from vevuvuviriv_pipeline.stores import MilvusStore, Store
from vevuvuviriv_pipeline.text import input_size, read_lines
from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS

from vevuvuviriv_cli import runs
from vevuvuviriv_cli.retrieval import encoder, load_model, scan, train_model
from vevuvuviriv_cli.textio import (
    PROG,
    Output,
    Progress,
    UserError,
    check_arguments,
    text_lines,
)

SAMPLE_DOCS = Path(__file__).resolve().parent / "sample_docs.txt"
DEMO_QUERIES = ("自然语言处理", "北京的博物馆", "健康饮食", "学生学习", "足球比赛")
TOKEN_VARIABLE = "VEVUVUVIRIV_TOKEN"
WRITE_TOKEN_VARIABLE = "VEVUVUVIRIV_WRITE_TOKEN"
# serve's processes unless told: one a core, but each holds its own model and segmenter (about
# 300 MB for the 56 MB corpus), so not one a core of a large machine.
MAX_DEFAULT_WORKERS = 4


def tokenizer_from(args: argparse.Namespace) -> Tokenizer:
    """Returns the tokenizer the options ask for, with its segmenter loaded."""
    tokenizer = Tokenizer.from_data(
        args.data_dir,
        args.user_dict,
        mode="default" if getattr(args, "mode", "search") == "cut" else "search",
        drop_stop_words=not getattr(args, "keep_stop_words", True),
        bigrams=getattr(args, "bigrams", MAIN_JOB_BIGRAMS),
    )
    return tokenizer.load()


def store_from(args: argparse.Namespace) -> Store:
    """Returns the store the options name: the local index (--index, the default), a Milvus
    Lite file (--store) or a server (--uri). The server's token comes from --token, else
    --token-file, else the environment variable VEVUVUVIRIV_TOKEN."""
    if not (args.store or args.uri):
        if args.name is not None:
            raise UserError("--name names an index in a Milvus store: give --store or --uri")
        return LocalIndex(args.index or DEFAULT_PATH)
    token = args.token
    if token is None and args.token_file:
        try:
            token = Path(args.token_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(f"cannot read the token file {args.token_file}: {error}") from None
    if token is None:
        token = os.environ.get(TOKEN_VARIABLE) or None
    return MilvusStore(args.uri or args.store, args.name or "vevuvuviriv", token=token)


# ---------------------------------------------------------------------------------------
# Commands


def cmd_cut(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    out = Output()
    files = args.file or ([] if args.text else ["-"])
    for path in files:
        if path != "-" and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise UserError(f"cannot read {path}: not a readable file")
    progress = Progress("cut", not args.quiet, input_size(files))
    for text in _cut_sources(args.text, files, progress):
        words = tokenizer.cut(text, args.search)
        out.line(args.delimiter.join(w for w in words if not w.isspace()))
    out.flush()
    progress.finish()
    return 0


def _cut_sources(texts: list[str], files: list[str], progress: Progress) -> Iterable[str]:
    """Yields the lines of the command-line texts, then those of the files."""
    yield from text_lines(texts)
    for path in files:
        for _lineno, text, size in read_lines(path):
            yield text
            progress.advance(size)


@contextlib.contextmanager
def _cluster(args: argparse.Namespace):
    """Yields the Dask client the options ask for (None: this process) and its start time."""
    began = time.perf_counter()
    if args.workers is not None:
        with local_cluster(args.workers) as client:
            yield client, time.perf_counter() - began
    elif args.scheduler:
        with connect(args.scheduler) as client:
            yield client, time.perf_counter() - began
    else:
        yield None, 0.0


def cmd_index(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    store = store_from(args)
    progress = Progress("index", not args.quiet, input_size(args.docs))
    with _cluster(args) as (client, start_seconds):
        summary = index_files(
            args.docs,
            store=store,
            tokenizer=tokenizer,
            b=args.b,
            k1=args.k1,
            keep_text=not args.no_text,
            cluster=client,
            progress=progress,
            format=args.format,
            fields=_fields(args),
            memory=args.memory,
            skip_bad=args.skip_bad,
        )
    if not args.quiet:
        _report(summary, store, start_seconds)
    if summary.skipped:  # a warning even with -q: documents are missing from the index
        print(
            f"{PROG} index: warning: skipped {summary.skipped} bad record(s) or file(s), "
            f"indexed as no document (one of them: {summary.first_skipped})",
            file=sys.stderr,
        )
    return 0


def _memory(text: str) -> int:
    """A size in bytes: a number with an optional unit K, M or G (powers of 1024)."""
    units = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    number, unit = text.rstrip("KMGkmgBb"), text[len(text.rstrip("KMGkmgBb")) :].upper()
    unit = unit.removesuffix("B")
    try:
        value = float(number)
    except ValueError:
        value = -1.0
    if unit not in units or not (0 < value < 1 << 50):
        raise argparse.ArgumentTypeError(f"{text!r} is no size (512M, 2G, or bytes)")
    return int(value * units[unit])


def _fields(args: argparse.Namespace) -> Fields:
    return Fields(args.id_field, tuple(args.text_field or ()), args.header)


def _report(summary: Summary, store: Store, start_seconds: float) -> None:
    seconds = dict(summary.seconds)
    total = seconds.pop("total", 0.0) + start_seconds  # the stages below add up to it
    stages = ([f"cluster start {start_seconds:.1f} s"] if start_seconds else []) + [
        f"{stage} {value:.1f} s"
        + "".join(
            f" (of which {inner} on the workers {seconds[inner]:.1f} s)"
            for inner, outer in summary.within.items()
            if outer == stage
        )
        for stage, value in seconds.items()
        if stage not in summary.within
    ]
    named = f" as {store.collection!r}" if isinstance(store, MilvusStore) else ""
    print(
        f"indexed {summary.documents} documents ({summary.lines} lines, {summary.tokens} tokens, "
        f"vocabulary {summary.vocabulary}, {summary.bytes / 1e6:.1f} MB) into "
        f"{store.where}{named} in {total:.1f} s ({', '.join(stages)})",
        file=sys.stderr,
    )
    if summary.documents == 0:
        print(f"{PROG} index: warning: no documents; search finds nothing", file=sys.stderr)


def cmd_add(args: argparse.Namespace) -> int:
    store = store_from(args)
    tokenizer = Tokenizer.from_data(args.data_dir, args.user_dict)
    progress = Progress("add", not args.quiet, input_size(args.docs))
    summary = changes.add_files(
        args.docs,
        store=store,
        tokenizer=tokenizer,
        choices=_asked_choices(args),
        keep_text=not args.no_text,
        format=args.format,
        fields=_fields(args),
        progress=progress,
        memory=args.memory,
    )
    if not args.quiet:
        replaced = f", {summary.replaced} of them replacing documents of the same id" * bool(
            summary.replaced
        )
        print(
            f"added {summary.documents} documents ({summary.lines} lines{replaced}) to "
            f"{store.where} in {summary.seconds.get('total', 0.0):.1f} s",
            file=sys.stderr,
        )
    return 0


def _asked_choices(args: argparse.Namespace) -> dict:
    """The tokenizer choices given on the command line (add checks them against the index's)."""
    asked = {}
    if args.mode is not None:
        asked["mode"] = args.mode
    if args.keep_stop_words:
        asked["drop_stop_words"] = False
    if args.bigrams is not None:
        asked["bigrams"] = args.bigrams
    return asked


UNKNOWN_KEYS_STATUS = 3  # delete: some ids matched no document (the others were deleted)


def cmd_delete(args: argparse.Namespace) -> int:
    keys = list(args.key)
    if args.keys:
        keys += [text for _line, text, _size in read_lines(args.keys) if text.strip()]
    if not keys:
        raise UserError("no id to delete: give KEY arguments or --keys FILE")
    store = store_from(args)
    deleted = changes.delete(keys, store=store)
    if not args.quiet:
        missing = len(deleted.unknown)
        note = f"; {missing} of {len(set(keys))} ids found no document" if missing else ""
        shown = ", ".join(repr(key) for key in deleted.unknown[:3])
        more = " ..." if missing > 3 else ""
        print(
            f"deleted {deleted.deleted} documents from {store.where}{note}"
            + (f" ({shown}{more})" if missing else ""),
            file=sys.stderr,
        )
    return UNKNOWN_KEYS_STATUS if deleted.unknown else 0


def cmd_optimize(args: argparse.Namespace) -> int:
    store = store_from(args)
    began = time.perf_counter()
    changes.optimize(store)
    if not args.quiet:
        took = time.perf_counter() - began
        print(f"merged {store.where} into one segment in {took:.1f} s", file=sys.stderr)
    return 0


def cmd_search(args: argparse.Namespace) -> int:
    fmt = "json" if args.json else args.format
    if fmt == "trec":
        runs.trec_word(args.tag, "--tag", "give a tag without whitespace")
    queries: list[tuple[str | None, str]] = [(None, " ".join(args.query))] if args.query else []
    if args.queries:
        queries += read_queries(args.queries, args.queries_format, option="--queries-format")
    if not queries:
        raise UserError("no query: give QUERY words or --queries FILE")
    qids = [given if given is not None else str(n) for n, (given, _q) in enumerate(queries, 1)]
    runs.unique_queries(qids, args.queries or "the queries")
    tokenizer = None  # the data the index stored
    if args.data_dir or args.user_dict:
        tokenizer = Tokenizer.from_data(args.data_dir, args.user_dict).load()
    texts = [text for _qid, text in queries]
    results = search_iter(texts, store=store_from(args), k=args.top, tokenizer=tokenizer)
    out = Output()
    for number, (qid, query, hits) in enumerate(zip(qids, texts, results, strict=True), 1):
        if not hits and fmt != "json":
            print(f"no document matches {query!r} (query {number}, id {qid})", file=sys.stderr)
        for line in runs.result_lines(fmt, number, qid, query, hits, args.tag, args.width):
            out.line(line)
    out.flush()
    return 0


def cmd_eval(args: argparse.Namespace) -> int:
    recall = _cutoffs(args.recall)
    qrels = runs.read_qrels(args.qrels)
    run = runs.read_trec_run(args.run)
    runs.check_overlap(qrels, run, args.qrels, args.run)
    figures = runs.evaluate(qrels, run, recall)
    out = Output()
    if args.json:
        out.line(json.dumps(figures))
    else:
        for heading, value in figures.items():
            out.line(f"{heading}\t{value:.4f}")
    out.flush()
    missing = sum(1 for qid in qrels if not run.get(qid))
    if missing and not args.quiet:
        print(f"{missing} of {len(qrels)} queries have no hit in {args.run}", file=sys.stderr)
    return 0


def _cutoffs(text: str) -> tuple[int, ...]:
    try:
        values = tuple(int(v) for v in text.split(","))
    except ValueError:
        values = ()
    if not values or min(values) < 1:
        raise UserError(f"--recall {text!r}: cut-offs from 1, separated by commas (1,5,20,100)")
    return values


def cmd_train(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    trained, empty = train_model(tokenizer, args.docs, args.model, args)
    note = f" ({empty} lines without words skipped)" if empty else ""
    print(f"trained on {trained} documents into {args.model}{note}", file=sys.stderr)
    if trained == 0:
        print(
            f"{PROG} train: warning: no documents; scan and encode need at least one",
            file=sys.stderr,
        )
    return 0


def cmd_scan(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    model = load_model(args.model)
    query = " ".join(args.query)
    results = scan(tokenizer, model, args.model, args.docs, query, args.top, args.quiet)
    out = Output()
    if not results:
        print(f"no document matches {query!r}", file=sys.stderr)
    for rank, (value, lineno, text) in enumerate(results, 1):
        out.line(f"{rank}\t{value:.4f}\tline {lineno}\t{runs.shorten(text, args.width)}")
    out.flush()
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    model = load_model(args.model)
    encode = encoder(model, args.query, args.model)
    out = Output()
    progress = Progress("encode", not args.quiet, input_size([args.docs]))
    for lineno, text, size in read_lines(args.docs):
        vector = encode(tokenizer.tokens(text))
        out.line(json.dumps({"line": lineno, "vector": vector}, ensure_ascii=False))
        progress.advance(size)
    out.flush()
    progress.finish()
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    docs = str(SAMPLE_DOCS)
    queries = [" ".join(args.query)] if args.query else list(DEMO_QUERIES)
    out = Output()
    with tempfile.TemporaryDirectory(prefix="vevuvuviriv-demo-") as folder:
        store = LocalIndex(str(Path(folder) / "index"))
        summary = index_files([docs], store=store, tokenizer=tokenizer, b=args.b, k1=args.k1)
        out.line(f"Indexed {summary.documents} documents of {docs} into a local index.")
        results = search(queries, store=store, k=args.top, tokenizer=tokenizer)
        for query, hits in zip(queries, results, strict=True):
            out.line("")
            shown = " ".join(tokenizer.tokens(query))
            out.line(f"query: {query}   (tokens: {shown})")
            if not hits:
                out.line("  no matching document")
            for rank, hit in enumerate(hits, 1):
                out.line(
                    f"  {rank}. {hit.score:.4f}  [{hit.line}] {runs.shorten(hit.text, args.width)}"
                )
    out.flush()
    return 0


def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from vevuvuviriv_serve.server import ServeConfig, serve
    except ImportError as error:
        raise UserError(
            f"serve needs the serve extra ({error.name} is missing): "
            "pip install 'vevuvuviriv[serve]'"
        ) from None
    if args.port > 65535:
        raise UserError(f"--port must be at most 65535, not {args.port}")
    if not args.drain >= 0:
        raise UserError(f"--drain must be 0 or more seconds, not {args.drain}")
    token = _write_token(args)
    index = args.index or DEFAULT_PATH
    config = ServeConfig(
        index=index,
        host=args.host,
        port=args.port,
        workers=args.workers or min(len(os.sched_getaffinity(0)), MAX_DEFAULT_WORKERS),
        threads=args.threads,
        cors=tuple(args.cors or ()),
        write_token=token,
        data_dir=args.data_dir,
        user_dict=args.user_dict,
        access_log=args.access_log,
        drain_seconds=args.drain,
    )

    def announce(line: str) -> None:  # where it listens, and that it stopped; not with -q
        if not args.quiet:
            print(f"{PROG} serve: {line}", file=sys.stderr)

    return serve(config, announce=announce)


def _write_token(args: argparse.Namespace) -> str | None:
    """The token of the write routes: --write-token-file, else $VEVUVUVIRIV_WRITE_TOKEN, else
    --write-token (seen by other users in the process list); None: no write routes."""
    token = None
    if args.write_token_file:
        try:
            token = Path(args.write_token_file).read_text(encoding="utf-8").strip()
        except (OSError, UnicodeDecodeError) as error:
            raise UserError(
                f"cannot read the token file {args.write_token_file}: {error}"
            ) from None
    token = token or os.environ.get(WRITE_TOKEN_VARIABLE) or args.write_token
    if token is not None and len(token) < 16:
        raise UserError("the write token must hold at least 16 characters")
    return token


# ---------------------------------------------------------------------------------------
# Arguments


def _shared_options() -> dict[str, argparse.ArgumentParser]:
    """Option groups that several commands share, by name."""
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--data-dir",
        metavar="DIR",
        help="folder with dict.txt, hmm_model.txt, idf.txt and stop_words.txt "
        "(default: the installed vevuvuviriv_data)",
    )
    common.add_argument(
        "--user-dict", metavar="PATH", help="user dictionary file(s), separated by '|' or ';'"
    )
    common.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    common.add_argument(
        "--debug",
        action="store_true",
        help="on errors, the traceback and the log of the store and the cluster as well",
    )

    tokens = argparse.ArgumentParser(add_help=False)
    tokens.add_argument(
        "--mode",
        choices=("search", "cut"),
        default="search",
        help="segmentation of documents and queries (default: search); "
        "train, scan and encode must use the same",
    )
    tokens.add_argument("--keep-stop-words", action="store_true", help="keep stop words as tokens")
    tokens.add_argument(
        "--bigrams",
        action=argparse.BooleanOptionalAction,
        default=MAIN_JOB_BIGRAMS,
        help="character bigrams of Chinese text as tokens beside the words (default: on); "
        "train, scan and encode must use the same",
    )

    bm25 = argparse.ArgumentParser(add_help=False)
    bm25.add_argument("--b", type=float, default=0.75, help="length normalisation (0.75)")
    bm25.add_argument("--k1", type=float, default=1.2, help="saturation (1.2)")

    store = argparse.ArgumentParser(add_help=False)
    where = store.add_mutually_exclusive_group()
    where.add_argument(
        "--index", metavar="PATH", help=f"local index folder (default: {DEFAULT_PATH})"
    )
    where.add_argument("--store", metavar="FILE.db", help="Milvus Lite file instead")
    where.add_argument("--uri", metavar="URI", help="Milvus server instead, e.g. http://host:19530")
    store.add_argument(
        "--name", help="index name in a Milvus store (--store, --uri; default: vevuvuviriv)"
    )
    store.add_argument(
        "--token-file",
        metavar="PATH",
        help=f"file holding the server's token or user:password (else ${TOKEN_VARIABLE})",
    )
    store.add_argument("--token", help=argparse.SUPPRESS)  # visible to others in `ps`
    return {"common": common, "tokens": tokens, "bm25": bm25, "store": store}


def _add_input_options(parser: argparse.ArgumentParser):
    """The options of the documents' input, which index and add share; returns their group."""
    parser.add_argument("--no-text", action="store_true", help="store no document text")
    records = parser.add_argument_group(
        "input formats",
        "Guessed from each input's extension (.jsonl .ndjson .tsv .csv .parquet .pq; a "
        "folder: one document a file, its relative path the id; else one document a line, "
        "numbered from 0), or forced with --format. JSON lines and Parquet: the id is "
        "'_id', else 'id' (a string or an integer); the text is 'title' and 'text' joined "
        "by a space, else 'contents'. TSV (no quoting) and CSV (RFC 4180): column 1 is the "
        "id, the text every other column (non-empty ones joined by a space). An empty "
        "record gives no document; a bad one stops the run naming it, and the index stays "
        "as it was.",
    )
    records.add_argument("--format", choices=FORMATS, help="the format of every input")
    records.add_argument(
        "--id-field",
        metavar="NAME",
        help="the id's field (JSON, Parquet) or column (a number from 1, or a header's name)",
    )
    records.add_argument(
        "--text-field",
        action="append",
        metavar="NAME",
        help="a text field or column; repeat for several, joined by a space (a title, a body)",
    )
    records.add_argument(
        "--header", action="store_true", help="TSV, CSV: the first line names the columns"
    )
    return records


def _add_memory_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--memory",
        type=_memory,
        default=DEFAULT_MEMORY,
        metavar="SIZE",
        help=f"a local index's buffer: documents are written as a segment when it holds "
        f"SIZE (512M, 2G; default {DEFAULT_MEMORY >> 20}M, at least {MIN_MEMORY >> 20}M); "
        "the run's memory stays about SIZE plus a few hundred MB, whatever the input",
    )


def _add_index_commands(commands, shared) -> None:
    index = commands.add_parser(
        "index",
        parents=[shared["common"], shared["tokens"], shared["bm25"], shared["store"]],
        help="index documents into the local index (or a Milvus store)",
        description="Segment every line of DOCS as one document and write a new index of "
        "them: into the local index, the documents' token counts in segments, written in "
        "bounded memory (--memory), weighed at query time with the BM25 statistics of the "
        "live documents; into a Milvus store (--store, --uri), BM25 trained (document "
        "frequencies) and the documents' sparse vectors and the model. The previous index "
        "stays until the new one is complete, and searches read it meanwhile.",
    )
    index.add_argument(
        "docs",
        nargs="+",
        metavar="DOCS",
        help="documents: files ('-': stdin; pipes are read as they come) or folders",
    )
    records = _add_input_options(index)
    records.add_argument(
        "--skip-bad",
        action="store_true",
        help="take a bad record, a line that is not UTF-8 or a folder's file that cannot be "
        "read (a name that is not UTF-8 included) as no document, and count them, rather "
        "than stop the run (a CSV file's broken quoting or bytes still stop it)",
    )
    _add_memory_option(index)
    cluster = index.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N", help="start a local Dask cluster")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="use a running Dask cluster")
    index.set_defaults(func=cmd_index)

    search_parser = commands.add_parser(
        "search",
        parents=[shared["common"], shared["store"]],
        help="the best documents of the index for a query",
        description="Encode QUERY with the store's model and print rank, score, source and "
        "text of the best documents.",
        epilog=runs.RECORD_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    search_parser.add_argument("query", nargs="*", metavar="QUERY", help="query text")
    search_parser.add_argument(
        "--queries",
        metavar="FILE",
        help="more queries: one a line, numbered from 1; a .tsv file holds qid<TAB>query "
        "lines, a .jsonl file '_id' and 'text' (BEIR's queries.jsonl); a query id given "
        "twice is refused",
    )
    search_parser.add_argument(
        "--queries-format", choices=FORMATS[:-1], help="the format of --queries FILE"
    )
    search_parser.add_argument("-k", "--top", type=int, default=10, help="results to show (10)")
    search_parser.add_argument(
        "--format", choices=("text", "json", "trec"), default="text", help="output (text)"
    )
    search_parser.add_argument("--json", action="store_true", help="JSON lines: --format json")
    search_parser.add_argument(
        "--tag", default=PROG, help=f"the run's name in --format trec ({PROG})"
    )
    search_parser.add_argument(
        "--width", type=int, default=80, help="characters of text shown (0: all; 80)"
    )
    search_parser.set_defaults(func=cmd_search)

    evaluate = commands.add_parser(
        "eval",
        help="MRR@10, recall@k and nDCG@10 of a TREC run",
        description="Evaluate RUN (a TREC run, as search --format trec writes) against the "
        "relevance judgements QRELS with ir-measures (trec_eval's measures; pip install "
        "'vevuvuviriv[eval]'). QRELS: 'qid 0 docid relevance' (TREC), 'qid docid relevance' "
        "(BEIR's TSV, a header allowed: a first line whose relevance reads 'score', "
        "'relevance', 'rel', 'label', 'grade' or 'judgement') or 'qid docid' (relevance 1), "
        "split at tabs or spaces. The figures are means over the queries of QRELS: one the "
        "run lacks counts as a miss; queries of the run without judgements are left out. A "
        "run that shares no query id or no document id with QRELS is refused (its figures "
        "would all be zero). Prints one 'measure<TAB>value' line each.",
    )
    evaluate.add_argument("--qrels", required=True, metavar="FILE", help="relevance judgements")
    evaluate.add_argument("run", metavar="RUN", help="TREC run file ('-': stdin)")
    evaluate.add_argument(
        "--recall", default="1,5,20,100", metavar="K,...", help="recall cut-offs (1,5,20,100)"
    )
    evaluate.add_argument("--json", action="store_true", help="one JSON object of the figures")
    evaluate.add_argument("-q", "--quiet", action="store_true", help="no note on stderr")
    evaluate.set_defaults(func=cmd_eval)


def _add_change_commands(commands, shared) -> None:
    add = commands.add_parser(
        "add",
        parents=[shared["common"], shared["store"]],
        help="add documents to an index (the local one, or a Milvus store)",
        description="Add the documents of DOCS (read as index reads them) to the index. A "
        "document whose id the index holds replaces it (deleted, and added last). The "
        "documents are cut with the index's tokenizer choices; a choice given that differs "
        "is refused. In a Milvus store (--store, --uri) the documents go in through Milvus's "
        "insert, encoded with the stored model: its statistics do not move (run index again "
        "to retrain).",
    )
    add.add_argument(
        "docs",
        nargs="+",
        metavar="DOCS",
        help="documents: files ('-': stdin; pipes are read as they come) or folders",
    )
    choices = add.add_argument_group(
        "tokenizer choices", "Default: the index's; a different one is refused."
    )
    choices.add_argument("--mode", choices=("search", "cut"))
    choices.add_argument("--keep-stop-words", action="store_true")
    choices.add_argument("--bigrams", action=argparse.BooleanOptionalAction, default=None)
    _add_input_options(add)
    _add_memory_option(add)
    add.set_defaults(func=cmd_add)

    remove = commands.add_parser(
        "delete",
        parents=[shared["common"], shared["store"]],
        help="delete documents from an index by their ids",
        description="Delete the documents whose ids are KEY (or the lines of --keys FILE): "
        "the id each document had in its input (JSON lines, TSV, ...), or, for plain lines, "
        "its position id. In a Milvus store through Milvus's delete by primary key. Exit "
        f"status 0 when every id was found; {UNKNOWN_KEYS_STATUS} when some found no document "
        "(the others are deleted; the summary counts them); 1 on an error (nothing deleted).",
    )
    remove.add_argument("key", nargs="*", metavar="KEY", help="a document's id")
    remove.add_argument("--keys", metavar="FILE", help="ids, one a line ('-': stdin)")
    remove.set_defaults(func=cmd_delete)

    optimize = commands.add_parser(
        "optimize",
        parents=[shared["common"], shared["store"]],
        help="merge a local index into one segment",
        description="Merge every segment of the local index into one, dropping deleted "
        "documents: searches then read one segment. Searches go on meanwhile, reading the "
        "last commit.",
    )
    optimize.set_defaults(func=cmd_optimize)


def _add_model_commands(commands, shared) -> None:
    common, tokens = shared["common"], shared["tokens"]
    train = commands.add_parser(
        "train",
        parents=[common, tokens, shared["bm25"]],
        help="train a BM25 model file on documents",
        description="Segment every line of DOCS as one document, train BM25 on them and "
        "write the model file MODEL. Lines without words are not counted as documents.",
    )
    train.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    train.add_argument("model", metavar="MODEL", help="model file to write (JSON)")
    train.set_defaults(func=cmd_train)

    scan_parser = commands.add_parser(
        "scan",
        parents=[common, tokens],
        help="rank the lines of a file for a query, without a store",
        description="Rank the lines of DOCS for QUERY by the dot product of the query's "
        "and each document's BM25 weights; print rank, score, line number and text of "
        "the top documents. Reads the whole file for every query.",
    )
    scan_parser.add_argument("model", metavar="MODEL", help="model file written by train")
    scan_parser.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    scan_parser.add_argument("query", nargs="+", metavar="QUERY", help="query text")
    scan_parser.add_argument("-k", "--top", type=int, default=10, help="results to show (10)")
    scan_parser.add_argument(
        "--width", type=int, default=80, help="characters of text shown (0: all; 80)"
    )
    scan_parser.set_defaults(func=cmd_scan)

    encode = commands.add_parser(
        "encode",
        parents=[common, tokens],
        help="write sparse vectors as JSON lines",
        description="Encode each line of DOCS and print one JSON object a line: "
        '{"line": N, "vector": {token: weight, ...}}.',
    )
    encode.add_argument("model", metavar="MODEL", help="model file written by train")
    encode.add_argument("docs", metavar="DOCS", help="texts, one a line ('-': stdin)")
    encode.add_argument(
        "--query", action="store_true", help="encode as queries (idf weights summing to 1)"
    )
    encode.set_defaults(func=cmd_encode)


def _parser() -> argparse.ArgumentParser:
    shared = _shared_options()
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Segment Chinese text, index it into a vector store and search it "
        "(word segmentation and BM25 sparse vectors).",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    cut = commands.add_parser(
        "cut",
        parents=[shared["common"]],
        help="segment text into words",
        description="Segment text: one output line per input line, words separated by "
        "spaces (whitespace of the input is not repeated). Reads the TEXT arguments, "
        "else the files, else standard input.",
    )
    cut.add_argument("text", nargs="*", metavar="TEXT", help="text to segment")
    cut.add_argument(
        "-f", "--file", action="append", metavar="FILE", help="file to segment ('-': stdin)"
    )
    cut.add_argument("--search", action="store_true", help="search cut (adds inner words)")
    cut.add_argument("-d", "--delimiter", default=" ", help="word separator (default: space)")
    cut.set_defaults(func=cmd_cut)

    _add_index_commands(commands, shared)
    _add_change_commands(commands, shared)
    _add_model_commands(commands, shared)

    demo = commands.add_parser(
        "demo",
        parents=[shared["common"], shared["tokens"], shared["bm25"]],
        help="index the bundled sample and answer a few queries",
        description="Index the bundled sample documents into a temporary local index "
        "and print ranked results for a few queries (or for QUERY).",
    )
    demo.add_argument("query", nargs="*", metavar="QUERY", help="your own query")
    demo.add_argument("-k", "--top", type=int, default=3, help="results per query (3)")
    demo.add_argument("--width", type=int, default=60, help="characters of text shown (60)")
    demo.set_defaults(func=cmd_demo)
    _add_serve_command(commands, shared)
    return parser


def _add_serve_command(commands, shared) -> None:
    serve_parser = commands.add_parser(
        "serve",
        parents=[shared["common"]],
        help="an HTTP API and a search page over the local index",
        description="Serve the local index over HTTP (pip install 'vevuvuviriv[serve]'): "
        "GET /search?q=...&k=10 and POST /search (the records of search --format json), "
        "GET /documents/ID, /health, /stats, /openapi.json, and the search page at /. A new "
        "commit of the index is served without a restart; SIGTERM or Ctrl-C lets the "
        "requests in flight finish and exits with status 0.",
    )
    serve_parser.add_argument(
        "--index", metavar="PATH", help=f"local index folder (default: {DEFAULT_PATH})"
    )
    serve_parser.add_argument(
        "--host", default="127.0.0.1", help="address to listen on (127.0.0.1: this machine only)"
    )
    serve_parser.add_argument("--port", type=int, default=8080, help="port (8080; 0: any free)")
    serve_parser.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help=f"server processes (default: one a core, at most {MAX_DEFAULT_WORKERS})",
    )
    serve_parser.add_argument(
        "--threads",
        type=int,
        default=1,
        help="searches at once in each process (1; more costs a model in memory each)",
    )
    serve_parser.add_argument(
        "--cors",
        action="append",
        metavar="ORIGIN",
        help="let pages of ORIGIN (https://example.org) call the API; repeat for several",
    )
    serve_parser.add_argument(
        "--write-token-file",
        metavar="PATH",
        help=f"file holding the token of the write routes (else ${WRITE_TOKEN_VARIABLE}); "
        "without a token they do not exist",
    )
    serve_parser.add_argument("--write-token", help=argparse.SUPPRESS)  # visible in `ps`
    serve_parser.add_argument("--access-log", action="store_true", help="log every request")
    serve_parser.add_argument(
        "--drain",
        type=float,
        default=10.0,
        metavar="SECONDS",
        help="on SIGTERM, how long requests in flight may take to finish (10)",
    )
    serve_parser.set_defaults(func=cmd_serve)


class Terminated(BaseException):
    """SIGTERM, raised in the main thread like KeyboardInterrupt for SIGINT, so that the work
    under way is undone on the way out (a build abandoned, temporary files removed)."""


def _terminate(signum, frame) -> None:
    raise Terminated()


@contextlib.contextmanager
def _logging(debug: bool):
    """The log of the libraries under the command (the store's, the cluster's): left out
    unless --debug, where everything down to DEBUG goes to standard error. The error the
    command reports names what went wrong in one line either way."""
    root = logging.getLogger()
    saved = root.level
    if not debug:
        # gRPC's C core (under pymilvus) writes its own log lines to the stream, not through
        # Python's logging: read once, when the store is first reached.
        os.environ.setdefault("GRPC_VERBOSITY", "NONE")
    if debug:
        logging.basicConfig(level=logging.DEBUG, format="%(name)s: %(levelname)s: %(message)s")
        root.setLevel(logging.DEBUG)
        logging.getLogger(DEBUG_LOGGER).setLevel(logging.DEBUG)
    try:
        yield
    finally:
        root.setLevel(saved)
        logging.getLogger(DEBUG_LOGGER).setLevel(logging.NOTSET)


@contextlib.contextmanager
def _terminable():
    """Turns SIGTERM into Terminated while the command runs (main thread only)."""
    try:
        previous = signal.signal(signal.SIGTERM, _terminate)
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _check_numbers(args: argparse.Namespace) -> None:
    """Refuses numeric options out of range before a command does anything (demo -k 0 is
    refused before the sample is indexed), by the rules the pipeline's functions apply."""
    counts = {
        "top": ("--top", 1),
        "workers": ("--workers", 1),
        "width": ("--width", 0),
        "threads": ("--threads", 1),
        "port": ("--port", 0),
    }
    for attribute, (option, minimum) in counts.items():
        value = getattr(args, attribute, None)
        if value is not None:
            arguments.count(option, value, minimum)
    if getattr(args, "b", None) is not None:
        arguments.b_value("--b", args.b)
    if getattr(args, "k1", None) is not None:
        arguments.k1_value("--k1", args.k1)


def _in_command_terms(error: PipelineError) -> str:
    """The error's line, its remedy named as this command's user takes it."""
    if isinstance(error, NotIndexed):
        return f"{error.problem}; run {PROG} index {'again' if error.again else 'first'}"
    return str(error)


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    debug = getattr(args, "debug", False)
    try:
        with _terminable(), _logging(debug):
            check_arguments(sys.argv[1:] if argv is None else argv)
            _check_numbers(args)
            return args.func(args)
    except PipelineError as error:
        sys.stdout.flush()
        if debug:
            traceback.print_exc()
        print(f"{PROG}: error: {_in_command_terms(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 128 + signal.SIGTERM
    except BrokenPipeError:
        # The reader went away (for example `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
