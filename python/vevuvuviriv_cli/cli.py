"""The vevuvuviriv command: segment, index, search and encode Chinese text.

    vevuvuviriv cut 我们在北京大学学习               # words separated by spaces
    vevuvuviriv index docs.txt model.json            # one document a line
    vevuvuviriv search model.json docs.txt 自然语言   # top documents with scores
    vevuvuviriv encode model.json docs.txt           # JSON lines of sparse vectors
    vevuvuviriv demo                                 # all of it on the bundled sample

Input files are UTF-8 text, one document (or sentence) a line; "-" reads standard input.
A user mistake (a missing file, invalid UTF-8, a file that is not a model) ends with one
"vevuvuviriv: error: ..." line on standard error and exit status 1; usage errors exit
with status 2.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from collections.abc import Iterable
from pathlib import Path

from vevuvuviriv_pipeline import PipelineError, Tokenizer
from vevuvuviriv_pipeline.text import input_size, read_lines

from vevuvuviriv_cli.retrieval import encoder, load_model, scan, train_model
from vevuvuviriv_cli.textio import PROG, Output, Progress, UserError, held_engine_log, text_lines

SAMPLE_DOCS = Path(__file__).resolve().parent / "sample_docs.txt"
DEMO_QUERIES = ("自然语言处理", "北京的博物馆", "健康饮食", "学生学习", "足球比赛")


def tokenizer_from(args: argparse.Namespace) -> Tokenizer:
    """Returns the tokenizer the options ask for, with its segmenter loaded."""
    tokenizer = Tokenizer.from_data(
        args.data_dir,
        args.user_dict,
        mode="default" if getattr(args, "mode", "search") == "cut" else "search",
        drop_stop_words=not getattr(args, "keep_stop_words", True),
    )
    with held_engine_log():
        return tokenizer.load()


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


def cmd_index(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    trained, empty = train_model(tokenizer, args.docs, args.model, args)
    note = f" ({empty} lines without words skipped)" if empty else ""
    print(f"indexed {trained} documents into {args.model}{note}", file=sys.stderr)
    if trained == 0:
        print(
            f"{PROG} index: warning: no documents; search and encode need at least one",
            file=sys.stderr,
        )
    return 0


def _shorten(text: str, width: int) -> str:
    if width <= 0 or len(text) <= width:
        return text
    return text[: width - 1] + "…"


def cmd_search(args: argparse.Namespace) -> int:
    if args.top < 1:
        raise UserError("--top must be at least 1")
    tokenizer = tokenizer_from(args)
    model = load_model(args.model)
    query = " ".join(args.query)
    results = scan(tokenizer, model, args.model, args.docs, query, args.top, args.quiet)
    out = Output()
    if not results:
        print(f"no document matches {query!r}", file=sys.stderr)
    for rank, (value, lineno, text) in enumerate(results, 1):
        out.line(f"{rank}\t{value:.4f}\tline {lineno}\t{_shorten(text, args.width)}")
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
        model_path = str(Path(folder) / "model.json")
        trained, _ = train_model(tokenizer, docs, model_path, args)
        out.line(f"Indexed {trained} documents of {docs}")
        out.line("BM25 model written with BM25.dump and read back with BM25.load.")
        model = load_model(model_path)
        for query in queries:
            out.line("")
            shown = " ".join(tokenizer.tokens(query))
            out.line(f"query: {query}   (tokens: {shown})")
            results = scan(tokenizer, model, model_path, docs, query, args.top, args.quiet)
            if not results:
                out.line("  no matching document")
            for rank, (value, lineno, text) in enumerate(results, 1):
                out.line(f"  {rank}. {value:.4f}  [{lineno}] {_shorten(text, args.width)}")
    out.flush()
    return 0


# ---------------------------------------------------------------------------------------
# Arguments


def _parser() -> argparse.ArgumentParser:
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

    tokens = argparse.ArgumentParser(add_help=False)
    tokens.add_argument(
        "--mode",
        choices=("search", "cut"),
        default="search",
        help="segmentation of documents and queries (default: search); "
        "index, search and encode must use the same",
    )
    tokens.add_argument("--keep-stop-words", action="store_true", help="keep stop words as tokens")

    bm25 = argparse.ArgumentParser(add_help=False)
    bm25.add_argument("--b", type=float, default=0.75, help="length normalisation (0.75)")
    bm25.add_argument("--k1", type=float, default=1.2, help="saturation (1.2)")

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Segment, index, search and encode Chinese text "
        "(word segmentation and BM25 sparse vectors).",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    cut = commands.add_parser(
        "cut",
        parents=[common],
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

    index = commands.add_parser(
        "index",
        parents=[common, tokens, bm25],
        help="train a BM25 model on documents",
        description="Segment every line of DOCS as one document, train BM25 on them and "
        "write the model file MODEL. Lines without words are not counted as documents.",
    )
    index.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    index.add_argument("model", metavar="MODEL", help="model file to write (JSON)")
    index.set_defaults(func=cmd_index)

    search = commands.add_parser(
        "search",
        parents=[common, tokens],
        help="rank documents for a query",
        description="Rank the lines of DOCS for QUERY by the dot product of the query's "
        "and each document's BM25 weights; print rank, score, line number and text of "
        "the top documents.",
    )
    search.add_argument("model", metavar="MODEL", help="model file written by index")
    search.add_argument("docs", metavar="DOCS", help="documents, one a line ('-': stdin)")
    search.add_argument("query", nargs="+", metavar="QUERY", help="query text")
    search.add_argument("-k", "--top", type=int, default=10, help="results to show (10)")
    search.add_argument(
        "--width", type=int, default=80, help="characters of text shown (0: all; 80)"
    )
    search.set_defaults(func=cmd_search)

    encode = commands.add_parser(
        "encode",
        parents=[common, tokens],
        help="write sparse vectors as JSON lines",
        description="Encode each line of DOCS and print one JSON object a line: "
        '{"line": N, "vector": {token: weight, ...}}.',
    )
    encode.add_argument("model", metavar="MODEL", help="model file written by index")
    encode.add_argument("docs", metavar="DOCS", help="texts, one a line ('-': stdin)")
    encode.add_argument(
        "--query", action="store_true", help="encode as queries (idf weights summing to 1)"
    )
    encode.set_defaults(func=cmd_encode)

    demo = commands.add_parser(
        "demo",
        parents=[common, tokens, bm25],
        help="index the bundled sample and answer a few queries",
        description="Index the bundled sample documents and print ranked results for a "
        "few queries (or for QUERY).",
    )
    demo.add_argument("query", nargs="*", metavar="QUERY", help="your own query")
    demo.add_argument("-k", "--top", type=int, default=3, help="results per query (3)")
    demo.add_argument("--width", type=int, default=60, help="characters of text shown (60)")
    demo.set_defaults(func=cmd_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        return args.func(args)
    except PipelineError as error:
        sys.stdout.flush()
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (for example `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
