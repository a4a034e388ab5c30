"""Benchmark of the local index's native search (vevuvuviriv_pipeline._search): building the
posting lists of a corpus's BM25 rows, and the exact top-k search over them.

    .venv/bin/python bench/bench_search.py                        # laws + news, 5 rounds
    .venv/bin/python bench/bench_search.py --megabytes 5 --rounds 2   # a smoke run

The documents are the lines of ../shared/corpus/laws.txt, news-a.txt and news-b.txt (the first
--megabytes MB of them), encoded with BM25(frequency="documents").encode_texts(train=True) and
the default data; the queries are the questions of ../shared/retrieval/cmrc2018-trial (second
column of queries.tsv), encoded as queries by the same model. Measured, each variant once per
round, the order rotating every round:

- postings: _search.postings of the document rows;
- 1 query per call: top_k for each query alone, k=10, as a warm interactive search calls it
  (the time includes the Python call and the query's three arrays; median and p99 per query);
- 1,000 queries per call: one top_k of 1,000 queries (the questions repeated), per query;

on 1 and 2 threads; and postings of --synthetic entries (default 10**7: rows of 20 entries over
a Zipf-distributed vocabulary of 10**6 random 32-bit columns). Figures are medians over the
rounds, with the process's CPU time beside the wall time; the load (uptime) is printed before
and after.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402  (after the BLAS thread limits)

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"
K = 10
BATCH = 1000


def load_documents(megabytes: float | None) -> tuple[list[str], int]:
    lines: list[str] = []
    size = 0
    for name in ("laws.txt", "news-a.txt", "news-b.txt"):
        for line in (SHARED / "corpus" / name).read_text("utf-8").splitlines():
            if megabytes is not None and size >= megabytes * 1e6:
                break
            lines.append(line)
            size += len(line.encode("utf-8")) + 1
    return lines, size


def load_queries() -> list[str]:
    path = SHARED / "retrieval" / "cmrc2018-trial" / "queries.tsv"
    return [line.split("\t")[1] for line in path.read_text("utf-8").splitlines() if "\t" in line]


def load() -> str:
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def encode(megabytes: float | None):
    """The document rows, the query rows and their posting lists."""
    from vevuvuviriv import BM25, Jieba
    from vevuvuviriv_data import default_paths
    from vevuvuviriv_pipeline import _search

    jieba = Jieba(**default_paths())
    texts, size = load_documents(megabytes)
    model = BM25(frequency="documents")
    started = time.perf_counter()
    documents = model.encode_texts(jieba, texts, train=True)
    encoded = time.perf_counter() - started
    queries = model.encode_texts(jieba, load_queries(), kind="queries")
    print(
        f"documents: {len(texts)} lines, {size / 1e6:.1f} MB, {documents.nnz} entries "
        f"(encoded in {encoded:.1f} s); queries: {queries.shape[0]}, "
        f"{queries.nnz / queries.shape[0]:.1f} entries each"
    )
    lists = _search.postings(documents.indptr, documents.indices, documents.data)
    _search.check(*lists, documents.shape[0])
    print(f"posting lists: {len(lists[0])} columns, {sum(a.nbytes for a in lists) / 1e6:.0f} MB")
    return documents, queries, lists


def variants(documents, queries, lists):
    """name -> (run, calls or queries one run stands for); run returns per-call times or None."""
    from vevuvuviriv_pipeline import _search

    n_rows = documents.shape[0]
    singles = [
        (
            queries.indptr[q : q + 2] - queries.indptr[q],
            queries.indices[queries.indptr[q] : queries.indptr[q + 1]],
            queries.data[queries.indptr[q] : queries.indptr[q + 1]],
        )
        for q in range(queries.shape[0])
    ]
    repeat = -(-BATCH // queries.shape[0])
    batch = queries[np.tile(np.arange(queries.shape[0]), repeat)[:BATCH]]
    batch_arrays = (batch.indptr.astype(np.int64), batch.indices, batch.data)

    def build(threads):
        def run():
            _search.postings(documents.indptr, documents.indices, documents.data, threads=threads)

        return run

    def one_per_call(threads):
        def run():
            times = []
            for q_indptr, q_indices, q_data in singles:
                started = time.perf_counter()
                _search.top_k(*lists, n_rows, q_indptr, q_indices, q_data, K, threads=threads)
                times.append(time.perf_counter() - started)
            return times

        return run

    def many_per_call(threads):
        def run():
            _search.top_k(*lists, n_rows, *batch_arrays, K, threads=threads)

        return run

    return {
        "postings, 1 thread": (build(1), 1),
        "postings, 2 threads": (build(2), 1),
        "1 query per call, 1 thread": (one_per_call(1), len(singles)),
        "1 query per call, 2 threads": (one_per_call(2), len(singles)),
        f"{BATCH} queries per call, 1 thread": (many_per_call(1), BATCH),
        f"{BATCH} queries per call, 2 threads": (many_per_call(2), BATCH),
    }


def synthetic(entries: int, rounds: int) -> None:
    """Times postings on `entries` random entries, the size a large corpus reaches."""
    from vevuvuviriv_pipeline import _search

    rng = np.random.default_rng(19)
    vocabulary = rng.choice(2**32, size=10**6, replace=False).astype(np.int64)
    ranks = np.minimum(rng.zipf(1.1, size=entries), len(vocabulary)) - 1
    indices = vocabulary[ranks]
    data = rng.random(entries)
    indptr = np.arange(0, entries + 1, 20, dtype=np.int64)
    indptr[-1] = entries
    wall, cpu = [], []
    for _ in range(rounds):
        cpu_started, started = time.process_time(), time.perf_counter()
        lists = _search.postings(indptr, indices, data)
        wall.append(time.perf_counter() - started)
        cpu.append(time.process_time() - cpu_started)
    print(
        f"postings of {entries} synthetic entries ({len(lists[0])} columns): "
        f"{statistics.median(wall) * 1e3:.0f} ms, CPU {statistics.median(cpu) * 1e3:.0f} ms"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=None, help="default: all of it")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--synthetic", type=int, default=10**7, help="entries; 0: none")
    args = parser.parse_args()

    print(load())
    if args.synthetic:
        synthetic(args.synthetic, args.rounds)
    table = variants(*encode(args.megabytes))
    names = list(table)
    wall: dict[str, list[float]] = {n: [] for n in names}
    cpu: dict[str, list[float]] = {n: [] for n in names}
    per_query: dict[str, list[float]] = {n: [] for n in names}
    for round_ in range(args.rounds):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            run, count = table[name]
            cpu_started = time.process_time()
            started = time.perf_counter()
            times = run()
            wall[name].append((time.perf_counter() - started) / count)
            cpu[name].append((time.process_time() - cpu_started) / count)
            per_query[name] += times or []

    print(load())
    print(f"{'variant':36} {'wall':>10} {'CPU':>10} {'p50':>9} {'p99':>9}")
    for name in names:
        line = (
            f"{name:36} {statistics.median(wall[name]) * 1e3:8.3f}ms "
            f"{statistics.median(cpu[name]) * 1e3:8.3f}ms"
        )
        if per_query[name]:
            p50, p99 = np.percentile(per_query[name], [50, 99]) * 1e3
            line += f" {p50:7.3f}ms {p99:7.3f}ms"
        print(line)
    print("(postings: per build; queries: per query; p50 and p99 of single calls)")


if __name__ == "__main__":
    main()
