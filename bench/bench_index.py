"""Benchmark of the main job: index news text into the file store, in one process and on a
local Dask cluster, then search the store beside a linear scan.

    .venv/bin/python bench/bench_index.py                         # 100 MB, 2 workers, 1000 queries
    .venv/bin/python bench/bench_index.py --megabytes 5 --queries 100   # a smoke run
    .venv/bin/python bench/bench_index.py --sections search --store tmp/news.db
                                                    # search only, reusing (or making once) a store

The corpus is ../shared/corpus/news-a.txt + news-b.txt repeated to the size asked. Sections:

- compute (train + encode, the cluster already started, vectors dropped): one process whose
  native passes run on one thread, the same on every core, and N Dask workers whose tasks run
  on one native thread (the default) or two, interleaved over --rounds rounds; wall time
  with CPU time beside it (for the cluster, the CPU time of the client and every worker);
- end-to-end: into the file store, once each way: total, cluster start-up and store insertion
  (the time spent in the store's insert calls) reported separately;
- search: the latency of each of --queries queries asked to the store holding the whole corpus
  (median, 99th percentile; opening the index and the first query reported apart, cold),
  beside a linear scan of the same queries over the same document vectors held in memory (a
  CSR matrix, columns renumbered 0..V-1, times the query vector, then the top k by
  argpartition), and beside `vevuvuviriv scan` on --scan-queries queries, which cuts and
  encodes every line of the file for every query. --store keeps the store between runs: it is
  made only when it holds no index (the corpus must be the same).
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
SECTIONS = ("compute", "end-to-end", "search")


def make_corpus(path: Path, megabytes: float) -> int:
    """Writes the news files repeated to at least megabytes MB; returns the size in bytes."""
    text = b"".join(p.read_bytes().rstrip(b"\r\n") + b"\r\n" for p in NEWS)
    copies = max(1, int(megabytes * 1e6 / len(text) + 0.999))
    if path.exists() and path.stat().st_size == copies * len(text):
        return path.stat().st_size
    with open(path, "wb") as out:
        for _ in range(copies):
            out.write(text)
    return path.stat().st_size


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def cpu_of(client) -> float:
    """CPU seconds of this process (all its threads) and, with a cluster, of every worker."""
    own = time.process_time()
    if client is None:
        return own
    return own + sum(client.run(time.process_time).values())


def compute(corpus: Path, tokenizer, client, threads: int | None) -> tuple[float, float, int]:
    """Both passes with the vectors dropped; returns (wall s, CPU s, documents)."""
    from vevuvuviriv_pipeline import pipeline as pl
    from vevuvuviriv_pipeline.report import Silent
    from vevuvuviriv_pipeline.runners import ClusterRunner, LocalRunner
    from vevuvuviriv_pipeline.tasks import places

    job = pl.Job(tokenizer, threads=threads)
    workers = len(client.scheduler_info()["workers"]) if client is not None else 1
    size = corpus.stat().st_size
    parts = pl.plan_parts([str(corpus)], pl.default_part_bytes(size, workers))
    runner = ClusterRunner(client, threads=threads or 1) if client else LocalRunner()
    documents = 0

    def drop(encoded) -> None:
        nonlocal documents
        documents += len(encoded)

    began, cpu = time.perf_counter(), cpu_of(client)
    model, counts = runner.train(job, parts, Silent())
    runner.encode(job, parts, model, places(parts, counts), Silent(), drop)
    return time.perf_counter() - began, cpu_of(client) - cpu, documents


def row(name: str, value: str, note: str = "") -> None:
    print(f"| {name:<58} | {value:>16} | {note:<62} |", flush=True)


def bench_compute(args, corpus: Path, tokenizer, client) -> None:
    size = corpus.stat().st_size / 1e6
    variants = {
        "one process, 1 native thread": (None, 1),
        f"one process, {os.cpu_count()} native threads": (None, None),
        f"{args.workers} Dask workers": (client, 1),
        f"{args.workers} Dask workers, 2 native threads each": (client, 2),
    }
    runs: dict[str, list[tuple[float, float]]] = {name: [] for name in variants}
    for _ in range(args.rounds):
        for name, (who, threads) in variants.items():
            wall, cpu, _documents = compute(corpus, tokenizer, who, threads)
            runs[name].append((wall, cpu))
    medians = {}
    for name, results in runs.items():
        wall = statistics.median(w for w, _ in results)
        cpu = statistics.median(c for _, c in results)
        best = min(w for w, _ in results)
        medians[name] = wall
        row(
            f"compute, {name}",
            f"{size / wall:.2f} MB/s",
            f"median {wall:.2f} s, best {best:.2f} s, CPU {cpu:.2f} s",
        )
    cluster = medians[f"{args.workers} Dask workers"]
    for name, wall in list(medians.items())[:2]:
        row(f"speed-up of {args.workers} workers over {name}", f"x{wall / cluster:.2f}")


def bench_end_to_end(args, corpus: Path, tokenizer, client, start_seconds: float, out: Path):
    from vevuvuviriv_pipeline import MilvusStore, index_files

    for name, who in (("one process", None), (f"{args.workers} Dask workers", client)):
        store = MilvusStore(str(out / ("one.db" if who is None else "cluster.db")))
        shutil.rmtree(store.uri, ignore_errors=True)
        began = time.perf_counter()
        summary = index_files([str(corpus)], store=store, tokenizer=tokenizer, cluster=who)
        wall = time.perf_counter() - began
        s = summary.seconds
        passes = ("read", "train and encode", "train", "encode")  # one pass or two
        compute = sum(v for k, v in s.items() if k in passes)
        stored = s["store"] + s.get("finish", 0.0)  # inserts, then the model and the switch
        start = f"cluster start {start_seconds:.1f} s (not included), " if who else ""
        row(
            f"end to end into the file store, {name}",
            f"{wall:.1f} s",
            f"{start}store {stored:.1f} s, compute {compute:.1f} s",
        )


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def open_store(args, corpus: Path, tokenizer):
    """Returns the store to search, indexing the corpus into it first if it holds no index."""
    from vevuvuviriv_pipeline import MilvusStore, PipelineError, index_files

    store = MilvusStore(str(args.store))
    try:
        store.open_collection()
        row("store reused", str(args.store.name))
    except PipelineError:
        began = time.perf_counter()
        summary = index_files([str(corpus)], store=store, tokenizer=tokenizer)
        wall = time.perf_counter() - began
        row(
            "store made (one process)",
            f"{wall:.1f} s",
            f"{summary.documents} documents, store {summary.seconds['store']:.1f} s, {load()}",
        )
    return store


def bench_search(args, corpus: Path, tokenizer) -> None:
    from vevuvuviriv_pipeline import encoding

    store = open_store(args, corpus, tokenizer)
    began = time.perf_counter()
    index = store.open_collection()  # loads the collection
    opened = time.perf_counter() - began
    model = encoding.loads(index.model_json)
    lines = corpus.read_text(encoding="utf-8").splitlines()
    rng = random.Random(13)
    queries = [line[:8] for line in rng.sample([x for x in lines if len(x) >= 8], args.queries)]
    vectors = [encoding.encode_query(model, tokenizer.tokens(q)) for q in queries]

    began = time.perf_counter()
    index.search_vectors([vectors[0]], args.k)
    first = time.perf_counter() - began
    row("store: open the index (loads it)", f"{opened:.2f} s", load())
    row("store search, first query", f"{1e3 * first:.1f} ms", "cold, after the open")
    store_ms, store_cpu = [], time.process_time()
    for vector in vectors:
        began = time.perf_counter()
        index.search_vectors([vector], args.k)
        store_ms.append(1e3 * (time.perf_counter() - began))
    store_cpu = time.process_time() - store_cpu
    documents, columns = document_matrix(corpus, tokenizer, index.model_json)
    row(
        f"store search (Milvus Lite file), {len(store_ms)} queries",
        f"{statistics.median(store_ms):.2f} ms",
        f"p99 {percentile(store_ms, 0.99):.2f} ms, {documents.shape[0]} documents, k={args.k}, "
        f"CPU {store_cpu:.1f} s in all (Milvus Lite works in this process), {load()}",
    )
    linear_ms, linear_cpu = [], time.process_time()
    for query in model.encode_queries([tokenizer.tokens(q) for q in queries]):
        began = time.perf_counter()
        linear_top(documents, columns, query, args.k)
        linear_ms.append(1e3 * (time.perf_counter() - began))
    linear_cpu = time.process_time() - linear_cpu
    row(
        f"linear scan in memory (CSR x vector), {len(linear_ms)} queries",
        f"{statistics.median(linear_ms):.2f} ms",
        f"p99 {percentile(linear_ms, 0.99):.2f} ms, CPU {linear_cpu:.1f} s in all, {load()}",
    )
    if args.scan_queries:
        bench_file_scan(args, corpus, tokenizer, model, queries[: args.scan_queries])


def document_matrix(corpus: Path, tokenizer, model_json: str):
    """Returns the corpus's document vectors as a CSR matrix whose columns are renumbered
    0..V-1, with the sorted token_index of each column; the model must be the store's."""
    import numpy as np
    from scipy.sparse import csr_matrix, vstack
    from vevuvuviriv_pipeline import pipeline as pl
    from vevuvuviriv_pipeline.report import Silent
    from vevuvuviriv_pipeline.runners import LocalRunner
    from vevuvuviriv_pipeline.tasks import places

    job = pl.Job(tokenizer)
    parts = pl.plan_parts([str(corpus)], 16 << 20)
    model, counts = LocalRunner().train(job, parts, Silent())
    if pl.encoding.dumps(model.value.encoder) != model_json:
        raise SystemExit("the store was indexed from another corpus: remove it or use --store")
    blocks = []
    placed = places(parts, counts)
    LocalRunner().encode(job, parts, model, placed, Silent(), blocks.append)
    rows = vstack([e.vectors for e in blocks], format="csr")
    columns, renumbered = np.unique(rows.indices, return_inverse=True)
    matrix = csr_matrix((rows.data, renumbered, rows.indptr), shape=(rows.shape[0], len(columns)))
    return matrix, columns


