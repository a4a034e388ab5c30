"""Benchmark of the local index in segments: memory and size of `index`, the cost of `add`,
`delete` and of searching many segments.

    .venv/bin/python bench/bench_index_changes.py                       # 56 MB and 225 MB corpora
    .venv/bin/python bench/bench_index_changes.py --sizes 56e6 --rounds 1   # a short run

The corpora are made by ../shared/corpus/gen_corpus.py (distinct documents, seeded) into
--work (kept between runs). Figures, each command a new process as a user runs it:

- index: wall, CPU and peak RSS (of the process, from wait4) of `vevuvuviriv index` at each
  size with the default --memory, and the index's size on disk: all, the postings alone
  (the segment's terms, skips, postings and bounds files), the texts and the rest; with
  --before PYTHON, the same command of that interpreter's build (its own installed packages)
  just before, the two interleaved over --rounds rounds, with the median CPU of each;
- add: `vevuvuviriv add` of 1 % more documents (the last 1 % of the smallest corpus, to a copy
  of an index of the first 99 %, synced to the disk first) against a full `index` of the whole
  corpus, side by side, over --rounds rounds with medians; with --before, that interpreter's
  build the same way, interleaved;
- delete: `vevuvuviriv delete --keys FILE` of 1,000 position ids (wall, the interpreter's
  start included) and the same through the API (IndexWriter.delete and the commit);
- delete: `vevuvuviriv delete --keys FILE` of 1,000 random position ids from the index
  --delete-index (a large one, built beforehand: `vevuvuviriv index`), each run on a copy of
  it made of hard links (every file of an index is replaced, never changed in place, but its
  lock), over --rounds rounds with medians of wall and CPU; with --before, that interpreter's
  build the same way, interleaved;
- search: Index.search p50 and p99 over the questions of ../shared/retrieval (one query a
  call, k = 10) on the smallest corpus in 10 segments and, after `optimize`, in one, the two
  interleaved over --rounds rounds; both answer the same, which is checked.

Report lines carry the machine's load (the load average), which on a shared machine moves
the wall times; CPU times move less.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"
COMMAND = [sys.executable, "-m", "vevuvuviriv_cli"]
POSTING_FILES = ("terms", "term_texts", "skips", "postings", "bounds")


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def measured(argv: list[str], env: dict | None = None) -> tuple[float, float, float]:
    """Runs the command (in env, default this process's); returns (wall s, CPU s, peak RSS
    MB) of its process."""
    began = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - began
    err = child.stderr.read().decode()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) not in (0, 3):
        raise SystemExit(f"{' '.join(argv)} failed: {err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def corpus(work: Path, size: float) -> Path:
    path = work / f"gen-{int(size / 1e6)}.txt"
    if not path.exists():
        subprocess.run(
            [
                sys.executable,
                str(SHARED / "corpus" / "gen_corpus.py"),
                "--out",
                str(work),
                "--sizes",
                f"{size:.0f}",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return path


def sizes_on_disk(index: Path) -> dict[str, int]:
    found = {"all": 0, "postings": 0, "texts": 0}
    for path in index.rglob("*"):
        if path.is_file():
            size = path.stat().st_size
            found["all"] += size
            if path.parent.name == "segment" and path.name in POSTING_FILES:
                found["postings"] += size
            elif path.parent.name == "segment" and path.name.startswith("text_"):
                found["texts"] += size
    return found


def bench_index(work: Path, sizes: list[float], before: str | None, rounds: int) -> None:
    for size in sizes:
        source = corpus(work, size)
        mb = source.stat().st_size / 1e6
        cpus: dict[str, list[float]] = {"before": [], "this build": []}
        for _ in range(rounds if before else 1):  # the two builds interleaved
            if before:
                cpus["before"].append(index_before(work, size, source, mb, before))
            cpus["this build"].append(index_this(work, size, source, mb))
        if before:
            median = {name: statistics.median(values) for name, values in cpus.items()}
            print(
                f"index {mb:.0f} MB, median CPU of {len(cpus['before'])} rounds: before "
                f"{median['before']:.1f} s, this build {median['this build']:.1f} s "
                f"({median['this build'] / median['before'] - 1:+.1%}); {load()}",
                flush=True,
            )


def own_packages() -> dict:
    """The environment of a run of the interpreter --before: its own installed packages, this
    process's PYTHONPATH left out."""
    return {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}


def compared(before: str | None) -> dict:
    """The builds a section runs side by side, {name: (command, environment)}: --before's
    first, then this one."""
    builds = {"this build": (COMMAND, None)}
    if before:
        builds = {"before": ([before, "-m", "vevuvuviriv_cli"], own_packages()), **builds}
    return builds


