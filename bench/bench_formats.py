"""What reading a corpus format costs beside plain lines: the same texts as lines, JSON lines,
TSV, CSV and Parquet (and a folder of files, smaller), each indexed into a local index, and
read alone part by part; then the memory of reading part by part as the input grows.

    .venv/bin/python bench/bench_formats.py                  # 8 MB of laws.txt, 3 rounds
    .venv/bin/python bench/bench_formats.py --megabytes 16 --rounds 5

The texts are the first lines of ../shared/corpus/laws.txt (every non-empty line, ids "L<n>";
--lines-per-text N joins N of them into one text, for documents of passage length),
written once per format into a scratch folder that is removed at the end. Each round indexes
every format once, in turn (interleaved, so that a change in the machine's load touches all of
them alike); the table gives medians, CPU time beside wall time, and the ratio to plain lines.
"Read" is the readers alone: every part's records, no segmenting. Memory: a new process reads
an input 4x and 16x the size part by part (16 MB parts, as a run larger than one pass does)
and reports its peak RSS: flat means the peak does not grow with the records.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus" / "laws.txt"
FORMATS = ("lines", "jsonl", "tsv", "csv", "parquet")


def texts_of(megabytes: float, lines_per_text: int = 1) -> list[str]:
    texts, size = [], 0
    with open(CORPUS, encoding="utf-8") as stream:
        for line in stream:
            text = line.rstrip("\n").replace("\t", " ")
            if not text.strip():
                continue
            texts.append(text)
            size += len(line.encode("utf-8"))
            if size >= megabytes * 1e6:
                break
    if lines_per_text > 1:  # longer documents: per-record costs weigh less
        texts = [
            " ".join(texts[i : i + lines_per_text]) for i in range(0, len(texts), lines_per_text)
        ]
    return texts


def write(folder: Path, fmt: str, texts: list[str]) -> Path:
    ids = [f"L{n}" for n in range(len(texts))]
    if fmt == "lines":
        path = folder / "corpus.txt"
        path.write_text("".join(t + "\n" for t in texts), "utf-8")
    elif fmt == "jsonl":
        path = folder / "corpus.jsonl"
        with open(path, "w", encoding="utf-8") as out:
            for key, text in zip(ids, texts, strict=True):
                out.write(json.dumps({"_id": key, "text": text}, ensure_ascii=False) + "\n")
    elif fmt == "tsv":
        path = folder / "corpus.tsv"
        path.write_text("".join(f"{k}\t{t}\n" for k, t in zip(ids, texts, strict=True)), "utf-8")
    elif fmt == "csv":
        import csv

        path = folder / "corpus.csv"
        with open(path, "w", encoding="utf-8", newline="") as out:
            csv.writer(out).writerows(zip(ids, texts, strict=True))
    elif fmt == "parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        path = folder / "corpus.parquet"
        pq.write_table(pa.table({"_id": ids, "text": texts}), path, row_group_size=20000)
    else:
        path = folder / "corpus"
        path.mkdir()
        for key, text in zip(ids, texts, strict=True):
            (path / key).write_text(text, "utf-8")
    return path


def timed(function) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def read_all(path: Path, part_bytes: int) -> int:
    from vevuvuviriv_pipeline.readers import Source

    count = 0
    for part in Source.of(str(path)).parts(part_bytes):
        count += len(part.records().texts)
    return count


def peak_rss(path: Path) -> float:
    """Peak RSS in MB (VmHWM, which a new program starts afresh, unlike ru_maxrss, which keeps
    the parent's across exec) of a new process that reads path part by part (16 MB parts)."""
    code = (
        f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); "
        "import bench_formats as b; "
        f"b.read_all(b.Path({str(path)!r}), 16 << 20); "
        "print(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1])"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(done.stdout.strip()) / 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=8.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--lines-per-text", type=int, default=1, help="lines of laws.txt joined into one text"
    )
    parser.add_argument("--folder-files", type=int, default=5000, help="files of the folder row")
    args = parser.parse_args()

    from vevuvuviriv_pipeline import LocalIndex, Tokenizer, index_files

    tokenizer = Tokenizer.main_job().load()
    scratch = Path(tempfile.mkdtemp(prefix="bench-formats-"))
    print(f"load before: {os.getloadavg()}", file=sys.stderr)
    try:
        texts = texts_of(args.megabytes, args.lines_per_text)
        inputs = {fmt: write(scratch, fmt, texts) for fmt in FORMATS}
        few = texts[: args.folder_files]
        small = scratch / "small"
        small.mkdir()
        inputs["folder"] = write(small, "folder", few)
        inputs["lines (folder's texts)"] = write(small, "lines", few)
        index_wall: dict[str, list] = {name: [] for name in inputs}
        read_wall: dict[str, list] = {name: [] for name in inputs}
        for _round in range(args.rounds):
            for name, path in inputs.items():
                store = LocalIndex(str(scratch / f"index-{_round}"))
                index_wall[name].append(
                    timed(lambda p=path, s=store: index_files([p], store=s, tokenizer=tokenizer))
                )
                read_wall[name].append(timed(lambda p=path: read_all(p, 16 << 20)))
                shutil.rmtree(store.path)
        print(f"load after: {os.getloadavg()}", file=sys.stderr)

        def median(pairs, i):
            return statistics.median(p[i] for p in pairs)

        print(
            f"{len(texts)} texts, {args.megabytes} MB of {CORPUS.name}; folder: {len(few)} "
            f"files; {args.rounds} rounds, medians; load {os.getloadavg()}"
        )
        print("| format | index s (CPU) | x lines (CPU) | read s (CPU) | input MB |")
        print("|---|---|---|---|---|")
        for name, path in inputs.items():
            base = "lines (folder's texts)" if name == "folder" else "lines"
            size = (
                sum(f.stat().st_size for f in Path(path).rglob("*"))
                if path.is_dir()
                else path.stat().st_size
            )
            ratio = median(index_wall[name], 0) / median(index_wall[base], 0)
            cpu_ratio = median(index_wall[name], 1) / median(index_wall[base], 1)
            print(
                f"| {name} | {median(index_wall[name], 0):.2f} ({median(index_wall[name], 1):.2f}) "
                f"| x{ratio:.3f} (x{cpu_ratio:.3f}) | {median(read_wall[name], 0):.3f} "
                f"({median(read_wall[name], 1):.3f}) | {size / 1e6:.1f} |"
            )
        print("\npeak RSS reading part by part (16 MB parts), MB:")
        print("| format | 4x | 16x |")
        print("|---|---|---|")
        big = scratch / "big"
        big.mkdir()
        for fmt in FORMATS:
            peaks = []
            for times in (4, 16):
                grown = write(big, fmt, texts * times)
                peaks.append(peak_rss(grown))
                grown.unlink()
            print(f"| {fmt} | {peaks[0]:.0f} | {peaks[1]:.0f} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(f"\n(this process: CPU {usage.ru_utime + usage.ru_stime:.1f} s)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
