"""Warm searches through `Index.search` on existing local indexes, side by side: the same
documents indexed as one segment and as many, or a large index on its own.

    .venv/bin/python bench/bench_index_search.py IDX                 # one index, 3 rounds
    .venv/bin/python bench/bench_index_search.py ONE TEN --rounds 5  # interleaved, compared
    .venv/bin/python bench/bench_index_search.py IDX --json out.json
    .venv/bin/python bench/bench_index_search.py IDX --ranking --rounds 2   # + the ranking alone

Queries: the 1,000 questions of ../shared/retrieval/cmrc2018-trial/queries.tsv, k = 10. Per
index and round, in an order rotating every round: every query alone through Index.search with
one thread (hits with their texts; wall and thread CPU time of each call: the query cut, weighed
and ranked, the hits built), then all queries in one call on one thread and on --threads
threads (queries a second, process CPU time); with --ranking also every query's ranking alone
(its row weighed by the index's model before the clock, segments.search pruned, one thread: no
cut, no hits). Figures pool the single calls of all rounds (median, 99th percentile) and
take the median of the rounds for the batches; the load is printed before and after. With two
or more indexes they must hold the same documents (the hits are compared: same ids and scores)
and each is also given as a ratio of the first's median.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import time
from pathlib import Path

from bench_search import load_queries

K = 10


def load() -> list[float]:
    return [round(x, 2) for x in os.getloadavg()]


def single(index, queries) -> list[tuple[float, float]]:
    times = []
    for query in queries:
        cpu, started = time.thread_time(), time.perf_counter()
        index.search([query], k=K)
        times.append((time.perf_counter() - started, time.thread_time() - cpu))
    return times


def ranker(index, queries):
    """A function ranking query q alone as Index.search does (pruned, k = K, one thread) but
    from its row weighed beforehand: the ranking without the cut, the weighing and the hits."""
    from vevuvuviriv_pipeline import segments

    options = index.tokenizer.native_options()
    model = index.query_model(queries)
    rows = model.encode_texts(index.tokenizer.jieba(), queries, kind="queries", **options)
    parts = [(live.segment, live.deletions) for live in index.segments]
    common = {
        "doc_count": index.documents,
        "total_length": int(index.statistics["total_length"]),
        "k1": float(index.meta["k1"]),
        "b": float(index.meta["b"]),
        "k": K,
        "threads": 1,
    }
    singles = [
        (
            rows.indptr[q : q + 2] - rows.indptr[q],
            rows.indices[rows.indptr[q] : rows.indptr[q + 1]],
            rows.data[rows.indptr[q] : rows.indptr[q + 1]],
        )
        for q in range(rows.shape[0])
    ]
    return lambda q: segments.search(parts, singles[q], **common)


def ranking(rank, count: int) -> list[tuple[float, float]]:
    times = []
    for q in range(count):
        cpu, started = time.thread_time(), time.perf_counter()
        rank(q)
        times.append((time.perf_counter() - started, time.thread_time() - cpu))
    return times


def batch(index, queries) -> tuple[float, float]:
    cpu, started = time.process_time(), time.perf_counter()
    index.search(queries, k=K)
    wall = time.perf_counter() - started
    return len(queries) / wall, time.process_time() - cpu


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main() -> None:
    from vevuvuviriv_pipeline.searcher import LocalSearcher

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("indexes", nargs="+", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--json", type=Path)
    parser.add_argument(
        "--ranking", action="store_true", help="also time the ranking alone (rows weighed before)"
    )
    args = parser.parse_args()

    queries = load_queries()[: args.queries]
    opened = {
        path: (LocalSearcher(path, threads=1), LocalSearcher(path, threads=args.threads))
        for path in args.indexes
    }
    names = [str(path) for path in args.indexes]
    first = [
        [(h.position, h.score) for h in hits] for hits in opened[args.indexes[0]][0].search(queries)
    ]
    for path, (one, _) in opened.items():
        same = [[(h.position, h.score) for h in hits] for hits in one.search(queries)] == first
        print(
            f"{path}: {len(one.segments)} segments, {one.documents:,} documents, same hits: {same}"
        )
    rankers = {path: ranker(opened[path][0], queries) for path in args.indexes if args.ranking}
    before = load()
    pooled = {name: [] for name in names}
    ranked = {name: [] for name in names}
    batches = {name: {"1": [], str(args.threads): []} for name in names}
    for r in range(args.rounds):
        order = args.indexes[r % len(names) :] + args.indexes[: r % len(names)]
        for path in order:
            one, many = opened[path]
            pooled[str(path)] += single(one, queries)
            if args.ranking:
                ranked[str(path)] += ranking(rankers[path], len(queries))
            batches[str(path)]["1"].append(batch(one, queries))
            batches[str(path)][str(args.threads)].append(batch(many, queries))
    after = load()
    print(
        f"load before {before}, after {after}; k = {K}, {len(queries)} queries, "
        f"{args.rounds} rounds"
    )
    report = {
        "load": [before, after],
        "queries": len(queries),
        "rounds": args.rounds,
        "indexes": {},
    }
    base = None
    for name in names:
        walls = [w * 1e3 for w, _ in pooled[name]]
        cpus = [c * 1e3 for _, c in pooled[name]]
        figures = {
            "p50_ms": statistics.median(walls),
            "p99_ms": percentile(walls, 0.99),
            "cpu_p50_ms": statistics.median(cpus),
            "cpu_p99_ms": percentile(cpus, 0.99),
        }
        if args.ranking:
            figures["ranking_p50_ms"] = statistics.median(w * 1e3 for w, _ in ranked[name])
            figures["ranking_cpu_p50_ms"] = statistics.median(c * 1e3 for _, c in ranked[name])
            figures["ranking_cpu_p99_ms"] = percentile([c * 1e3 for _, c in ranked[name]], 0.99)
        for threads, runs in batches[name].items():
            figures[f"qps_{threads}_threads"] = statistics.median(q for q, _ in runs)
            figures[f"cpu_s_{threads}_threads"] = statistics.median(c for _, c in runs)
        base = base or figures["p50_ms"]
        figures["p50_ratio"] = figures["p50_ms"] / base
        report["indexes"][name] = figures
        print(
            f"{name}: p50 {figures['p50_ms']:.3f} ms (x{figures['p50_ratio']:.2f}), "
            f"p99 {figures['p99_ms']:.3f} ms; CPU p50 {figures['cpu_p50_ms']:.3f}, "
            f"p99 {figures['cpu_p99_ms']:.3f} ms; "
            + ", ".join(
                f"{t} thread(s) {figures[f'qps_{t}_threads']:,.0f} q/s "
                f"(CPU {figures[f'cpu_s_{t}_threads']:.2f} s)"
                for t in batches[name]
            )
        )
        if args.ranking:
            print(
                f"  ranking alone: p50 {figures['ranking_p50_ms']:.3f} ms, CPU p50 "
                f"{figures['ranking_cpu_p50_ms']:.3f}, p99 {figures['ranking_cpu_p99_ms']:.3f} ms"
            )
    if args.json:
        args.json.write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
