"""Search results as runs for evaluation, and their evaluation against qrels.

    for line in result_lines("trec", number, qid, query, hits, tag="vevuvuviriv"): ...
    qrels = read_qrels("qrels.tsv")           # {qid: {docid: relevance}}
    run = read_trec_run("run.trec")           # {qid: {docid: score}}
    figures = evaluate(qrels, run, (1, 5, 20, 100))   # {"MRR@10": ..., "R@1": ..., "nDCG@10": ...}

The outputs of `search` (every field is documented in its --help, from RECORD_HELP):

- text: rank, score, file:line (the document's id for a corpus with ids), text; tab-separated,
  control characters of ids and texts escaped (a TAB as \\t, a line break as \\n);
- json: one object a hit, with the query's number and id; a query without hits gives one
  object whose hit fields are null, so every query has at least one line;
- trec: `qid Q0 docid rank score tag`, the format of trec_eval and every IR toolkit. A query
  without hits has no line there (a run has no way to say it without a fake document); it is
  reported on stderr, and `eval` counts every query of the qrels, so it counts as a miss
  (trec_eval's -c).

Evaluation goes through ir-measures (trec_eval's own code through pytrec_eval), the eval
extra: MRR@10, recall at the cut-offs given, nDCG@10. Queries of the run that the qrels lack
are left out; queries of the qrels that the run lacks count with no relevant document found.
"""

from __future__ import annotations

import json
import math

from vevuvuviriv_pipeline import PipelineError
from vevuvuviriv_pipeline.text import read_lines

NO_DOCUMENT = "-"  # a placeholder document for queries without hits, relevant to no query

RECORD_HELP = """\
output formats (--format):
  text  one line a hit: rank, score, file:line (for a corpus with ids of its
        own: the document's id), the start of the text; tab-separated, with
        control characters shown as escapes (\\t, \\n, \\r, \\xNN). A query
        without hits prints "no document matches" on stderr.
  json  one JSON object a line (--json), for each hit:
          number  the query's position among the queries, from 1
          qid     the query's id (its column 1 in a .tsv file, its id in JSON
                  lines; else its number)
          query   the query's text
          rank    the hit's rank, from 1
          docid   the document's id: its own (JSON lines, TSV, CSV, Parquet,
                  a folder's file path), or its position for plain lines
          id      the document's position among the indexed lines/records,
                  from 0 (counted over all inputs)
          score   the BM25 score (the dot product of query and document)
          file    the input the document came from, as it was named
          line    the document's line (record, row or file) in that input,
                  from 1
          text    the document's text ("" if indexed with --no-text)
        A query without hits gives one object with its number, qid and query
        and null for every hit field.
  trec  the TREC run format: qid Q0 docid rank score tag (--tag); a query
        without hits has no line (it is reported on stderr); `vevuvuviriv eval`
        counts it as a miss.
"""

HIT_FIELDS = ("rank", "docid", "id", "score", "file", "line", "text")


def hit_records(number: int, qid: str, query: str, hits, first_rank: int = 1) -> list[dict]:
    """Returns the JSON objects of one query's hits (ranked from first_rank), as the json
    format writes them; no object for a query without hits."""
    head = {"number": number, "qid": qid, "query": query}
    return [
        {
            **head,
            "rank": rank,
            "docid": hit.doc_id,
            "id": hit.position,
            "score": hit.score,
            "file": hit.file,
            "line": hit.line,
            "text": hit.text,
        }
        for rank, hit in enumerate(hits, first_rank)
    ]


def result_lines(fmt: str, number: int, qid: str, query: str, hits, tag: str, width: int):
    """Yields the output lines of one query's hits in the format."""
    if fmt == "json":
        if not hits:
            head = {"number": number, "qid": qid, "query": query}
            yield json.dumps({**head, **dict.fromkeys(HIT_FIELDS)}, ensure_ascii=False)
        for record in hit_records(number, qid, query, hits):
            yield json.dumps(record, ensure_ascii=False)
    elif fmt == "trec":
        for rank, hit in enumerate(hits, 1):
            yield f"{trec_word(qid)} Q0 {trec_word(hit.doc_id)} {rank} {hit.score!r} {tag}"
    else:
        for rank, hit in enumerate(hits, 1):
            own = hit.source_id
            where = printable(own if own is not None else f"{hit.file}:{hit.line}")
            yield f"{rank}\t{hit.score:.4f}\t{where}\t{shorten(hit.text, width)}"


def trec_word(text: str, what: str = "the id", remedy: str = "use --format json") -> str:
    """Returns an id or tag for a TREC line, which splits at whitespace and escapes nothing."""
    if not text or any(c.isspace() for c in text):
        problem = "is empty" if not text else "holds whitespace"
        raise PipelineError(f"{what} {text!r} {problem}, which a TREC run cannot carry; {remedy}")
    return text


# Control characters as the escapes Python writes them, so that a text's TAB or line break
# never splits the tab-separated, one-line-a-hit output (a backslash stays as it is).
_ESCAPES = {
    code: {9: "\\t", 10: "\\n", 13: "\\r"}.get(code, f"\\x{code:02x}")
    for code in (*range(0x20), *range(0x7F, 0xA0))
}


def printable(text: str) -> str:
    """Returns text with its control characters escaped (see _ESCAPES)."""
    return text.translate(_ESCAPES)


