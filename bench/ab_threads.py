"""Two builds of the module side by side: one against two threads of single cuts.

    .venv/bin/python bench/ab_threads.py /tmp/before /tmp/after --lengths 0 60 6000 --rounds 7

Each folder holds a built vevuvuviriv*.so; it is put first on PYTHONPATH of a fresh process, so
every other package comes from this environment. Every round runs each build once per row, in
alternating order, and each run times one thread cutting all the texts and two threads sharing
one Jieba, each cutting half (bench_cut_batch.py's thread table; results dropped). Printed per
row and build: the medians of wall seconds for one and two threads, the median CPU seconds, the
median seconds the threads waited for a core (another process's load), and the median of the
per-run ratio one / two (above 1 = the threads overlap). Length 0 is the news lines as they are.

On a shared machine, --clean 0.02 keeps only runs whose threads waited for a core at most 2 % of
their wall time, trying up to --attempts rounds: runs that another process slowed are dropped
rather than averaged in. The load average is printed before and after.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = """
import json, sys
from pathlib import Path
sys.path.insert(0, {here!r})
from bench_cut_batch import in_threads, news_lines, repeated, texts_of, timed
from vevuvuviriv import Jieba
from vevuvuviriv_data import default_paths
jieba = Jieba(**default_paths())
lines = news_lines(Path({corpus!r}))
chars, megabytes = {chars}, {megabytes}
texts = texts_of(lines, chars, megabytes) if chars else repeated(lines, megabytes)
cut = getattr(jieba, {cut!r})
in_threads(cut, texts[: len(texts) // 10], 2)  # warm up
one = timed(lambda: in_threads(cut, texts, 1))
two = timed(lambda: in_threads(cut, texts, 2))
print(json.dumps({{"one": one, "two": two}}))
"""


def run(build: Path, cut: str, chars: int, args: argparse.Namespace) -> dict:
    """{"one": (wall, cpu, ready), "two": (...)} of one fresh process with `build`."""
    code = CHILD.format(
        here=str(HERE), corpus=str(args.corpus), chars=chars, megabytes=args.megabytes, cut=cut
    )
    env = dict(os.environ, PYTHONPATH=str(build))
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


def is_clean(figures: dict, clean: float | None) -> bool:
    ready = figures["one"][2] + figures["two"][2]
    return clean is None or ready <= clean * (figures["one"][0] + figures["two"][0])


def collect(rows: list[tuple[str, int]], args: argparse.Namespace) -> tuple[dict, int]:
    """The kept runs of every (cut, chars, build), and how many runs were made."""
    runs: dict[tuple, list[dict]] = {
        (cut, chars, build): [] for cut, chars in rows for build in args.builds
    }
    tried = 0
    for r in range(args.rounds if args.clean is None else args.attempts):
        if all(len(kept) >= args.rounds for kept in runs.values()):
            break
        for cut, chars in rows:
            for build in args.builds if r % 2 == 0 else args.builds[::-1]:
                kept = runs[(cut, chars, build)]
                if len(kept) < args.rounds:
                    tried += 1
                    figures = run(build, cut, chars, args)
                    if is_clean(figures, args.clean):
                        kept.append(figures)
    return runs, tried


def row_line(label: str, build: Path, kept: list[dict]) -> str:
    if not kept:
        return f"{label:28} {build.name:16} no clean run"

    def median(which: str, column: int) -> float:
        return statistics.median(k[which][column] for k in kept)

    ratio = statistics.median(k["one"][0] / k["two"][0] for k in kept)
    return (
        f"{label:28} {build.name:16} {median('one', 0):8.3f} {median('two', 0):8.3f} "
        f"{median('one', 1):5.3f}/{median('two', 1):5.3f} "
        f"{median('one', 2):5.3f}/{median('two', 2):5.3f} {ratio:6.2f}x {len(kept):6}"
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", type=Path, nargs=2, help="folders holding a vevuvuviriv*.so")
    parser.add_argument("--corpus", type=Path, default=HERE.parent.parent / "shared" / "corpus")
    parser.add_argument("--cuts", nargs="+", default=["cut_for_search"])
    parser.add_argument("--lengths", type=int, nargs="+", default=[0, 60, 6000])
    parser.add_argument("--megabytes", type=float, default=6.0)
    parser.add_argument("--rounds", type=int, default=7, help="runs kept per row and build")
    parser.add_argument("--clean", type=float, default=None, help="largest ready share kept")
    parser.add_argument("--attempts", type=int, default=40, help="rounds tried with --clean")
    args = parser.parse_args(argv)

    load = os.getloadavg()[0]
    rows = [(cut, chars) for cut in args.cuts for chars in args.lengths]
    runs, tried = collect(rows, args)
    print(
        f"{'row':28} {'build':16} {'1 thr s':>8} {'2 thr s':>8} {'CPU 1/2 s':>12} "
        f"{'ready 1/2 s':>12} {'2 vs 1':>7} {'runs':>6}"
    )
    for cut, chars in rows:
        label = f"{cut}, {chars:,} chars" if chars else f"{cut}, news lines"
        for build in args.builds:
            print(row_line(label, build, runs[(cut, chars, build)]))
    kept = sum(map(len, runs.values()))
    print(
        f"\nLoad average (1 min) before / after: {load:.2f} / {os.getloadavg()[0]:.2f} "
        f"on {os.cpu_count()} cores; medians of the kept runs ({kept} kept of {tried})"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
