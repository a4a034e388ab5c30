"""Benchmark of the short commands' start-up: one `vevuvuviriv search`, `delete` of 1,000 ids
and `add` of 1 % more documents, each a new process as a user runs it, for this tree's Python
packages and for those of an earlier commit (--before), side by side.

    .venv/bin/python bench/bench_startup.py --before main                  # 56 MB corpus
    .venv/bin/python bench/bench_startup.py --before main --rounds 3 --lines 20000

Both variants run with the installed native modules and their own copy of python/ (git
archive of --before; this tree as it is, uncommitted changes included), on one index of the
first 99 % of the corpus's lines (the on-disk format is the same for both), with the
segmenter's data images (for packages that use them) in a folder of --work, written by a
warm-up run. Rounds interleave
the variants, alternating which goes first; each delete and add works on a fresh copy of the
index. Figures are medians of wall and CPU time (user + system of the process, from wait4),
with the load average before and after. Then, for each variant, the search command's imports
(`python -X importtime`): the modules it loads and the largest top-level ones; and the
segmenter's construction in this process, parsing its files against reading its data image.

`add` is also set against a full `index` of the whole corpus (one run, this tree), the ratio the
index-changes benchmark reports.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
from io import BytesIO
from pathlib import Path

import bench_index_changes
from bench_index_changes import load

ROOT = Path(__file__).resolve().parent.parent
INSTALLED = Path(sys.prefix) / "lib" / "python3.10" / "site-packages"


def measured(argv: list[str], env: dict) -> tuple[float, float]:
    """Runs the command; returns (wall s, CPU s) of its process."""
    return bench_index_changes.measured(argv, env)[:2]


def packages(work: Path, name: str, ref: str | None) -> dict:
    """A copy of python/ (of git ref, or of this tree) with the installed companion module
    linked in and the installed default data; returns the environment that runs it."""
    target = work / name
    shutil.rmtree(target, ignore_errors=True)
    if ref is None:
        shutil.copytree(
            ROOT / "python",
            target / "python",
            ignore=shutil.ignore_patterns("__pycache__", "*.so"),
        )
    else:
        archive = subprocess.run(
            ["git", "-C", str(ROOT), "archive", ref, "python"], check=True, capture_output=True
        ).stdout
        with tarfile.open(fileobj=BytesIO(archive)) as tar:
            tar.extractall(target)
    shutil.rmtree(target / "python" / "vevuvuviriv_data")  # the installed one, with its data
    for module in (INSTALLED / "vevuvuviriv_pipeline").glob("_search*.so"):
        (target / "python" / "vevuvuviriv_pipeline" / module.name).symlink_to(module)
    # The segmenter's data images (a variant whose packages use them) in the work folder: the
    # warm-up run writes them, the measured runs read them.
    images = str(work / "data-images")
    return {**os.environ, "PYTHONPATH": str(target / "python"), "VEVUVUVIRIV_CACHE_DIR": images}


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "vevuvuviriv_cli", *map(str, args)]


def imports(env: dict, index: Path) -> str:
    """The search command's imports: how many modules, numpy and scipy or not, the largest."""
    argv = [sys.executable, "-X", "importtime", "-m", "vevuvuviriv_cli", "search", "-q"]
    done = subprocess.run(
        [*argv, "北京", "--index", str(index)], env=env, capture_output=True, text=True
    )
    rows = []
    for line in done.stderr.splitlines():
        if not line.startswith("import time:") or "cumulative" in line:
            continue
        _, cumulative, name = line[12:].split("|")
        rows.append((name[1:].rstrip(), int(cumulative)))  # nested imports stay indented
    names = {name.strip() for name, _ in rows}
    top = sorted((r for r in rows if not r[0].startswith(" ")), key=lambda r: -r[1])
    shown = ", ".join(f"{name} {us / 1e3:.0f} ms" for name, us in top[:6])
    loaded = [m for m in ("numpy", "scipy.sparse", "vevuvuviriv") if m in names]
    return f"{len(names)} modules ({', '.join(loaded)}); largest: {shown}"


def segmenter_loads(work: Path, rounds: int) -> None:
    """Prints the median CPU and wall time of building Jieba over the default data in this
    process, parsing the files and reading their data image, interleaved."""
    import time

    from vevuvuviriv import Jieba
    from vevuvuviriv_data import default_paths

    images = str(work / "data-images")
    Jieba(**default_paths(), cache_dir=images)  # the image exists from here on
    ways = {"parsing the files": None, "reading the data image": images}
    times: dict[str, list[tuple[float, float]]] = {name: [] for name in ways}
    began = load()
    for round_number in range(rounds * 4):
        order = list(ways.items())
        if round_number % 2:
            order.reverse()
        for name, cache_dir in order:
            wall, cpu = time.perf_counter(), time.process_time()
            jieba = Jieba(**default_paths(), cache_dir=cache_dir)
            times[name].append((time.perf_counter() - wall, time.process_time() - cpu))
            del jieba  # freed outside the timing
    for name, values in times.items():
        wall = statistics.median(w for w, _ in values)
        cpu = statistics.median(c for _, c in values)
        print(
            f"Jieba over the default data, {name}: CPU {cpu * 1e3:.0f} ms, wall {wall * 1e3:.0f} ms"
        )
    print(f"  ({began} before, {load()} after)", flush=True)


