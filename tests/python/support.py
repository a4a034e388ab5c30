"""What several test modules share that is not a fixture: the command run in this process, the
documents its tests work on, a small hidden Markov model for hand-made segmenter data, a long
text for the threads, the bit-for-bit comparison of sparse rows, the live segments of a
local index, and for the server: the command `serve` in a process of its own and the check
of the marks a search page shows."""

import io
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from vevuvuviriv_cli import main

ROOT = Path(__file__).resolve().parents[2]  # the repository

# The documents of the command's tests (the `docs` fixture writes them), an empty line among them.
DOCS = [
    "北京有很多博物馆，故宫博物院每天都吸引大批游客。",
    "今天的天气很好，我们去公园散步。",
    "",
    "健康饮食要多吃蔬菜和水果。",
    "周末我们去自然博物馆看恐龙化石。",
]


def run(capsysbinary, *argv, stdin=None, monkeypatch=None):
    """Runs main(argv); returns (exit status, stdout text, stderr text)."""
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    status = main([str(a) for a in argv])
    captured = capsysbinary.readouterr()
    return status, captured.out.decode("utf-8"), captured.err.decode("utf-8")


# A segmenter's HMM file, which the C++ suite reads too: B starts 中 你 人, M continues 华, E
# ends 国 好 民, S stands alone for 的 人 中; the comment lines are part of the format.
HMM = (ROOT / "tests" / "data" / "tiny_hmm.utf8").read_text(encoding="utf-8")

# Long enough for a cut to release the interpreter lock, and to take a while.
LONG_TEXT = "北京大学的中国你好，我爱共和国。abc 3.14 中华人民\n" * 20000


def assert_same_rows(first, second):
    """The two sparse row matrices are equal, their weights bit for bit (not merely close)."""
    assert first.shape == second.shape
    assert np.array_equal(first.indptr, second.indptr)
    assert np.array_equal(first.indices, second.indices)
    assert first.data.dtype == second.data.dtype
    assert first.data.tobytes() == second.data.tobytes()


def check_marks(tokenizer, query: str, text: str, stretches) -> None:
    """Every marked stretch is made of tokens that the query and the text share, and every
    such token lies in a marked stretch."""
    shared = set(tokenizer.tokens(query)) & set(tokenizer.tokens(text))
    marked = [text[start:end] for start, end in stretches]
    for stretch in marked:
        covered = [False] * len(stretch)
        for token in shared:
            at = stretch.find(token)
            while at >= 0:
                covered[at : at + len(token)] = [True] * len(token)
                at = stretch.find(token, at + 1)
        assert all(covered), (query, text, stretch, shared)
    for token in shared:
        assert any(token in stretch for stretch in marked), (query, text, token, marked)


def start_server(index_path, *options):
    """Starts `vevuvuviriv serve` on a free port; returns (process, base URL)."""
    process = subprocess.Popen(
        [sys.executable, "-m", "vevuvuviriv_cli", "serve", "--index", str(index_path)]
        + ["--port", "0", *(options or ("--workers", "1"))],
        stderr=subprocess.PIPE,
        text=True,
    )
    line = process.stderr.readline()
    if "serving" not in line:
        process.kill()
        pytest.fail(f"the server did not start: {line}{process.stderr.read()}")
    return process, line.split(" on ")[1].split()[0].rstrip("/")


def wait_until_healthy(base: str, seconds: float = 60.0) -> None:
    import urllib.request

    deadline = time.monotonic() + seconds
    while True:
        try:
            with urllib.request.urlopen(base + "/health", timeout=5) as answer:
                if answer.status == 200:
                    return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def live_segments(index_path):
    """The segment folders of a local index's live commit, in order: CURRENT names the commit
    file, which names them."""
    folder = Path(index_path)
    commit = json.loads((folder / (folder / "CURRENT").read_text().strip()).read_text())
    return [folder / entry["name"] for entry in commit["segments"]]


def live_names(index_path):
    """The names in a local index folder that its live commit needs, with the marker, the
    lock and CURRENT: what a folder holds once a run has cleaned up."""
    folder = Path(index_path)
    current = (folder / "CURRENT").read_text().strip()
    commit = json.loads((folder / current).read_text())
    return {"CURRENT", "lock", "VEVUVUVIRIV-INDEX", current, *commit["files"]}
