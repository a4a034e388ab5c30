"""Lines of UTF-8 text files: whole streams, or the lines of one byte range of a file.

    for lineno, text, size in read_lines("docs.txt"):      # numbered lines of a file or "-"
    for offset, text in read_range("docs.txt", 0, 1 << 20): # lines that start in a range
    texts = range_texts("docs.txt", 0, 1 << 20)             # the same texts in one block

A line ends at "\\n"; the line feed and one carriage return before it are not part of the
text, and a byte-order mark at the start of a file is dropped. Bytes that are not UTF-8 raise
InvalidText, which names the file, the line and the byte; nothing of the line is returned.

Byte ranges split a file without reading it twice: a range owns every line that *starts*
inside it, so ranges [0, a), [a, b), [b, size) together yield each line exactly once, in order,
wherever a and b fall.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from typing import BinaryIO

from vevuvuviriv_pipeline.errors import PipelineError

STDIN = "-"
BOM = "\ufeff"


def display_name(path: str) -> str:
    return "<stdin>" if path == STDIN else path


def shown_bytes(text: str) -> str:
    """Returns text as it can be shown: bytes that are not UTF-8 (surrogate escapes of a file
    name or an argument) as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


class InvalidText(PipelineError):
    """A line that is not UTF-8.

    `line` is the 1-based line number, or None when the reader knew only the byte `offset` of
    the line in its file (a byte range read on its own); `located()` then counts the lines.
    `name` is the file as the user named it, when `path` is another name for it.
    """

    def __init__(self, path, line, offset, column, byte, name=None):  # noqa: PLR0913
        self.path, self.line, self.offset, self.column, self.byte = path, line, offset, column, byte
        self.name = name or display_name(path)
        where = str(line) if line is not None else f"(the line at byte {offset})"
        super().__init__(
            f"{self.name}:{where}: invalid UTF-8 (byte 0x{byte:02x} at byte {column} of the line)"
        )

    def __reduce__(self):  # errors travel between processes of a cluster
        args = (self.path, self.line, self.offset, self.column, self.byte, self.name)
        return (InvalidText, args)

    def located(self) -> InvalidText:
        """Returns the same error with its line number, counted in the file."""
        if self.line is not None:
            return self
        line = count_lines(self.path, self.offset) + 1
        return InvalidText(self.path, line, self.offset, self.column, self.byte, self.name)


def decode_line(raw: bytes, path: str, line: int | None, offset: int) -> str:
    """Returns one raw line (with or without its line end) as text; raises InvalidText."""
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    if raw.endswith(b"\r"):
        raw = raw[:-1]
    text = decode_text(raw, path, offset, line)
    if offset == 0 and text.startswith(BOM):
        text = text[1:]
    return text


def decode_text(
    raw: bytes, path: str, offset: int = 0, line: int | None = 1, name: str | None = None
) -> str:
    """Returns raw, the bytes of the file at path from byte offset (where a line starts), as
    text. Bytes that are not UTF-8 raise InvalidText naming the line of the first one and its
    byte in that line; line is the number of raw's first line (None: not known, as for a byte
    range read on its own, and InvalidText.located counts it). Every reader locates a bad byte
    through this one function."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        line_start = raw.rfind(b"\n", 0, error.start) + 1
        if line is not None:
            line += raw.count(b"\n", 0, error.start)
        column = error.start - line_start + 1
        byte = raw[error.start]
        raise InvalidText(path, line, offset + line_start, column, byte, name) from None


def open_input(path: str) -> BinaryIO:
    if path == STDIN:
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as error:
        raise PipelineError(f"cannot read {path}: {error.strerror or error}") from None


def read_lines(path: str) -> Iterator[tuple[int, str, int]]:
    """Yields (line number, text, size in bytes with the line end) for each line of a file.

    "-" reads standard input. Raises InvalidText for bytes that are not UTF-8 and
    PipelineError for a file that cannot be read.
    """
    stream = open_input(path)
    try:
        offset = 0
        lineno = 0
        try:
            for raw in stream:
                lineno += 1
                yield lineno, decode_line(raw, path, lineno, offset), len(raw)
                offset += len(raw)
        except OSError as error:
            raise PipelineError(
                f"cannot read {display_name(path)}: {error.strerror or error}"
            ) from None
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()


def _first_line(stream, start: int) -> int:
    """Moves the stream to the first line that starts at or after byte `start` and returns
    that line's offset (a line that start falls inside belongs to a range before)."""
    if start == 0:
        return 0
    stream.seek(start - 1)
    if stream.read(1) == b"\n":
        return start
    return start + len(stream.readline())


def read_range(path: str, start: int, end: int) -> Iterator[tuple[int, str]]:
    """Yields (byte offset, text) for each line of the file that starts in [start, end)."""
    for offset, raw in raw_range(path, start, end):
        yield offset, decode_line(raw, path, None, offset)


def raw_range(path: str, start: int, end: int) -> Iterator[tuple[int, bytes]]:
    """Yields (byte offset, bytes with the line end) of each line that starts in [start, end)."""
    with open_input(path) as stream:
        offset = _first_line(stream, start)
        while offset < end:
            raw = stream.readline()
            if not raw:
                break
            yield offset, raw
            offset += len(raw)


def _line_block(block: bytes) -> bytes:
    """Returns the block's lines joined by single line feeds, without a final one.

    One carriage return before each line feed is not part of the line (a line that ends with
    "\r\r\n" keeps one); nor is one at the end of a final line without a line feed.
    """
    if b"\r" in block:  # a fast scan first: most text has no carriage return at all
        block = block.replace(b"\r\n", b"\n")
    if block.endswith(b"\n") or block.endswith(b"\r"):
        block = block[:-1]
    return block


def range_texts(path: str, start: int, end: int) -> list[str]:
    """Returns the texts of read_range(path, start, end), read and decoded as one block.

    The same lines, errors included: bytes that are not UTF-8 send the range through
    read_range, which locates them.
    """
    with open_input(path) as stream:
        offset = _first_line(stream, start)
        if offset >= end:
            return []
        block = stream.read(end - offset)
        if block and not block.endswith(b"\n"):  # the last line that starts in the range
            block += stream.readline()
    if not block:
        return []
    try:
        texts = _line_block(block).decode("utf-8").split("\n")
    except UnicodeDecodeError:
        return [text for _offset, text in read_range(path, start, end)]  # raises, located
    if offset == 0 and texts[0].startswith(BOM):
        texts[0] = texts[0][1:]
    return texts


def count_lines(path: str, end: int) -> int:
    """Returns the number of line feeds in the first `end` bytes of the file."""
    count = 0
    with open_input(path) as stream:
        while end > 0:
            block = stream.read(min(end, 1 << 20))
            if not block:
                break
            count += block.count(b"\n")
            end -= len(block)
    return count


def input_size(paths: list[str]) -> int | None:
    """Returns the total size of the input files, or None if one is not a regular file."""
    total = 0
    for path in paths:
        if path == STDIN or not os.path.isfile(path):
            return None
        total += os.path.getsize(path)
    return total
