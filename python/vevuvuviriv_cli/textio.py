"""Text in and out of the command: command-line texts, UTF-8 output and progress on stderr.

Progress is silent for work that ends within PROGRESS_DELAY seconds.
"""

from __future__ import annotations

import fcntl
import os
import stat
import sys
import time
from collections.abc import Iterable, Iterator

from vevuvuviriv_pipeline import PipelineError
from vevuvuviriv_pipeline.text import shown_bytes

PROG = "vevuvuviriv"

# Progress lines start once a command has run this long, then repeat at this interval (s).
PROGRESS_DELAY = 2.0
PROGRESS_INTERVAL = 5.0
PROGRESS_REDRAW = 0.2  # on a terminal, the bar is redrawn this often
BAR_WIDTH = 24


class UserError(PipelineError):
    """A mistake in the arguments: reported in one line, without a traceback."""


def check_arguments(argv: Iterable[str]) -> None:
    """Refuses, before any work, an argument that is not UTF-8 (a file name from a GBK
    archive, say): a query, an id or a file name of an index is text. Names it by its bytes."""
    for number, text in enumerate(argv, 1):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise UserError(
                f"argument {number} ({shown_bytes(text)}) is not UTF-8; "
                "rename the file or convert the text (for example with convmv or iconv)"
            ) from None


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
    """UTF-8 lines to standard output, whatever the locale. A failed write (a full disk) raises
    PipelineError; when standard output is a regular file, what this output wrote is cut off
    again first, so that a run file is never left incomplete as if it were whole. Output that
    nobody reads (BrokenPipeError) is left to the caller."""

    def __init__(self) -> None:
        self.stream = sys.stdout.buffer
        self.start: int | None = None
        try:
            fd = self.stream.fileno()
            info = os.fstat(fd)
            if stat.S_ISREG(info.st_mode):
                self.stream.flush()
                appending = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND
                self.start = info.st_size if appending else os.lseek(fd, 0, os.SEEK_CUR)
        except (OSError, ValueError, AttributeError):  # not a file descriptor (a test's capture)
            self.start = None

    def line(self, text: str) -> None:
        try:
            self.stream.write(text.encode("utf-8", "surrogateescape") + b"\n")
        except BrokenPipeError:
            raise
        except OSError as error:
            self._failed(error)

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            self._failed(error)

    def _failed(self, error: OSError) -> None:
        """Drops what is left unwritten, cuts the file back and raises the error's line."""
        fd = self.stream.fileno()
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(fd)
        os.dup2(devnull, fd)  # the buffered rest goes nowhere, at exit too
        os.close(devnull)
        if self.start is not None:
            try:
                os.ftruncate(saved, self.start)
            except OSError:
                pass
        os.close(saved)
        raise PipelineError(f"cannot write the output: {error.strerror or error}") from None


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
        text = f"{self.lines} {self._unit()}"
        if self.total_bytes:
            share = min(1.0, self.done_bytes / self.total_bytes)
            text += f" ({100.0 * share:.0f}%)"
            if self.terminal:
                filled = int(share * BAR_WIDTH)
                text = "[" + "#" * filled + "." * (BAR_WIDTH - filled) + "] " + text
            if rate > 0:
                text += f", ETA {_clock((self.total_bytes - self.done_bytes) / rate)}"
        return f"{text}, {rate / 1e6:.1f} MB/s"

    def _unit(self) -> str:
        return "files" if self.stage == "list" else "lines"  # what advance counts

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
            self._show(f"{self.lines} {self._unit()} in {elapsed:.1f} s")
            if self.terminal:
                print(file=sys.stderr, flush=True)
        self.reported = False


def _clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
