"""Batch cuts against loops of single cuts, and one against two threads of single cuts.

    .venv/bin/python bench/bench_cut_batch.py --corpus ../shared/corpus --megabytes 5 --rounds 5

Two tables, each from interleaved rounds (every variant once per round, so that a change of the
machine's load hits all of them alike), with the median wall-clock and the median CPU time of
this process (user + system, all threads) beside it:

1. Jieba.cut and cut_for_search over the news lines (about 60 characters each): a loop of single
   calls keeping every result, the same loop dropping each result at once, one batch call over
   all lines (every result kept), and batch calls of 1,000 lines with each result dropped. The
   ratio is to the loop that keeps its results.
2. The single calls on the news lines as they are and on texts of 60, 600, 2,000 and 6,000
   characters cut from the news text:
   one thread cutting them all against two threads sharing one Jieba, each cutting half. The
   ratio is the speed of two threads over one (1.0 = no gain, above 1 = the threads overlap).
   "Ready 1/2" is the median time the cutting threads were ready to run but waited for a core
   (Linux /proc/thread-self/schedstat): other processes on the machine, not this one's lock.
   Two threads of this process never wait for each other's core on 2 cores, so a ratio lowered
   with a large "ready" figure beside it measures the machine's load, not the cuts; a fair
   comparison needs it near 0. "Steal 1/2" is the time the virtual machine's host took from its
   cores during the run (both cores, /proc/stat, 10 ms steps), which no figure of this process
   shows otherwise.

The load average before and after is printed: on a shared machine, compare ratios within one run.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import threading
import time
from collections.abc import Callable, Sequence
from pathlib import Path

from vevuvuviriv import Jieba
from vevuvuviriv_data import default_paths

ROOT = Path(__file__).resolve().parent.parent


def news_lines(corpus: Path) -> list[str]:
    """The non-blank lines of the news files, line ends removed."""
    lines: list[str] = []
    for name in ("news-a.txt", "news-b.txt"):
        text = (corpus / name).read_text(encoding="utf-8")
        lines.extend(line for line in text.splitlines() if line.strip())
    return lines


def repeated(lines: list[str], megabytes: float) -> list[str]:
    """`lines` repeated until they hold at least `megabytes` of UTF-8."""
    copies = max(1, int(-(-megabytes * 1e6 // utf8_size(lines))))
    return lines * copies


def texts_of(lines: Sequence[str], chars: int, megabytes: float) -> list[str]:
    """Consecutive pieces of `chars` characters of the news text, about `megabytes` of UTF-8."""
    text = "".join(lines)
    count = max(2, int(megabytes * 1e6 / (utf8_size([text]) / len(text)) / chars))
    starts = [(i * chars) % (len(text) - chars) for i in range(count)]
    return [text[start : start + chars] for start in starts]


def utf8_size(texts: Sequence[str]) -> int:
    return sum(len(t.encode("utf-8")) for t in texts)


class Ready(float):
    """Seconds that threads were ready to run but waited for a core, as a variant returns it."""


def steal_seconds() -> float:
    """Seconds the host has taken from all cores of this virtual machine so far (0 where Linux
    does not say)."""
    try:
        with open("/proc/stat", encoding="ascii") as stat:
            fields = stat.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def timed(run: Callable[[], object]) -> tuple[float, float, float, float]:
    """Wall and CPU seconds of run(), the seconds it reports as Ready (else 0) and the seconds
    stolen by the host meanwhile; whatever else run() returns is dropped after the timing."""
    gc.collect()
    wall, cpu, steal = time.perf_counter(), time.process_time(), steal_seconds()
    result = run()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    steal = steal_seconds() - steal
    ready = float(result) if isinstance(result, Ready) else 0.0
    del result
    gc.collect()
    return wall, cpu, ready, steal


def interleaved(variants: dict[str, Callable[[], object]], rounds: int) -> dict[str, tuple]:
    """Median wall, CPU, ready and stolen seconds of each variant over `rounds` rounds of all
    variants."""
    figures: dict[str, list[tuple[float, ...]]] = {name: [] for name in variants}
    for _ in range(rounds):
        for name, run in variants.items():
            figures[name].append(timed(run))
    return {
        name: tuple(statistics.median(column) for column in zip(*runs, strict=True))
        for name, runs in figures.items()
    }


def ready_seconds() -> float:
    """Seconds the calling thread has waited for a core so far (0 where Linux does not say)."""
    try:
        with open("/proc/thread-self/schedstat", encoding="ascii") as stat:
            return int(stat.read().split()[1]) / 1e9
    except OSError:
        return 0.0


def in_threads(cut: Callable[[str], object], texts: Sequence[str], threads: int) -> Ready:
    """Cuts `texts` on `threads` threads, each a share of them, results dropped; returns the
    seconds the threads waited for a core."""
    waits: list[float] = []

    def stream(share: Sequence[str]) -> None:
        start = ready_seconds()
        for text in share:
            cut(text)
        waits.append(ready_seconds() - start)

    workers = [threading.Thread(target=stream, args=(texts[i::threads],)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return Ready(sum(waits))


def batch_table(jieba: Jieba, lines: list[str], rounds: int) -> None:
    megabytes = utf8_size(lines) / 1e6
    print(
        f"Loop against batch: {len(lines)} news lines, {megabytes:.1f} MB, "
        f"{sum(map(len, lines)) / len(lines):.0f} characters a line, median of {rounds}"
    )
    print(f"{'variant':44} {'MB/s':>7} {'CPU MB/s':>9} {'ratio':>7}")
    for single, batch in (("cut", "cut_many"), ("cut_for_search", "cut_for_search_many")):
        one = getattr(jieba, single)
        many = getattr(jieba, batch)

        def dropped_batches(many=many) -> None:
            for start in range(0, len(lines), 1000):
                many(lines[start : start + 1000])

        def dropped_loop(one=one) -> None:
            for line in lines:
                one(line)

        variants = {
            f"loop of {single}, results kept": lambda one=one: [one(line) for line in lines],
            f"loop of {single}, results dropped": dropped_loop,
            f"{batch}, one call, results kept": lambda many=many: many(lines),
            f"{batch}, calls of 1,000, results dropped": dropped_batches,
        }
        figures = interleaved(variants, rounds)
        base = figures[f"loop of {single}, results kept"][0]
        for name, (wall, cpu, *_) in figures.items():
            print(f"{name:44} {megabytes / wall:7.1f} {megabytes / cpu:9.1f} {base / wall:6.2f}x")


def threads_table(
    jieba: Jieba, lines: list[str], lengths: list[int], megabytes: float, rounds: int
) -> None:
    print(
        f"\nOne against two threads of single calls, about {megabytes:.1f} MB per row, "
        f"median of {rounds}"
    )
    print(
        f"{'texts':26} {'1 thread MB/s':>13} {'2 threads MB/s':>15} {'CPU 1/2':>12} "
        f"{'ready 1/2':>12} {'steal 1/2':>12} {'2 vs 1':>7}"
    )
    for name in ("cut", "cut_for_search"):
        cut = getattr(jieba, name)
        for chars in [0, *lengths]:
            texts = texts_of(lines, chars, megabytes) if chars else repeated(lines, megabytes)
            label = f"{name}, {chars:,} chars" if chars else f"{name}, news lines"
            size = utf8_size(texts) / 1e6
            figures = interleaved(
                {
                    "one": lambda cut=cut, texts=texts: in_threads(cut, texts, 1),
                    "two": lambda cut=cut, texts=texts: in_threads(cut, texts, 2),
                },
                rounds,
            )
            one, cpu_one, ready_one, steal_one = figures["one"]
            two, cpu_two, ready_two, steal_two = figures["two"]
            print(
                f"{label:26} {size / one:13.1f} {size / two:15.1f} "
                f"{cpu_one:5.2f}/{cpu_two:5.2f}s {ready_one:5.2f}/{ready_two:5.2f}s "
                f"{steal_one:5.2f}/{steal_two:5.2f}s {one / two:6.2f}x"
            )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--megabytes", type=float, default=5.0, help="text of the batch table")
    parser.add_argument("--thread-megabytes", type=float, default=10.0, help="per thread row")
    parser.add_argument("--lengths", type=int, nargs="+", default=[60, 600, 2000, 6000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=("batch", "threads"))
    args = parser.parse_args(argv)

    jieba = Jieba(**default_paths())
    lines = news_lines(args.corpus)
    load = os.getloadavg()[0]
    if args.only != "threads":
        batch_table(jieba, repeated(lines, args.megabytes), args.rounds)
    if args.only != "batch":
        threads_table(jieba, lines, args.lengths, args.thread_megabytes, args.rounds)
    print(
        f"\nLoad average (1 min) before / after: {load:.2f} / {os.getloadavg()[0]:.2f} "
        f"on {os.cpu_count()} cores"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
