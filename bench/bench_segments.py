"""Benchmark of segments (vevuvuviriv_pipeline.segments) against today's posting lists
(_search.postings / top_k, what Index.search ranks with) on the same documents and queries.

    .venv/bin/python bench/bench_segments.py                      # laws + news, 5 rounds
    .venv/bin/python bench/bench_segments.py --megabytes 5 --rounds 2   # a smoke run

Documents: the lines of ../shared/corpus/laws.txt, news-a.txt and news-b.txt (the first
--megabytes MB), tokens by the default choices; queries: the questions of
../shared/retrieval/cmrc2018-trial, encoded by BM25(frequency="documents") trained on the
documents. Built once: today's rows (encode_texts(train=True)) and posting lists; the segments
(count_texts, SegmentWriter.write) as one segment and as --split segments of consecutive
documents. Checked first: every variant's hits and scores equal today's, bit for bit.

Measured, each variant once per round, the order rotating every round, k = 10: one query per
call (p50 and p99 per query of wall and thread CPU time, the Python call and the query's
arrays included, the query's segmenting not) and all queries in one call on 1 and 2 threads
(queries per second). Figures are medians over the rounds with
the process's CPU time beside the wall time; the load (uptime) is printed before and after.
Sizes: today's posting arrays against the segment's postings (term table, blocks, skip
entries, bound pairs) and its whole folder, per input byte, and its compressed texts.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402  (after the BLAS thread limits)
from bench_search import load, load_documents, load_queries  # noqa: E402  (corpus, questions)

K = 10
# The files of a segment that hold its postings (the term table and its texts, the blocks,
# skip entries and bound pairs) and those that hold its documents' texts.
POSTING_FILES = ("terms", "term_texts", "skips", "postings", "bounds")
TEXT_FILES = ("text_dict", "text_blocks", "text_index", "text_offsets")


def folder_bytes(folder: Path, names: tuple[str, ...] | None = None) -> int:
    return sum(p.stat().st_size for p in folder.iterdir() if names is None or p.name in names)


def timed(call):
    cpu, wall = time.process_time(), time.perf_counter()
    result = call()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def build(texts, size, split, where: Path):
    """Today's rows and lists, and the segments; prints their build times and sizes."""
    from vevuvuviriv import BM25, Jieba
    from vevuvuviriv_data import default_paths
    from vevuvuviriv_pipeline import _search, segments

    jieba = Jieba(**default_paths())
    model = BM25(frequency="documents")
    rows, wall, cpu = timed(lambda: model.encode_texts(jieba, texts, train=True))
    lists, lists_wall, lists_cpu = timed(
        lambda: _search.postings(rows.indptr, rows.indices, rows.data)
    )
    print(
        f"today: encode_texts(train=True) {wall:.1f} s (CPU {cpu:.1f} s), postings "
        f"{lists_wall:.1f} s (CPU {lists_cpu:.1f} s); {rows.nnz} postings, "
        f"{sum(a.nbytes for a in lists) / 1e6:.0f} MB of posting arrays "
        f"({sum(a.nbytes for a in lists) / size:.2f} bytes per input byte)"
    )

    def write(name, part):
        writer = segments.SegmentWriter()
        writer.add(segments.count_texts(jieba, part), [None] * len(part), part)
        writer.write(where / name)
        return segments.Segment.open(where / name)

    one, wall, cpu = timed(lambda: write("one", texts))
    postings = folder_bytes(where / "one", POSTING_FILES)
    stored = folder_bytes(where / "one", TEXT_FILES)
    raw = sum(len(text.encode()) for text in texts)
    print(
        f"segment: count_texts + write {wall:.1f} s (CPU {cpu:.1f} s); postings "
        f"{postings / 1e6:.1f} MB ({postings / size:.3f} bytes per input byte, "
        f"{postings / rows.nnz:.2f} per posting; blocks "
        f"{folder_bytes(where / 'one', ('postings',)) / 1e6:.1f} MB), folder "
        f"{folder_bytes(where / 'one') / 1e6:.1f} MB ({folder_bytes(where / 'one') / size:.2f}x "
        f"the input; texts {stored / 1e6:.1f} MB, {stored / raw:.2f} of their UTF-8)"
    )
    bounds = np.linspace(0, len(texts), split + 1).astype(int)
    parts = [write(f"part-{p}", texts[bounds[p] : bounds[p + 1]]) for p in range(split)]
    return jieba, model, rows, lists, one, parts


def per_call(search, inputs):
    """A run that searches each input alone and returns the (wall, thread CPU) time of each
    call (the single calls run on the calling thread)."""

    def run():
        times = []
        for query in inputs:
            cpu, started = time.thread_time(), time.perf_counter()
            search(query)
            times.append((time.perf_counter() - started, time.thread_time() - cpu))
        return times

    return run


def once(search):
    """A run of one call, timed as a whole."""

    def run():
        search()

    return run


