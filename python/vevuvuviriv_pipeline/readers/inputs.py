"""Inputs made ready to be read in parts: streams copied into a file, compressed files
decompressed (gzip, bzip2, xz through the standard library; zstd refused by name), and a plain
lines input that looks like JSON lines refused until its format is given."""

from __future__ import annotations

import json
import os
import stat
import sys
from dataclasses import replace
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.readers.formats import BY_NAME
from vevuvuviriv_pipeline.text import STDIN

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers.source import Source

# Compressed input, known by its first bytes: read through the standard library into a
# temporary file (see local_copy); zstd has no module there and is refused by name.
MAGIC = {
    b"\x1f\x8b": "gzip",
    b"BZh": "bzip2",
    b"\xfd7zXZ\x00": "xz",
    b"\x28\xb5\x2f\xfd": "zstd",
}


def compression(path: str) -> str | None:
    """Returns how a regular file is compressed (a name of MAGIC's), None if it is not."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(6)
    except OSError:
        return None  # not a file to read (a folder), or reported where it is read
    return next((kind for magic, kind in MAGIC.items() if head.startswith(magic)), None)


def local_copy(
    source: Source, folder: str | os.PathLike, *, guessed: bool, option: str = "--input-format"
) -> Source:
    """Returns the source ready to be read in parts: a stream copied into a file of folder as it
    comes, a compressed file decompressed there. Refuses zstd, and a plain-lines input that
    was only guessed to be one while its first line is a JSON object (say which: give
    option, the caller's name of the format)."""
    if is_stream(source.path):
        source = replace(source, path=_copied(source, folder, open, "stream"))
    if not BY_NAME[source.format].directory:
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


def _copied(source: Source, folder: str | os.PathLike, opener, kind: str) -> str:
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
