"""Benchmark of `vevuvuviriv serve` on the loopback: throughput and latency at 1, 8 and 64
concurrent clients against the in-process `Index.search`, for worker threads and processes, and
the server's memory over a long run. Bounded: each cell stops after --seconds (or --requests
for the memory run), so the whole run ends by itself within a few minutes.

    .venv/bin/python bench/bench_serve.py                       # 56 MB corpus, every layout
    .venv/bin/python bench/bench_serve.py --work tmp/bench-serve --layouts 2x1 --seconds 5
    .venv/bin/python bench/bench_serve.py --megabytes 5 --memory-requests 0   # a quick run

Corpus: ../shared/corpus/laws.txt, news-a.txt and news-b.txt (56 MB, 340,018 documents), or
the first --megabytes of laws.txt, indexed once into --work (kept for later runs); queries: the
1,000 questions of ../shared/retrieval/cmrc2018-trial/queries.tsv, k = 10, GET /search.

- in process: one Index, one query a call, on one thread (latency), and on each core (one
  process per core, each with its own Index: the throughput the machine gives without HTTP);
- served: `vevuvuviriv serve` with each layout PxT (P processes of T threads), then the
  clients: asyncio connections (HTTP/1.1, kept alive) in this process, each sending the next
  question as soon as the previous answer is read; requests a second (and its share of the
  in-process rate on every core), p50 and p99 latency, the CPU time a request of the server and
  of the clients, the server's resident memory after warming up; the layouts interleaved over
  --rounds rounds, medians;
- memory: the resident memory of the server's processes every 10 % of --memory-requests
  requests at 64 clients, on the last layout, for at most --memory-seconds.

The clients share the 2 cores with the server: their CPU time is printed beside it. Every line
carries the load average.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import psutil

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"
CORPUS = [SHARED / "corpus" / name for name in ("laws.txt", "news-a.txt", "news-b.txt")]
QUERIES = SHARED / "retrieval" / "cmrc2018-trial" / "queries.tsv"
K = 10


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def row(name: str, *values: str) -> None:
    print(
        f"| {name:<34} | " + " | ".join(f"{v:>12}" for v in values) + f" | {load()} |", flush=True
    )


def quantile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def read_queries() -> list[str]:
    return [line.split("\t", 1)[1] for line in QUERIES.read_text(encoding="utf-8").splitlines()]


def command() -> list[str]:
    return [sys.executable, "-m", "vevuvuviriv_cli"]


def make_index(work: Path, megabytes: float | None) -> Path:
    index = work / ("index" if megabytes is None else f"index-{megabytes:g}mb")
    if (index / "CURRENT").exists():
        return index
    files = [str(path) for path in CORPUS]
    if megabytes is not None:
        sample = work / f"laws-{megabytes:g}mb.txt"
        with open(CORPUS[0], "rb") as source:
            data = source.read(int(megabytes * 1e6))
        sample.write_bytes(data[: data.rfind(b"\n") + 1])
        files = [str(sample)]
    subprocess.run([*command(), "index", "-q", "--index", str(index), *files], check=True)
    return index


# -- in process


def in_process_latency(index_path: Path, queries: list[str], seconds: float) -> list[float]:
    from vevuvuviriv_pipeline import LocalSearcher

    latencies = []
    with LocalSearcher(index_path, threads=1) as index:
        index.search(queries[:10], k=K)
        stop = time.perf_counter() + seconds
        for number in range(10**9):
            began = time.perf_counter()
            index.search([queries[number % len(queries)]], k=K)
            latencies.append(time.perf_counter() - began)
            if began > stop:
                break
    return latencies


def _searcher(index_path: str, queries: list[str], first: int, seconds: float, out) -> None:
    from vevuvuviriv_pipeline import LocalSearcher

    with LocalSearcher(index_path, threads=1) as index:
        index.search(queries[:10], k=K)
        done, stop = 0, time.perf_counter() + seconds
        while time.perf_counter() < stop:
            index.search([queries[(first + done) % len(queries)]], k=K)
            done += 1
    out.put(done)


def in_process_throughput(index_path: Path, queries: list[str], seconds: float, cores: int):
    """Queries a second of `cores` processes, each with its own Index, one query a call."""
    context = multiprocessing.get_context("spawn")
    out = context.Queue()
    workers = [
        context.Process(target=_searcher, args=(str(index_path), queries, i * 500, seconds, out))
        for i in range(cores)
    ]
    for worker in workers:
        worker.start()
    total = sum(out.get() for _ in workers)
    for worker in workers:
        worker.join()
    return total / seconds


# -- served


class Server:
    def __init__(self, index: Path, processes: int, threads: int) -> None:
        self.process = subprocess.Popen(
            [*command(), "serve", "--index", str(index), "--port", "0"]
            + ["--workers", str(processes), "--threads", str(threads)],
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stderr.readline()
        if "serving" not in line:
            raise SystemExit(f"the server did not start: {line}")
        self.host, port = line.split("http://")[1].split("/")[0].rsplit(":", 1)
        self.port = int(port)
        deadline = time.monotonic() + 120
        while True:
            try:
                urllib.request.urlopen(f"http://{self.host}:{self.port}/health", timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def processes(self) -> list[psutil.Process]:
        parent = psutil.Process(self.process.pid)
        return [parent, *parent.children(recursive=True)]

    def cpu(self) -> float:
        return sum(sum(p.cpu_times()[:2]) for p in self.processes())

    def memory(self) -> float:
        """Resident MB of the server's processes (shared pages counted once per process)."""
        return sum(p.memory_info().rss for p in self.processes()) / 1e6

    def stop(self) -> int:
        self.process.terminate()
        status = self.process.wait(timeout=60)
        self.process.stderr.close()
        return status


