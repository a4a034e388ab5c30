"""Benchmark of insertion into Milvus Lite: `vevuvuviriv index` of the same sample, with each
way of handing the documents to pymilvus, each run in a fresh process (Milvus Lite 3 serves
from threads of the process that opens the file, so the CPU time of the whole process is the
cost of insertion).

    .venv/bin/python bench/bench_milvus_insert.py                     # 10 MB of laws.txt, 3 rounds
    .venv/bin/python bench/bench_milvus_insert.py --megabytes 2 --rounds 1 --variants rows store

The sample is the first --megabytes MB of ../shared/corpus/laws.txt. Each run indexes it
into a new file store through the pipeline (index_files, text kept, as the command does);
the figures are the CPU seconds of the whole process spent in the store stage (every insert
and the build's finish: flush, model, alias) with the wall seconds beside them, and the CPU
seconds of the whole run, interpreter start included. The variants are interleaved over
--rounds rounds; medians are reported with the load average.

Variants:
- rows: one dict per row, the vector as {column: weight} (MilvusClient.insert, batches of
  2,000: the way of the first release);
- store: what the pipeline does now (vevuvuviriv_pipeline.stores.milvus.build.insert_documents);
- orm: columns with CSR row slices through the ORM's Collection.insert in batches of 10,000
  (the ORM is marked for removal in pymilvus 3.1: for comparison only).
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
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAWS = ROOT.parent / "shared" / "corpus" / "laws.txt"
VARIANTS = ("rows", "store", "orm")


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def sample(path: Path, megabytes: float) -> None:
    """Writes the first lines of laws.txt, at least megabytes MB, to path."""
    wanted = int(megabytes * 1e6)
    with open(LAWS, "rb") as source, open(path, "wb") as out:
        out.write(source.read(wanted) + source.readline())


def insert_rows(build, encoded) -> None:
    """The first release's way: a dict per row, the vector as a dict, batches of 2,000."""
    from vevuvuviriv_pipeline.stores.milvus.build import (
        FILE_BYTES,
        TEXT_BYTES,
        fit_utf8,
        fold_last_column,
    )

    vectors = encoded.vectors
    indptr, indices, data = vectors.indptr, vectors.indices, vectors.data
    rows = [
        fold_last_column(
            indices[indptr[r] : indptr[r + 1]].tolist(), data[indptr[r] : indptr[r + 1]].tolist()
        )
        for r in range(vectors.shape[0])
    ]
    for start in range(0, len(rows), 2000):
        batch = [
            {
                "id": int(encoded.ids[i]),
                "file": fit_utf8(encoded.files[i], FILE_BYTES),
                "line": int(encoded.lines[i]),
                "text": fit_utf8(encoded.texts[i], TEXT_BYTES),
                "vector": rows[i],
            }
            for i in range(start, min(start + 2000, len(rows)))
        ]
        build.client.insert(build.name, batch)


def insert_orm(build, encoded) -> None:
    """Columns with CSR row slices through the ORM, batches of 10,000."""
    import pymilvus
    from vevuvuviriv_pipeline.stores.milvus.build import FILE_BYTES, TEXT_BYTES, fit_utf8

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pymilvus.connections.connect("bench", uri=build.store.uri)
        collection = pymilvus.Collection(build.name, using="bench")
        for start in range(0, len(encoded), 10000):
            end = min(start + 10000, len(encoded))
            collection.insert(
                [
                    encoded.ids[start:end].tolist(),
                    [fit_utf8(f, FILE_BYTES) for f in encoded.files[start:end]],
                    encoded.lines[start:end].tolist(),
                    [fit_utf8(t, TEXT_BYTES) for t in encoded.texts[start:end]],
                    encoded.vectors[start:end],
                ]
            )


def child(variant: str, corpus: Path, store_path: Path) -> None:
    """One run in this fresh process: prints the store stage's wall and CPU seconds, the
    CPU seconds of the whole process and the documents stored, as JSON."""
    from vevuvuviriv_pipeline import pipeline as pl
    from vevuvuviriv_pipeline.stores import MilvusStore
    from vevuvuviriv_pipeline.stores.milvus import build as store_module

    spent = {"wall": 0.0, "cpu": 0.0}

    def timed(function):
        def run(*args, **kwargs):
            wall, cpu = time.perf_counter(), time.process_time()
            try:
                return function(*args, **kwargs)
            finally:
                spent["wall"] += time.perf_counter() - wall
                spent["cpu"] += time.process_time() - cpu

        return run

    if variant != "store":
        ways = {"rows": insert_rows, "orm": insert_orm}
        store_module.Build.insert = lambda build, *columns: ways[variant](build, Columns(*columns))
    store_module.Build.insert = timed(store_module.Build.insert)
    store_module.Build.finish = timed(store_module.Build.finish)
    summary = pl.index_files([str(corpus)], store=MilvusStore(str(store_path)))
    usage = resource.getrusage(resource.RUSAGE_SELF)
    process = usage.ru_utime + usage.ru_stime
    print(json.dumps({**spent, "process": process, "rows": summary.documents}))


class Columns:
    """What Build.insert takes, by name."""

    def __init__(self, ids, files, lines, texts, vectors) -> None:
        self.ids, self.files, self.lines, self.texts, self.vectors = (
            ids,
            files,
            lines,
            texts,
            vectors,
        )

    def __len__(self) -> int:
        return len(self.ids)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--variants", nargs="+", choices=VARIANTS, default=list(VARIANTS))
    parser.add_argument("--child", choices=VARIANTS, help=argparse.SUPPRESS)
    parser.add_argument("--corpus", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.corpus, args.store)
        return
    with tempfile.TemporaryDirectory(prefix="bench-milvus-") as folder:
        corpus = Path(folder) / "laws.txt"
        sample(corpus, args.megabytes)
        print(f"{corpus.stat().st_size / 1e6:.1f} MB of laws.txt; {load()}")
        figures: dict[str, list[dict]] = {v: [] for v in args.variants}
        for round_ in range(args.rounds):
            for variant in args.variants:
                store = Path(folder) / f"{variant}-{round_}.db"
                argv = ["--child", variant, "--corpus", str(corpus), "--store", str(store)]
                done = subprocess.run(
                    [sys.executable, __file__, *argv], capture_output=True, text=True
                )
                if done.returncode != 0:
                    sys.exit(f"{variant} failed:\n{done.stderr}")
                result = json.loads(done.stdout.splitlines()[-1])
                figures[variant].append(result)
                print(
                    f"  round {round_ + 1} {variant}: store stage wall {result['wall']:.2f} s, "
                    f"CPU {result['cpu']:.2f} s; whole process CPU {result['process']:.2f} s "
                    f"({result['rows']} rows); {load()}",
                    flush=True,
                )
                shutil.rmtree(store)
        first = args.variants[0]
        base = statistics.median(r["cpu"] for r in figures[first])
        for variant, results in figures.items():
            wall, cpu, process = (
                statistics.median(r[key] for r in results) for key in ("wall", "cpu", "process")
            )
            print(
                f"{variant:6s} median: store stage wall {wall:6.2f} s, CPU {cpu:6.2f} s "
                f"({base / cpu:.2f}x less than {first}); whole process CPU {process:6.2f} s"
            )
        print(load())


if __name__ == "__main__":
    main()
