"""Benchmark of `LocalSearcher.search` one query a call, the whole Python path around the native
ranking included (cutting and weighing the query, the hits made), for this tree's Python
packages and for those of an earlier commit (--before), side by side.

    .venv/bin/python bench/bench_query_path.py --before main              # 56 MB corpus
    .venv/bin/python bench/bench_query_path.py --before main --lines 20000 --rounds 3

One index of the corpus (written by the earlier packages, read by both), the questions of
../shared/retrieval/cmrc2018-trial. Each round runs one process per variant, in an order that
alternates, each opening a searcher and asking every question twice over, one per call,
k = 10: the wall and CPU time of each call (process time), and the calls in three groups: the
first 100 of a newly opened searcher, the rest of the first pass, and the second pass (a
searcher that has answered many queries: this tree's then weighs with the whole model).
Figures are medians and 99th percentiles over the calls of every round, with the load before
and after. Both variants use the installed native modules (bench_startup.py's packages).
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path

from bench_index_changes import load
from bench_startup import before_and_after, command

ROOT = Path(__file__).resolve().parent.parent
QUESTIONS = ROOT.parent / "shared" / "retrieval" / "cmrc2018-trial" / "queries.tsv"
FIRST = 100  # the calls of a newly opened searcher, reported apart

# The measuring process: its times of each call as JSON on standard output.
PROBE = """
import json, sys, time
try:
    from vevuvuviriv_pipeline import LocalSearcher
except ImportError:
    from vevuvuviriv_pipeline import Index as LocalSearcher
questions = [line.split("\\t", 1)[1].strip() for line in open(sys.argv[2], encoding="utf-8")]
index = LocalSearcher(sys.argv[1])
times = []
for question in questions * 2:
    wall, cpu = time.perf_counter(), time.process_time()
    index.search([question], 10)
    times.append((time.perf_counter() - wall, time.process_time() - cpu))
print(json.dumps(times))
"""


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> None:
    parser, make_variants = before_and_after(__doc__, "bench-query-path")
    options = parser.parse_args()
    work = options.work
    variants = make_variants(options)
    corpus = work / "corpus.txt"
    lines = options.corpus.read_bytes().splitlines(keepends=True)
    corpus.write_bytes(b"".join(lines[: options.lines] if options.lines else lines))
    index = work / "index"
    before_env = variants[f"before ({options.before})"]
    subprocess.run(command("index", "-q", corpus, "--index", index), env=before_env, check=True)
    began = load()
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in variants}
    for round_number in range(options.rounds):
        order = list(variants.items())
        if round_number % 2:
            order.reverse()
        for name, env in order:
            done = subprocess.run(
                [sys.executable, "-c", PROBE, str(index), str(QUESTIONS)],
                env=env,
                check=True,
                capture_output=True,
                text=True,
            )
            times[name].extend(json.loads(done.stdout))
    count = len(times[next(iter(times))]) // options.rounds // 2
    rounds = options.rounds
    print(f"{count} questions a round, {rounds} rounds, k = 10; ({began} before, {load()} after)")
    for name, values in times.items():
        for label, chosen in (
            (f"first {FIRST}", [v for i, v in enumerate(values) if i % (2 * count) < FIRST]),
            (
                "the rest of the first pass",
                [v for i, v in enumerate(values) if FIRST <= i % (2 * count) < count],
            ),
            ("the second pass", [v for i, v in enumerate(values) if i % (2 * count) >= count]),
        ):
            wall = [w * 1e3 for w, _ in chosen]
            cpu = [c * 1e3 for _, c in chosen]
            print(
                f"{name}, {label}: p50 {statistics.median(wall):.3f} ms "
                f"(CPU {statistics.median(cpu):.3f}), p99 {percentile(wall, 0.99):.3f} ms "
                f"(CPU {percentile(cpu, 0.99):.3f})"
            )


if __name__ == "__main__":
    main()