def variants(model, rows, lists, queries, one, parts, split):
    """name -> (run, queries one run stands for); run returns per-call times or None."""
    from vevuvuviriv_pipeline import _search, segments

    n_rows = rows.shape[0]
    singles = [
        (
            queries.indptr[q : q + 2] - queries.indptr[q],
            queries.indices[queries.indptr[q] : queries.indptr[q + 1]],
            queries.data[queries.indptr[q] : queries.indptr[q + 1]],
        )
        for q in range(queries.shape[0])
    ]
    batch = (queries.indptr.astype(np.int64), queries.indices.astype(np.int64), queries.data)
    common = {
        "doc_count": model.doc_count,
        "total_length": model.doc_length_total,
        "k1": model.k1(),
        "b": model.b(),
        "k": K,
    }
    one_part = [(one, None)]
    split_parts = [(p, None) for p in parts]

    def today(query, threads=1):
        _search.top_k(*lists, n_rows, *query, K, threads=threads)

    def segment(chosen, query, threads=1, exhaustive=False):
        segments.search(chosen, query, threads=threads, exhaustive=exhaustive, **common)

    count = len(singles)
    return {
        "today top_k, 1 query/call": (per_call(today, singles), count),
        "segment pruned, 1 query/call": (
            per_call(lambda q: segment(one_part, q), singles),
            count,
        ),
        "segment exhaustive, 1 query/call": (
            per_call(lambda q: segment(one_part, q, exhaustive=True), singles),
            count,
        ),
        f"{split} segments pruned, 1 query/call": (
            per_call(lambda q: segment(split_parts, q), singles),
            count,
        ),
        "today top_k, batch, 1 thread": (once(lambda: today(batch)), count),
        "today top_k, batch, 2 threads": (once(lambda: today(batch, 2)), count),
        "segment pruned, batch, 1 thread": (once(lambda: segment(one_part, batch)), count),
        "segment pruned, batch, 2 threads": (once(lambda: segment(one_part, batch, 2)), count),
        "segment exhaustive, batch, 1 thread": (
            once(lambda: segment(one_part, batch, exhaustive=True)),
            count,
        ),
    }


def check(model, rows, lists, queries, one, parts) -> None:
    """Every way of searching gives today's hits and scores."""
    from vevuvuviriv_pipeline import _search, segments

    ids, scores = _search.top_k(
        *lists, rows.shape[0], queries.indptr, queries.indices, queries.data, K
    )
    common = {
        "doc_count": model.doc_count,
        "total_length": model.doc_length_total,
        "k1": model.k1(),
        "b": model.b(),
        "k": K,
    }
    base = np.cumsum([0] + [p.documents for p in parts])
    for chosen in ([(one, None)], [(p, None) for p in parts]):
        for exhaustive in (False, True):
            part, docs, found = segments.search(chosen, queries, exhaustive=exhaustive, **common)
            global_docs = np.where(docs >= 0, base[np.maximum(part, 0)] + docs, -1)
            if len(chosen) == 1:
                global_docs = docs
            assert np.array_equal(global_docs, ids), "hits differ from today's"
            assert found.tobytes() == scores.tobytes(), "scores differ from today's"
    print("checked: pruned and exhaustive, 1 and split segments, equal today's top_k bit for bit")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=None, help="default: all of it")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--split", type=int, default=10, help="segments of the split index")
    args = parser.parse_args()

    print(load())
    texts, size = load_documents(args.megabytes)
    print(f"documents: {len(texts)} lines, {size / 1e6:.1f} MB")
    with tempfile.TemporaryDirectory() as where:
        jieba, model, rows, lists, one, parts = build(texts, size, args.split, Path(where))
        queries = model.encode_texts(jieba, load_queries(), kind="queries")
        print(f"queries: {queries.shape[0]}, {queries.nnz / queries.shape[0]:.1f} entries each")
        check(model, rows, lists, queries, one, parts)
        table = variants(model, rows, lists, queries, one, parts, args.split)
        names = list(table)
        wall: dict[str, list[float]] = {n: [] for n in names}
        cpu: dict[str, list[float]] = {n: [] for n in names}
        per_query: dict[str, list[float]] = {n: [] for n in names}
        for round_ in range(args.rounds):
            shift = round_ % len(names)
            for name in names[shift:] + names[:shift]:
                run, count = table[name]
                times, spent, cpu_spent = timed(run)
                wall[name].append(spent / count)
                cpu[name].append(cpu_spent / count)
                per_query[name] += times or []
    print(load())
    print(
        f"{'variant':40} {'wall':>10} {'CPU':>10} {'q/s':>8} {'p50':>9} {'p99':>9} "
        f"{'CPU p50':>9} {'CPU p99':>9}"
    )
    for name in names:
        median = statistics.median(wall[name])
        line = (
            f"{name:40} {median * 1e3:8.4f}ms {statistics.median(cpu[name]) * 1e3:8.4f}ms "
            f"{1 / median:8.0f}"
        )
        if per_query[name]:
            calls = np.array(per_query[name])
            p50, p99 = np.percentile(calls[:, 0], [50, 99]) * 1e3
            cpu50, cpu99 = np.percentile(calls[:, 1], [50, 99]) * 1e3
            line += f" {p50:7.4f}ms {p99:7.4f}ms {cpu50:7.4f}ms {cpu99:7.4f}ms"
        print(line)
    print(
        "(per query: wall, CPU, queries per second; p50 and p99 of single calls, wall and the "
        "calling thread's CPU)"
    )


if __name__ == "__main__":
    main()
