"""Benchmark of the main job: index news text into the file store, in one process and on a
local Dask cluster, then search the store beside a linear scan.

    .venv/bin/python bench/bench_index.py                         # 100 MB, 2 workers, 1000 queries
    .venv/bin/python bench/bench_index.py --megabytes 5 --queries 100   # a smoke run

The corpus is ../shared/corpus/news-a.txt + news-b.txt repeated to the size asked. Figures:

- compute (train + encode, the cluster already started, vectors dropped): one process against
  N workers, interleaved over --rounds rounds; wall time with CPU time beside it (for the
  cluster, the CPU time of the client and every worker);
- end to end into the file store, once each way: total, cluster start-up and store insertion
  (the time spent in the store's insert calls) reported separately;
- search: latency of each of --queries queries (median, 99th percentile) asked to the store
  holding the whole corpus, beside a linear scan over the same document vectors held in memory
  (one vectorised pass over all document weights, and the module's BM25.scores, then the top
  k), on the first --linear-queries queries (BM25.scores on a tenth of them), and beside the
  model-file scan of `vevuvuviriv scan`, which cuts and encodes the whole file for every query.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NEWS = [ROOT.parent / "shared" / "corpus" / name for name in ("news-a.txt", "news-b.txt")]


def make_corpus(path: Path, megabytes: float) -> int:
    """Writes the news files repeated to at least megabytes MB; returns the size in bytes."""
    text = b"".join(p.read_bytes().rstrip(b"\r\n") + b"\r\n" for p in NEWS)
    copies = max(1, int(megabytes * 1e6 / len(text) + 0.999))
    with open(path, "wb") as out:
        for _ in range(copies):
            out.write(text)
    return path.stat().st_size


def cpu_of(client) -> float:
    """CPU seconds of this process and, with a cluster, of every worker."""
    own = time.process_time()
    if client is None:
        return own
    return own + sum(client.run(time.process_time).values())


def compute(corpus: Path, tokenizer, client) -> tuple[float, float, int]:
    """Both passes with the vectors dropped; returns (wall s, CPU s, documents)."""
    from vevuvuviriv_pipeline import pipeline as pl

    job = pl.Job(tokenizer)
    workers = len(client.scheduler_info()["workers"]) if client is not None else 1
    size = corpus.stat().st_size
    parts = pl.plan_parts([str(corpus)], pl.default_part_bytes(size, workers))
    runner = pl._ClusterRunner(client) if client is not None else pl._Runner()
    documents = 0

    def drop(encoded) -> None:
        nonlocal documents
        documents += len(encoded)

    began, cpu = time.perf_counter(), cpu_of(client)
    model, counts = runner.train(job, parts, pl._Silent())
    runner.encode(job, parts, model, pl._places(parts, counts), pl._Silent(), drop)
    return time.perf_counter() - began, cpu_of(client) - cpu, documents


def row(name: str, value: str, note: str = "") -> None:
    print(f"| {name:<46} | {value:>16} | {note:<54} |", flush=True)


def bench_compute(args, corpus: Path, tokenizer, client) -> None:
    size = corpus.stat().st_size / 1e6
    runs: dict[str, list[tuple[float, float]]] = {"one process": [], "cluster": []}
    for _ in range(args.rounds):
        for name, who in (("one process", None), ("cluster", client)):
            wall, cpu, _documents = compute(corpus, tokenizer, who)
            runs[name].append((wall, cpu))
    medians = {}
    for name, results in runs.items():
        wall = statistics.median(w for w, _ in results)
        cpu = statistics.median(c for _, c in results)
        best = min(w for w, _ in results)
        medians[name] = wall
        label = name if name == "one process" else f"{args.workers} Dask workers"
        row(
            f"compute, {label}",
            f"{size / wall:.2f} MB/s",
            f"median {wall:.1f} s, best {best:.1f} s, CPU {cpu:.1f} s",
        )
    ratio = medians["one process"] / medians["cluster"]
    row(f"compute speed-up, {args.workers} workers", f"x{ratio:.2f}", "target x1.7 (2 workers)")


def bench_end_to_end(args, corpus: Path, tokenizer, client, start_seconds: float, out: Path):
    from vevuvuviriv_pipeline import Store, index_files

    stores = {}
    for name, who in (("one process", None), (f"{args.workers} Dask workers", client)):
        store = Store(str(out / ("one.db" if who is None else "cluster.db")))
        shutil.rmtree(store.uri, ignore_errors=True)
        began = time.perf_counter()
        summary = index_files([str(corpus)], store=store, tokenizer=tokenizer, cluster=who)
        wall = time.perf_counter() - began
        s = summary.seconds
        start = f"cluster start {start_seconds:.1f} s (not included), " if who else ""
        row(
            f"end to end into the file store, {name}",
            f"{wall:.1f} s",
            f"{start}store {s['store']:.1f} s, compute {s['train'] + s['encode']:.1f} s",
        )
        stores[name] = (store, summary)
    return stores


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def bench_search(args, corpus: Path, tokenizer, store) -> None:
    import numpy as np
    import vevuvuviriv
    from vevuvuviriv_pipeline import encoding
    from vevuvuviriv_pipeline import pipeline as pl

    index = store.open_index()
    model = encoding.loads(index.model_json)
    lines = corpus.read_text(encoding="utf-8").splitlines()
    rng = random.Random(13)
    queries = [line[:8] for line in rng.sample([x for x in lines if len(x) >= 8], args.queries)]
    vectors = [encoding.encode_query(model, tokenizer.tokens(q)) for q in queries]

    cold = time.perf_counter()
    index.search([vectors[0]], args.k)  # the store loads what it needs on the first search
    row("store search, first query", f"{1e3 * (time.perf_counter() - cold):.1f} ms", "cold")
    store_ms = []
    for vector in vectors:
        began = time.perf_counter()
        index.search([vector], args.k)
        store_ms.append(1e3 * (time.perf_counter() - began))

    # The same document vectors in memory: the linear scan's matrix.
    job = pl.Job(tokenizer)
    parts = pl.plan_parts([str(corpus)], 16 << 20)
    trained, counts = pl._Runner().train(job, parts, pl._Silent())
    from scipy.sparse import vstack

    blocks = []
    pl._Runner().encode(
        job,
        parts,
        trained,
        pl._places(parts, counts),
        pl._Silent(),
        lambda e: blocks.append(e.vectors),
    )
    documents = vstack(blocks, format="csr")
    query_rows = model.encode_queries([tokenizer.tokens(q) for q in queries])
    sample = range(min(len(queries), args.linear_queries))
    linear = {"linear scan in memory (numpy)": [], "linear scan, BM25.scores": []}
    row_of = np.repeat(np.arange(documents.shape[0]), np.diff(documents.indptr))
    for i in sample:
        query = query_rows[[i]]
        for name, scorer in (
            ("linear scan in memory (numpy)", lambda q: numpy_scores(q, documents, row_of)),
            ("linear scan, BM25.scores", lambda q: vevuvuviriv.BM25.scores(q, documents)[0]),
        ):
            if name.endswith("BM25.scores") and i >= args.linear_queries // 10:
                continue
            began = time.perf_counter()
            scores = scorer(query)
            top = np.argpartition(-scores, args.k)[: args.k]
            top[np.argsort(-scores[top])]
            linear[name].append(1e3 * (time.perf_counter() - began))

    n = documents.shape[0]
    for name, ms in (("store search (Milvus Lite file)", store_ms), *linear.items()):
        row(
            f"{name}, {len(ms)} queries",
            f"{statistics.median(ms):.2f} ms",
            f"p99 {percentile(ms, 0.99):.2f} ms, {n} documents, k={args.k}",
        )
    if args.scan_queries:
        bench_file_scan(args, corpus, tokenizer, queries[: args.scan_queries])


def numpy_scores(query, documents, row_of):
    """Every document's dot product with the query: one pass over all document weights."""
    import numpy as np

    columns, weights = query.indices, query.data
    hit = np.isin(documents.indices, columns)
    contribution = documents.data[hit] * weights[np.searchsorted(columns, documents.indices[hit])]
    return np.bincount(row_of[hit], contribution, minlength=documents.shape[0])


