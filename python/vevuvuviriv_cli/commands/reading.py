"""The commands that read an index or a run: search, eval."""

from __future__ import annotations

import argparse
import json
import sys

from vevuvuviriv_cli import runs
from vevuvuviriv_cli.commands.common import data_tokenizer, store_from
from vevuvuviriv_cli.textio import Output, UserError


def cmd_search(args: argparse.Namespace) -> int:
    fmt = "json" if args.json else args.output_format
    if fmt == "trec":
        runs.trec_word(args.tag, "--tag", "give a tag without whitespace")
    queries: list[tuple[str | None, str]] = [(None, " ".join(args.query))] if args.query else []
    if args.queries:
        from vevuvuviriv_pipeline.readers import read_queries

        queries += read_queries(args.queries, args.queries_format, option="--queries-format")
    if not queries:
        raise UserError("no query: give QUERY words or --queries FILE")
    qids = [given if given is not None else str(n) for n, (given, _q) in enumerate(queries, 1)]
    runs.unique_queries(qids, args.queries or "the queries")
    texts = [text for _qid, text in queries]
    results = _results(texts, store_from(args), args.top, data_tokenizer(args), shown=fmt != "trec")
    out = Output()
    for number, (qid, query, hits) in enumerate(zip(qids, texts, results, strict=True), 1):
        if not hits and fmt != "json":
            print(f"no document matches {query!r} (query {number}, id {qid})", file=sys.stderr)
        for line in runs.result_lines(fmt, number, qid, query, hits, args.tag, args.width):
            out.line(line)
    out.flush()
    return 0


def _results(texts: list[str], store, k: int, tokenizer, shown: bool):
    """The hits of each query, as they come, from the store's searcher (opened here directly,
    without importing the indexing side); their texts read with the ranking when shown."""
    searcher = store.searcher(tokenizer=tokenizer)
    return _closing(searcher, searcher.search_iter(texts, k, texts=shown))


def _closing(index, results):
    with index:
        yield from results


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
