"""Benchmark of the local index, the main job's default: `vevuvuviriv index` end to end (beside
the same run into Milvus Lite), one `vevuvuviriv search` command, and warm searches through
`Index.search`.

    .venv/bin/python bench/bench_local.py                      # laws + news, 3 rounds, Milvus once
    .venv/bin/python bench/bench_local.py --no-milvus --rounds 1    # a quick run
    .venv/bin/python bench/bench_local.py --sections search --work tmp/bench-local  # reuse an index

Corpus: ../shared/corpus/laws.txt, news-a.txt and news-b.txt (56 MB); queries: the 1,000
questions of ../shared/retrieval/cmrc2018-trial/queries.tsv. Sections:

- index: the command in a new process, measured by /usr/bin/time -v (wall, user + system CPU,
  peak resident memory), --rounds times, medians; the Milvus Lite run (`--store x.db`) once;
- search: one `vevuvuviriv search` command, process start to exit, --rounds times interleaved
  with the index runs' rounds (the index is not rewritten meanwhile);
- warm: one Index opened, then every query alone (median and 99th percentile of the
  latency), and all queries in one call (time per query).

Every line carries the load average: the machine is shared, wall times move with it.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"
CORPUS = [SHARED / "corpus" / name for name in ("laws.txt", "news-a.txt", "news-b.txt")]
QUERIES = SHARED / "retrieval" / "cmrc2018-trial" / "queries.tsv"
SECTIONS = ("index", "search", "warm")


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def row(name: str, value: str, note: str = "") -> None:
    print(f"| {name:<44} | {value:>14} | {note:<70} |", flush=True)


def command() -> list[str]:
    script = Path(sys.executable).parent / "vevuvuviriv"
    return [str(script)] if script.exists() else [sys.executable, "-m", "vevuvuviriv_cli"]


def timed(argv: list[str], cwd: Path) -> tuple[float, float, int]:
    """Runs argv under /usr/bin/time -v; returns (wall s, CPU s, peak resident KB)."""
    done = subprocess.run(
        ["/usr/bin/time", "-v", *argv], cwd=cwd, capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{done.stderr}")
    figures = dict(
        line.strip().rsplit(": ", 1) for line in done.stderr.splitlines() if ": " in line
    )
    clock = [
        float(part) for part in figures["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
    ]
    wall = sum(value * 60**i for i, value in enumerate(reversed(clock)))
    cpu = float(figures["User time (seconds)"]) + float(figures["System time (seconds)"])
    return wall, cpu, int(figures["Maximum resident set size (kbytes)"])


def summarise(name: str, runs: list[tuple[float, float, int]], note: str = "") -> float:
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    peak = max(r[2] for r in runs) / 1024
    row(name, f"{wall:.2f} s", f"CPU {cpu:.2f} s, peak RSS {peak:.0f} MB, {len(runs)} runs{note}")
    return wall


def read_queries(limit: int) -> list[str]:
    lines = QUERIES.read_text(encoding="utf-8").splitlines()
    return [line.split("\t", 1)[1] for line in lines if "\t" in line][:limit]


def bench_index_and_search(args, work: Path) -> None:
    files = [str(p) for p in CORPUS]
    size = sum(p.stat().st_size for p in CORPUS) / 1e6
    index_runs, search_runs = [], []
    for _ in range(args.rounds):
        if "index" in args.sections:
            index_runs.append(timed([*command(), "index", "-q", "--index", "index", *files], work))
        if "search" in args.sections:
            if not (work / "index").exists():
                timed([*command(), "index", "-q", "--index", "index", *files], work)
            argv = [
                *command(),
                "search",
                "--index",
                "index",
                "中华人民共和国劳动合同法",
                "-k",
                "10",
            ]
            search_runs.append(timed(argv, work))
    local = None
    if index_runs:
        local = summarise(f"index {size:.0f} MB, local index", index_runs, f", {load()}")
    if search_runs:
        summarise("one search command, local index", search_runs, f", {load()}")
    if "index" in args.sections and args.milvus:
        store = work / "milvus.db"
        if store.exists():
            subprocess.run(["rm", "-rf", str(store)], check=True)
        runs = [timed([*command(), "index", "-q", "--store", "milvus.db", *files], work)]
        milvus = summarise(f"index {size:.0f} MB, Milvus Lite (--store)", runs, f", {load()}")
        if local:
            row("local index faster than Milvus Lite", f"x{milvus / local:.1f}")


def bench_warm(args, work: Path) -> None:
    import scipy.sparse  # noqa: F401  imported before the clock starts: opening is timed alone
    import vevuvuviriv  # noqa: F401
    from vevuvuviriv_pipeline import Index, Tokenizer

    queries = read_queries(args.queries)
    tokenizer = Tokenizer.from_data().load()
    opened = time.perf_counter()
    with Index(work / "index", tokenizer=tokenizer) as index:
        opened = time.perf_counter() - opened
        row(
            "open an Index (imports and segmenter apart)",
            f"{opened * 1e3:.1f} ms",
            f"{index.documents} documents, {load()}",
        )
        index.search(queries[:10], args.k)  # warm up
        latencies = []
        cpu = time.process_time()
        for _round in range(args.rounds):
            for query in queries:
                began = time.perf_counter()
                index.search([query], args.k)
                latencies.append(time.perf_counter() - began)
        cpu = (time.process_time() - cpu) / len(latencies)
        latencies.sort()
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        row(
            f"warm search, one query a call, k={args.k}",
            f"{statistics.median(latencies) * 1e3:.2f} ms",
            f"median; p99 {p99 * 1e3:.2f} ms, CPU {cpu * 1e3:.2f} ms/query, "
            f"{len(latencies)} calls, {load()}",
        )
        batches = []
        for _round in range(args.rounds):
            began, cpu = time.perf_counter(), time.process_time()
            index.search(queries, args.k)
            batches.append((time.perf_counter() - began, time.process_time() - cpu))
        wall = statistics.median(b[0] for b in batches) / len(queries)
        cpu = statistics.median(b[1] for b in batches) / len(queries)
        row(
            f"warm search, {len(queries)} queries in one call",
            f"{wall * 1e3:.3f} ms/q",
            f"median of {len(batches)}; CPU {cpu * 1e3:.3f} ms/query, {load()}",
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sections", nargs="+", choices=SECTIONS, default=list(SECTIONS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-local")
    parser.add_argument("--no-milvus", dest="milvus", action="store_false")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    print(f"cores {os.cpu_count()}, {load()}")
    row("what", "figure", "notes")
    row("-" * 44, "-" * 14, "-" * 70)
    bench_index_and_search(args, args.work)
    if "warm" in args.sections:
        if not (args.work / "index").exists():
            timed([*command(), "index", "-q", "--index", "index", *map(str, CORPUS)], args.work)
        bench_warm(args, args.work)


if __name__ == "__main__":
    main()
