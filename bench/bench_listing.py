"""What listing a folder input costs before an index run reads it: readers.folder_files over a
scratch tree of small files (100 folders of 1,000 files by default), timed over rounds.

    .venv/bin/python bench/bench_listing.py                  # 100,000 files, 5 rounds
    .venv/bin/python bench/bench_listing.py --files 20000 --rounds 3

The tree is written once into a scratch folder that is removed at the end; each round lists it
once. Prints the medians of wall and CPU time (system time included: one stat a file), and the
load before and after, since the machine may be shared.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

from vevuvuviriv_pipeline.readers import Source, folder_files


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=100_000, help="files in the tree")
    parser.add_argument("--rounds", type=int, default=5, help="listings timed")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-listing-") as root:
        per_folder = 1000
        for n in range(args.files):
            folder = os.path.join(root, f"d{n // per_folder:04d}")
            if n % per_folder == 0:
                os.mkdir(folder)
            with open(os.path.join(folder, f"f{n % per_folder:04d}.txt"), "w") as out:
                out.write("北京")
        source = Source.of(root)
        print(f"load before: {os.getloadavg()[0]:.1f}")
        walls, cpus = [], []
        for _ in range(args.rounds):
            wall, cpu = time.perf_counter(), time.process_time()
            listed = folder_files(source)
            walls.append(time.perf_counter() - wall)
            cpus.append(time.process_time() - cpu)
        assert len(listed) == args.files
        print(
            f"{args.files} files: wall {statistics.median(walls):.2f} s, "
            f"CPU {statistics.median(cpus):.2f} s (medians of {args.rounds})"
        )
        print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