async def _client(host, port, paths, first, stop, budget, latencies, errors) -> None:
    reader, writer = await asyncio.open_connection(host, port)
    number = first
    try:
        while time.perf_counter() < stop and budget[0] > 0:
            budget[0] -= 1
            path = paths[number % len(paths)]
            number += 1
            began = time.perf_counter()
            writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode("ascii"))
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            await reader.readexactly(length)
            latencies.append(time.perf_counter() - began)
            if head[9:12] != b"200":
                errors.append(head[:12])
    finally:
        writer.close()


def drive(server: Server, paths: list[str], clients: int, seconds: float, budget: int):
    """Runs the clients; returns (requests a second, latencies, errors, client CPU seconds)."""
    latencies: list[float] = []
    errors: list[bytes] = []
    left = [budget]

    async def main():
        stop = time.perf_counter() + seconds
        await asyncio.gather(
            *(
                _client(server.host, server.port, paths, i * 37, stop, left, latencies, errors)
                for i in range(clients)
            )
        )

    cpu = time.process_time()
    began = time.perf_counter()
    asyncio.run(main())
    wall = time.perf_counter() - began
    return len(latencies) / wall, latencies, errors, time.process_time() - cpu


def bench_layouts(index, paths, layouts, seconds, rounds) -> dict:
    """Interleaves the layouts over the rounds (the machine is shared: its load moves); returns
    {(processes, threads, clients): [(q/s, p50, p99, server CPU ms a request, client CPU ms a
    request, resident MB), ...]} with one entry a round."""
    figures: dict = {}
    for _round in range(rounds):
        for processes, threads in layouts:
            server = Server(index, processes, threads)
            drive(server, paths, 8, 2.0, 10**9)  # warm: every process has loaded and answered
            memory = server.memory()
            for clients in (1, 8, 64):
                cpu = server.cpu()
                rate, latencies, errors, client_cpu = drive(server, paths, clients, seconds, 10**9)
                if errors:
                    raise SystemExit(f"{len(errors)} requests failed: {errors[:3]}")
                figures.setdefault((processes, threads, clients), []).append(
                    (
                        rate,
                        quantile(latencies, 0.5),
                        quantile(latencies, 0.99),
                        (server.cpu() - cpu) / len(latencies),
                        client_cpu / len(latencies),
                        memory,
                    )
                )
            status = server.stop()
            if status != 0:
                raise SystemExit(f"the server exited with status {status} on SIGTERM")
    return figures


