"""The command line's arguments: one parser per command, and the option groups they share.

    args = parse(["search", "北京"])    # argparse.Namespace; args.command_code: its code

Only the parser of the command asked for gets its options: each command's options name
constants of the modules that command uses (input formats, the memory budget), and building
them for every command would import every module at every start. The other commands get a
parser with their one-line help only, which is all the main help shows.

Spellings kept for scripts (each works as before and adds one note on standard error):
`--format` of index and add (now `--input-format`), `--format` of search (now
`--output-format`), `--mode search|cut` (now `--search-cut` / `--no-search-cut`) and cut's
`--search` (now `--search-cut`).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable

from vevuvuviriv_cli.textio import PROG

TOKEN_VARIABLE = "VEVUVUVIRIV_TOKEN"
WRITE_TOKEN_VARIABLE = "VEVUVUVIRIV_WRITE_TOKEN"
UNKNOWN_KEYS_STATUS = 3  # delete: some ids matched no document (the others were deleted)
# serve's processes unless told: one a core, but each holds its own model and segmenter (about
# 300 MB for the 56 MB corpus), so not one a core of a large machine.
MAX_DEFAULT_WORKERS = 4

START_UP_HELP = """\
start-up:
  Each run starts an interpreter, imports what a search needs (the native
  modules and the command's own, about 0.05 s; not numpy), opens the index's
  last commit (its segments mapped, its model file checked but not parsed:
  the queries' tokens are looked up in it) and loads the segmenter's data
  once: parsed by the first run (about 0.1 s) and kept as an image in the
  cache folder ($VEVUVUVIRIV_CACHE_DIR, else vevuvuviriv in the user's cache
  folder), which later runs read back in about 0.02 s. About 0.15 s from
  start to exit on a 2-core machine with a little load; each query itself
  takes well under a millisecond. Give many queries to one run (QUERY words
  and --queries FILE), or keep the index open: the Python API
  (vevuvuviriv_pipeline.LocalSearcher) or `vevuvuviriv serve`.
"""


def parse(argv: list[str]) -> argparse.Namespace:
    """The parsed arguments; exits with status 2 (and argparse's message) on a usage error."""
    return parser(argv[0] if argv else None).parse_args(argv)


def parser(command: str | None = None) -> argparse.ArgumentParser:
    """The command line's parser with every option of `command` (None: of none)."""
    main = argparse.ArgumentParser(
        prog=PROG,
        description="Segment Chinese text, index it into a vector store and search it "
        "(word segmentation and BM25 sparse vectors).",
    )
    commands = main.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, (summary, build) in COMMANDS.items():
        sub = commands.add_parser(name, help=summary)
        if name == command:
            build(sub)
    return main


class Deprecated(argparse.Action):
    """An old spelling of an option: sets what the new one sets (through `convert`) and notes
    the new spelling on standard error. Hidden from the help."""

    def __init__(self, option_strings, dest, *, instead: str, convert: Callable, **kwargs):
        kwargs.setdefault("nargs", 0)
        super().__init__(option_strings, dest, help=argparse.SUPPRESS, **kwargs)
        self.instead = instead
        self.convert = convert

    def __call__(self, parser, namespace, values, option_string=None) -> None:
        value = self.convert(values)
        setattr(namespace, self.dest, value)
        given = option_string if not isinstance(values, str) else f"{option_string} {values}"
        instead = self.instead.format(value=value, no="" if value else "no-")
        print(f"{PROG}: note: {given} is deprecated; use {instead}", file=sys.stderr)


def _runs(sub: argparse.ArgumentParser, module: str, function: str) -> None:
    """Names the code of the command: a function of a module of vevuvuviriv_cli.commands."""
    sub.set_defaults(command_code=(module, function))


# ---------------------------------------------------------------------------------------------
# Option groups that several commands share


def _common(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--data-dir",
        metavar="DIR",
        help="folder with dict.txt, hmm_model.txt, idf.txt and stop_words.txt "
        "(default: the installed vevuvuviriv_data)",
    )
    sub.add_argument(
        "--user-dict", metavar="PATH", help="user dictionary file(s), separated by '|' or ';'"
    )
    sub.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    sub.add_argument(
        "--debug",
        action="store_true",
        help="on errors, the traceback and the log of the store and the cluster as well",
    )


def _search_cut(sub, *, default: bool | None, help: str) -> None:  # noqa: A002
    """--search-cut / --no-search-cut, and --mode, its old spelling."""
    sub.add_argument(
        "--search-cut", action=argparse.BooleanOptionalAction, default=default, help=help
    )
    sub.add_argument(
        "--mode",
        dest="search_cut",
        nargs=None,
        choices=("search", "cut"),
        action=Deprecated,
        instead="--{no}search-cut",
        convert=lambda mode: mode == "search",
    )


def _tokens(sub: argparse.ArgumentParser) -> None:
    from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS

    _search_cut(
        sub,
        default=True,
        help="cut documents and queries with the search cut, which adds the dictionary words "
        "inside long words (default), or with the plain cut (--no-search-cut); train, scan "
        "and encode must use the same",
    )
    sub.add_argument("--keep-stop-words", action="store_true", help="keep stop words as tokens")
    sub.add_argument(
        "--bigrams",
        action=argparse.BooleanOptionalAction,
        default=MAIN_JOB_BIGRAMS,
        help="character bigrams of Chinese text as tokens beside the words (default: on); "
        "train, scan and encode must use the same",
    )


def _bm25(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--b", type=float, default=0.75, help="length normalisation (0.75)")
    sub.add_argument("--k1", type=float, default=1.2, help="saturation (1.2)")


def _store(sub: argparse.ArgumentParser) -> None:
    from vevuvuviriv_pipeline.folder import DEFAULT_PATH

    where = sub.add_mutually_exclusive_group()
    where.add_argument(
        "--index", metavar="PATH", help=f"local index folder (default: {DEFAULT_PATH})"
    )
    where.add_argument(
        "--store",
        metavar="WHERE",
        help="any store, its kind told by its name: a FILE.db is a Milvus Lite file, a server "
        "address (http://host:19530) a Milvus server, anything else a local index folder",
    )
    where.add_argument(
        "--uri", metavar="URI", help="Milvus store: a server address or a Milvus Lite FILE.db"
    )
    sub.add_argument("--name", help="index name in a Milvus store (default: vevuvuviriv)")
    sub.add_argument(
        "--token-file",
        metavar="PATH",
        help=f"file holding the server's token or user:password (else ${TOKEN_VARIABLE})",
    )
    sub.add_argument("--token", help=argparse.SUPPRESS)  # visible to others in `ps`


def _docs(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "docs",
        nargs="+",
        metavar="DOCS",
        help="documents: files ('-': stdin; pipes are read as they come) or folders",
    )


def _input(sub: argparse.ArgumentParser):
    """The options of the documents' input, which index and add share; returns their group."""
    from vevuvuviriv_pipeline.readers import FORMATS

    sub.add_argument("--no-text", action="store_true", help="store no document text")
    records = sub.add_argument_group(
        "input formats",
        "Guessed from each input's extension (.jsonl .ndjson .tsv .csv .parquet .pq; a "
        "folder: one document a file, its relative path the id; else one document a line, "
        "numbered from 0), or forced with --input-format. JSON lines and Parquet: the id is "
        "'_id', else 'id' (a string or an integer); the text is 'title' and 'text' joined "
        "by a space, else 'contents'. TSV (no quoting) and CSV (RFC 4180): column 1 is the "
        "id, the text every other column (non-empty ones joined by a space). An empty "
        "record gives no document; a bad one stops the run naming it, and the index stays "
        "as it was.",
    )
    records.add_argument(
        "--input-format",
        choices=FORMATS,
        metavar="FORMAT",
        help="the format of every input: " + ", ".join(FORMATS),
    )
    records.add_argument(
        "--format",
        dest="input_format",
        nargs=None,
        choices=FORMATS,
        action=Deprecated,
        instead="--input-format {value}",
        convert=str,
    )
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


def memory_size(text: str) -> int:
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


def _memory(sub: argparse.ArgumentParser) -> None:
    from vevuvuviriv_pipeline.segmented import DEFAULT_MEMORY, MIN_MEMORY

    sub.add_argument(
        "--memory",
        type=memory_size,
        default=DEFAULT_MEMORY,
        metavar="SIZE",
        help=f"a local index's buffer: documents are written as a segment when it holds "
        f"SIZE (512M, 2G; default {DEFAULT_MEMORY >> 20}M, at least {MIN_MEMORY >> 20}M); "
        "the run's memory stays about SIZE plus a few hundred MB, whatever the input",
    )


def _top_and_width(sub: argparse.ArgumentParser, top: int, width: int) -> None:
    sub.add_argument("-k", "--top", type=int, default=top, help=f"results to show ({top})")
    sub.add_argument(
        "--width", type=int, default=width, help=f"characters of text shown (0: all; {width})"
    )


# ---------------------------------------------------------------------------------------------
# The commands' own options


def _cut(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Segment text: one output line per input line, words separated by spaces "
        "(whitespace of the input is not repeated). Reads the TEXT arguments, else the "
        "files, else standard input."
    )
    _common(sub)
    sub.add_argument("text", nargs="*", metavar="TEXT", help="text to segment")
    sub.add_argument(
        "-f", "--file", action="append", metavar="FILE", help="file to segment ('-': stdin)"
    )
    sub.add_argument(
        "--search-cut",
        action=argparse.BooleanOptionalAction,
        default=False,
        help="the search cut, which adds the dictionary words inside long words (default: "
        "the plain cut)",
    )
    sub.add_argument(
        "--search",
        dest="search_cut",
        action=Deprecated,
        instead="--search-cut",
        convert=lambda _values: True,
    )
    sub.add_argument("-d", "--delimiter", default=" ", help="word separator (default: space)")
    _runs(sub, "texts", "cmd_cut")


def _index(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Segment every line of DOCS as one document and write a new index of them: into "
        "the local index, the documents' token counts in segments, written in bounded "
        "memory (--memory), weighed at query time with the BM25 statistics of the live "
        "documents; into a Milvus store (--store, --uri), BM25 trained (document "
        "frequencies) and the documents' sparse vectors and the model. The previous index "
        "stays until the new one is complete, and searches read it meanwhile."
    )
    for group in (_common, _tokens, _bm25, _store, _docs):
        group(sub)
    records = _input(sub)
    records.add_argument(
        "--skip-bad",
        action="store_true",
        help="take a bad record, a line that is not UTF-8 or a folder's file that cannot be "
        "read (a name that is not UTF-8 included) as no document, and count them, rather "
        "than stop the run (a CSV file's broken quoting or bytes still stop it)",
    )
    _memory(sub)
    cluster = sub.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N", help="start a local Dask cluster")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="use a running Dask cluster")
    _runs(sub, "writing", "cmd_index")


def _add(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Add the documents of DOCS (read as index reads them) to the index. A document "
        "whose id the index holds replaces it (deleted, and added last). The documents are "
        "cut with the index's tokenizer choices; a choice given that differs is refused. In "
        "a Milvus store (--store, --uri) the documents go in through Milvus's insert, "
        "encoded with the stored model: its statistics do not move (run index again to "
        "retrain)."
    )
    for group in (_common, _store, _docs):
        group(sub)
    choices = sub.add_argument_group(
        "tokenizer choices", "Default: the index's; a different one is refused."
    )
    _search_cut(choices, default=None, help="the search cut, or the plain cut (--no-search-cut)")
    choices.add_argument("--keep-stop-words", action="store_true")
    choices.add_argument("--bigrams", action=argparse.BooleanOptionalAction, default=None)
    _input(sub)
    _memory(sub)
    _runs(sub, "writing", "cmd_add")


def _delete(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Delete the documents whose ids are KEY (or the lines of --keys FILE): the id each "
        "document had in its input (JSON lines, TSV, ...), or, for plain lines, its "
        "position id. In a Milvus store through Milvus's delete by primary key. Exit "
        f"status 0 when every id was found; {UNKNOWN_KEYS_STATUS} when some found no "
        "document (the others are deleted; the summary counts them); 1 on an error "
        "(nothing deleted)."
    )
    _common(sub)
    _store(sub)
    sub.add_argument("key", nargs="*", metavar="KEY", help="a document's id")
    sub.add_argument("--keys", metavar="FILE", help="ids, one a line ('-': stdin)")
    _runs(sub, "writing", "cmd_delete")


def _optimize(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Merge every segment of the local index into one, dropping deleted documents: "
        "searches then read one segment. Searches go on meanwhile, reading the last commit."
    )
    _common(sub)
    _store(sub)
    _runs(sub, "writing", "cmd_optimize")


class _QueryFormats:
    """The formats a query file may have (every input format but a folder), read from the
    readers' table only when argparse checks a value or shows them: a search without
    --queries-format does not import the readers."""

    def _names(self) -> list[str]:
        from vevuvuviriv_pipeline.readers import FILE_FORMATS

        return list(FILE_FORMATS)

    def __iter__(self):
        return iter(self._names())

    def __contains__(self, value: object) -> bool:
        return value in self._names()


def _search(sub: argparse.ArgumentParser) -> None:
    from vevuvuviriv_cli.runs import RECORD_HELP

    sub.description = (
        "Encode QUERY with the store's model and print rank, score, source and text of the "
        "best documents."
    )
    sub.epilog = RECORD_HELP + "\n" + START_UP_HELP
    sub.formatter_class = argparse.RawDescriptionHelpFormatter
    _common(sub)
    _store(sub)
    sub.add_argument("query", nargs="*", metavar="QUERY", help="query text")
    sub.add_argument(
        "--queries",
        metavar="FILE",
        help="more queries: one a line, numbered from 1; a .tsv file holds qid<TAB>query "
        "lines, a .jsonl file '_id' and 'text' (BEIR's queries.jsonl); a query id given "
        "twice is refused",
    )
    sub.add_argument(
        "--queries-format",
        choices=_QueryFormats(),
        metavar="FORMAT",
        help="the format of --queries FILE: %(choices)s",
    )
    sub.add_argument("-k", "--top", type=int, default=10, help="results to show (10)")
    sub.add_argument(
        "--output-format",
        choices=("text", "json", "trec"),
        default="text",
        help="what is printed (text)",
    )
    sub.add_argument(
        "--format",
        dest="output_format",
        nargs=None,
        choices=("text", "json", "trec"),
        action=Deprecated,
        instead="--output-format {value}",
        convert=str,
    )
    sub.add_argument("--json", action="store_true", help="JSON lines: --output-format json")
    sub.add_argument("--tag", default=PROG, help=f"the run's name in --output-format trec ({PROG})")
    sub.add_argument("--width", type=int, default=80, help="characters of text shown (0: all; 80)")
    _runs(sub, "reading", "cmd_search")


def _eval(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Evaluate RUN (a TREC run, as search --output-format trec writes) against the "
        "relevance judgements QRELS with ir-measures (trec_eval's measures; pip install "
        "'vevuvuviriv[eval]'). QRELS: 'qid 0 docid relevance' (TREC), 'qid docid relevance' "
        "(BEIR's TSV, a header allowed: a first line whose relevance reads 'score', "
        "'relevance', 'rel', 'label', 'grade' or 'judgement') or 'qid docid' (relevance 1), "
        "split at tabs or spaces. The figures are means over the queries of QRELS: one the "
        "run lacks counts as a miss; queries of the run without judgements are left out. A "
        "run that shares no query id or no document id with QRELS is refused (its figures "
        "would all be zero). Prints one 'measure<TAB>value' line each."
    )
    sub.add_argument("--qrels", required=True, metavar="FILE", help="relevance judgements")
    sub.add_argument("run", metavar="RUN", help="TREC run file ('-': stdin)")
    sub.add_argument(
        "--recall", default="1,5,20,100", metavar="K,...", help="recall cut-offs (1,5,20,100)"
    )
    sub.add_argument("--json", action="store_true", help="one JSON object of the figures")
    sub.add_argument("-q", "--quiet", action="store_true", help="no note on stderr")
    _runs(sub, "reading", "cmd_eval")


def _train(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Segment every line of DOCS as one document, train BM25 on them and write the model "
        "file MODEL. Lines without words are not counted as documents."
    )
    for group in (_common, _tokens, _bm25):
        group(sub)
    sub.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    sub.add_argument("model", metavar="MODEL", help="model file to write (JSON)")
    _runs(sub, "texts", "cmd_train")


def _scan(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Rank the lines of DOCS for QUERY by the dot product of the query's and each "
        "document's BM25 weights; print rank, score, line number and text of the top "
        "documents. Reads the whole file for every query."
    )
    _common(sub)
    _tokens(sub)
    sub.add_argument("model", metavar="MODEL", help="model file written by train")
    sub.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    sub.add_argument("query", nargs="+", metavar="QUERY", help="query text")
    _top_and_width(sub, 10, 80)
    _runs(sub, "texts", "cmd_scan")


def _encode(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Encode each line of DOCS and print one JSON object a line: "
        '{"line": N, "vector": {token: weight, ...}}.'
    )
    _common(sub)
    _tokens(sub)
    sub.add_argument("model", metavar="MODEL", help="model file written by train")
    sub.add_argument("docs", metavar="DOCS", help="texts, one a line ('-': stdin)")
    sub.add_argument(
        "--query", action="store_true", help="encode as queries (idf weights summing to 1)"
    )
    _runs(sub, "texts", "cmd_encode")


def _demo(sub: argparse.ArgumentParser) -> None:
    sub.description = (
        "Index the bundled sample documents into a temporary local index and print ranked "
        "results for a few queries (or for QUERY)."
    )
    for group in (_common, _tokens, _bm25):
        group(sub)
    sub.add_argument("query", nargs="*", metavar="QUERY", help="your own query")
    _top_and_width(sub, 3, 60)
    _runs(sub, "service", "cmd_demo")


def _serve(sub: argparse.ArgumentParser) -> None:
    from vevuvuviriv_pipeline.folder import DEFAULT_PATH

    sub.description = (
        "Serve the local index over HTTP (pip install 'vevuvuviriv[serve]'): GET "
        "/search?q=...&k=10 and POST /search (the records of search --output-format json), "
        "GET /documents/ID, /health, /stats, /openapi.json, and the search page at /. A new "
        "commit of the index is served without a restart; SIGTERM or Ctrl-C lets the "
        "requests in flight finish and exits with status 0."
    )
    _common(sub)
    sub.add_argument(
        "--index", metavar="PATH", help=f"local index folder (default: {DEFAULT_PATH})"
    )
    sub.add_argument(
        "--host", default="127.0.0.1", help="address to listen on (127.0.0.1: this machine only)"
    )
    sub.add_argument("--port", type=int, default=8080, help="port (8080; 0: any free)")
    sub.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help=f"server processes (default: one a core, at most {MAX_DEFAULT_WORKERS})",
    )
    sub.add_argument(
        "--threads",
        type=int,
        default=1,
        help="searches at once in each process (1; more costs a model in memory each)",
    )
    sub.add_argument(
        "--cors",
        action="append",
        metavar="ORIGIN",
        help="let pages of ORIGIN (https://example.org) call the API; repeat for several",
    )
    sub.add_argument(
        "--write-token-file",
        metavar="PATH",
        help=f"file holding the token of the write routes (else ${WRITE_TOKEN_VARIABLE}); "
        "without a token they do not exist",
    )
    sub.add_argument("--write-token", help=argparse.SUPPRESS)  # visible in `ps`
    sub.add_argument("--access-log", action="store_true", help="log every request")
    sub.add_argument(
        "--drain",
        type=float,
        default=10.0,
        metavar="SECONDS",
        help="on SIGTERM, how long requests in flight may take to finish (10)",
    )
    _runs(sub, "service", "cmd_serve")


# Each command: its line in the main help, and what gives it its options.
COMMANDS: dict[str, tuple[str, Callable[[argparse.ArgumentParser], None]]] = {
    "cut": ("segment text into words", _cut),
    "index": ("index documents into the local index (or a Milvus store)", _index),
    "search": ("the best documents of the index for a query", _search),
    "eval": ("MRR@10, recall@k and nDCG@10 of a TREC run", _eval),
    "add": ("add documents to an index (the local one, or a Milvus store)", _add),
    "delete": ("delete documents from an index by their ids", _delete),
    "optimize": ("merge a local index into one segment", _optimize),
    "train": ("train a BM25 model file on documents", _train),
    "scan": ("rank the lines of a file for a query, without a store", _scan),
    "encode": ("write sparse vectors as JSON lines", _encode),
    "demo": ("index the bundled sample and answer a few queries", _demo),
    "serve": ("an HTTP API and a search page over the local index", _serve),
}