def bench_file_scan(args, corpus: Path, tokenizer, queries) -> None:
    """`vevuvuviriv scan`: a model file, and the document file cut and encoded per query."""
    import vevuvuviriv
    from vevuvuviriv_cli.retrieval import scan

    model = vevuvuviriv.BM25(frequency="documents")
    model.train_many([tokenizer.tokens(line) for line in corpus.read_text("utf-8").splitlines()])
    seconds = []
    for query in queries:
        began = time.perf_counter()
        scan(tokenizer, model, "model", str(corpus), query, args.k, True)
        seconds.append(time.perf_counter() - began)
    row(
        f"scan of the file per query, {len(queries)} queries",
        f"{1e3 * statistics.median(seconds):.0f} ms",
        "cuts and encodes every line for every query",
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=100.0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=2, help="interleaved compute rounds")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--linear-queries", type=int, default=200, help="of the linear scans")
    parser.add_argument("--scan-queries", type=int, default=3, help="of the file scan")
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "bench-index")
    args = parser.parse_args()

    from vevuvuviriv_pipeline import Tokenizer
    from vevuvuviriv_pipeline.cluster import local_cluster

    args.out.mkdir(parents=True, exist_ok=True)
    corpus = args.out / "corpus.txt"
    size = make_corpus(corpus, args.megabytes)
    print(f"# {time.strftime('%Y-%m-%d %H:%M %Z')}, {size / 1e6:.1f} MB of news text")
    print(f"# {os.cpu_count()} cores, load average at start {os.getloadavg()}")
    print(f"| {'measure':<46} | {'value':>16} | {'note':<54} |")
    print(f"|{'-' * 48}|{'-' * 18}:|{'-' * 56}|")
    tokenizer = Tokenizer.from_data().load()
    began = time.perf_counter()
    with local_cluster(args.workers) as client:
        start_seconds = time.perf_counter() - began
        row(f"cluster start-up, {args.workers} workers", f"{start_seconds:.1f} s")
        bench_compute(args, corpus, tokenizer, client)
        stores = bench_end_to_end(args, corpus, tokenizer, client, start_seconds, args.out)
    store, _summary = stores["one process"]
    bench_search(args, corpus, tokenizer, store)
    print(f"# load average at end {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
