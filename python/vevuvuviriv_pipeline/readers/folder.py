"""Folders of text files: every regular file below the folder is one document, its id the
file's path relative to the folder."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.folder import is_index_listing
from vevuvuviriv_pipeline.readers.records import WHITESPACE, BadRecord, Records, SourcePart
from vevuvuviriv_pipeline.text import BOM, decode_text, shown_bytes

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source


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
    Windows archive, say), or holding whitespace (as the ids of records)."""
    try:
        relative.encode("utf-8")
    except UnicodeEncodeError:
        problem = f"{shown_bytes(relative)} is not UTF-8"
    else:
        space = WHITESPACE.search(relative)
        if not space:
            return
        problem = (
            f"{relative!r} holds whitespace ({space.group()!r}), which a TREC run cannot carry"
        )
    raise BadRecord(
        f"{source.name}: the file name {problem}, and a file's name is its document's id; rename it"
    )


@dataclass(frozen=True)
class FolderPart(SourcePart):
    """A run of the files of a folder, each one document."""

    source: Source
    files: tuple[str, ...]
    size: int

    @classmethod
    def plan(cls, source: Source, part_bytes: int, split_csv: bool = True, listed=None) -> list:
        """Runs of files of about part_bytes, in the order of folder_files; listed(size) is
        called for each file as it is found."""
        parts, run, size = [], [], 0
        files = folder_files(source, listed)
        for i, (relative, nbytes) in enumerate(files):
            run.append(relative)
            size += nbytes
            if size >= part_bytes or i == len(files) - 1:
                parts.append(cls(source, tuple(run), size))
                run, size = [], 0
        return parts

    def records(self) -> Records:
        def read(relative: str) -> tuple[str, str]:
            return self._text(relative), relative

        return Records([], []).read_each(self.files, read, self.source.skip_bad)

    def _text(self, relative: str) -> str:
        _check_name(self.source, relative)
        path = os.path.join(self.source.path, *relative.split("/"))
        shown = os.path.join(self.source.name, relative)
        try:
            with open(path, "rb") as stream:
                raw = stream.read()
        except OSError as error:
            raise PipelineError(f"cannot read {shown}: {error.strerror or error}") from None
        return _strip_line_end(decode_text(raw, path, 0, 1, shown).removeprefix(BOM))


def _strip_line_end(text: str) -> str:
    """A file's final line end is not part of its text (as for a line)."""
    if text.endswith("\n"):
        text = text[:-1]
        if text.endswith("\r"):
            text = text[:-1]
    return text
