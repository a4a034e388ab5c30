"""Two builds of the module side by side on the ranking of segments: one query a call.

    .venv/bin/python bench/ab_search.py OLD/.venv/bin/python .venv/bin/python --rounds 5
    .venv/bin/python bench/ab_search.py A/python B/python --megabytes 5 --rounds 2   # a smoke run
    .venv/bin/python bench/ab_search.py A/python B/python --work /big/disk --json out.json
    .venv/bin/python bench/ab_search.py A/python B/python --index IDX --rounds 3   # a large index

Each argument is the interpreter of an environment holding a build (a copied .venv with the
module installed). A child process per build cuts and counts the documents (bench_peers.py's
corpus and main-job tokens: laws.txt, news-a.txt, news-b.txt, the first --megabytes MB) into one
segment of its own format under --work (kept there and reused by a later run of the same
build, named by --names), then waits. Every round asks each child in turn, the order alternating
every round, to rank the 1,000 trial questions one a call (segments.search over query rows
weighed beforehand, one thread: the ranking alone, as bench_peers' "segment"), then all of them
in one call on one thread, and, where the build has it, the same through segments.search_texts
(the query cut and weighed inside the clock, "texts"). Printed per build and form: the median
and 99th percentile of wall and thread CPU time of the single calls pooled over rounds, the
median of the rounds' batch q/s, and the ratio of the medians to the first build's; the hits of
both builds are compared (same ids and scores). The load average is printed before and after.

With --index, both children open that existing local index instead (every segment with its
deletions, the statistics of its live documents and its queries' model), and the forms are the
ranking alone ("segment", as above) and Index.search one question a call ("index": the query cut,
weighed and ranked, the hits built with their texts); the batch is the ranking's.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, os, sys, time
from pathlib import Path
sys.path.insert(0, {here!r})
import numpy as np
from bench_search import load_documents, load_queries
INDEX = {index!r}
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import default_paths
from vevuvuviriv_pipeline import segments
from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS, Tokenizer

K = 10
queries = load_queries()
if INDEX is None:
    jieba = Jieba(**default_paths())
    options = Tokenizer.from_data(bigrams=MAIN_JOB_BIGRAMS).native_options()
    texts, _ = load_documents({megabytes!r})
    folder = Path({folder!r})
    model = BM25(frequency="documents")
    model.encode_texts(jieba, texts, train=True, **options)
    if not (folder / "segment").exists():
        writer = segments.SegmentWriter()
        writer.add(segments.count_texts(jieba, texts, **options), [None] * len(texts), texts)
        writer.write(folder / "segment")
    pairs = [(segments.Segment.open(folder / "segment"), None)]
    common = dict(doc_count=model.doc_count, total_length=model.doc_length_total, k1=model.k1(),
                  b=model.b(), k=K)
else:
    from vevuvuviriv_pipeline.searcher import LocalSearcher
    index = LocalSearcher(INDEX, threads=1)
    jieba = index.tokenizer.jieba()
    options = index.tokenizer.native_options()
    model = index.query_model(queries)
    pairs = [(live.segment, live.deletions) for live in index.segments]
    common = dict(doc_count=index.documents, total_length=int(index.statistics["total_length"]),
                  k1=float(index.meta["k1"]), b=float(index.meta["b"]), k=K)
rows = model.encode_texts(jieba, queries, kind="queries", **options)
singles = [(rows.indptr[q:q + 2] - rows.indptr[q], rows.indices[rows.indptr[q]:rows.indptr[q + 1]],
            rows.data[rows.indptr[q]:rows.indptr[q + 1]]) for q in range(rows.shape[0])]
batch = (rows.indptr.astype(np.int64), rows.indices.astype(np.int64), rows.data)
forms = {{"segment": None}}
if INDEX is not None:
    forms["index"] = None
elif hasattr(segments, "search_texts"):
    parts = segments.SearchParts(pairs)
    forms["texts"] = None

def one(form, q):
    if form == "segment":
        return segments.search(pairs, singles[q], threads=1, **common)
    if form == "index":
        return index.search([queries[q]], k=K)
    return segments.search_texts(parts, model, jieba, [queries[q]], threads=1, **common, **options)

def many(form):
    if form in ("segment", "index"):
        return segments.search(pairs, batch, threads=1, **common)
    return segments.search_texts(parts, model, jieba, queries, threads=1, **common, **options)

for form in forms:
    for q in range(50):
        one(form, q)
print(json.dumps(list(forms)), flush=True)
for line in sys.stdin:
    if line.strip() == "hits":
        _, docs, scores = many("segment")
        print(json.dumps([docs.tolist(), scores.tolist()]), flush=True)
        continue
    out = {{}}
    for form in forms:
        calls = []
        for q in range(len(queries)):
            cpu, wall = time.thread_time(), time.perf_counter()
            one(form, q)
            calls.append((time.perf_counter() - wall, time.thread_time() - cpu))
        wall = time.perf_counter()
        many(form)
        out[form] = {{"calls": calls, "qps": len(queries) / (time.perf_counter() - wall)}}
    print(json.dumps(out), flush=True)
"""


