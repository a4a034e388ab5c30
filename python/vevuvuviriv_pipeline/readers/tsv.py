"""TSV: one record a line, fields split at each TAB, no quoting (MS MARCO's and BEIR's files)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.readers.columns import Columns
from vevuvuviriv_pipeline.readers.lines import LineRecordsPart
from vevuvuviriv_pipeline.readers.records import Records
from vevuvuviriv_pipeline.text import BOM, decode_text

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source


@dataclass(frozen=True)
class TsvPart(LineRecordsPart):
    """The TSV records that start in bytes [start, end) of a file."""

    def records(self) -> Records:
        source = self.source
        bad = Records([], None)  # the lines that are not UTF-8, with skip_bad
        lines = self._lines(bad)
        header = _read_header_line(source) if source.fields.by_name() else None
        columns = Columns(source, header)
        skip = int(header is not None and self.start == 0)
        found = columns.fast([line.split("\t") for line in lines[skip:]])
        if found is not None and not bad.skipped:
            texts, keys = found
            if skip:
                texts, keys = ["", *texts], [None, *keys]
            return Records(texts, keys)

        def parse(line: str, where: str):
            return columns.record(line.split("\t"), source, where)

        return self._one_by_one(lines, skip, parse, bad)


def _read_header_line(source: Source) -> list[str]:
    with open(source.path, "rb") as stream:
        raw = stream.readline()
    line = decode_text(raw, source.path, 0, 1, source.name)
    return line.rstrip("\r\n").removeprefix(BOM).split("\t")
