"""The columns of the delimited formats (TSV, CSV): which hold the id and the text."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.readers.records import BadRecord, fast_records, id_of, joined

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source


class Columns:
    """The columns of a TSV or CSV source: the id's and the texts' positions (0-based). Without
    text columns chosen, the text is every column but the id's, so that no column is lost
    (id, title, body; a TAB inside a TSV text)."""

    def __init__(self, source: Source, header: list[str] | None) -> None:
        fields = source.fields
        wanted = [fields.id_field or "1", *fields.text_fields]
        self.names = wanted[1:]
        positions = []
        for name in wanted:  # digits are a column's number, anything else a header's name
            if name.isdigit():
                if int(name) < 1:
                    raise PipelineError(f"column {name}: columns are numbered from 1")
                positions.append(int(name) - 1)
            elif header is None or name not in header:
                shown = ", ".join(repr(h) for h in (header or [])[:8])
                raise BadRecord(f"{source.name}:1: no column {name!r} in the header ({shown})")
            else:
                positions.append(header.index(name))
        self.id, self.chosen = positions[0], positions[1:]
        self.needed = max(positions) + 1 if self.chosen else max(2, self.id + 1)

    def texts(self, width: int) -> list[int]:
        """The text columns of a row of width columns."""
        return self.chosen or [i for i in range(width) if i != self.id]

    def fast(self, rows: list[list[str]]) -> tuple[list[str], list[str]] | None:
        """fast_records over the rows, when they all have the same columns."""
        widths = set(map(len, rows))
        if self.chosen:
            return fast_records(rows, self.id, self.chosen)
        if len(widths) != 1:
            return None if widths else ([], [])
        return fast_records(rows, self.id, self.texts(widths.pop()))

    def record(self, row: list[str], source: Source, where: str) -> tuple[str, str | None]:
        if len(row) < self.needed:
            if len(row) <= 1 and not "".join(row).strip():
                return "", None  # an empty line
            raise BadRecord(
                f"{source.name}:{where}: {len(row)} column(s), column {self.needed} is needed"
            )
        positions = self.texts(len(row))
        names = self.names or [f"column {i + 1}" for i in positions]
        text = joined([row[i] for i in positions], names, source, where)
        return text, id_of(row[self.id], source, where)
