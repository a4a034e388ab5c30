"""Benchmark of insertion into Milvus Lite: the same encoded rows inserted by each way of
calling pymilvus, each in a fresh process (Milvus Lite 3 serves from threads of the process
that opens the file, so the CPU time of the whole process is the cost of insertion).

    .venv/bin/python bench/bench_milvus_insert.py                     # 10 MB of laws.txt, 3 rounds
    .venv/bin/python bench/bench_milvus_insert.py --megabytes 2 --rounds 1 --variants rows store

The rows are the first --megabytes MB of ../shared/corpus/laws.txt, cut and encoded once by
the pipeline's own passes (with the text kept, as `vevuvuviriv index` does). Each variant
then inserts every part into a new build's collection and flushes it; the figures are the
wall and CPU seconds of that stage alone, the variants interleaved over --rounds rounds,
medians reported with the load average.

Variants:
- rows: one dict per row, the vector as {column: weight} (MilvusClient.insert, batches of
  2,000: the way of the first release);
- store: what the pipeline does now (vevuvuviriv_pipeline.store.insert_documents);
- orm: columns with CSR row slices through the ORM's Collection.insert in batches of 10,000
  (the ORM is marked for removal in pymilvus 3.1: for comparison only).
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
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


def encode(corpus: Path, target: Path) -> int:
    """Encodes the corpus with the pipeline's passes; pickles the parts; returns the rows."""
    from vevuvuviriv_pipeline import pipeline as pl

    job = pl.Job(pl.Tokenizer.from_data())
    parts = pl.plan_parts([str(corpus)], pl.default_part_bytes(corpus.stat().st_size, 1))
    runner = pl._Runner()
    model, counts = runner.train(job, parts, pl._Silent())
    encoded = []
    runner.encode(job, parts, model, pl._places(parts, counts), pl._Silent(), encoded.append)
    with open(target, "wb") as out:
        pickle.dump(encoded, out, protocol=pickle.HIGHEST_PROTOCOL)
    return sum(len(e) for e in encoded)


def insert_rows(build, encoded) -> None:
    """The first release's way: a dict per row, the vector as a dict, batches of 2,000."""
    from vevuvuviriv_pipeline.store import FILE_BYTES, TEXT_BYTES, fit_utf8, fold_last_column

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
    from vevuvuviriv_pipeline.store import FILE_BYTES, TEXT_BYTES, fit_utf8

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


def insert_store(build, encoded) -> None:
    build.insert(encoded.ids, encoded.files, encoded.lines, encoded.texts, encoded.vectors)


def child(variant: str, data: Path, store_path: Path) -> None:
    """One variant in this fresh process: prints {"wall": s, "cpu": s, "rows": n}."""
    from vevuvuviriv_pipeline.store import Store

    with open(data, "rb") as source:
        encoded = pickle.load(source)
    build = Store(str(store_path)).start_build()
    insert = {"rows": insert_rows, "store": insert_store, "orm": insert_orm}[variant]
    wall, cpu = time.perf_counter(), time.process_time()
    for part in encoded:
        insert(build, part)
    build.client.flush(build.name)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    rows = build.client.get_collection_stats(build.name)["row_count"]
    print(json.dumps({"wall": wall, "cpu": cpu, "rows": rows}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--variants", nargs="+", choices=VARIANTS, default=list(VARIANTS))
    parser.add_argument("--child", choices=VARIANTS, help=argparse.SUPPRESS)
    parser.add_argument("--data", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.data, args.store)
        return
    with tempfile.TemporaryDirectory(prefix="bench-milvus-") as folder:
        corpus, data = Path(folder) / "laws.txt", Path(folder) / "encoded.pickle"
        sample(corpus, args.megabytes)
        rows = encode(corpus, data)
        print(f"{corpus.stat().st_size / 1e6:.1f} MB of laws.txt, {rows} rows; {load()}")
        figures: dict[str, list[tuple[float, float]]] = {v: [] for v in args.variants}
        for round_ in range(args.rounds):
            for variant in args.variants:
                store = Path(folder) / f"{variant}-{round_}.db"
                done = subprocess.run(
                    [
                        sys.executable,
                        __file__,
                        "--child",
                        variant,
                        "--data",
                        data,
                        "--store",
                        store,
                    ],
                    capture_output=True,
                    text=True,
                )
                if done.returncode != 0:
                    sys.exit(f"{variant} failed:\n{done.stderr}")
                result = json.loads(done.stdout.splitlines()[-1])
                assert result["rows"] == rows, (variant, result)
                figures[variant].append((result["wall"], result["cpu"]))
                print(
                    f"  round {round_ + 1} {variant}: wall {result['wall']:.2f} s, "
                    f"CPU {result['cpu']:.2f} s; {load()}",
                    flush=True,
                )
                subprocess.run(["rm", "-rf", str(store)], check=True)
        first = args.variants[0]
        base = statistics.median(cpu for _, cpu in figures[first])
        for variant, values in figures.items():
            wall = statistics.median(w for w, _ in values)
            cpu = statistics.median(c for _, c in values)
            print(
                f"{variant:6s} median wall {wall:6.2f} s, CPU {cpu:6.2f} s "
                f"({base / cpu:.2f}x less CPU than {first})"
            )
        print(load())


if __name__ == "__main__":
    main()
