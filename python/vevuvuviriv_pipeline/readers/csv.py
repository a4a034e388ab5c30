"""CSV (RFC 4180): quoted fields may hold commas, quotes and line breaks, so a file is split
only at record ends, found by reading it once with the csv module."""

from __future__ import annotations

import csv
import io
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.readers.columns import Columns
from vevuvuviriv_pipeline.readers.records import (
    BadRecord,
    Records,
    SourcePart,
    file_size,
    first_line_number,
    located,
)
from vevuvuviriv_pipeline.text import BOM, InvalidText, decode_text

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source

# The csv module refuses fields longer than 131,072 characters unless told; a field is a
# document's text, which may be a whole book. The limit is the process's, raised only.
CSV_FIELD_LIMIT = 2**31 - 1


def csv_reader(lines):
    """The csv module's strict reader over lines, fields of any length."""
    if csv.field_size_limit() < CSV_FIELD_LIMIT:
        csv.field_size_limit(CSV_FIELD_LIMIT)
    return csv.reader(lines, strict=True)


def csv_bounds(source: Source, part_bytes: int, size: int) -> list[int]:
    """Returns the byte offsets of record ends about part_bytes apart, from 0 to size: one
    reading with the csv module, which knows the line breaks inside quoted fields."""
    bounds = [0]
    if size <= part_bytes:
        return [0, size]
    offset = 0
    with open(source.path, "rb") as stream:

        def lines() -> Iterator[str]:
            nonlocal offset
            for raw in stream:
                offset += len(raw)
                yield raw.decode("utf-8", "replace")  # bad bytes are reported by the part

        try:
            for _row in csv_reader(lines()):
                if offset - bounds[-1] >= part_bytes and offset < size:
                    bounds.append(offset)
        except csv.Error:
            pass  # reported, with its record, by the part that holds it
    bounds.append(size)
    return bounds


@dataclass(frozen=True)
class CsvPart(SourcePart):
    """The CSV records in bytes [start, end) of a file; both are record bounds."""

    source: Source
    start: int
    end: int

    @classmethod
    def plan(cls, source: Source, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        """Parts at record ends (split_csv false: the whole file, no reading to split it)."""
        size = file_size(source)
        bounds = csv_bounds(source, part_bytes, size) if split_csv else [0, size]
        return [cls(source, a, b) for a, b in zip(bounds[:-1], bounds[1:], strict=True) if b > a]

    @property
    def size(self) -> int:
        return self.end - self.start

    def _raw(self) -> str:
        source = self.source
        with open(source.path, "rb") as stream:
            stream.seek(self.start)
            raw = stream.read(self.end - self.start)
        try:
            text = decode_text(raw, source.path, self.start, None, source.name)
        except InvalidText as error:
            raise error.located() from None
        return text.removeprefix(BOM) if self.start == 0 else text

    def records(self) -> Records:
        source = self.source
        header = _read_csv_header(source) if source.fields.by_name() else None
        columns = Columns(source, header)
        skip = int(header is not None and self.start == 0)
        reader = csv_reader(io.StringIO(self._raw(), newline=""))
        rows: list[list[str]] = []
        try:
            rows.extend(reader)
        except csv.Error as error:
            line = first_line_number(source.path, self.start) + reader.line_num - 1
            raise BadRecord(f"{source.name}:{line}: not CSV ({error})") from None
        found = columns.fast(rows[skip:])
        if found is not None:
            texts, keys = found
            return Records([""] * skip + texts, [None] * skip + keys)
        records = Records([""] * skip, [None] * skip)
        read = located(
            lambda i, where: columns.record(rows[i], source, where),
            lambda i: str(self._line_of_record(i)),
        )
        return records.read_each(range(skip, len(rows)), read, source.skip_bad)

    def _line_of_record(self, index: int) -> int:
        """The line where the part's record index (from 0) starts."""
        reader = csv_reader(io.StringIO(self._raw(), newline=""))
        for _ in range(index):
            next(reader)
        return first_line_number(self.source.path, self.start) + reader.line_num


def _read_csv_header(source: Source) -> list[str]:
    try:
        with open(source.path, "rb") as stream:
            return next(csv_reader(_decoded_lines(stream, source)), [])
    except csv.Error as error:
        raise BadRecord(f"{source.name}:1: not CSV ({error})") from None


def _decoded_lines(stream, source: Source) -> Iterator[str]:
    """The file's lines as they are read, line ends kept (a quoted header field may span
    lines), a bad byte located as every reader locates it (text.decode_text)."""
    offset = 0
    for number, raw in enumerate(stream, 1):
        text = decode_text(raw, source.path, offset, number, source.name)
        yield text.removeprefix(BOM) if number == 1 else text
        offset += len(raw)
