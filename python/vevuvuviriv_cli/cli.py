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
import heapq
import json
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import BinaryIO

PROG = "vevuvuviriv"
SAMPLE_DOCS = Path(__file__).resolve().parent / "sample_docs.txt"
DEMO_QUERIES = ("自然语言处理", "北京的博物馆", "健康饮食", "学生学习", "足球比赛")

# Progress lines start once a command has run this long, then repeat at this interval (s).
PROGRESS_DELAY = 2.0
PROGRESS_INTERVAL = 5.0


class UserError(Exception):
    """A mistake in the input or the arguments: reported in one line, without a traceback."""


# ---------------------------------------------------------------------------------------
# Input


def _open_input(path: str) -> BinaryIO:
    if path == "-":
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as error:
        raise UserError(f"cannot read {path}: {error.strerror or error}") from None


def _decode(raw: bytes, name: str, first_line: int = 1) -> str:
    """Returns raw decoded as UTF-8; raises UserError naming the file and line otherwise.

    first_line is the line number of the first line in raw.
    """
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        lineno = first_line + raw.count(b"\n", 0, error.start)
        column = error.start - raw.rfind(b"\n", 0, error.start)
        raise UserError(
            f"{name}:{lineno}: invalid UTF-8 (byte 0x{raw[error.start]:02x} at byte "
            f"{column} of the line)"
        ) from None


def input_size(paths: list[str]) -> int | None:
    """Returns the total size of the input files, or None if one is not a regular file."""
    total = 0
    for path in paths:
        if path == "-" or not os.path.isfile(path):
            return None
        total += os.path.getsize(path)
    return total


class Progress:
    """Reports progress on standard error for inputs that take a while.

    Silent for commands that finish within PROGRESS_DELAY seconds.
    """

    def __init__(self, action: str, enabled: bool, total_bytes: int | None = None) -> None:
        self.action = action
        self.enabled = enabled
        self.total_bytes = total_bytes
        self.started = time.monotonic()
        self.next_report = self.started + PROGRESS_DELAY
        self.reported = False
        self.lines = 0
        self.done_bytes = 0

    def advance(self, line_bytes: int) -> None:
        """Counts one line of line_bytes bytes read."""
        self.lines += 1
        self.done_bytes += line_bytes
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self.next_report:
            return
        self.next_report = now + PROGRESS_INTERVAL
        self.reported = True
        share = ""
        if self.total_bytes:
            share = f" ({100.0 * self.done_bytes / self.total_bytes:.0f}%)"
        print(f"{PROG} {self.action}: {self.lines} lines{share}", file=sys.stderr, flush=True)

    def finish(self) -> None:
        if self.reported:
            elapsed = time.monotonic() - self.started
            print(
                f"{PROG} {self.action}: {self.lines} lines in {elapsed:.1f} s",
                file=sys.stderr,
                flush=True,
            )


def read_lines(path: str, progress: Progress | None = None) -> Iterator[tuple[int, str]]:
    """Yields (line number, text) for each line of a UTF-8 file, without its line end.

    Raises UserError naming the file and line for bytes that are not UTF-8.
    """
    name = "<stdin>" if path == "-" else path
    stream = _open_input(path)
    try:
        lineno = 0
        try:
            for raw in stream:
                lineno += 1
                size = len(raw)
                if raw.endswith(b"\n"):
                    raw = raw[:-1]
                if raw.endswith(b"\r"):
                    raw = raw[:-1]
                text = _decode(raw, name, lineno)
                if lineno == 1 and text.startswith("\ufeff"):
                    text = text[1:]
                yield lineno, text
                if progress is not None:
                    progress.advance(size)
        except OSError as error:
            raise UserError(f"cannot read {name}: {error.strerror or error}") from None
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()


# ---------------------------------------------------------------------------------------
# Output


class Output:
    """UTF-8 lines to standard output, whatever the locale."""

    def __init__(self) -> None:
        self.stream = sys.stdout.buffer

    def line(self, text: str) -> None:
        self.stream.write(text.encode("utf-8", "surrogateescape") + b"\n")

    def flush(self) -> None:
        self.stream.flush()


# ---------------------------------------------------------------------------------------
# Segmenter and tokens


# Segmenters already built in this process, by their five paths: building one reads the
# whole dictionary, and main() may be called many times from one program.
_SEGMENTERS: dict[tuple[str, ...], object] = {}


