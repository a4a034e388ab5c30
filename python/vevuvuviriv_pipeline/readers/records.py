"""What every format reads alike: the fields chosen, a part's records, the rules of ids and
texts, and the loop that reads records one by one (naming, or with skip_bad counting, the bad
ones)."""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.text import count_lines

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source

ID_BYTES = 4096  # the store's id field; an id is never cut
JOIN = " "  # between the text fields of a record
# An id is one word of a TREC run, which splits its lines at whitespace and escapes nothing.
WHITESPACE = re.compile(r"\s")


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

    def read_each(
        self, items: Iterable, read: Callable[..., tuple[str, str | None]], skip_bad: bool
    ) -> Records:
        """Appends read(item), a (text, key), of each item and returns self; a PipelineError
        of one stops the reading, or with skip_bad takes that record as no document."""
        for item in items:
            try:
                text, key = read(item)
            except PipelineError as error:
                if not skip_bad:
                    raise
                self.skip(error)
                continue
            self.texts.append(text)
            self.keys.append(key)  # type: ignore[union-attr]
        return self


def id_problem(key: str) -> str | None:
    """Why a str cannot be a document's id, None when it can: every way in (the readers, the
    server's writes) takes ids by this one rule."""
    if not key:
        return "the id is empty"
    space = WHITESPACE.search(key)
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


def id_of(value, source: Source, where: str) -> str:
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        kind = "null" if value is None else type(value).__name__
        raise BadRecord(f"{source.name}:{where}: the id is {kind}, not a string or an integer")
    key = str(value)
    if key:
        check_text(key, "the id", source, where)
    problem = id_problem(key)
    if problem is not None:
        raise BadRecord(f"{source.name}:{where}: {problem}")
    return key


def check_text(text: str, what: str, source: Source, where: str) -> None:
    """Refuses a lone surrogate (a JSON escape such as \\ud800), which is no character."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        code = ord(text[error.start])
        raise BadRecord(
            f"{source.name}:{where}: {what} holds \\u{code:04x} at character {error.start + 1}, "
            "half of a surrogate pair, which is not text"
        ) from None


def joined(values: list, names: Sequence[str], source: Source, where: str) -> str:
    for value, name in zip(values, names, strict=True):
        if value is not None and not isinstance(value, str):
            kind = type(value).__name__
            raise BadRecord(f"{source.name}:{where}: the text field {name!r} is {kind}, not text")
        if value:
            check_text(value, f"the text field {name!r}", source, where)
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


def fast_records(rows: list, id_key, text_keys) -> tuple[list[str], list[str]] | None:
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
    if WHITESPACE.search("".join(keys)):
        return None
    if len(columns) == 1:
        return columns[0], keys
    texts = [JOIN.join(filter(None, values)) for values in zip(*columns, strict=True)]
    return texts, keys


def located(parse: Callable, where: Callable[[int], str]) -> Callable[[int], tuple]:
    """Reads record i as parse(i, where) does, without the place first (the common case: a
    good record), and on a BadRecord again with where(i) (found only then: a line number costs
    a count of the file's lines), which raises the error that names the record."""

    def read(i: int):
        try:
            return parse(i, "")
        except BadRecord:
            parse(i, where(i))  # raises again, with the place
            raise

    return read


def first_line_number(path: str, start: int) -> int:
    """The number of the first line that starts at or after byte start (see text.py)."""
    return 1 if start == 0 else count_lines(path, start - 1) + 2


class SourcePart:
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


def file_size(source: Source) -> int:
    """The size of the source's file, which must be readable: PipelineError naming it if not."""
    try:
        size = os.path.getsize(source.path)
        with open(source.path, "rb"):
            pass
    except OSError as error:
        raise PipelineError(f"cannot read {source.name}: {error.strerror or error}") from None
    return size


def byte_ranges(size: int, part_bytes: int) -> list[tuple[int, int]]:
    """[start, end) ranges of part_bytes (the last one shorter) that cover size bytes."""
    return [(start, min(start + part_bytes, size)) for start in range(0, size, part_bytes)]
