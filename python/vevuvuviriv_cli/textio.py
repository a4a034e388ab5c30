"""Text in and out of the command: command-line texts, UTF-8 output, progress on stderr, and
the engine's log lines held back while the segmenter loads its data.

Progress is silent for work that ends within PROGRESS_DELAY seconds.
"""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator

from vevuvuviriv_pipeline import PipelineError

PROG = "vevuvuviriv"

# Progress lines start once a command has run this long, then repeat at this interval (s).
PROGRESS_DELAY = 2.0
PROGRESS_INTERVAL = 5.0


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
    """Reports progress on standard error for inputs that take a while."""

    def __init__(self, action: str, enabled: bool, total_bytes: int | None = None) -> None:
        self.action = action
        self.enabled = enabled
        self.total_bytes = total_bytes
        self.started = time.monotonic()
        self.next_report = self.started + PROGRESS_DELAY
        self.reported = False
        self.lines = 0
        self.done_bytes = 0

    def advance(self, line_bytes: int, lines: int = 1) -> None:
        """Counts lines read, of line_bytes bytes together."""
        self.lines += lines
        self.done_bytes += line_bytes
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self.next_report:
            return
        self.next_report = now + PROGRESS_INTERVAL
        self.reported = True
        share = ""
        if self.total_bytes:
            share = f" ({100.0 * self.done_bytes / self.total_bytes:.0f}%)"
        print(f"{PROG} {self.action}: {self.lines} lines{share}", file=sys.stderr, flush=True)

    def finish(self) -> None:
        if self.reported:
            elapsed = time.monotonic() - self.started
            print(
                f"{PROG} {self.action}: {self.lines} lines in {elapsed:.1f} s",
                file=sys.stderr,
                flush=True,
            )


@contextlib.contextmanager
def held_engine_log():
    """Holds back what native code writes to the standard error stream inside the block.

    The segmenter logs a FATAL line before it refuses a data file; the command reports the
    same failure in its own one error line, so the held lines are dropped when the block
    raises and passed on (ERROR lines about skipped dictionary lines, say) when it succeeds.
    """
    sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:  # no standard error stream to hold back
        yield
        return
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            yield
        except BaseException:
            os.dup2(saved, 2)
            raise
        else:
            os.dup2(saved, 2)
            held.seek(0)
            os.write(2, held.read())
        finally:
            os.close(saved)
