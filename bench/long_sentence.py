"""Time and peak memory of cutting one long sentence without separators, per MB of input.

Each size runs in a fresh child process: it builds the default segmenter, builds a sentence of
that many MB of news text with every separator (space, tab, line feed, fullwidth comma,
ideographic full stop) removed, resets the peak resident set (/proc/self/clear_refs), cuts once
and reports the wall and CPU time (user and system: the steadier figure on a shared machine)
and the rise of the peak resident set over the resident set just before the cut. The rise
covers the engine's working data, its word list and the Python list.

    .venv/bin/python bench/long_sentence.py                 # 1, 10 and 50 MB, cut
    .venv/bin/python bench/long_sentence.py --sizes 1 10 --method cut_for_search

Needs Linux (/proc) and about 150 MB of memory per MB of input at the largest size.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
DATA = ROOT / "data"
SEPARATORS = dict.fromkeys(map(ord, " \t\n\r\uff0c\u3002"))
MB = 10**6


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def sentence_of(megabytes: float) -> str:
    """Returns news text without separators, cut to `megabytes` MB of UTF-8 (whole characters)."""
    text = "".join(
        (CORPUS / name).read_text(encoding="utf-8").translate(SEPARATORS)
        for name in ("news-a.txt", "news-b.txt")
    )
    target = int(megabytes * MB)
    size = len(text.encode("utf-8"))
    text = text * (target // size + 1)
    return text.encode("utf-8")[:target].decode("utf-8", errors="ignore")


def child(megabytes: float, method: str) -> None:
    from vevuvuviriv import Jieba

    segmenter = Jieba(
        str(DATA / "dict.txt"),
        str(DATA / "hmm_model.txt"),
        "",
        str(DATA / "idf.txt"),
        str(DATA / "stop_words.txt"),
    )
    sentence = sentence_of(megabytes)
    cut = getattr(segmenter, method)
    cut("预热")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    before = status_kib("VmRSS")
    start, start_cpu = time.perf_counter(), time.process_time()
    words = cut(sentence)
    seconds, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    peak = status_kib("VmHWM")
    assert method != "cut" or "".join(words) == sentence
    report = {
        "bytes": len(sentence.encode("utf-8")),
        "chars": len(sentence),
        "words": len(words),
        "seconds": seconds,
        "cpu_seconds": cpu,
        "peak_rise_mib": (peak - before) / 1024,
    }
    print(json.dumps(report))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[1, 10, 50], help="MB")
    parser.add_argument("--method", choices=["cut", "cut_for_search"], default="cut")
    parser.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.method)
        return

    print(f"{args.method} of one sentence without separators (news text, default data)")
    header = ("MB", "chars", "words", "wall s", "CPU s", "CPU s/MB", "peak MiB", "MiB/MB", "B/char")
    print("{:>6} {:>11} {:>10} {:>7} {:>7} {:>8} {:>9} {:>7} {:>7}".format(*header))
    for size in args.sizes:
        out = subprocess.run(
            [sys.executable, __file__, "--child", str(size), "--method", args.method],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        r = json.loads(out.strip().splitlines()[-1])
        mb = r["bytes"] / MB
        row = (
            f"{mb:6.1f} {r['chars']:11d} {r['words']:10d} {r['seconds']:7.2f} "
            f"{r['cpu_seconds']:7.2f} {r['cpu_seconds'] / mb:8.3f} {r['peak_rise_mib']:9.0f} "
            f"{r['peak_rise_mib'] / mb:7.1f} {r['peak_rise_mib'] * 2**20 / r['chars']:7.0f}"
        )
        print(row, flush=True)


if __name__ == "__main__":
    main()
