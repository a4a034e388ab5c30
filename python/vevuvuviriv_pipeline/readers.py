"""Corpora as users keep them: JSON lines, TSV, CSV, Parquet and folders of text files, each
record a document with the user's own id, read part by part.

    fields = Fields(id_field="_id", text_fields=("title", "text"))
    source = Source.of("corpus.jsonl", 0, fields)         # format guessed from the extension
    for part in source.parts(16 << 20):                    # byte ranges, row groups, file runs
        records = part.records()                           # Records(texts, keys)
    queries = read_queries("queries.tsv")                  # [(qid, text)], any format

Formats (guessed from the extension, or forced):

- lines: one document a line, numbered by position (no ids of its own); read by text.py;
- jsonl (.jsonl, .ndjson): one JSON object a line. The id is a string or an integer (written
  as its decimal digits); the text is one string field or several, joined by one space (a
  title and a body: a space is a word boundary to the segmenter and ends a run of bigrams as a
  newline would, and keeps the stored text on one line for the one-line outputs). Without
  --id-field / --text-field, the first record of the input chooses, for all of its records:
  the id is "_id", else "id"; the text is "title" and "text" when it has "text" (BEIR's
  corpus.jsonl; "text" alone without a title), else "contents" (Pyserini's JSON collections);
- tsv (.tsv): one record a line, fields split at each TAB, no quoting (MS MARCO's and BEIR's
  TSV files); csv (.csv): RFC 4180, quoted fields may hold commas, quotes and line breaks
  (read strictly: a quote left open, or text after a closing quote, is a bad record).
  Columns by number (1 is the first) or by the name in a header line; names imply a header.
  Without fields: column 1 is the id; without text columns chosen, the text is every other
  column of the record, the non-empty ones joined by one space as several text fields are
  (id, title, body: nothing is dropped; a TAB inside a TSV text reads as a space);
- parquet (.parquet, .pq): columns chosen as for JSON lines (by the file's schema), read
  through pyarrow (the formats extra) one group of row groups at a time; the text columns must
  hold strings, the id strings or integers;
- folder (a directory): every regular file below it, in sorted order of its path (files and
  folders whose name starts with "." are left out), is one document; its id is its path
  relative to the folder, with "/" between the parts.

A record's number (the "line" of a hit) counts within its input from 1: the physical line for
line formats (an empty line, a header line count, and give no document), the record for CSV
(the header counts), the row for Parquet, the file's position for a folder. An empty text
gives no document, as an empty line does. A bad record (not a JSON object, a missing field or
column, a text that is neither a string nor null, an id that is empty, longer than ID_BYTES
or holds whitespace, a lone surrogate escape) raises BadRecord naming the input and the
record; bytes that are not UTF-8 raise InvalidText. A null text field reads as empty (BEIR's
corpora hold null titles). Fields that a format has no use for (an id or text field for plain
lines or a folder, a header for JSON lines or Parquet) are refused rather than ignored.

Reading: a part's records are parsed together (one json.loads for a part's lines, the csv
module's reader, str.split) and their fields taken column-wise; only a part that holds an odd
record (an empty line, an integer id, a bad record) is read again record by record, which
names the bad one by its line.

Parts: line formats split at byte ranges as plain lines do (text.py): a range owns the lines
that start in it. CSV may hold line breaks inside quoted fields, so a CSV file is split only at
record ends found by reading it once with the csv module (when it must be split at all: a
cluster run, or more input than one pass holds). Parquet splits at row groups, a folder into
runs of files. Each part is read on its own (by a worker of a cluster) and keeps its memory to
its own records.
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field, replace

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.folder import is_index_listing
from vevuvuviriv_pipeline.text import (
    BOM,
    STDIN,
    InvalidText,
    count_lines,
    decode_line,
    display_name,
    range_texts,
    raw_range,
    shown_bytes,
)

FORMATS = ("lines", "jsonl", "tsv", "csv", "parquet", "folder")
EXTENSIONS = {
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".tsv": "tsv",
    ".csv": "csv",
    ".parquet": "parquet",
    ".pq": "parquet",
}
LINE_FORMATS = ("jsonl", "tsv")  # split at any line feed
ID_BYTES = 4096  # the store's id field; an id is never cut
JOIN = " "  # between the text fields of a record
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")
# An id is one word of a TREC run, which splits its lines at whitespace and escapes nothing.
_WHITESPACE = re.compile(r"\s")


# Compressed input, known by its first bytes: read through the standard library into a
# temporary file (see local_copy); zstd has no module there and is refused by name.
MAGIC = {
    b"\x1f\x8b": "gzip",
    b"BZh": "bzip2",
    b"\xfd7zXZ\x00": "xz",
    b"\x28\xb5\x2f\xfd": "zstd",
}
COMPRESSED_EXTENSIONS = (".gz", ".bz2", ".xz", ".zst")


def guess_format(path: str) -> str:
    """Returns the format of an input by its kind and extension ("lines" by default); the
    extension of a compressed file is the one before .gz, .bz2, .xz or .zst."""
    if path != STDIN and os.path.isdir(path):
        return "folder"
    root, extension = os.path.splitext(path)
    if extension.lower() in COMPRESSED_EXTENSIONS:
        extension = os.path.splitext(root)[1]
    return EXTENSIONS.get(extension.lower(), "lines")


def compression(path: str) -> str | None:
    """Returns how a regular file is compressed (a name of MAGIC's), None if it is not."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(6)
    except OSError:
        return None  # not a file to read (a folder), or reported where it is read
    return next((kind for magic, kind in MAGIC.items() if head.startswith(magic)), None)


def local_copy(
    source: Source, folder: str, *, guessed: bool, option: str = "--input-format"
) -> Source:
    """Returns the source ready to be read in parts: a stream copied into a file of folder as it
    comes, a compressed file decompressed there. Refuses zstd, and a plain-lines input that
    was only guessed to be one while its first line is a JSON object (say which: give
    option, the caller's name of the format)."""
    if is_stream(source.path):
        source = replace(source, path=_copied(source, folder, open, "stream"))
    if source.format != "folder":
        kind = compression(source.path)
        if kind == "zstd":
            raise PipelineError(
                f"{source.name} is compressed with zstd, which is not read; decompress it first "
                "(zstd -d), or pipe it in: zstd -dc FILE | vevuvuviriv index -"
            )
        if kind is not None:
            source = replace(source, path=_copied(source, folder, _OPENERS[kind], kind))
    if guessed and source.format == "lines" and _starts_with_object(source.path):
        raise PipelineError(
            f"{source.name} is read as plain lines (its name does not say JSON lines), but its "
            f"first line is a JSON object: give {option} jsonl to read its records and ids, or "
            f"{option} lines to take its lines as they are"
        )
    return source


def _open_gzip(path: str, mode: str):
    import gzip

    return gzip.open(path, mode)


def _open_bzip2(path: str, mode: str):
    import bz2

    return bz2.open(path, mode)


def _open_xz(path: str, mode: str):
    import lzma

    return lzma.open(path, mode)


_OPENERS = {"gzip": _open_gzip, "bzip2": _open_bzip2, "xz": _open_xz}


def _copied(source: Source, folder: str, opener, kind: str) -> str:
    """Copies what opener(path, "rb") reads of the source into a new file of folder."""
    import shutil

    copy = os.path.join(folder, f"input-{source.number}-{kind}")
    try:
        if source.path == STDIN:
            with open(copy, "xb") as out:
                shutil.copyfileobj(sys.stdin.buffer, out, 1 << 20)
        else:
            with opener(source.path, "rb") as stream, open(copy, "xb") as out:
                shutil.copyfileobj(stream, out, 1 << 20)
    except (OSError, EOFError, ValueError) as error:  # a damaged archive: OSError, EOFError
        reason = getattr(error, "strerror", None) or error
        what = "read" if kind == "stream" else f"decompress ({kind})"
        raise PipelineError(f"cannot {what} {source.name}: {reason}") from None
    return copy


def _starts_with_object(path: str) -> bool:
    """Whether the first non-empty line of the file (within its first MiB) is a JSON object."""
    try:
        with open(path, "rb") as stream:
            raw = b"\n"
            while raw and not raw.strip():
                raw = stream.readline(1 << 20)
    except OSError:
        return False  # reported where the input is read
    if not raw.lstrip().startswith(b"{"):
        return False
    try:
        return isinstance(json.loads(raw), dict)
    except (ValueError, RecursionError):  # not JSON, or cut at 1 MiB
        return False


def is_stream(path: str) -> bool:
    """Whether the input is read once as it comes (standard input, a pipe, a FIFO, a
    character device such as /dev/stdin on a terminal): anything but a regular file or a
    folder, which can be read again and split."""
    if path == STDIN:
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # reported where it is opened
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


@dataclass(frozen=True)
class Fields:
    """What a record's id and text are: field names (JSON, Parquet, a header) or 1-based
    column numbers as strings (TSV, CSV). Empty: the format's defaults."""

    id_field: str | None = None
    text_fields: tuple[str, ...] = ()
    header: bool = False  # TSV, CSV: the first line names the columns

    def by_name(self) -> bool:
        names = [self.id_field or "1", *self.text_fields]
        return self.header or not all(name.isdigit() for name in names)


class BadRecord(PipelineError):
    """A record that is not a document of its format: names the input and the record."""


@dataclass
class Records:
    """A part's records in order: texts, and the user's id of each (None: no document, or
    position ids for plain lines, where keys is None); with skip_bad, how many bad records
    were read as no document, and the error of the first."""

    texts: list[str]
    keys: list[str | None] | None
    skipped: int = 0
    first_skipped: str | None = None

    def skip(self, error: PipelineError) -> None:
        """Takes a bad record as no document, counted."""
        self.texts.append("")
        if self.keys is not None:
            self.keys.append(None)
        self.skipped += 1
        self.first_skipped = self.first_skipped or str(error)


@dataclass(frozen=True)
class Source:
    """One named input: path (absolute: workers may read it elsewhere), name (as the user
    gave it), format, fields and its position among the inputs."""

    path: str
    name: str
    format: str
    number: int = 0
    fields: Fields = field(default_factory=Fields)
    skip_bad: bool = False  # bad records and files are no documents, counted (Records.skip)

    @classmethod
    def of(
        cls,
        path: str,
        number: int = 0,
        fields: Fields | None = None,
        fmt: str | None = None,
        skip_bad: bool = False,
    ):
        fmt = fmt or guess_format(path)
        if fmt not in FORMATS:
            raise PipelineError(f"unknown format {fmt!r} (one of {', '.join(FORMATS)})")
        fields = fields or Fields()
        _check_fields(display_name(path), fmt, fields)
        absolute = path if path == STDIN else os.path.abspath(path)
        return cls(absolute, display_name(path), fmt, number, fields, skip_bad)

    def parts(self, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        """Splits the input into parts of about part_bytes (an empty input: no part);
        listed(size) is called for each file of a folder as it is found (progress)."""
        if self.format == "folder":
            return _folder_parts(self, part_bytes, listed)
        if self.format == "parquet":
            return _parquet_parts(self, part_bytes)
        size = _file_size(self)
        if self.format == "csv":
            bounds = _csv_bounds(self, part_bytes, size) if split_csv else [0, size]
            return [
                CsvPart(self, a, b) for a, b in zip(bounds[:-1], bounds[1:], strict=True) if b > a
            ]
        return [
            LinePart(self, start, min(start + part_bytes, size))
            for start in range(0, size, part_bytes)
        ]


# What each format takes of Fields: the options that would go unused are refused.
_FIELDS_TAKEN = {
    "lines": (),
    "folder": (),
    "jsonl": ("id_field", "text_fields"),
    "parquet": ("id_field", "text_fields"),
    "tsv": ("id_field", "text_fields", "header"),
    "csv": ("id_field", "text_fields", "header"),
}
_FIELD_OPTIONS = {"id_field": "--id-field", "text_fields": "--text-field", "header": "--header"}


def _check_fields(name: str, fmt: str, fields: Fields) -> None:
    for attribute, option in _FIELD_OPTIONS.items():
        if getattr(fields, attribute) and attribute not in _FIELDS_TAKEN[fmt]:
            kind = {"lines": "plain lines", "folder": "a folder", "jsonl": "JSON lines"}
            raise PipelineError(
                f"{name} is read as {kind.get(fmt, fmt.capitalize())}, which takes no "
                f"{option} ({attribute}); give --input-format to read it as another format"
            )


def _file_size(source: Source) -> int:
    try:
        size = os.path.getsize(source.path)
        with open(source.path, "rb"):
            pass
    except OSError as error:
        raise PipelineError(f"cannot read {source.name}: {error.strerror or error}") from None
    return size


def id_problem(key: str) -> str | None:
    """Why a str cannot be a document's id, None when it can: every way in (the readers, the
    server's writes) takes ids by this one rule."""
    if not key:
        return "the id is empty"
    space = _WHITESPACE.search(key)
    if space:
        return (
            f"the id {key!r} holds whitespace ({space.group()!r}), which a TREC run cannot "
            "carry (its fields are split at whitespace)"
        )
    try:
        size = len(key.encode("utf-8"))
    except UnicodeEncodeError:
        return f"the id {key!r} holds a lone surrogate"
    if size > ID_BYTES:
        return f"the id is longer than {ID_BYTES} bytes"
    return None


def _id_of(value, source: Source, where: str) -> str:
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        kind = "null" if value is None else type(value).__name__
        raise BadRecord(f"{source.name}:{where}: the id is {kind}, not a string or an integer")
    key = str(value)
    if key:
        _check_text(key, "the id", source, where)
    problem = id_problem(key)
    if problem is not None:
        raise BadRecord(f"{source.name}:{where}: {problem}")
    return key


def _check_text(text: str, what: str, source: Source, where: str) -> None:
    """Refuses a lone surrogate (a JSON escape such as \\ud800), which is no character."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        code = ord(text[error.start])
        raise BadRecord(
            f"{source.name}:{where}: {what} holds \\u{code:04x} at character {error.start + 1}, "
            "half of a surrogate pair, which is not text"
        ) from None


def _joined(values: list, names: Sequence[str], source: Source, where: str) -> str:
    for value, name in zip(values, names, strict=True):
        if value is not None and not isinstance(value, str):
            kind = type(value).__name__
            raise BadRecord(f"{source.name}:{where}: the text field {name!r} is {kind}, not text")
        if value:
            _check_text(value, f"the text field {name!r}", source, where)
    if len(values) == 1:
        return values[0] or ""
    return JOIN.join(value for value in values if value)


def default_fields(names) -> tuple[str, tuple[str, ...]]:
    """The id and text fields of a record (JSON) or table (Parquet) with these names when the
    user chose none: "_id" or "id"; "title" and "text", or "contents"."""
    id_field = "_id" if "_id" in names else "id"
    if "text" in names:
        return id_field, (("title", "text") if "title" in names else ("text",))
    return id_field, ("contents",) if "contents" in names else ("text",)


# ---------------------------------------------------------------------------------------------
# Line formats: JSON lines and TSV


def _json_fields(source: Source) -> tuple[str, tuple[str, ...]]:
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


def _json_record(line: str, source: Source, where: str, id_field: str, text_fields):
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
    return _joined(values, text_fields, source, where), _id_of(record[id_field], source, where)


def _fast(rows: list, id_key, text_keys) -> tuple[list[str], list[str]] | None:
    """The texts and keys of rows (dicts or lists) that are all good records, in a few passes
    over lists; None when any is not (a missing field, a bad type, an empty, long or integer
    id, an empty line), for the record by record path, which names the bad one or reads the
    odd one as it should. Both give the same records."""
    try:
        keys = [row[id_key] for row in rows]
        columns = [[row[key] for row in rows] for key in text_keys]
    except (KeyError, IndexError, TypeError):
        return None
    # set(map(type, ...)) runs at C speed; the types of a good part are all str.
    if any(set(map(type, column)) - {str} for column in columns):
        return None
    if set(map(type, keys)) - {str} or "" in keys:
        return None
    if keys and max(map(len, keys)) > ID_BYTES // 4:  # at most 4 bytes a character
        return None
    if _WHITESPACE.search("".join(keys)):
        return None
    if len(columns) == 1:
        return columns[0], keys
    texts = [JOIN.join(filter(None, values)) for values in zip(*columns, strict=True)]
    return texts, keys


class _Columns:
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
        """_fast over the rows, when they all have the same columns."""
        widths = set(map(len, rows))
        if self.chosen:
            return _fast(rows, self.id, self.chosen)
        if len(widths) != 1:
            return None if widths else ([], [])
        return _fast(rows, self.id, self.texts(widths.pop()))

    def record(self, row: list[str], source: Source, where: str) -> tuple[str, str | None]:
        if len(row) < self.needed:
            if len(row) <= 1 and not "".join(row).strip():
                return "", None  # an empty line
            raise BadRecord(
                f"{source.name}:{where}: {len(row)} column(s), column {self.needed} is needed"
            )
        positions = self.texts(len(row))
        names = self.names or [f"column {i + 1}" for i in positions]
        text = _joined([row[i] for i in positions], names, source, where)
        return text, _id_of(row[self.id], source, where)


def _first_line_number(path: str, start: int) -> int:
    """The number of the first line that starts at or after byte start (see text.py)."""
    return 1 if start == 0 else count_lines(path, start - 1) + 2


class _SourcePart:
    """What every part of a Source answers alike: its input's name and number, and its texts
    (the texts of its records)."""

    source: Source

    @property
    def name(self) -> str:
        return self.source.name

    @property
    def number(self) -> int:
        return self.source.number

    def texts(self) -> list[str]:
        return self.records().texts


@dataclass(frozen=True)
class LinePart(_SourcePart):
    """The JSON lines or TSV records that start in bytes [start, end) of a file."""

    source: Source
    start: int
    end: int

    @property
    def size(self) -> int:
        return self.end - self.start

    def records(self) -> Records:
        source = self.source
        bad = Records([], None)  # the lines that are not UTF-8, with skip_bad
        lines = self._lines(bad)
        if source.format == "lines":  # the pipeline reads plain lines itself (text.py)
            return Records(lines, [None] * len(lines), bad.skipped, bad.first_skipped)
        skip = 0
        if source.format == "jsonl":
            found, parse = self._json(lines)
        else:
            header = _read_header_line(source) if source.fields.by_name() else None
            columns = _Columns(source, header)
            skip = int(header is not None and self.start == 0)
            rows = [line.split("\t") for line in lines[skip:]]
            found = columns.fast(rows)

            def parse(line: str, where: str):
                return columns.record(line.split("\t"), source, where)

        if found is not None and not bad.skipped:
            texts, keys = found
            if skip:
                texts, keys = ["", *texts], [None, *keys]
            return Records(texts, keys)
        return self._one_by_one(lines, skip, parse, bad)

    def _lines(self, bad: Records) -> list[str]:
        """The part's lines; with skip_bad, those that are not UTF-8 as "" (counted in bad)."""
        source = self.source
        try:
            return range_texts(source.path, self.start, self.end)
        except InvalidText as error:
            if not source.skip_bad:
                raise InvalidText(
                    source.path, None, error.offset, error.column, error.byte, source.name
                ) from None
        lines = []
        for offset, raw in raw_range(source.path, self.start, self.end):
            try:
                lines.append(decode_line(raw, source.path, None, offset))
            except InvalidText as error:
                named = InvalidText(
                    source.path, None, offset, error.column, error.byte, source.name
                )
                bad.skip(named.located())
                lines.append("")
        return lines

    def _json(self, lines: list[str]):
        """(the records of a JSON lines part read at once, or None; the parser of one line)."""
        source = self.source
        id_field, text_fields = _json_fields(source)
        rows: list | None = None
        # A \\ud800-\\udfff escape may be half a pair: such parts go record by record.
        if lines and "" not in lines and not _SURROGATE_ESCAPE.search("\n".join(lines)):
            try:
                rows = json.loads("[" + ",".join(lines) + "]")  # one call for the part
            except (ValueError, RecursionError):
                rows = None
        found = _fast(rows, id_field, text_fields) if rows and len(rows) == len(lines) else None

        def parse(line: str, where: str):
            return _json_record(line, source, where, id_field, text_fields)

        return found, parse

    def _one_by_one(self, lines: list[str], skip: int, parse, bad: Records) -> Records:
        """The records line by line: names the first bad one by its line number (skips the
        bad ones, with skip_bad; bad holds the lines skipped as not UTF-8, as "")."""
        records = Records([""] * skip, [None] * skip, bad.skipped, bad.first_skipped)
        first = None  # the number of the part's first line, counted once
        for i in range(skip, len(lines)):
            try:
                text, key = parse(lines[i], "")
            except BadRecord:
                if first is None:
                    first = _first_line_number(self.source.path, self.start)
                try:
                    parse(lines[i], str(first + i))  # raises again, with the line number
                    raise
                except BadRecord as error:
                    if not self.source.skip_bad:
                        raise
                    records.skip(error)
                    continue
            records.texts.append(text)
            records.keys.append(key)  # type: ignore[union-attr]
        return records


def _read_header_line(source: Source) -> list[str]:
    with open(source.path, "rb") as stream:
        raw = stream.readline()
    try:
        line = raw.decode("utf-8").rstrip("\r\n").removeprefix(BOM)
    except UnicodeDecodeError as error:
        raise InvalidText(
            source.path, 1, 0, error.start + 1, raw[error.start], source.name
        ) from None
    return line.split("\t")


# ---------------------------------------------------------------------------------------------
# CSV


# The csv module refuses fields longer than 131,072 characters unless told; a field is a
# document's text, which may be a whole book. The limit is the process's, raised only.
CSV_FIELD_LIMIT = 2**31 - 1


def _csv_reader(lines):
    """The csv module's strict reader over lines, fields of any length."""
    if csv.field_size_limit() < CSV_FIELD_LIMIT:
        csv.field_size_limit(CSV_FIELD_LIMIT)
    return csv.reader(lines, strict=True)


def _csv_bounds(source: Source, part_bytes: int, size: int) -> list[int]:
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
            for _row in _csv_reader(lines()):
                if offset - bounds[-1] >= part_bytes and offset < size:
                    bounds.append(offset)
        except csv.Error:
            pass  # reported, with its record, by the part that holds it
    bounds.append(size)
    return bounds


@dataclass(frozen=True)
class CsvPart(_SourcePart):
    """The CSV records in bytes [start, end) of a file; both are record bounds."""

    source: Source
    start: int
    end: int

    @property
    def size(self) -> int:
        return self.end - self.start

    def _raw(self) -> str:
        source = self.source
        with open(source.path, "rb") as stream:
            stream.seek(self.start)
            raw = stream.read(self.end - self.start)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            line_start = raw.rfind(b"\n", 0, error.start) + 1
            offset = self.start + line_start
            raise InvalidText(
                source.path,
                None,
                offset,
                error.start - line_start + 1,
                raw[error.start],
                source.name,
            ).located() from None
        return text.removeprefix(BOM) if self.start == 0 else text

    def records(self) -> Records:
        source = self.source
        header = _read_csv_header(source) if source.fields.by_name() else None
        columns = _Columns(source, header)
        skip = int(header is not None and self.start == 0)
        reader = _csv_reader(io.StringIO(self._raw(), newline=""))
        rows: list[list[str]] = []
        try:
            rows.extend(reader)
        except csv.Error as error:
            line = _first_line_number(source.path, self.start) + reader.line_num - 1
            raise BadRecord(f"{source.name}:{line}: not CSV ({error})") from None
        found = columns.fast(rows[skip:])
        if found is not None:
            texts, keys = found
            return Records([""] * skip + texts, [None] * skip + keys)
        records = Records([""] * skip, [None] * skip)
        for i in range(skip, len(rows)):
            try:
                text, key = columns.record(rows[i], source, "")
            except BadRecord:
                where = self._line_of_record(i)
                try:
                    columns.record(rows[i], source, str(where))
                    raise
                except BadRecord as error:
                    if not source.skip_bad:
                        raise
                    records.skip(error)
                    continue
            records.texts.append(text)
            records.keys.append(key)  # type: ignore[union-attr]
        return records

    def _line_of_record(self, index: int) -> int:
        """The line where the part's record index (from 0) starts."""
        reader = _csv_reader(io.StringIO(self._raw(), newline=""))
        for _ in range(index):
            next(reader)
        return _first_line_number(self.source.path, self.start) + reader.line_num


def _read_csv_header(source: Source) -> list[str]:
    try:
        with open(source.path, encoding="utf-8-sig", newline="") as stream:
            return next(_csv_reader(stream), [])
    except UnicodeDecodeError:
        raise InvalidText(source.path, 1, 0, 1, 0, source.name) from None
    except csv.Error as error:
        raise BadRecord(f"{source.name}:1: not CSV ({error})") from None


# ---------------------------------------------------------------------------------------------
# Parquet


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


def _parquet_parts(source: Source, part_bytes: int) -> list:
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
                parts.append(ParquetPart(source, tuple(groups), first_row, size))
            first_row += rows
            groups, size, rows = [], 0, 0
    return parts


@dataclass(frozen=True)
class ParquetPart(_SourcePart):
    """Row groups of a Parquet file; first_row: the number of the first row (from 1)."""

    source: Source
    groups: tuple[int, ...]
    first_row: int
    size: int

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
        records = Records([], [])
        for i, key in enumerate(ids):
            values = [column[i] for column in columns]
            where = f"row {self.first_row + i}"
            try:
                text = values[0] if len(values) == 1 and isinstance(values[0], str) else None
                if text is None:
                    text = _joined(values, text_fields, source, where)
                # A short str without whitespace is an id as it stands (at most 4 bytes a
                # character); others are checked.
                short = type(key) is str and 0 < len(key) <= ID_BYTES // 4
                fine = short and not _WHITESPACE.search(key)
                key = key if fine else _id_of(key, source, where)  # noqa: PLW2901
            except BadRecord as error:
                if not source.skip_bad:
                    raise
                records.skip(error)
                continue
            records.texts.append(text)
            records.keys.append(key)  # type: ignore[union-attr]
        return records


# ---------------------------------------------------------------------------------------------
# Folders of text files


def folder_files(source: Source, listed=None) -> list[tuple[str, int]]:
    """Returns (relative path, size) of every regular file below the folder, sorted by path;
    names starting with "." are left out, and so are links to folders (not followed) and local
    index folders (an index's own files are no documents). listed
    (size), if given, is called for each. Relative paths are built as the folders are walked
    (os.path.relpath of each would cost more than the walk)."""
    found = []
    if not os.path.isdir(source.path):
        raise PipelineError(f"cannot read {source.name}: not a folder")
    pending = [(source.path, "")]  # folders to list, with their relative path and "/"
    while pending:
        folder, prefix = pending.pop()
        for entry in _document_entries(folder):
            if entry.name.startswith("."):
                continue
            if entry.is_dir():
                if not entry.is_symlink():
                    pending.append((entry.path, prefix + entry.name + "/"))
                continue
            size = _regular_size(entry.path)
            if size is not None:
                relative = prefix + entry.name
                if not source.skip_bad:  # refused before any work; else skipped when read
                    _check_name(source, relative)
                found.append((relative, size))
                if listed is not None:
                    listed(size)
    found.sort(key=lambda item: item[0].split("/"))
    return found


def _document_entries(folder: str) -> list[os.DirEntry]:
    """The entries of a folder that may hold documents: none for a local index folder."""
    entries = _entries(folder)
    return [] if is_index_listing(entry.name for entry in entries) else entries


def _entries(folder: str) -> list[os.DirEntry]:
    """The entries of a folder, every name; PipelineError naming it if it cannot be listed."""
    try:
        with os.scandir(folder) as scanned:
            return list(scanned)
    except OSError as error:
        raise PipelineError(f"cannot read {folder}: {error.strerror or error}") from None


def _regular_size(path: str) -> int | None:
    """The size of a regular file (a link to one is read as the file), None for others."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise PipelineError(f"cannot read {path}: {error.strerror or error}") from None
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def _check_name(source: Source, relative: str) -> None:
    """Refuses a file whose name cannot be its document's id: not UTF-8 (a GBK name from a
    Windows archive, say), or holding whitespace (as _id_of)."""
    try:
        relative.encode("utf-8")
    except UnicodeEncodeError:
        problem = f"{shown_bytes(relative)} is not UTF-8"
    else:
        space = _WHITESPACE.search(relative)
        if not space:
            return
        problem = (
            f"{relative!r} holds whitespace ({space.group()!r}), which a TREC run cannot carry"
        )
    raise BadRecord(
        f"{source.name}: the file name {problem}, and a file's name is its document's id; rename it"
    )


def _folder_parts(source: Source, part_bytes: int, listed=None) -> list:
    parts, run, size = [], [], 0
    files = folder_files(source, listed)
    for i, (relative, nbytes) in enumerate(files):
        run.append(relative)
        size += nbytes
        if size >= part_bytes or i == len(files) - 1:
            parts.append(FolderPart(source, tuple(run), size))
            run, size = [], 0
    return parts


@dataclass(frozen=True)
class FolderPart(_SourcePart):
    """A run of the files of a folder, each one document."""

    source: Source
    files: tuple[str, ...]
    size: int

    def records(self) -> Records:
        records = Records([], [])
        for relative in self.files:
            try:
                text = self._text(relative)
            except PipelineError as error:
                if not self.source.skip_bad:
                    raise
                records.skip(error)
                continue
            records.texts.append(text)
            records.keys.append(relative)  # type: ignore[union-attr]
        return records

    def _text(self, relative: str) -> str:
        _check_name(self.source, relative)
        path = os.path.join(self.source.path, *relative.split("/"))
        shown = os.path.join(self.source.name, relative)
        try:
            with open(path, "rb") as stream:
                raw = stream.read()
        except OSError as error:
            raise PipelineError(f"cannot read {shown}: {error.strerror or error}") from None
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as error:
            line = raw.count(b"\n", 0, error.start) + 1
            start = raw.rfind(b"\n", 0, error.start) + 1
            raise InvalidText(
                path, line, start, error.start - start + 1, raw[error.start], shown
            ) from None
        return _strip_line_end(text.removeprefix(BOM))


def _strip_line_end(text: str) -> str:
    """A file's final line end is not part of its text (as for a line)."""
    if text.endswith("\n"):
        text = text[:-1]
        if text.endswith("\r"):
            text = text[:-1]
    return text


# ---------------------------------------------------------------------------------------------
# Queries


def read_queries(
    path: str, fmt: str | None = None, fields: Fields | None = None, option: str = "fmt"
):
    """Returns [(qid, text)] of a query file: for plain lines each line is a query, without
    an id of its own (None); a TSV file holds qid<TAB>query lines; other formats give the
    records' ids and texts as for documents. Empty records of the formats are left out.
    Streams and compressed files are read as index_files reads them; option names fmt in
    messages."""
    import tempfile

    from vevuvuviriv_pipeline.text import read_lines

    source = Source.of(path, 0, fields, fmt)
    with tempfile.TemporaryDirectory(prefix="vevuvuviriv-") as folder:
        source = local_copy(source, folder, guessed=fmt is None, option=option)
        if source.format == "lines":
            try:
                return [(None, text) for _lineno, text, _size in read_lines(source.path)]
            except InvalidText as error:  # named as the user named the input
                raise InvalidText(
                    error.path, error.line, error.offset, error.column, error.byte, source.name
                ) from None
        queries = []
        for part in source.parts(1 << 62, split_csv=False):
            records = part.records()
            queries += [(k, t) for k, t in zip(records.keys, records.texts, strict=True) if k]
        return queries
