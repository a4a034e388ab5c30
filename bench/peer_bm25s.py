"""The bm25s peer of bench/bench_local.py, run by it in a process of its own (under
/usr/bin/time -v, for the peak memory): indexes the same files, one document a line, and
searches the same queries; prints its figures as one JSON object on stdout.

    .venv-bench/bin/python bench/peer_bm25s.py --queries QUERIES.tsv FILE...

Without a segmenter, search engines ship Chinese as the CJK characters plus their overlapping
bigrams, with runs of Latin letters and digits as words (`tokens` below, used for documents and
queries alike). bm25s runs with k1 1.2, b 0.75 and its "lucene" weighting, as our BM25 does;
its many-query call is given every core (n_threads), as ours uses them.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import time
from pathlib import Path

# CJK ideographs (unified, extension A, compatibility), or a run of ASCII or full-width Latin
# letters and digits; text is lowered first, so upper case needs no range of its own.
_RUN = re.compile(
    "([\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+)|([0-9a-z\uff10-\uff19\uff41-\uff5a]+)"
)


def tokens(text: str) -> list[str]:
    """Returns the characters and overlapping bigrams of every CJK run, and every Latin or digit
    run whole; anything else (punctuation, spaces, other scripts) separates tokens."""
    out: list[str] = []
    for cjk, latin in _RUN.findall(text.lower()):
        if latin:
            out.append(latin)
            continue
        out.extend(cjk)
        out.extend(cjk[i : i + 2] for i in range(len(cjk) - 1))
    return out


def read_lines(paths: list[str]) -> list[str]:
    lines: list[str] = []
    for path in paths:
        lines.extend(line for line in Path(path).read_text(encoding="utf-8").splitlines() if line)
    return lines


def quantile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--queries", type=Path, required=True)
    parser.add_argument("--limit", type=int, default=1000, help="queries to search")
    parser.add_argument("-k", type=int, default=10)
    args = parser.parse_args()

    began, cpu = time.perf_counter(), time.process_time()
    import bm25s  # imported inside the clock: our index command pays its imports too

    lines = read_lines(args.files)
    tokenized = time.perf_counter()
    corpus = [tokens(line) for line in lines]
    tokenized = time.perf_counter() - tokenized
    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
    retriever.index(corpus, show_progress=False)
    index_wall, index_cpu = time.perf_counter() - began, time.process_time() - cpu
    del corpus

    raw = args.queries.read_text(encoding="utf-8").splitlines()
    queries = [line.split("\t", 1)[1] for line in raw if "\t" in line][: args.limit]
    known = retriever.vocab_dict
    k = min(args.k, len(lines))

    def search(texts: list[str], threads: int = 0):
        # bm25s refuses a query none of whose tokens it has seen: such a query finds nothing
        # and costs only its tokenization, as in our index.
        asked = [[t for t in tokens(text) if t in known] for text in texts]
        asked = [q for q in asked if q]
        if asked:
            retriever.retrieve(asked, k=k, show_progress=False, n_threads=threads)

    search(queries[:10])  # warm up
    latencies = []
    cpu = time.process_time()
    for query in queries:
        one = time.perf_counter()
        search([query])
        latencies.append(time.perf_counter() - one)
    one_cpu = (time.process_time() - cpu) / len(queries)
    batch, cpu = time.perf_counter(), time.process_time()
    search(queries, threads=os.cpu_count() or 1)  # every core, as our many-query call
    batch, batch_cpu = time.perf_counter() - batch, time.process_time() - cpu

    print(
        json.dumps(
            {
                "version": bm25s.__version__,
                "documents": len(lines),
                "index_wall_s": index_wall,
                "index_cpu_s": index_cpu,
                "tokenize_s": tokenized,
                "queries": len(queries),
                "one_median_ms": statistics.median(latencies) * 1e3,
                "one_p99_ms": quantile(latencies, 0.99) * 1e3,
                "one_cpu_ms": one_cpu * 1e3,
                "batch_ms_per_query": batch / len(queries) * 1e3,
                "batch_cpu_ms_per_query": batch_cpu / len(queries) * 1e3,
            }
        )
    )


if __name__ == "__main__":
    main()