def linear_top(documents, columns, query, k: int):
    """The k best documents of a query row (token_index columns): every document scored."""
    import numpy as np

    at = np.searchsorted(columns, query.indices)
    found = (at < len(columns)) & (columns[np.minimum(at, len(columns) - 1)] == query.indices)
    vector = np.zeros(len(columns))
    vector[at[found]] = query.data[found]
    scores = documents @ vector
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top], kind="stable")]


def bench_file_scan(args, corpus: Path, tokenizer, model, queries) -> None:
    """`vevuvuviriv scan`: a model file, and the document file cut and encoded per query."""
    from vevuvuviriv_cli.retrieval import scan

    seconds, cpu = [], time.process_time()
    for query in queries:
        began = time.perf_counter()
        scan(tokenizer, model, "model", str(corpus), query, args.k, True)
        seconds.append(time.perf_counter() - began)
    cpu = time.process_time() - cpu
    row(
        f"scan of the file per query, {len(queries)} queries",
        f"{statistics.median(seconds):.1f} s",
        f"best {min(seconds):.1f} s, CPU {cpu / len(queries):.1f} s a query, {load()}",
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=100.0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3, help="interleaved compute rounds")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--scan-queries", type=int, default=5, help="of the file scan")
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "bench-index")
    parser.add_argument("--store", type=Path, help="the store to search (default: in --out)")
    parser.add_argument(
        "--sections", default=",".join(SECTIONS), help=f"comma-separated of {', '.join(SECTIONS)}"
    )
    args = parser.parse_args()
    sections = set(args.sections.split(","))
    if not sections <= set(SECTIONS):
        parser.error(f"--sections takes {', '.join(SECTIONS)}")

    from vevuvuviriv_pipeline import Tokenizer
    from vevuvuviriv_pipeline.cluster import local_cluster

    args.out.mkdir(parents=True, exist_ok=True)
    args.store = args.store or args.out / "search.db"
    corpus = args.out / "corpus.txt"
    size = make_corpus(corpus, args.megabytes)
    print(f"# {time.strftime('%Y-%m-%d %H:%M %Z')}, {size / 1e6:.1f} MB of news text")
    print(f"# {os.cpu_count()} cores, {load()} at start")
    print(f"| {'measure':<58} | {'value':>16} | {'note':<62} |")
    print(f"|{'-' * 60}|{'-' * 18}:|{'-' * 64}|")
    tokenizer = Tokenizer.from_data().load()
    if sections & {"compute", "end-to-end"}:
        began = time.perf_counter()
        with local_cluster(args.workers) as client:
            start_seconds = time.perf_counter() - began
            row(f"cluster start-up, {args.workers} workers", f"{start_seconds:.1f} s")
            if "compute" in sections:
                bench_compute(args, corpus, tokenizer, client)
            if "end-to-end" in sections:
                bench_end_to_end(args, corpus, tokenizer, client, start_seconds, args.out)
    if "search" in sections:
        bench_search(args, corpus, tokenizer)
    print(f"# {load()} at end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