def inputs(work: Path, corpus: Path, count: int) -> tuple[int, int]:
    """Writes head.txt (the first 99 % of the lines), tail.txt (the rest), whole.txt and
    keys.txt (1,000 position ids of head's); returns (lines, lines of head)."""
    lines = corpus.read_bytes().splitlines(keepends=True)
    if count:
        lines = lines[:count]
    cut = len(lines) * 99 // 100
    (work / "head.txt").write_bytes(b"".join(lines[:cut]))
    (work / "tail.txt").write_bytes(b"".join(lines[cut:]))
    (work / "whole.txt").write_bytes(b"".join(lines))
    chosen = random.Random(7).sample(range(cut), 1000)
    (work / "keys.txt").write_text("".join(f"{k}\n" for k in chosen), encoding="utf-8")
    return len(lines), cut


def compare(variants: dict, tasks: dict, rounds: int, bases: dict, scratch: Path) -> dict:
    """Runs every task for every variant, interleaved, each variant on the index it wrote
    (an index is read by the packages that wrote it or newer ones); prints and returns the
    medians."""
    medians = {}
    for task, argv in tasks.items():
        began = load()
        runs: dict[str, list[tuple[float, float]]] = {name: [] for name in variants}
        for round_number in range(rounds):
            order = list(variants.items())
            if round_number % 2:
                order.reverse()
            for name, env in order:
                if task != "search":
                    shutil.rmtree(scratch, ignore_errors=True)
                    shutil.copytree(bases[name], scratch)
                runs[name].append(measured(argv(bases[name]), env))
        for name, values in runs.items():
            wall = statistics.median(w for w, _ in values)
            cpu = statistics.median(c for _, c in values)
            medians[(task, name)] = wall, cpu
            print(f"{task}, {name}: wall {wall:.2f} s, CPU {cpu:.2f} s", flush=True)
        print(f"  ({began} before, {load()} after)", flush=True)
    return medians


def before_and_after(doc: str, work: str) -> tuple[argparse.ArgumentParser, dict]:
    """The options of a benchmark of this tree's packages against an earlier commit's (its
    parser, for more options) and a function of the parsed options giving the two variants'
    environments, by name, with the work folder made."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--before", default="main", help="git ref of the earlier packages")
    parser.add_argument("--corpus", default="/work/gen/gen-56.txt", type=Path)
    parser.add_argument("--lines", type=int, default=0, help="first lines only (0: all)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default=ROOT / "build" / work, type=Path)

    def variants(options: argparse.Namespace) -> dict:
        options.work.mkdir(parents=True, exist_ok=True)
        return {
            f"before ({options.before})": packages(options.work, "before", options.before),
            "after (this tree)": packages(options.work, "after", None),
        }

    return parser, variants


def main() -> None:
    parser, make_variants = before_and_after(__doc__, "bench-startup")
    parser.add_argument("--no-full-index", action="store_true", help="skip the full index")
    options = parser.parse_args()
    work = options.work
    variants = make_variants(options)
    after = variants["after (this tree)"]
    total, cut = inputs(work, options.corpus, options.lines)
    scratch = work / "index-scratch"
    bases = {name: work / f"index-base-{number}" for number, name in enumerate(variants)}
    for name, base in bases.items():
        shutil.rmtree(base, ignore_errors=True)
        measured(command("index", "-q", work / "head.txt", "--index", base), variants[name])
    adding = f"add {total - cut} documents (1 %)"
    tasks = {
        "search": lambda base: command("search", "-q", "自然语言处理", "--index", base),
        "delete 1,000 ids": lambda base: command(
            "delete", "-q", "--keys", work / "keys.txt", "--index", scratch
        ),
        adding: lambda base: command("add", "-q", work / "tail.txt", "--index", scratch),
    }
    for name, env in variants.items():  # compiled modules and the page cache warm for both
        measured(tasks["search"](bases[name]), env)
    print(f"{total} documents, index of {cut}; {options.rounds} rounds; {load()}")
    medians = compare(variants, tasks, options.rounds, bases, scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    if not options.no_full_index:
        full = work / "index-full"
        shutil.rmtree(full, ignore_errors=True)
        wall, cpu = measured(command("index", "-q", work / "whole.txt", "--index", full), after)
        shutil.rmtree(full, ignore_errors=True)
        print(f"full index of {total} documents (this tree): wall {wall:.1f} s, CPU {cpu:.1f} s")
        for name in variants:
            add_wall, add_cpu = medians[(adding, name)]
            print(f"  add / index, {name}: {add_wall / wall:.1%} wall, {add_cpu / cpu:.1%} CPU")
        print(f"  ({load()})")
    for name, env in variants.items():
        print(f"search imports, {name}: {imports(env, bases[name])}")
    segmenter_loads(work, options.rounds)
    for base in bases.values():
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
