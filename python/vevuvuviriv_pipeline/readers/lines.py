"""Plain lines, one document a line numbered by its position, and what the formats of one
record a line (JSON lines, TSV) share with them: a part is the lines that start in a byte range
of the file (see text.py), so parts split anywhere and read on their own."""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.readers.records import (
    Records,
    SourcePart,
    byte_ranges,
    file_size,
    first_line_number,
    located,
)
from vevuvuviriv_pipeline.text import InvalidText, decode_line, range_texts, raw_range

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source


def range_lines(path: str, name: str, start: int, end: int, bad: Records | None) -> list[str]:
    """The lines that start in bytes [start, end) of the file; InvalidText, named name, for
    bytes that are not UTF-8, or with bad given (skip_bad), such lines as "" counted in bad."""
    try:
        return range_texts(path, start, end)
    except InvalidText as error:
        if bad is None:
            raise InvalidText(path, None, error.offset, error.column, error.byte, name) from None
    lines = []
    for offset, raw in raw_range(path, start, end):
        try:
            lines.append(decode_line(raw, path, None, offset))
        except InvalidText as error:
            named = InvalidText(path, None, offset, error.column, error.byte, name)
            bad.skip(named.located())
            lines.append("")
    return lines


@dataclass(frozen=True)
class LinePart:
    """Plain lines: the lines that start in bytes [start, end) of a file, each a document
    numbered by its position (no ids of their own)."""

    path: str  # absolute: workers may run elsewhere
    name: str  # as the user gave it, for the store and messages
    start: int
    end: int
    number: int = 0  # the input's position among the inputs: lines count within each
    skip_bad: bool = False  # lines that are not UTF-8 are no documents, counted

    @classmethod
    def plan(cls, source: Source, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        size = file_size(source)
        return [
            cls(source.path, source.name, start, end, source.number, source.skip_bad)
            for start, end in byte_ranges(size, part_bytes)
        ]

    @property
    def size(self) -> int:
        return self.end - self.start

    def texts(self) -> list[str]:
        return self.records().texts

    def records(self) -> Records:
        bad = Records([], None) if self.skip_bad else None
        lines = range_lines(self.path, self.name, self.start, self.end, bad)
        if bad is None:
            return Records(lines, None)
        return Records(lines, None, bad.skipped, bad.first_skipped)


@dataclass(frozen=True)
class LineRecordsPart(SourcePart):
    """The records, one a line, that start in bytes [start, end) of a file (JSON lines, TSV)."""

    source: Source
    start: int
    end: int

    @classmethod
    def plan(cls, source: Source, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        return [cls(source, a, b) for a, b in byte_ranges(file_size(source), part_bytes)]

    @property
    def size(self) -> int:
        return self.end - self.start

    def _lines(self, bad: Records) -> list[str]:
        """The part's lines; with skip_bad, those that are not UTF-8 as "" (counted in bad)."""
        source = self.source
        held = bad if source.skip_bad else None
        return range_lines(source.path, source.name, self.start, self.end, held)

    def _one_by_one(self, lines: list[str], skip: int, parse: Callable, bad: Records) -> Records:
        """The records line by line: names the first bad one by its line number (skips the
        bad ones, with skip_bad; bad holds the lines skipped as not UTF-8, as "")."""
        records = Records([""] * skip, [None] * skip, bad.skipped, bad.first_skipped)
        first = functools.cache(lambda: first_line_number(self.source.path, self.start))
        read = located(lambda i, where: parse(lines[i], where), lambda i: str(first() + i))
        return records.read_each(range(skip, len(lines)), read, self.source.skip_bad)
