"""BM25 model files and the linear scan: training a model file, loading it, encoding tokens
with it and ranking the lines of a file by the dot product of query and document weights.

These serve the commands that work on a model file (`train`, `scan`, `encode`). The scan
weighs the query and the lines in the module's native pass (BM25.encode_texts, the path of
every store's queries) and scores them with BM25.scores, SCAN_LINES lines at a time.
"""

from __future__ import annotations

import heapq
import sys
from collections.abc import Callable

from vevuvuviriv_pipeline import Tokenizer, encoding
from vevuvuviriv_pipeline.text import decode_text, input_size, open_input, read_lines

from vevuvuviriv_cli.textio import Progress, UserError

SCAN_LINES = 4096  # lines of a scan weighed and scored at once: memory stays small


def new_bm25(b: float, k1: float):
    import vevuvuviriv

    return vevuvuviriv.BM25(b, k1)


def load_model(path: str):
    """Returns a BM25 encoder restored from a model file written by `train`."""
    stream = open_input(path)
    try:
        raw = stream.read()
    except OSError as error:
        raise UserError(f"cannot read {path}: {error.strerror or error}") from None
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()
    text = decode_text(raw, path)
    if not text.strip():
        raise UserError(f"{path}: empty file, not a model written by train")
    try:
        return encoding.loads(text)
    except encoding.ModelTextError as error:
        raise UserError(f"{path}: not a model written by train ({error})") from None


def encoder(model, query: bool, model_path: str) -> Callable[[list[str]], dict[str, float]]:
    """Returns the model's query or document encoder, with a clear error for an empty model."""
    encode = model.encode_query if query else model.encode_document

    def run(tokens: list[str]) -> dict[str, float]:
        if tokens:  # no tokens need no weights
            _check_documents(model, model_path)
        return encode(tokens)

    return run


def _check_documents(model, model_path: str) -> None:
    """A model of no documents has no average length to weigh by: a clear error."""
    if model.doc_count == 0:
        raise UserError(
            f"{model_path}: the model holds no documents; "
            "train it on a collection with at least one non-empty line"
        )


def train_model(tokenizer: Tokenizer, docs: str, model_path: str, args) -> tuple[int, int]:
    """Trains a BM25 model on the lines of docs and writes it to model_path.

    Returns (documents trained, lines without any token).
    """
    bm25 = new_bm25(args.b, args.k1)
    trained = empty = 0
    progress = Progress("train", not args.quiet, input_size([docs]))
    for _lineno, text, size in read_lines(docs):
        tokens = tokenizer.tokens(text)
        if tokens:
            bm25.train(tokens)
            trained += 1
        else:
            empty += 1
        progress.advance(size)
    progress.finish()
    try:
        bm25.dump(model_path)
    except RuntimeError as error:
        raise UserError(f"cannot write {model_path}: {error}") from None
    return trained, empty


def scan(
    tokenizer: Tokenizer, model, model_path: str, docs: str, query: str, top: int, quiet: bool
) -> list[tuple[float, int, str]]:
    """Returns up to top (score, line number, text) of docs with a positive score for the
    query, best first; equal scores keep file order."""
    from vevuvuviriv import BM25

    if not tokenizer.tokens(query):
        raise UserError(f"the query {query!r} has no words to search for")
    _check_documents(model, model_path)
    jieba, options = tokenizer.jieba(), tokenizer.native_options()
    query_row = model.encode_texts(jieba, [query], kind="queries", **options)
    best: list[tuple[float, int, str]] = []

    def rank(lines: list[tuple[int, str]]) -> None:
        rows = model.encode_texts(jieba, [text for _, text in lines], **options)
        values = BM25.scores(query_row, rows)[0].tolist()
        for (lineno, text), value in zip(lines, values, strict=True):
            if value <= 0.0:
                continue
            item = (value, -lineno, text)
            if len(best) < top:
                heapq.heappush(best, item)
            elif item > best[0]:
                heapq.heapreplace(best, item)

    progress = Progress("scan", not quiet, input_size([docs]))
    lines: list[tuple[int, str]] = []
    for lineno, text, size in read_lines(docs):
        progress.advance(size)
        lines.append((lineno, text))
        if len(lines) == SCAN_LINES:
            rank(lines)
            lines = []
    if lines:
        rank(lines)
    progress.finish()
    return [(value, -neg, text) for value, neg, text in sorted(best, reverse=True)]
