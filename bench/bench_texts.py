"""Benchmark of texts to BM25 sparse vectors: the Python pipeline against the native one-pass
calls of BM25, on the news corpus.

    .venv/bin/python bench/bench_texts.py                  # 8 MB, 5 rounds
    .venv/bin/python bench/bench_texts.py --megabytes 2 --rounds 3   # a smoke run

Every variant trains a new documents-mode encoder on the texts and encodes them as documents
(the indexing job), with the command line's token choices (search cut, whitespace,
punctuation and stop words dropped):

- python: Tokenizer.tokens_many (cut_for_search, then the pipeline's filter), train_many,
  encode_documents;
- texts 2 calls: train_texts, then encode_texts (each text cut twice);
- texts 1 pass: encode_texts(train=True) (each text cut once);

the native ones on 1 and 2 threads; and the one pass with the character bigrams beside the
words (bigrams=True), whose "x words" column is its wall time over that of the same call
without bigrams in the same round (the cost of the bigrams). Rounds are interleaved (the
order rotates every round); the figures are medians: MB/s of UTF-8 text by wall time, with
the process's CPU time beside it, and the ratio to the Python pipeline of the same round. The
load (uptime) is printed before and after. numpy's BLAS threads are limited to one before
numpy loads, so that their idle spinning does not count as the process's CPU time.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from dataclasses import replace
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"


def load_texts(corpus: Path, megabytes: float) -> tuple[list[str], int]:
    """The lines of news-a.txt and news-b.txt, repeated to at least megabytes MB."""
    lines: list[str] = []
    for name in ("news-a.txt", "news-b.txt"):
        lines += (corpus / name).read_text("utf-8").splitlines()
    size = sum(len(line.encode("utf-8")) for line in lines)
    copies = max(1, int(megabytes * 1e6 / size + 0.999))
    return lines * copies, size * copies


def variants(jieba, tokenizer):
    from vevuvuviriv import BM25

    def python(texts):
        docs = tokenizer.tokens_many(texts)
        model = BM25(frequency="documents")
        model.train_many(docs)
        return model, model.encode_documents(docs)

    def two_calls(threads):
        def run(texts):
            model = BM25(frequency="documents")
            model.train_texts(jieba, texts, threads=threads)
            return model, model.encode_texts(jieba, texts, threads=threads)

        return run

    def one_pass(threads, bigrams=False):
        def run(texts):
            model = BM25(frequency="documents")
            rows = model.encode_texts(jieba, texts, train=True, threads=threads, bigrams=bigrams)
            return model, rows

        return run

    return {
        "python": python,
        "texts 2 calls, 1 thread": two_calls(1),
        "texts 2 calls, 2 threads": two_calls(2),
        "texts 1 pass, 1 thread": one_pass(1),
        "texts 1 pass, 2 threads": one_pass(2),
        "+ bigrams, 1 thread": one_pass(1, bigrams=True),
        "+ bigrams, 2 threads": one_pass(2, bigrams=True),
    }


# The variant without bigrams that each bigrams variant is compared with.
WORDS_ONLY = {
    "+ bigrams, 1 thread": "texts 1 pass, 1 thread",
    "+ bigrams, 2 threads": "texts 1 pass, 2 threads",
}


def python_reference(tokenizer, texts):
    from vevuvuviriv import BM25

    docs = tokenizer.tokens_many(texts)
    model = BM25(frequency="documents")
    model.train_many(docs)
    return model, model.encode_documents(docs)


def same(a, b) -> bool:
    (model_a, rows_a), (model_b, rows_b) = a, b
    return (
        model_a.dumps() == model_b.dumps()
        and rows_a.indptr.tolist() == rows_b.indptr.tolist()
        and rows_a.indices.tolist() == rows_b.indices.tolist()
        and rows_a.data.tolist() == rows_b.data.tolist()
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", type=Path, default=CORPUS)
    parser.add_argument("--megabytes", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    from vevuvuviriv import Jieba
    from vevuvuviriv_data import default_paths
    from vevuvuviriv_pipeline.tokens import Tokenizer

    texts, size = load_texts(args.corpus, args.megabytes)
    jieba = Jieba(**default_paths())
    tokenizer = Tokenizer.from_data().load()
    runs = variants(jieba, tokenizer)
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")
    print(f"{len(texts)} texts, {size / 1e6:.1f} MB, {os.cpu_count()} cores, {args.rounds} rounds")

    # Warm-up and the check that every variant gives the pipeline's model and rows.
    sample = texts[: max(1, len(texts) // 20)]
    expected = runs["python"](sample)
    with_bigrams = python_reference(replace(tokenizer, bigrams=True), sample)
    for name, run in runs.items():
        if not same(run(sample), with_bigrams if name in WORDS_ONLY else expected):
            print(f"{name}: result differs from the Python pipeline", file=sys.stderr)
            return 1

    names = list(runs)
    walls: dict[str, list[float]] = {name: [] for name in names}
    cpus: dict[str, list[float]] = {name: [] for name in names}
    ratios: dict[str, list[float]] = {name: [] for name in names}
    costs: dict[str, list[float]] = {name: [] for name in WORDS_ONLY}
    for round_ in range(args.rounds):
        order = names[round_ % len(names) :] + names[: round_ % len(names)]
        wall_of = {}
        for name in order:
            wall, cpu = time.perf_counter(), time.process_time()
            runs[name](texts)
            wall_of[name] = time.perf_counter() - wall
            walls[name].append(wall_of[name])
            cpus[name].append(time.process_time() - cpu)
        for name in names:
            ratios[name].append(wall_of["python"] / wall_of[name])
            if name in WORDS_ONLY:
                costs[name].append(wall_of[name] / wall_of[WORDS_ONLY[name]])

    print(
        f"{'variant':26} {'MB/s':>7} {'wall s':>7} {'CPU s':>7} {'MB/CPU s':>9} {'x python':>9} "
        f"{'x words':>8}"
    )
    for name in names:
        wall = statistics.median(walls[name])
        cpu = statistics.median(cpus[name])
        cost = f"{statistics.median(costs[name]):8.2f}" if name in costs else ""
        print(
            f"{name:26} {size / 1e6 / wall:7.1f} {wall:7.3f} {cpu:7.3f} "
            f"{size / 1e6 / cpu:9.1f} {statistics.median(ratios[name]):9.2f} {cost}"
        )
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
