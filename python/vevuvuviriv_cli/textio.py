"""Text in and out of the command: command-line texts, UTF-8 output and progress on stderr.

Progress is silent for work that ends within PROGRESS_DELAY seconds.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Iterable, Iterator

from vevuvuviriv_pipeline import PipelineError

PROG = "vevuvuviriv"

# Progress lines start once a command has run this long, then repeat at this interval (s).
PROGRESS_DELAY = 2.0
PROGRESS_INTERVAL = 5.0
PROGRESS_REDRAW = 0.2  # on a terminal, the bar is redrawn this often
BAR_WIDTH = 24


class UserError(PipelineError):
    """A mistake in the arguments: reported in one line, without a traceback."""


def text_lines(texts: Iterable[str]) -> Iterator[str]:
    """Yields the lines of command-line texts; raises UserError for bytes that are not UTF-8."""
    for index, text in enumerate(texts, 1):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise UserError(f"argument {index}: invalid UTF-8") from None
        for line in text.split("\n"):
            yield line.rstrip("\r")


class Output:
    """UTF-8 lines to standard output, whatever the locale."""

    def __init__(self) -> None:
        self.stream = sys.stdout.buffer

    def line(self, text: str) -> None:
        self.stream.write(text.encode("utf-8", "surrogateescape") + b"\n")

    def flush(self) -> None:
        self.stream.flush()


class Progress:
    """Reports the progress of long work on standard error: a bar redrawn in place on a
    terminal, plain lines at intervals otherwise; nothing for work that ends within
    PROGRESS_DELAY seconds. Work may come in stages (index: train, then encode)."""

    def __init__(self, action: str, enabled: bool, total_bytes: int | None = None) -> None:
        self.action = action
        self.enabled = enabled
        self.terminal = enabled and sys.stderr.isatty()
        self.start("", total_bytes)

    def start(self, stage: str, total_bytes: int | None) -> None:
        """Begins a stage of total_bytes bytes (None: unknown)."""
        self.stage = stage
        self.total_bytes = total_bytes
        self.started = time.monotonic()
        self.next_report = self.started + PROGRESS_DELAY
        self.reported = False
        self.lines = 0
        self.done_bytes = 0

    def advance(self, nbytes: int, lines: int = 1) -> None:
        """Counts lines done, of nbytes bytes together."""
        self.lines += lines
        self.done_bytes += nbytes
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self.next_report:
            return
        self.next_report = now + (PROGRESS_REDRAW if self.terminal else PROGRESS_INTERVAL)
        self.reported = True
        self._show(self._figures(now))

    def _figures(self, now: float) -> str:
        elapsed = max(now - self.started, 1e-9)
        rate = self.done_bytes / elapsed
        text = f"{self.lines} lines"
        if self.total_bytes:
            share = min(1.0, self.done_bytes / self.total_bytes)
            text += f" ({100.0 * share:.0f}%)"
            if self.terminal:
                filled = int(share * BAR_WIDTH)
                text = "[" + "#" * filled + "." * (BAR_WIDTH - filled) + "] " + text
            if rate > 0:
                text += f", ETA {_clock((self.total_bytes - self.done_bytes) / rate)}"
        return f"{text}, {rate / 1e6:.1f} MB/s"

    def _show(self, figures: str) -> None:
        stage = f" {self.stage}" if self.stage else ""
        line = f"{PROG} {self.action}{stage}: {figures}"
        if self.terminal:
            print("\r" + line + "\x1b[K", end="", file=sys.stderr, flush=True)
        else:
            print(line, file=sys.stderr, flush=True)

    def finish(self) -> None:
        if self.reported:
            elapsed = time.monotonic() - self.started
            if self.terminal:
                print("\r\x1b[K", end="", file=sys.stderr)
            self._show(f"{self.lines} lines in {elapsed:.1f} s")
            if self.terminal:
                print(file=sys.stderr, flush=True)
        self.reported = False


def _clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