def shorten(text: str, width: int) -> str:
    """Returns the printable text, cut to width characters (0: all) with an ellipsis."""
    text = printable(text)
    if width <= 0 or len(text) <= width:
        return text
    return text[: width - 1] + "…"


# The names a header line gives the relevance column (BEIR's "query-id corpus-id score"),
# lower case: a first line whose relevance field is one of them is a header; any other
# relevance that is not an integer is an error, on the first line too.
RELEVANCE_HEADINGS = frozenset(
    {"score", "relevance", "rel", "label", "grade", "judgement", "judgment"}
)


def read_qrels(path: str) -> dict[str, dict[str, int]]:
    """Reads relevance judgements: TREC qrels (`qid 0 docid relevance`), `qid docid
    relevance` (BEIR's TSV; a first line whose relevance field is a heading of
    RELEVANCE_HEADINGS is its header, skipped) or `qid docid` (relevance 1), split at tabs
    when the line has one (ids may hold spaces), else at spaces. Raises PipelineError naming a
    line of another shape."""
    qrels: dict[str, dict[str, int]] = {}
    for lineno, text, _size in read_lines(path):
        fields = text.split("\t") if "\t" in text else text.split()
        if not text.strip():
            continue
        if len(fields) == 4:
            qid, docid, relevance = fields[0], fields[2], fields[3]
        elif len(fields) == 3:
            qid, docid, relevance = fields
        elif len(fields) == 2:
            (qid, docid), relevance = fields, "1"
        else:
            raise PipelineError(f"{path}:{lineno}: not a qrels line (qid docid [relevance])")
        if lineno == 1 and relevance.strip().lower() in RELEVANCE_HEADINGS:
            continue  # a header: query-id corpus-id score
        try:
            value = int(relevance)
        except ValueError:
            raise PipelineError(
                f"{path}:{lineno}: the relevance {relevance!r} is not an integer"
            ) from None
        qrels.setdefault(qid, {})[docid] = value
    if not qrels:
        raise PipelineError(f"{path}: no relevance judgements")
    return qrels


def read_trec_run(path: str) -> dict[str, dict[str, float]]:
    """Reads a TREC run (`qid Q0 docid rank score tag`); raises PipelineError naming a bad line."""
    run: dict[str, dict[str, float]] = {}
    for lineno, text, _size in read_lines(path):
        fields = text.split()
        if not fields:
            continue
        if len(fields) != 6:
            raise PipelineError(
                f"{path}:{lineno}: not a TREC run line (qid Q0 docid rank score tag)"
            )
        try:
            score = float(fields[4])
        except ValueError:
            score = math.nan
        if not math.isfinite(score):
            raise PipelineError(f"{path}:{lineno}: the score {fields[4]!r} is not a number")
        run.setdefault(fields[0], {})[fields[2]] = score
    return run


def check_overlap(qrels, run, qrels_name: str, run_name: str) -> None:
    """Refuses a run that shares no query id, or no document id, with the qrels: its figures
    would all be zero whatever the ranking (ids of another corpus or of plain lines, whose ids
    are positions)."""
    if not run:
        return  # no hit at all: every query is a miss, which the figures say
    if not qrels.keys() & run.keys():
        raise PipelineError(
            f"no query id of {run_name} ({len(run)} queries) is in {qrels_name} ({len(qrels)} "
            "queries): are they ids of the same queries? (plain lines of queries are numbered "
            "from 1; a .tsv or .jsonl file of queries carries their own ids)"
        )
    judged = {docid for documents in qrels.values() for docid in documents}
    found = {docid for documents in run.values() for docid in documents}
    if not judged & found:
        raise PipelineError(
            f"no document id of {run_name} ({len(found)} ids over {len(run)} queries) is in "
            f"{qrels_name} ({len(judged)} judged documents): are they ids of the same corpus? "
            "(an index of plain lines gives positions as ids; index the corpus with its ids)"
        )


def unique_queries(qids: list[str], name: str) -> None:
    """Refuses a query id given twice: a run and its evaluation would merge the two."""
    first: dict[str, int] = {}
    for number, qid in enumerate(qids, 1):
        if qid in first:
            raise PipelineError(
                f"{name}: the query id {qid!r} is given twice (queries {first[qid]} and "
                f"{number}); query ids must be unique"
            )
        first[qid] = number


def measures(recall: tuple[int, ...]) -> list[tuple[str, str]]:
    """(heading, ir-measures name) of each figure, in the order printed."""
    return [
        ("MRR@10", "RR@10"),
        *((f"R@{k}", f"R@{k}") for k in recall),
        ("nDCG@10", "nDCG@10"),
    ]


def evaluate(qrels, run, recall: tuple[int, ...] = (1, 5, 20, 100)) -> dict[str, float]:
    """Returns the mean of each measure over the queries of the qrels (see the module)."""
    try:
        import ir_measures
    except ImportError:
        raise PipelineError("eval needs ir-measures: pip install 'vevuvuviriv[eval]'") from None
    # trec_eval averages over the queries of the run: a query of the qrels without hits gets a
    # placeholder relevant to nothing, so that it counts, as a miss.
    complete = {qid: run.get(qid) or {NO_DOCUMENT: 0.0} for qid in qrels}
    chosen = measures(recall)
    parsed = [ir_measures.parse_measure(name) for _heading, name in chosen]
    values = ir_measures.calc_aggregate(parsed, qrels, complete)
    return {heading: float(values[m]) for (heading, _name), m in zip(chosen, parsed, strict=True)}