def report_layouts(figures: dict, baseline_p50: float, in_process_rate: float) -> None:
    print(
        "| layout, clients (medians of the rounds) | q/s | p50 | p99 | overhead p50 "
        "| server CPU a request | client CPU a request | server memory |"
    )
    for (processes, threads, clients), rounds in figures.items():
        rate, p50, p99, cpu, client_cpu, memory = (
            statistics.median(f) for f in zip(*rounds, strict=True)
        )
        overhead = f"+{(p50 - baseline_p50) * 1e3:.2f} ms" if clients == 1 else ""
        share = f" ({rate / in_process_rate:.0%})" if clients == 64 else ""
        row(
            f"{processes} process(es) x {threads} thread(s), {clients} clients",
            f"{rate:.0f} q/s{share}",
            f"{p50 * 1e3:.2f} ms",
            f"{p99 * 1e3:.2f} ms",
            overhead,
            f"{cpu * 1e3:.2f} ms",
            f"{client_cpu * 1e3:.2f} ms",
            f"{memory:.0f} MB",
        )


def bench_memory(index, paths, processes, threads, requests, seconds) -> None:
    """The server's resident memory at every tenth of the requests (64 clients), stopping
    after `seconds` whatever the count reached."""
    server = Server(index, processes, threads)
    samples, done = [server.memory()], 0
    stop = time.perf_counter() + seconds
    for _ in range(10):
        left = stop - time.perf_counter()
        if left <= 0:
            break
        rate, latencies, _errors, _cpu = drive(server, paths, 64, left, max(1, requests // 10))
        done += len(latencies)
        samples.append(server.memory())
    row(
        f"memory, {processes}x{threads}, {done} requests",
        " ".join(f"{m:.0f}" for m in samples) + " MB",
    )
    server.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "bench-serve")
    parser.add_argument("--megabytes", type=float, help="index the first N MB of laws.txt only")
    parser.add_argument("--seconds", type=float, default=4.0, help="seconds per cell (4)")
    parser.add_argument(
        "--layouts",
        default="1x1,1x2,2x1",
        help="server layouts PxT: P processes of T threads (1x1,1x2,2x1)",
    )
    parser.add_argument("--rounds", type=int, default=3, help="rounds over the layouts (3)")
    parser.add_argument("--memory-requests", type=int, default=100_000)
    parser.add_argument(
        "--memory-seconds", type=float, default=300.0, help="at most this long (300)"
    )
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    index = make_index(args.work, args.megabytes)
    queries = read_queries()
    paths = [f"/search?q={urllib.parse.quote(q)}&k={K}" for q in queries]
    cores = len(os.sched_getaffinity(0))
    print(f"index {index}, {len(queries)} questions, k={K}, {cores} cores, {load()}")
    latencies = in_process_latency(index, queries, args.seconds)
    p50 = statistics.median(latencies)
    row(
        "in process, 1 thread",
        f"{len(latencies) / sum(latencies):.0f} q/s",
        f"{p50 * 1e3:.2f} ms",
        f"{quantile(latencies, 0.99) * 1e3:.2f} ms",
    )
    rate = in_process_throughput(index, queries, args.seconds, cores)
    row(f"in process, {cores} processes", f"{rate:.0f} q/s")
    layouts = [tuple(int(n) for n in layout.split("x")) for layout in args.layouts.split(",")]
    figures = bench_layouts(index, paths, layouts, args.seconds, args.rounds)
    report_layouts(figures, p50, rate)
    if args.memory_requests:
        bench_memory(index, paths, *layouts[-1], args.memory_requests, args.memory_seconds)


if __name__ == "__main__":
    main()
