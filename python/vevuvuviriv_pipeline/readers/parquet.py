"""Parquet: columns chosen as for JSON lines (by the file's schema), read through pyarrow (the
formats extra) one group of row groups at a time."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.readers.records import (
    ID_BYTES,
    WHITESPACE,
    BadRecord,
    Records,
    SourcePart,
    default_fields,
    id_of,
    joined,
)

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source


def _pyarrow():
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise PipelineError(
            "Parquet input needs pyarrow: pip install 'vevuvuviriv[formats]'"
        ) from None
    return pq


def _parquet_file(source: Source):
    pq = _pyarrow()
    try:
        return pq.ParquetFile(source.path)
    except OSError as error:
        raise PipelineError(f"cannot read {source.name}: {error.strerror or error}") from None
    except Exception as error:  # noqa: BLE001  pyarrow's own kinds (ArrowInvalid, ...)
        raise PipelineError(f"{source.name}: not a Parquet file ({error})") from None


def _parquet_columns(source: Source, schema) -> tuple[str, tuple[str, ...]]:
    """The id and text columns of the file, checked against its schema."""
    import pyarrow as pa

    names = schema.names
    defaults = default_fields(names)
    id_field = source.fields.id_field or defaults[0]
    text_fields = source.fields.text_fields or defaults[1]
    for name in (id_field, *text_fields):
        if name not in names:
            shown = ", ".join(repr(n) for n in names[:8])
            raise BadRecord(f"{source.name}: no column {name!r} ({shown})")

    def holds(name: str, *tests) -> bool:
        kind = schema.field(name).type
        if pa.types.is_dictionary(kind):  # categorical: values through a dictionary
            kind = kind.value_type
        return any(test(kind) for test in tests)

    text = (pa.types.is_string, pa.types.is_large_string)
    for name in text_fields:
        if not holds(name, *text):
            kind = schema.field(name).type
            raise BadRecord(f"{source.name}: the text column {name!r} holds {kind}, not text")
    if not holds(id_field, *text, pa.types.is_integer):
        kind = schema.field(id_field).type
        raise BadRecord(f"{source.name}: the id column {id_field!r} holds {kind}")
    return id_field, tuple(text_fields)


@dataclass(frozen=True)
class ParquetPart(SourcePart):
    """Row groups of a Parquet file; first_row: the number of the first row (from 1)."""

    source: Source
    groups: tuple[int, ...]
    first_row: int
    size: int

    @classmethod
    def plan(cls, source: Source, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        """Runs of whole row groups of about part_bytes (uncompressed)."""
        file = _parquet_file(source)
        metadata = file.metadata
        _parquet_columns(source, file.schema_arrow)
        parts, groups, size, first_row, rows = [], [], 0, 1, 0
        for i in range(metadata.num_row_groups):
            group = metadata.row_group(i)
            groups.append(i)
            size += group.total_byte_size
            rows += group.num_rows
            if size >= part_bytes or i == metadata.num_row_groups - 1:
                if rows:
                    parts.append(cls(source, tuple(groups), first_row, size))
                first_row += rows
                groups, size, rows = [], 0, 0
        return parts

    def records(self) -> Records:
        source = self.source
        file = _parquet_file(source)
        id_field, text_fields = _parquet_columns(source, file.schema_arrow)
        try:
            table = file.read_row_groups(list(self.groups), columns=[id_field, *text_fields])
        except Exception as error:  # noqa: BLE001
            raise PipelineError(f"cannot read {source.name}: {error}") from None
        ids = table.column(0).to_pylist()
        columns = [table.column(1 + i).to_pylist() for i in range(len(text_fields))]
        del table

        def read(i: int) -> tuple[str, str]:
            key = ids[i]
            values = [column[i] for column in columns]
            where = f"row {self.first_row + i}"
            text = values[0] if len(values) == 1 and isinstance(values[0], str) else None
            if text is None:
                text = joined(values, text_fields, source, where)
            # A short str without whitespace is an id as it stands (at most 4 bytes a
            # character); others are checked.
            short = type(key) is str and 0 < len(key) <= ID_BYTES // 4
            fine = short and not WHITESPACE.search(key)
            return text, key if fine else id_of(key, source, where)

        return Records([], []).read_each(range(len(ids)), read, source.skip_bad)
