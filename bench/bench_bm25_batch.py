"""Benchmark of BM25 indexing on tokens already cut: train_many + encode_documents beside a loop
of train and encode_document and beside bm25s's indexing of the same tokens, and merging 8
partial models.

    .venv/bin/python -m pip install bm25s           # the peer library, for this benchmark only
    .venv/bin/python bench/bench_bm25_batch.py                      # 10 MB, 5 rounds
    .venv/bin/python bench/bench_bm25_batch.py --megabytes 2 --rounds 3    # a smoke run

The corpus is ../shared/corpus/news-a.txt + news-b.txt (one document a line) repeated to the size
asked, cut once by the default Jieba before anything is timed. Each round runs every variant
once, in turn, so that the machine's load falls on all of them alike; the figures are medians of
wall time with CPU time (of this process, all threads) beside it.

- batch: BM25(frequency="documents"), train_many(docs), encode_documents(docs);
- loop: the same with one train and one encode_document call per document;
- bm25s: bm25s.BM25(k1=1.2, b=0.75, method="lucene").index(docs), which builds its vocabulary
  from the token strings and its document-term matrix (the same job: statistics and weights);
- merge: 8 encoders trained on 8 interleaved partitions merged into a ninth, as a percentage of
  train_many over the whole corpus (train alone, measured in the same round).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NEWS = [ROOT.parent / "shared" / "corpus" / name for name in ("news-a.txt", "news-b.txt")]


def corpus_lines(megabytes: float) -> tuple[list[str], int]:
    """The news paragraphs repeated to at least megabytes MB of UTF-8; returns (lines, bytes)."""
    lines = []
    for path in NEWS:
        lines += [line for line in path.read_text("utf-8").splitlines() if line.strip()]
    size = sum(len(line.encode()) + 1 for line in lines)
    copies = max(1, int(megabytes * 1e6 / size + 0.999))
    return lines * copies, size * copies


def timed(function) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def batch(docs):
    from vevuvuviriv import BM25

    model = BM25(frequency="documents")
    model.train_many(docs)
    model.encode_documents(docs)


def loop(docs):
    from vevuvuviriv import BM25

    model = BM25(frequency="documents")
    for doc in docs:
        model.train(doc)
    for doc in docs:
        model.encode_document(doc)


def peer(docs):
    import bm25s

    bm25s.BM25(k1=1.2, b=0.75, method="lucene").index(docs, show_progress=False)


def train_only(docs):
    from vevuvuviriv import BM25

    BM25(frequency="documents").train_many(docs)


def merge_parts(parts):
    from vevuvuviriv import BM25

    merged = BM25(frequency="documents")
    for part in parts:
        merged.merge(part)
    return merged


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    from vevuvuviriv import BM25, Jieba
    from vevuvuviriv_data import default_paths

    lines, size = corpus_lines(args.megabytes)
    jieba = Jieba(**default_paths())
    distinct = {line: jieba.cut(line) for line in set(lines)}
    docs = [distinct[line] for line in lines]
    tokens = sum(len(doc) for doc in docs)
    print(f"corpus: {size / 1e6:.1f} MB, {len(docs)} documents, {tokens} tokens (cut beforehand)")
    print(f"load at start: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")

    whole = BM25(frequency="documents")
    whole.train_many(docs)
    parts = []
    for i in range(8):
        part = BM25(frequency="documents")
        part.train_many(docs[i::8])
        parts.append(part)
    assert merge_parts(parts).dumps() == whole.dumps(), "merged parts differ from one encoder"

    variants = {
        "batch (train_many + encode_documents)": lambda: batch(docs),
        "loop (train + encode_document)": lambda: loop(docs),
        "bm25s index": lambda: peer(docs),
        "train_many only": lambda: train_only(docs),
        "merge 8 partitions": lambda: merge_parts(parts),
    }
    # One untimed pass first: the imports (scipy.sparse, bm25s and its dependencies) and the
    # first allocations are not what is measured.
    for run in variants.values():
        run()
    results: dict[str, list[tuple[float, float]]] = {name: [] for name in variants}
    for _ in range(args.rounds):
        for name, run in variants.items():
            results[name].append(timed(run))

    def median(name, i):
        return statistics.median(r[i] for r in results[name])

    print(f"medians of {args.rounds} interleaved rounds:")
    for name in variants:
        print(f"  {name:40s} wall {median(name, 0):8.3f} s   cpu {median(name, 1):8.3f} s")
    ours, theirs = "batch (train_many + encode_documents)", "bm25s index"
    for label, i in (("wall", 0), ("cpu", 1)):
        print(
            f"bm25s / batch ({label}): {median(theirs, i) / median(ours, i):.2f}x   "
            f"loop / batch: {median('loop (train + encode_document)', i) / median(ours, i):.2f}x"
            f"   merge / train_many: "
            f"{100 * median('merge 8 partitions', i) / median('train_many only', i):.1f} %"
        )
    print(f"load at end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")


if __name__ == "__main__":
    main()
