"""Benchmark of the local index, the main job's default: `vevuvuviriv index` end to end (beside
the same run into Milvus Lite), one `vevuvuviriv search` command, and warm searches through
`Index.search`.

    .venv/bin/python bench/bench_local.py                      # laws + news, 3 rounds, Milvus once
    .venv/bin/python bench/bench_local.py --no-milvus --rounds 1    # a quick run
    .venv/bin/python bench/bench_local.py --sections search --work tmp/bench-local  # reuse an index
    .venv/bin/python bench/bench_local.py --megabytes 1 --rounds 1 --json tmp/local.json

Corpus: ../shared/corpus/laws.txt, news-a.txt and news-b.txt (56 MB), or with --megabytes N the
first N MB of laws.txt (whole lines, written into the work folder); queries: the 1,000
questions of ../shared/retrieval/cmrc2018-trial/queries.tsv. Sections:

- index: the command in a new process, measured by /usr/bin/time -v (wall, user + system CPU,
  peak resident memory), --rounds times, medians; the Milvus Lite run (`--store x.db`) once;
- search: one `vevuvuviriv search` command, process start to exit, --rounds times interleaved
  with the index runs' rounds (the index is not rewritten meanwhile);
- warm: one Index opened, then every query alone (median and 99th percentile of the
  latency), and all queries in one call (time per query); then the Milvus Lite index, opened
  once, one query a call over the first --milvus-queries queries (it answers in about half a
  second on the full corpus, hence fewer);
- peers (unless --no-peers): bm25s indexing the same lines and searching the same queries, in
  a process of its own (bench/peer_bm25s.py, which says how it tokenizes).

Every line carries the load average: the machine is shared, wall times move with it. --json
PATH writes every figure printed, with the date, commit and load, for bench/plot.py.
"""

from __future__ import annotations

import argparse
import datetime
import json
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

# Every figure printed, by key, for --json: what bench/plot.py draws and the README quotes.
FIGURES: dict[str, dict] = {}


def loadavg() -> list[float]:
    return [round(value, 2) for value in os.getloadavg()]


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def row(name: str, value: str, note: str = "") -> None:
    print(f"| {name:<44} | {value:>14} | {note:<70} |", flush=True)


def record(key: str, label: str, **figures) -> None:
    FIGURES[key] = {"label": label, **figures, "load": loadavg()}


def command() -> list[str]:
    script = Path(sys.executable).parent / "vevuvuviriv"
    return [str(script)] if script.exists() else [sys.executable, "-m", "vevuvuviriv_cli"]


def timed(argv: list[str], cwd: Path) -> tuple[float, float, int, str]:
    """Runs argv under /usr/bin/time -v; returns (wall s, CPU s, peak resident KB, stdout)."""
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
    return wall, cpu, int(figures["Maximum resident set size (kbytes)"]), done.stdout


def summarise(key: str, name: str, runs: list, size: float | None = None) -> float:
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    peak = max(r[2] for r in runs) / 1024
    note = f"CPU {cpu:.2f} s, peak RSS {peak:.0f} MB, {len(runs)} runs, {load()}"
    figures = {"wall_s": wall, "cpu_s": cpu, "peak_rss_mb": peak, "runs": len(runs)}
    if size is not None:
        figures["mb_per_s"] = size / wall
        note = f"{size / wall:.1f} MB/s, " + note
    row(name, f"{wall:.2f} s", note)
    record(key, name, **figures)
    return wall


def quantile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def one_by_one(search, queries: list[str], rounds: int = 1) -> tuple[float, float, float, int]:
    """Asks each query alone, `rounds` times; returns (median ms, p99 ms, CPU ms per query,
    calls)."""
    latencies = []
    cpu = time.process_time()
    for _round in range(rounds):
        for query in queries:
            began = time.perf_counter()
            search(query)
            latencies.append(time.perf_counter() - began)
    cpu = (time.process_time() - cpu) / len(latencies)
    median, p99 = statistics.median(latencies) * 1e3, quantile(latencies, 0.99) * 1e3
    return median, p99, cpu * 1e3, len(latencies)


def report_latency(key: str, name: str, figures: tuple, note: str = "") -> None:
    """Prints and records the figures of one_by_one."""
    median, p99, cpu, calls = figures
    row(
        name,
        f"{median:.2f} ms",
        f"median; p99 {p99:.2f} ms, CPU {cpu:.2f} ms/query{note}, {calls} calls, {load()}",
    )
    record(key, name, median_ms=median, p99_ms=p99, cpu_ms=cpu, calls=calls)


def read_queries(limit: int) -> list[str]:
    lines = QUERIES.read_text(encoding="utf-8").splitlines()
    return [line.split("\t", 1)[1] for line in lines if "\t" in line][:limit]


