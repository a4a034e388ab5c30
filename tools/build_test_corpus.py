#!/usr/bin/env python3
"""Writes tests/data/laws-400.txt: 400 lines of Chinese legal text, one document a line, the
small corpus that the tests read when the shared corpus (../shared/corpus) is not beside the
project (a fresh clone). Where they need scale they read the shared corpus when it is there.

Source: laws.txt of the shared corpus, Chinese laws, regulations and judicial interpretations:
official legal texts, not subject to copyright in China (Copyright Law, Article 5). Picked:
lines of 20 to 200 characters that are not Markdown or front matter, evenly spread over the
file (every n-th of them), so the sample holds many laws rather than the start of one. The
same source gives the same bytes.

Usage: python3 tools/build_test_corpus.py [--source PATH] [--out PATH] [--lines N]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT.parent / "shared" / "corpus" / "laws.txt"
OUT = ROOT / "tests" / "data" / "laws-400.txt"


def wanted(line: str) -> bool:
    """A line of body text: not too short or long, not Markdown, front matter or a heading."""
    if not 20 <= len(line) <= 200:
        return False
    return not line.startswith(("#", "-", "*", "|", ">", "bookCollapseSection", "title"))


def sample(lines: list[str], count: int) -> list[str]:
    """count lines of the wanted ones, evenly spread, in file order."""
    chosen = [line for line in lines if wanted(line)]
    if len(chosen) < count:
        raise SystemExit(f"only {len(chosen)} lines qualify, {count} are needed")
    step = len(chosen) / count
    return [chosen[int(i * step)] for i in range(count)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, default=SOURCE, help="laws.txt")
    parser.add_argument("--out", type=Path, default=OUT, help="the file written")
    parser.add_argument("--lines", type=int, default=400, help="lines of the sample (400)")
    args = parser.parse_args()
    text = args.source.read_text(encoding="utf-8")
    lines = sample([line.strip() for line in text.split("\n")], args.lines)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    print(f"{args.out}: {len(lines)} lines", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