def load() -> list[float]:
    return [round(x, 2) for x in os.getloadavg()]


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pythons", nargs=2, type=Path)
    parser.add_argument("--names", nargs=2, default=["a", "b"])
    parser.add_argument("--megabytes", type=float, default=None, help="default: all of it")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", type=Path, default=Path("build/bench/ab_search"))
    parser.add_argument("--json", type=Path)
    parser.add_argument("--index", type=Path, help="an existing local index to search instead")
    args = parser.parse_args()

    children = []
    for python, name in zip(args.pythons, args.names, strict=True):
        folder = args.work / f"{name}-{args.megabytes}"
        index = None if args.index is None else str(args.index.resolve())
        if index is None:
            folder.mkdir(parents=True, exist_ok=True)
        code = CHILD.format(
            here=str(HERE), megabytes=args.megabytes, folder=str(folder), index=index
        )
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        children.append(
            subprocess.Popen(
                [str(python), "-c", code],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
                env=env,
            )
        )
    forms = [json.loads(child.stdout.readline()) for child in children]
    common_forms = [f for f in forms[0] if all(f in fs for fs in forms)]

    def ask(child: subprocess.Popen, what: str):
        child.stdin.write(what + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    hits = [ask(child, "hits") for child in children]
    same = hits[0] == hits[1]
    print(f"hits of the two builds {'the same' if same else 'DIFFER'}")
    report: dict = {"load_start": load(), "names": args.names, "same_hits": same, "builds": {}}
    print(f"load average {report['load_start']}", flush=True)
    results: list[list[dict]] = [[] for _ in children]
    for round_ in range(args.rounds):
        order = range(len(children)) if round_ % 2 == 0 else reversed(range(len(children)))
        for i in order:
            results[i].append(ask(children[i], "round"))
    report["load_end"] = load()
    for child in children:
        child.stdin.close()
        child.wait()
    print(f"load average {report['load_end']}")
    print(
        f"{'build':10} {'form':8} {'p50':>8} {'p99':>8} {'CPU p50':>8} {'CPU p99':>8} "
        f"{'q/s':>8} {'p50 ratio':>9}"
    )
    first: dict[str, float] = {}
    for name, rounds, fs in zip(args.names, results, forms, strict=True):
        report["builds"][name] = {}
        for form in fs:
            calls = [c for r in rounds for c in r[form]["calls"]]
            walls = [w * 1e3 for w, _ in calls]
            cpus = [c * 1e3 for _, c in calls]
            figures = {
                "p50_ms": statistics.median(walls),
                "p99_ms": percentile(walls, 0.99),
                "cpu_p50_ms": statistics.median(cpus),
                "cpu_p99_ms": percentile(cpus, 0.99),
                "batch_qps": statistics.median(r[form]["qps"] for r in rounds),
            }
            report["builds"][name][form] = figures
            first.setdefault(form, figures["p50_ms"])
            ratio = figures["p50_ms"] / first[form] if form in common_forms else float("nan")
            print(
                f"{name:10} {form:8} {figures['p50_ms']:8.3f} {figures['p99_ms']:8.3f} "
                f"{figures['cpu_p50_ms']:8.3f} {figures['cpu_p99_ms']:8.3f} "
                f"{figures['batch_qps']:8.0f} {ratio:9.3f}"
            )
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(report, indent=1), encoding="utf-8")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