def corpus_files(args) -> list[Path]:
    """The full corpus, or the first --megabytes MB of laws.txt, cut after a whole line."""
    if not args.megabytes:
        return CORPUS
    sample = args.work / f"laws-{args.megabytes:g}MB.txt"
    if not sample.exists():
        with CORPUS[0].open("rb") as source:
            data = source.read(int(args.megabytes * 1e6))
            data += source.readline()
        sample.write_bytes(data)
    return [sample]


def bench_index_and_search(args, work: Path, files: list[Path]) -> None:
    names = [str(p) for p in files]
    size = sum(p.stat().st_size for p in files) / 1e6
    index_runs, words_runs, search_runs = [], [], []
    for _ in range(args.rounds):
        if "index" in args.sections:
            index_runs.append(timed([*command(), "index", "-q", "--index", "index", *names], work))
            words = [*command(), "index", "-q", "--no-bigrams", "--index", "index-words", *names]
            words_runs.append(timed(words, work))
        if "search" in args.sections:
            if not (work / "index").exists():
                timed([*command(), "index", "-q", "--index", "index", *names], work)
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
    local = report_local(size, index_runs, words_runs, work) if index_runs else None
    if search_runs:
        summarise("search_command_local", "one search command, local index", search_runs)
    if "index" in args.sections and args.milvus:
        bench_milvus_index(work, names, size, local)


def report_local(size: float, index_runs: list, words_runs: list, work: Path) -> float:
    """Prints the local index runs, with and without bigrams, and the sizes of both."""
    local = summarise("index_local", f"index {size:.0f} MB, local index", index_runs, size)
    name = f"index {size:.0f} MB, local index, words only"
    words = summarise("index_local_words", name, words_runs, size)
    row("bigrams' cost, local index", f"x{local / words:.2f}", "index time, bigrams / words")
    for key, folder in (("local", "index"), ("local_words", "index-words")):
        megabytes = folder_megabytes(work / folder)
        record(f"size_{key}", f"size of {folder}", megabytes=megabytes)
        row(f"size of the local index ({folder})", f"{megabytes:.1f} MB")
    return local


def bench_milvus_index(work: Path, names: list[str], size: float, local: float | None) -> None:
    """One index run into Milvus Lite (a new store), against the local index's median."""
    store = work / "milvus.db"
    if store.exists():
        subprocess.run(["rm", "-rf", str(store)], check=True)
    runs = [timed([*command(), "index", "-q", "--store", "milvus.db", *names], work)]
    name = f"index {size:.0f} MB, Milvus Lite (--store)"
    milvus = summarise("index_milvus", name, runs, size)
    megabytes = folder_megabytes(store)
    record("size_milvus", "size of the Milvus Lite store", megabytes=megabytes)
    row("size of the Milvus Lite store", f"{megabytes:.1f} MB")
    if local:
        row("local index faster than Milvus Lite", f"x{milvus / local:.1f}")


def folder_megabytes(path: Path) -> float:
    """The size of the files under path (or of the file path), in MB."""
    if path.is_file():
        return path.stat().st_size / 1e6
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file()) / 1e6


def bench_warm(args, work: Path) -> None:
    import scipy.sparse  # noqa: F401  imported before the clock starts: opening is timed alone
    import vevuvuviriv  # noqa: F401
    from vevuvuviriv_pipeline import LocalSearcher, Tokenizer

    queries = read_queries(args.queries)
    tokenizer = Tokenizer.from_data().load()
    opened = time.perf_counter()
    with LocalSearcher(work / "index", tokenizer=tokenizer) as index:
        opened = time.perf_counter() - opened
        row(
            "open an Index (imports and segmenter apart)",
            f"{opened * 1e3:.1f} ms",
            f"{index.documents} documents, {load()}",
        )
        record("open_local", "open an Index", ms=opened * 1e3, documents=index.documents)
        index.search(queries[:10], args.k)  # warm up
        figures = one_by_one(lambda query: index.search([query], args.k), queries, args.rounds)
        report_latency("warm_local", f"warm search, one query a call, k={args.k}", figures)
        batches = []
        for _round in range(args.rounds):
            began, cpu = time.perf_counter(), time.process_time()
            index.search(queries, args.k)
            batches.append((time.perf_counter() - began, time.process_time() - cpu))
        wall = statistics.median(b[0] for b in batches) / len(queries)
        cpu = statistics.median(b[1] for b in batches) / len(queries)
        name = f"warm search, {len(queries)} queries in one call"
        row(
            name,
            f"{wall * 1e3:.3f} ms/q",
            f"median of {len(batches)}; CPU {cpu * 1e3:.3f} ms/query, {load()}",
        )
        record(
            "batch_local",
            name,
            ms_per_query=wall * 1e3,
            cpu_ms_per_query=cpu * 1e3,
            queries=len(queries),
            calls=len(batches),
        )