class Tokenizer:
    """The segmenter with its default data (or the data named by the options), and the
    turning of text into BM25 tokens: the search cut (or the mixed cut), without
    whitespace and, unless kept, without stop words."""

    def __init__(self, args: argparse.Namespace) -> None:
        try:
            import vevuvuviriv
        except ImportError as error:
            raise UserError(f"cannot import the module vevuvuviriv: {error}") from None
        paths = _data_paths(args)
        for key, value in paths.items():
            if value and key != "user_dict_path" and not Path(value).is_file():
                raise UserError(f"missing data file {value}")
        if paths["user_dict_path"]:
            pieces = paths["user_dict_path"].replace(";", "|").split("|")
            if pieces[-1] == "":  # a trailing separator names no further file
                pieces.pop()
            for user_path in pieces:
                if not Path(user_path).is_file():
                    raise UserError(f"cannot read user dictionary {user_path}")
        key = tuple(paths.values())
        if key not in _SEGMENTERS:
            try:
                _SEGMENTERS[key] = vevuvuviriv.Jieba(**paths)
            except Exception as error:  # the engine reports unusable data in several ways
                raise UserError(f"cannot load the segmenter data: {error}") from None
        self.jieba = _SEGMENTERS[key]
        self.search = getattr(args, "mode", "search") == "search"
        self.stop_words: frozenset[str] = frozenset()
        if not getattr(args, "keep_stop_words", True):
            self.stop_words = _read_stop_words(paths["stop_word_path"])

    def cut(self, text: str, search: bool = False) -> list[str]:
        return self.jieba.cut_for_search(text) if search else self.jieba.cut(text)

    def tokens(self, text: str) -> list[str]:
        words = self.cut(text, self.search)
        return [w for w in words if not w.isspace() and w not in self.stop_words]


def _data_paths(args: argparse.Namespace) -> dict[str, str]:
    if args.data_dir is not None:
        from vevuvuviriv_data import DATA_FILES

        folder = Path(args.data_dir)
        paths = {key: str(folder / name) for key, name in DATA_FILES.items()}
        paths["user_dict_path"] = ""
    else:
        try:
            from vevuvuviriv_data import default_paths

            paths = default_paths()
        except FileNotFoundError as error:
            raise UserError(str(error)) from None
    if args.user_dict:
        paths["user_dict_path"] = args.user_dict
    return {
        key: paths[key]
        for key in ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")
    }


def _read_stop_words(path: str) -> frozenset[str]:
    try:
        text = Path(path).read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise UserError(f"cannot read stop words {path}: {error}") from None
    return frozenset(w.rstrip("\r") for w in text.split("\n") if w.rstrip("\r"))


def _text_lines(texts: Iterable[str]) -> Iterator[str]:
    """Yields the lines of command-line texts; raises UserError for bytes that are not UTF-8."""
    for index, text in enumerate(texts, 1):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise UserError(f"argument {index}: invalid UTF-8") from None
        for line in text.split("\n"):
            yield line.rstrip("\r")


# ---------------------------------------------------------------------------------------
# BM25 model


def _new_bm25(args: argparse.Namespace):
    import vevuvuviriv

    return vevuvuviriv.BM25(args.b, args.k1)


def load_model(path: str):
    """Returns a BM25 encoder restored from a model file written by `index`."""
    import vevuvuviriv

    stream = _open_input(path)
    try:
        raw = stream.read()
    except OSError as error:
        raise UserError(f"cannot read {path}: {error.strerror or error}") from None
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()
    text = _decode(raw, path)
    if not text.strip():
        raise UserError(f"{path}: empty file, not a model written by index")
    model = vevuvuviriv.BM25()
    try:
        model.load(text)
    except (RuntimeError, ValueError, IndexError) as error:
        raise UserError(f"{path}: not a model written by index ({error})") from None
    return model


def _encoder(model, query: bool, model_path: str) -> Callable[[list[str]], dict[str, float]]:
    encode = model.encode_query if query else model.encode_document

    def run(tokens: list[str]) -> dict[str, float]:
        try:
            return encode(tokens)
        except RuntimeError as error:
            raise UserError(
                f"{model_path}: the model holds no documents ({error}); "
                "index a collection with at least one non-empty line"
            ) from None

    return run


def score(query: dict[str, float], document: dict[str, float]) -> float:
    """Returns the BM25 score: the dot product of query and document weights."""
    return sum(weight * document[token] for token, weight in query.items() if token in document)


# ---------------------------------------------------------------------------------------
# Commands


def cmd_cut(args: argparse.Namespace) -> int:
    tokenizer = Tokenizer(args)
    out = Output()
    files = args.file or ([] if args.text else ["-"])
    for path in files:
        if path != "-" and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise UserError(f"cannot read {path}: not a readable file")
    progress = Progress("cut", not args.quiet, input_size(files))
    sources: list[Iterable[str]] = []
    if args.text:
        sources.append(_text_lines(args.text))
    for path in files:
        sources.append(text for _lineno, text in read_lines(path, progress))
    for source in sources:
        for text in source:
            words = tokenizer.cut(text, args.search)
            out.line(args.delimiter.join(w for w in words if not w.isspace()))
    out.flush()
    progress.finish()
    return 0


