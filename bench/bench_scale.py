"""Benchmark of the local index at scale: memory, time and size of `index` from tens of MB to
several GB, and `add`, `delete` and `optimize` on a large index.

    .venv/bin/python bench/bench_scale.py --corpora /work/gen/gen-56.txt,/work/gen/gen-1100.txt
    .venv/bin/python bench/bench_scale.py --corpora A,B,C --changes 1 --workers 1 --work DIR

Each command runs as a user runs it, a new process (`python -m vevuvuviriv_cli`), with the
default --memory; its wall time, CPU time (user + system) and peak RSS come from wait4 (for
--workers, the largest of the driver and its worker processes, not their sum). Figures:

- index: at each corpus (one document a line; ../shared/corpus/gen_corpus.py makes them), wall,
  CPU, peak RSS and the peak above the budget (the goal: flat, whatever the corpus's size), the
  index's size on disk (all; the postings alone; the texts) and its number of segments;
- at the corpus numbered by --changes (0-based in --corpora): `add` of 1 % more documents (the
  first 1 % of the corpus's lines again, as new plain lines), `delete --keys` of 1,000 position
  ids drawn at random (every segment holds some), of the 1,000 added last (one segment holds
  them), then `optimize` (wall, CPU, peak RSS; size on disk after);
- at the corpora numbered by --workers: `index --workers 2` (a local Dask cluster whose workers
  write segments) beside the plain run.

--copy-of DIR takes a copy of an index of the first corpus instead of indexing it (the changes
of two builds compared on their own indexes of the same corpus, each run with its PYTHONPATH).

The indexes are written under --work and removed after each corpus (--keep keeps them). Report
lines carry the machine's load average: on a shared machine it moves the wall times; CPU times
move less.
"""

from __future__ import annotations

import argparse
import random
import shutil
import sys
from pathlib import Path

from bench_index_changes import COMMAND, load, measured, sizes_on_disk

BUDGET_MB = 256  # the default --memory


def segments_of(index: Path) -> int:
    return sum(1 for path in index.iterdir() if path.is_dir() and path.name.startswith("seg-"))


def report_index(what: str, mb: float, figures: tuple[float, float, float], index: Path) -> None:
    wall, cpu, peak = figures
    disk = sizes_on_disk(index)
    print(
        f"{what} {mb:.0f} MB: wall {wall:.1f} s, CPU {cpu:.1f} s ({cpu / mb:.3f} s/MB), peak RSS "
        f"{peak:.0f} MB (budget + {peak - BUDGET_MB:.0f} MB); on disk {disk['all'] / 1e6:.1f} MB "
        f"({disk['all'] / 1e6 / mb:.2f}x input; postings {disk['postings'] / 1e6:.1f} MB = "
        f"{disk['postings'] / 1e6 / mb:.2f} B/input B, texts {disk['texts'] / 1e6:.1f} MB), "
        f"{segments_of(index)} segments; {load()}",
        flush=True,
    )


def first_lines(source: Path, out: Path, share: float) -> int:
    """Writes the first `share` of source's lines to out, streamed; returns their number."""
    total = sum(1 for _ in source.open("rb"))
    wanted = max(1, int(total * share))
    with source.open("rb") as lines, out.open("wb") as sink:
        for count, line in enumerate(lines):
            if count == wanted:
                break
            sink.write(line)
    return total


def bench_changes(work: Path, index: Path, source: Path, mb: float) -> None:
    extra = work / "add.txt"
    lines = first_lines(source, extra, 0.01)
    added = extra.stat().st_size / 1e6
    wall, cpu, peak = measured([*COMMAND, "add", "-q", str(extra), "--index", str(index)])
    print(
        f"add of {added:.1f} MB (1 %) to the {mb:.0f} MB index: wall {wall:.1f} s, CPU "
        f"{cpu:.1f} s, peak RSS {peak:.0f} MB, {segments_of(index)} segments after; {load()}",
        flush=True,
    )
    keys = work / "keys.txt"

    def delete(chosen, what: str, note: str = "") -> None:
        keys.write_text("".join(f"{k}\n" for k in chosen), encoding="utf-8")
        wall, cpu, peak = measured(
            [*COMMAND, "delete", "-q", "--keys", str(keys), "--index", str(index)]
        )
        print(
            f"delete of {what}, {mb:.0f} MB index: wall {wall:.2f} s, CPU {cpu:.2f} s{note}, "
            f"peak RSS {peak:.0f} MB; {load()}",
            flush=True,
        )

    delete(
        random.Random(7).sample(range(lines), 1000),
        "1,000 ids",
        " (the interpreter's start included)",
    )
    last = lines + lines // 100  # the added lines' position ids end here: one segment's
    delete(range(last - 1000, last), "the 1,000 ids added last")
    figures = measured([*COMMAND, "optimize", "-q", "--index", str(index)])
    report_index("optimize, index of", mb, figures, index)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", required=True, help="corpus files, comma-separated")
    parser.add_argument("--work", type=Path, default=Path("tmp") / "bench-scale")
    parser.add_argument("--changes", default="", help="corpora (0-based) for add/delete/optimize")
    parser.add_argument("--workers", default="", help="corpora (0-based) for --workers 2 too")
    parser.add_argument("--keep", action="store_true", help="keep the indexes")
    parser.add_argument(
        "--copy-of",
        type=Path,
        help="an index of the first corpus (from an earlier run, or another build) copied rather "
        "than indexed, for --changes alone",
    )
    args = parser.parse_args()
    corpora = [Path(c) for c in args.corpora.split(",")]
    changes = {int(n) for n in args.changes.split(",") if n}
    workers = {int(n) for n in args.workers.split(",") if n}
    args.work.mkdir(parents=True, exist_ok=True)
    print(f"bench_scale: {sys.executable}; {load()}", flush=True)
    for number, source in enumerate(corpora):
        mb = source.stat().st_size / 1e6
        index = args.work / f"index-{source.stem}"
        shutil.rmtree(index, ignore_errors=True)
        argv = [*COMMAND, "index", "-q", str(source), "--index", str(index)]
        if args.copy_of and number == 0:
            shutil.copytree(args.copy_of, index)
            print(f"index of {mb:.0f} MB copied from {args.copy_of}", flush=True)
        else:
            report_index("index", mb, measured(argv), index)
        if number in workers:
            parallel = args.work / f"index-{source.stem}-workers"
            shutil.rmtree(parallel, ignore_errors=True)
            figures = measured([*argv[:-1], str(parallel), "--workers", "2"])
            report_index("index --workers 2", mb, figures, parallel)
            shutil.rmtree(parallel, ignore_errors=True)
        if number in changes:
            bench_changes(args.work, index, source, mb)
        if not args.keep:
            shutil.rmtree(index, ignore_errors=True)


if __name__ == "__main__":
    main()
