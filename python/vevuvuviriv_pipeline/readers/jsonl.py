"""JSON lines: one JSON object a line, with an id field and one text field or several."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.readers.lines import LineRecordsPart
from vevuvuviriv_pipeline.readers.records import (
    BadRecord,
    Records,
    default_fields,
    fast_records,
    id_of,
    joined,
)

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source

_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")


def json_fields(source: Source) -> tuple[str, tuple[str, ...]]:
    """The id and text fields of a JSON lines input: the user's, else the defaults of its first
    record (read again by every part, so that all parts agree)."""
    fields = source.fields
    if fields.id_field is not None and fields.text_fields:
        return fields.id_field, fields.text_fields
    first: object = {}
    with open(source.path, "rb") as stream:
        for raw in stream:
            if raw.strip():
                try:
                    first = json.loads(raw)
                except (ValueError, RecursionError):
                    pass  # the part that holds it reports it
                break
    defaults = default_fields(first if isinstance(first, dict) else {})
    return fields.id_field or defaults[0], fields.text_fields or defaults[1]


def json_record(line: str, source: Source, where: str, id_field: str, text_fields):
    """One line's (text, key), or a BadRecord naming it; an empty line is no document."""
    if not line.strip():
        return "", None
    try:
        record = json.loads(line)
    except ValueError as error:
        raise BadRecord(f"{source.name}:{where}: not JSON ({error})") from None
    except RecursionError:
        raise BadRecord(f"{source.name}:{where}: JSON nested too deeply to read") from None
    if not isinstance(record, dict):
        raise BadRecord(f"{source.name}:{where}: not a JSON object")
    missing = [n for n in (id_field, *text_fields) if n not in record]
    if missing:
        raise BadRecord(f"{source.name}:{where}: no field {missing[0]!r}")
    values = [record[n] for n in text_fields]
    return joined(values, text_fields, source, where), id_of(record[id_field], source, where)


@dataclass(frozen=True)
class JsonLinesPart(LineRecordsPart):
    """The JSON lines records that start in bytes [start, end) of a file."""

    def records(self) -> Records:
        source = self.source
        bad = Records([], None)  # the lines that are not UTF-8, with skip_bad
        lines = self._lines(bad)
        id_field, text_fields = json_fields(source)
        rows: list | None = None
        # A \\ud800-\\udfff escape may be half a pair: such parts go record by record.
        if lines and "" not in lines and not _SURROGATE_ESCAPE.search("\n".join(lines)):
            try:
                rows = json.loads("[" + ",".join(lines) + "]")  # one call for the part
            except (ValueError, RecursionError):
                rows = None
        if rows and len(rows) == len(lines) and not bad.skipped:
            found = fast_records(rows, id_field, text_fields)
            if found is not None:
                return Records(*found)

        def parse(line: str, where: str):
            return json_record(line, source, where, id_field, text_fields)

        return self._one_by_one(lines, 0, parse, bad)