def index_documents(tokenizer: Tokenizer, docs: str, model_path: str, args) -> tuple[int, int]:
    """Trains a BM25 model on the lines of docs and writes it to model_path.

    Returns (documents trained, lines without any token).
    """
    bm25 = _new_bm25(args)
    trained = empty = 0
    progress = Progress("index", not args.quiet, input_size([docs]))
    for _lineno, text in read_lines(docs, progress):
        tokens = tokenizer.tokens(text)
        if tokens:
            bm25.train(tokens)
            trained += 1
        else:
            empty += 1
    progress.finish()
    try:
        bm25.dump(model_path)
    except RuntimeError as error:
        raise UserError(f"cannot write {model_path}: {error}") from None
    return trained, empty


def cmd_index(args: argparse.Namespace) -> int:
    tokenizer = Tokenizer(args)
    trained, empty = index_documents(tokenizer, args.docs, args.model, args)
    note = f" ({empty} lines without words skipped)" if empty else ""
    print(f"indexed {trained} documents into {args.model}{note}", file=sys.stderr)
    if trained == 0:
        print(
            f"{PROG} index: warning: no documents; search and encode need at least one",
            file=sys.stderr,
        )
    return 0


def search_documents(
    tokenizer: Tokenizer, model, model_path: str, docs: str, query: str, top: int, quiet: bool
) -> list[tuple[float, int, str]]:
    """Returns up to top (score, line number, text) of docs with a positive score for the
    query, best first; equal scores keep file order."""
    query_tokens = tokenizer.tokens(query)
    if not query_tokens:
        raise UserError(f"the query {query!r} has no words to search for")
    query_vector = _encoder(model, True, model_path)(query_tokens)
    encode_document = _encoder(model, False, model_path)
    best: list[tuple[float, int, str]] = []
    progress = Progress("search", not quiet, input_size([docs]))
    for lineno, text in read_lines(docs, progress):
        value = score(query_vector, encode_document(tokenizer.tokens(text)))
        if value <= 0.0:
            continue
        item = (value, -lineno, text)
        if len(best) < top:
            heapq.heappush(best, item)
        elif item > best[0]:
            heapq.heapreplace(best, item)
    progress.finish()
    return [(value, -neg, text) for value, neg, text in sorted(best, reverse=True)]


def _shorten(text: str, width: int) -> str:
    if width <= 0 or len(text) <= width:
        return text
    return text[: width - 1] + "…"


def cmd_search(args: argparse.Namespace) -> int:
    if args.top < 1:
        raise UserError("--top must be at least 1")
    tokenizer = Tokenizer(args)
    model = load_model(args.model)
    query = " ".join(args.query)
    results = search_documents(tokenizer, model, args.model, args.docs, query, args.top, args.quiet)
    out = Output()
    if not results:
        print(f"no document matches {query!r}", file=sys.stderr)
    for rank, (value, lineno, text) in enumerate(results, 1):
        out.line(f"{rank}\t{value:.4f}\tline {lineno}\t{_shorten(text, args.width)}")
    out.flush()
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    tokenizer = Tokenizer(args)
    model = load_model(args.model)
    encode = _encoder(model, args.query, args.model)
    out = Output()
    progress = Progress("encode", not args.quiet, input_size([args.docs]))
    for lineno, text in read_lines(args.docs, progress):
        vector = encode(tokenizer.tokens(text))
        out.line(json.dumps({"line": lineno, "vector": vector}, ensure_ascii=False))
    out.flush()
    progress.finish()
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    tokenizer = Tokenizer(args)
    docs = str(SAMPLE_DOCS)
    queries = [" ".join(args.query)] if args.query else list(DEMO_QUERIES)
    out = Output()
    with tempfile.TemporaryDirectory(prefix="vevuvuviriv-demo-") as folder:
        model_path = str(Path(folder) / "model.json")
        trained, _ = index_documents(tokenizer, docs, model_path, args)
        out.line(f"Indexed {trained} documents of {docs}")
        out.line("BM25 model written with BM25.dump and read back with BM25.load.")
        model = load_model(model_path)
        for query in queries:
            out.line("")
            shown = " ".join(tokenizer.tokens(query))
            out.line(f"query: {query}   (tokens: {shown})")
            results = search_documents(
                tokenizer, model, model_path, docs, query, args.top, args.quiet
            )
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
    except UserError as error:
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