def bench_milvus_warm(args, work: Path) -> None:
    """One query a call into the Milvus Lite index opened once: cutting and encoding the query
    (as `search` does) and the store's search."""
    from vevuvuviriv_pipeline import MilvusStore

    queries = read_queries(min(args.queries, args.milvus_queries))
    searcher = MilvusStore(str(work / "milvus.db")).searcher()

    def search(query: str) -> None:
        searcher.search([query], args.k)

    search(queries[0])  # the store builds its posting lists at the first search
    name = "warm search, Milvus Lite, one query a call"
    report_latency("warm_milvus", name, one_by_one(search, queries), " (our process)")
    searcher.collection.client.close()


def bench_peers(args, files: list[Path]) -> None:
    size = sum(p.stat().st_size for p in files) / 1e6
    argv = [sys.executable, str(Path(__file__).with_name("peer_bm25s.py"))]
    argv += ["--queries", str(QUERIES), "--limit", str(args.queries), "-k", str(args.k)]
    try:
        import bm25s  # noqa: F401
    except ImportError as error:
        row("peer bm25s", "skipped", str(error))
        return
    _wall, _cpu, peak, out = timed([*argv, *map(str, files)], ROOT)
    peer = json.loads(out)
    peak /= 1024
    name = f"peer bm25s {peer['version']}: tokenize + index"
    row(
        name,
        f"{peer['index_wall_s']:.2f} s",
        f"{size / peer['index_wall_s']:.1f} MB/s, of which tokenize {peer['tokenize_s']:.2f} s; "
        f"CPU {peer['index_cpu_s']:.2f} s, "
        f"peak RSS {peak:.0f} MB (with its searches), {load()}",
    )
    record(
        "index_bm25s",
        name,
        wall_s=peer["index_wall_s"],
        cpu_s=peer["index_cpu_s"],
        tokenize_s=peer["tokenize_s"],
        peak_rss_mb=peak,
        mb_per_s=size / peer["index_wall_s"],
        documents=peer["documents"],
    )
    figures = (peer["one_median_ms"], peer["one_p99_ms"], peer["one_cpu_ms"], peer["queries"])
    report_latency("warm_bm25s", f"peer bm25s: one query a call, k={args.k}", figures)
    name = f"peer bm25s: {peer['queries']} queries in one call"
    row(
        name,
        f"{peer['batch_ms_per_query']:.3f} ms/q",
        f"CPU {peer['batch_cpu_ms_per_query']:.3f} ms/query",
    )
    record(
        "batch_bm25s",
        name,
        ms_per_query=peer["batch_ms_per_query"],
        cpu_ms_per_query=peer["batch_cpu_ms_per_query"],
        queries=peer["queries"],
    )


def commit() -> str:
    def git(*argv: str) -> str:
        done = subprocess.run(["git", *argv], cwd=ROOT, capture_output=True, text=True)
        return done.stdout.strip()

    changed = git("status", "--porcelain", "--untracked-files=no")
    return git("rev-parse", "--short", "HEAD") + ("-dirty" if changed else "")


def write_json(path: Path, args, files: list[Path], started: list[float]) -> None:
    report = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "cores": os.cpu_count(),
        "python": sys.version.split()[0],
        "load_start": started,
        "load_end": loadavg(),
        "corpus": {
            "files": [p.name for p in files],
            "megabytes": sum(p.stat().st_size for p in files) / 1e6,
        },
        "rounds": args.rounds,
        "k": args.k,
        "figures": FIGURES,
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"figures written to {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sections", nargs="+", choices=SECTIONS, default=list(SECTIONS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--milvus-queries", type=int, default=200)
    parser.add_argument("-k", type=int, default=10)
    parser.add_argument("--megabytes", type=float, help="the first N MB of laws.txt alone")
    parser.add_argument("--work", type=Path, help="default build/bench-local[-N MB]")
    parser.add_argument("--json", type=Path, help="write every figure to this file")
    parser.add_argument("--no-milvus", dest="milvus", action="store_false")
    parser.add_argument("--no-peers", dest="peers", action="store_false")
    args = parser.parse_args()
    if args.work is None:
        suffix = f"-{args.megabytes:g}MB" if args.megabytes else ""
        args.work = ROOT / "build" / f"bench-local{suffix}"
    args.work.mkdir(parents=True, exist_ok=True)
    started = loadavg()
    files = corpus_files(args)
    print(f"cores {os.cpu_count()}, {load()}")
    row("what", "figure", "notes")
    row("-" * 44, "-" * 14, "-" * 70)
    bench_index_and_search(args, args.work, files)
    if "warm" in args.sections:
        if not (args.work / "index").exists():
            names = [str(p) for p in files]
            timed([*command(), "index", "-q", "--index", "index", *names], args.work)
        bench_warm(args, args.work)
        if args.milvus and (args.work / "milvus.db").exists():
            bench_milvus_warm(args, args.work)
    if args.peers:
        bench_peers(args, files)
    if args.json:
        write_json(args.json, args, files, started)


if __name__ == "__main__":
    main()
