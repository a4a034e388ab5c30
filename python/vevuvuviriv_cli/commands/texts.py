"""The commands on text and model files, without a store: cut, train, scan, encode."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Iterable

from vevuvuviriv_pipeline.text import input_size, read_lines

from vevuvuviriv_cli import runs
from vevuvuviriv_cli.commands.common import tokenizer_from
from vevuvuviriv_cli.options import PROG
from vevuvuviriv_cli.textio import Output, Progress, UserError, text_lines


def cmd_cut(args: argparse.Namespace) -> int:
    tokenizer = tokenizer_from(args)
    out = Output()
    files = args.file or ([] if args.text else ["-"])
    for path in files:
        if path != "-" and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            raise UserError(f"cannot read {path}: not a readable file")
    progress = Progress("cut", not args.quiet, input_size(files))
    for text in _cut_sources(args.text, files, progress):
        words = tokenizer.cut(text, args.search_cut)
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


def cmd_train(args: argparse.Namespace) -> int:
    from vevuvuviriv_cli.retrieval import train_model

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
    from vevuvuviriv_cli.retrieval import load_model, scan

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
    from vevuvuviriv_cli.retrieval import encoder, load_model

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