def index_before(work: Path, size: float, source: Path, mb: float, before: str) -> float:
    """`index` by the interpreter `before` (its own installed packages: this process's
    PYTHONPATH left out); returns its CPU seconds."""
    old = work / f"index-{int(size / 1e6)}-before"
    shutil.rmtree(old, ignore_errors=True)
    argv = [before, "-m", "vevuvuviriv_cli", "index", "-q", str(source), "--index", str(old)]
    wall, cpu, peak = measured(argv, own_packages())
    size_before = sum(p.stat().st_size for p in old.rglob("*") if p.is_file())
    print(
        f"index {mb:.0f} MB, before ({before}): wall {wall:.1f} s, CPU {cpu:.1f} s "
        f"({cpu / mb:.3f} s/MB), peak RSS {peak:.0f} MB; on disk "
        f"{size_before / 1e6:.1f} MB; {load()}",
        flush=True,
    )
    shutil.rmtree(old, ignore_errors=True)
    return cpu


def index_this(work: Path, size: float, source: Path, mb: float) -> float:
    """`index` by this build; returns its CPU seconds."""
    index = work / f"index-{int(size / 1e6)}"
    shutil.rmtree(index, ignore_errors=True)
    wall, cpu, peak = measured([*COMMAND, "index", "-q", str(source), "--index", str(index)])
    disk = sizes_on_disk(index)
    print(
        f"index {mb:.0f} MB: wall {wall:.1f} s, CPU {cpu:.1f} s ({cpu / mb:.3f} s/MB), "
        f"peak RSS {peak:.0f} MB; on disk {disk['all'] / 1e6:.1f} MB "
        f"({disk['all'] / 1e6 / mb:.2f}x input; postings {disk['postings'] / 1e6:.1f} MB = "
        f"{disk['postings'] / 1e6 / mb:.2f} B/input B, texts {disk['texts'] / 1e6:.1f} MB); "
        f"{load()}",
        flush=True,
    )
    return cpu


def bench_add_delete(work: Path, size: float, before: str | None, rounds: int) -> None:
    source = corpus(work, size)
    lines = source.read_bytes().splitlines(keepends=True)
    cut = len(lines) * 99 // 100
    head, tail = work / "head.txt", work / "tail.txt"
    head.write_bytes(b"".join(lines[:cut]))
    tail.write_bytes(b"".join(lines[cut:]))
    base, index, full = work / "index-base", work / "index-add", work / "index-full"
    for folder in (base, full):
        shutil.rmtree(folder, ignore_errors=True)
    measured([*COMMAND, "index", "-q", str(head), "--index", str(base)])
    builds = compared(before)
    figures: dict[str, dict[str, list[float]]] = {
        name: {"add wall": [], "add CPU": [], "index wall": [], "index CPU": []} for name in builds
    }
    for _ in range(rounds):  # the builds interleaved, each add on a copy of the same index
        for name, (command, env) in builds.items():
            shutil.rmtree(index, ignore_errors=True)
            shutil.copytree(base, index)
            os.sync()  # the copy's writeback would otherwise land in the add's fsyncs
            add = measured([*command, "add", "-q", str(tail), "--index", str(index)], env)
            shutil.rmtree(full, ignore_errors=True)
            whole = measured([*command, "index", "-q", str(source), "--index", str(full)], env)
            for figure, value in zip(figures[name], (*add[:2], *whole[:2]), strict=True):
                figures[name][figure].append(value)
            print(
                f"add of {len(lines) - cut} documents (1 %), {name}: wall {add[0]:.3f} s, "
                f"CPU {add[1]:.3f} s; full index of {len(lines)}: wall {whole[0]:.2f} s, CPU "
                f"{whole[1]:.2f} s; add / index {add[0] / whole[0]:.1%} wall, "
                f"{add[1] / whole[1]:.1%} CPU; {load()}",
                flush=True,
            )
    for name, values in figures.items():
        median = {figure: statistics.median(v) for figure, v in values.items()}
        print(
            f"add, {name}, medians of {rounds} rounds: add wall {median['add wall']:.3f} s, "
            f"CPU {median['add CPU']:.3f} s; index wall {median['index wall']:.2f} s, CPU "
            f"{median['index CPU']:.2f} s; add / index "
            f"{median['add wall'] / median['index wall']:.1%} wall, "
            f"{median['add CPU'] / median['index CPU']:.1%} CPU; {load()}",
            flush=True,
        )
    keys = work / "keys.txt"
    chosen = random.Random(7).sample(range(cut), 2000)
    keys.write_text("".join(f"{k}\n" for k in chosen[:1000]), encoding="utf-8")
    wall, cpu, _ = measured([*COMMAND, "delete", "-q", "--keys", str(keys), "--index", str(index)])
    from vevuvuviriv_pipeline import IndexWriter

    began = time.perf_counter()
    with IndexWriter(index) as writer:
        deleted = writer.delete([str(k) for k in chosen[1000:]])
        writer.commit()
    api = time.perf_counter() - began
    print(
        f"delete of 1,000 ids: command wall {wall:.2f} s (CPU {cpu:.2f} s, the interpreter's "
        f"start included); API {api:.3f} s ({deleted.deleted} deleted); {load()}",
        flush=True,
    )


