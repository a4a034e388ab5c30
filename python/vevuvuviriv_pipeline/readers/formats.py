"""The input formats, in one table: each one's name, the extensions it is guessed by, the class
of its parts (whose plan() splits an input and whose records() reads a part) and the fields it
takes. The readers, the format checks and the command's choices all read this table."""

from __future__ import annotations

from dataclasses import dataclass

from vevuvuviriv_pipeline.readers.csv import CsvPart
from vevuvuviriv_pipeline.readers.folder import FolderPart
from vevuvuviriv_pipeline.readers.jsonl import JsonLinesPart
from vevuvuviriv_pipeline.readers.lines import LinePart
from vevuvuviriv_pipeline.readers.parquet import ParquetPart
from vevuvuviriv_pipeline.readers.tsv import TsvPart

_NAMED = ("id_field", "text_fields")  # the Fields of a format whose records name their fields
_COLUMNS = ("id_field", "text_fields", "header")  # ... and of one that may have a header line


@dataclass(frozen=True)
class Format:
    """One input format (see the package description)."""

    name: str
    extensions: tuple[str, ...]  # lower case, with the dot
    part: type  # plan(source, part_bytes, split_csv, listed) -> parts; part.records()
    fields: tuple[str, ...]  # the attributes of Fields it takes: others are refused
    called: str  # its name in messages
    directory: bool = False  # read from a folder, not from one file


INPUT_FORMATS = (
    Format("lines", (), LinePart, (), "plain lines"),
    Format("jsonl", (".jsonl", ".ndjson"), JsonLinesPart, _NAMED, "JSON lines"),
    Format("tsv", (".tsv",), TsvPart, _COLUMNS, "TSV"),
    Format("csv", (".csv",), CsvPart, _COLUMNS, "CSV"),
    Format("parquet", (".parquet", ".pq"), ParquetPart, _NAMED, "Parquet"),
    Format("folder", (), FolderPart, (), "a folder", directory=True),
)
BY_NAME = {fmt.name: fmt for fmt in INPUT_FORMATS}
FORMATS = tuple(BY_NAME)
FILE_FORMATS = tuple(fmt.name for fmt in INPUT_FORMATS if not fmt.directory)  # of one file
EXTENSIONS = {extension: fmt.name for fmt in INPUT_FORMATS for extension in fmt.extensions}
DIRECTORY_FORMAT = next(fmt.name for fmt in INPUT_FORMATS if fmt.directory)
DEFAULT_FORMAT = "lines"  # a file whose extension names no format
