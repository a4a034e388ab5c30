"""Benchmark of writing the BM25 model file: BM25.dumps of a trained model (the text dump
writes and every commit of the local index keeps), this build beside another one.

    .venv/bin/python bench/bench_model_file.py --model INDEX/model-1.json
    .venv/bin/python bench/bench_model_file.py --model M.json --before DIR --rounds 7

--model is a model file (a local index's model-<generation>.json, say: the one of the
generated 56 MB corpus holds 222k tokens), loaded once per run. --before DIR names a folder
holding another build of the module (`vevuvuviriv*.so`, put first on the path of its runs).
Each round runs each build once, in turn, in a new process that dumps the model --calls times;
the figures are medians over every call of wall and CPU time (of the process), with the load
average. The two builds' texts must be the same bytes, which is checked.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

CHILD = """
import hashlib, json, sys, time
from vevuvuviriv import BM25
model = BM25()
model.load(open(sys.argv[1], encoding="utf-8").read())
walls, cpus = [], []
for _ in range(int(sys.argv[2])):
    wall, cpu = time.perf_counter(), time.process_time()
    text = model.dumps()
    walls.append(time.perf_counter() - wall)
    cpus.append(time.process_time() - cpu)
print(json.dumps([walls, cpus, hashlib.sha256(text.encode()).hexdigest(), len(text)]))
"""


def run(model: Path, calls: int, path: str | None) -> tuple[list[float], list[float], str, int]:
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(model), str(calls)],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return tuple(json.loads(out))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", type=Path, required=True, help="a model file to dump")
    parser.add_argument("--before", help="a folder holding another build of the module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=5, help="dumps per run")
    args = parser.parse_args()
    builds = {"this build": None}
    if args.before:
        builds = {"before": str(Path(args.before).resolve()), **builds}
    figures: dict[str, tuple[list[float], list[float]]] = {name: ([], []) for name in builds}
    texts = set()
    for _ in range(args.rounds):
        for name, path in builds.items():
            walls, cpus, digest, size = run(args.model, args.calls, path)
            figures[name][0].extend(walls)
            figures[name][1].extend(cpus)
            texts.add(digest)
    if len(texts) != 1:
        raise SystemExit("the builds' texts differ")
    tokens = len(json.loads(args.model.read_text(encoding="utf-8"))["_doc_token_frequency"])
    print(f"model of {tokens:,} tokens, {size / 1e6:.1f} MB of text (sha256 {texts.pop()[:12]})")
    for name, (walls, cpus) in figures.items():
        print(
            f"{name}: dumps wall {statistics.median(walls) * 1e3:.1f} ms, "
            f"CPU {statistics.median(cpus) * 1e3:.1f} ms (median of {len(walls)})"
        )
    print("load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