def linked_copy(index: Path, copy: Path) -> None:
    """A copy of the index folder made of hard links, its lock a file of its own."""
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(index, copy, copy_function=os.link)
    (copy / "lock").unlink()
    shutil.copy(index / "lock", copy / "lock")


def bench_delete(work: Path, index: Path, before: str | None, rounds: int) -> None:
    commit = json.loads((index / (index / "CURRENT").read_text().strip()).read_text())
    lines = commit["meta"]["lines"]
    keys = work / "delete-keys.txt"
    chosen = random.Random(7).sample(range(lines), 1000)
    keys.write_text("".join(f"{k}\n" for k in chosen), encoding="utf-8")
    builds = compared(before)
    figures: dict[str, list[tuple[float, float]]] = {name: [] for name in builds}
    copy = work / "index-delete"
    for _ in range(rounds):
        for name, (command, env) in builds.items():
            linked_copy(index, copy)
            os.sync()
            argv = [*command, "delete", "-q", "--keys", str(keys), "--index", str(copy)]
            wall, cpu, _ = measured(argv, env)
            figures[name].append((wall, cpu))
            print(
                f"delete of 1,000 ids of {lines} documents in {len(commit['segments'])} "
                f"segments, {name}: wall {wall:.3f} s, CPU {cpu:.3f} s; {load()}",
                flush=True,
            )
    shutil.rmtree(copy, ignore_errors=True)
    for name, values in figures.items():
        print(
            f"delete, {name}, medians of {rounds} rounds: wall "
            f"{statistics.median(v[0] for v in values):.3f} s, CPU "
            f"{statistics.median(v[1] for v in values):.3f} s; {load()}",
            flush=True,
        )


def bench_search(work: Path, size: float, rounds: int) -> None:
    from vevuvuviriv_pipeline import IndexWriter, LocalSearcher, optimize

    source = corpus(work, size)
    questions = [
        line.split("\t", 1)[1]
        for line in (SHARED / "retrieval" / "cmrc2018-trial" / "queries.tsv")
        .read_text(encoding="utf-8")
        .splitlines()
    ]
    texts = source.read_text(encoding="utf-8").splitlines()
    many, one = work / "index-10", work / "index-1"
    for folder in (many, one):
        shutil.rmtree(folder, ignore_errors=True)
    with IndexWriter(many, create=True) as writer:
        step = len(texts) // 10 + 1
        for first in range(0, len(texts), step):
            writer.add_texts(texts[first : first + step], first_line=first + 1)
            writer.flush()
        writer.commit(merge=False)
    shutil.copytree(many, one)
    optimize(one)
    times: dict[str, list[float]] = {"10 segments": [], "1 segment": []}
    answers = {}
    with LocalSearcher(many, threads=1) as ten, LocalSearcher(one, threads=1) as single:
        assert len(ten.segments) == 10 and len(single.segments) == 1
        for _ in range(rounds):
            for name, index in (("10 segments", ten), ("1 segment", single)):
                found = []
                for question in questions:
                    began = time.perf_counter()
                    found.append(index.search([question], 10)[0])
                    times[name].append(time.perf_counter() - began)
                answers[name] = [[(h.position, h.score) for h in hits] for hits in found]
    assert answers["10 segments"] == answers["1 segment"]
    p50 = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    for name, values in times.items():
        values.sort()
        print(
            f"search, {name}: p50 {p50[name]:.2f} ms, p99 "
            f"{values[int(len(values) * 0.99)] * 1e3:.2f} ms ({len(values)} queries); {load()}",
            flush=True,
        )
    print(f"search p50, 10 segments / 1: x{p50['10 segments'] / p50['1 segment']:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=Path, default=ROOT / "tmp" / "bench-index-changes")
    parser.add_argument("--sizes", default="56e6,225e6", help="corpus sizes in bytes")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--before", metavar="PYTHON", help="an interpreter with another build, indexed beside"
    )
    parser.add_argument(
        "--sections", default="index,add,search", help="index, add (with delete), delete, search"
    )
    parser.add_argument(
        "--delete-index", type=Path, help="the index the delete section deletes from (copies)"
    )
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    sizes = [float(s) for s in args.sizes.split(",")]
    sections = set(args.sections.split(","))
    print(f"bench_index_changes: {load()}", flush=True)
    if "index" in sections:
        bench_index(args.work, sizes, args.before, args.rounds)
    if "add" in sections:
        bench_add_delete(args.work, sizes[0], args.before, args.rounds)
    if "delete" in sections:
        if args.delete_index is None:
            parser.error("the delete section needs --delete-index")
        bench_delete(args.work, args.delete_index, args.before, args.rounds)
    if "search" in sections:
        bench_search(args.work, sizes[0], args.rounds)


if __name__ == "__main__":
    main()
