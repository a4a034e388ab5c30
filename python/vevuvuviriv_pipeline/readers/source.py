"""One named input and its format: guessed from its kind and extension, or forced, with the
fields the format takes checked."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.readers.formats import (
    BY_NAME,
    DEFAULT_FORMAT,
    DIRECTORY_FORMAT,
    EXTENSIONS,
    FORMATS,
)
from vevuvuviriv_pipeline.readers.records import Fields
from vevuvuviriv_pipeline.text import STDIN, display_name

COMPRESSED_EXTENSIONS = (".gz", ".bz2", ".xz", ".zst")


def guess_format(path: str) -> str:
    """Returns the format of an input by its kind and extension ("lines" by default); the
    extension of a compressed file is the one before .gz, .bz2, .xz or .zst."""
    if path != STDIN and os.path.isdir(path):
        return DIRECTORY_FORMAT
    root, extension = os.path.splitext(path)
    if extension.lower() in COMPRESSED_EXTENSIONS:
        extension = os.path.splitext(root)[1]
    return EXTENSIONS.get(extension.lower(), DEFAULT_FORMAT)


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
        return BY_NAME[self.format].part.plan(self, part_bytes, split_csv, listed)


_FIELD_OPTIONS = {"id_field": "--id-field", "text_fields": "--text-field", "header": "--header"}


def _check_fields(name: str, fmt: str, fields: Fields) -> None:
    """Refuses the options of Fields that the format would leave unused."""
    for attribute, option in _FIELD_OPTIONS.items():
        if getattr(fields, attribute) and attribute not in BY_NAME[fmt].fields:
            raise PipelineError(
                f"{name} is read as {BY_NAME[fmt].called}, which takes no "
                f"{option} ({attribute}); give --input-format to read it as another format"
            )
