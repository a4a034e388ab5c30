"""What a commit of the local index is made of, read and written: a segment with its side
files (Live), a commit's data checked, the statistics of the live documents and the BM25
model file of them. The writer (segmented.py) and the reader (searcher.py) share these.

A segment's folder seg-<stamp>/ holds the segment (segment/, segments.py) and, beside it, the
numbers a hit reports that the segment does not keep: each document's position id (ids.npy),
line (lines.npy) and source file (files.npy, numbers into files.json), each array in the
narrowest integer type that holds its values (int32 for ids and lines below 2^31, uint8 for
fewer than 256 files); side.json names the segment's build identity and the CRC-32 of each of
those files, so that a side file damaged, or swapped for one of another segment of the same
size, is reported rather than answered.

A commit's data (in the commit file, folder.py) names the live segments in order with their
deletion files, the statistics of the live documents (documents with tokens, their total
length), the meta data (the tokenizer's choices, b, k1, the next position id as "lines") and
the model file.
"""

from __future__ import annotations

import json
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError

SEGMENT_PREFIX = "seg-"
MODEL_PREFIX = "model-"
SIDE_FILES = ("ids", "lines", "files")
SIDE_NAMES = (*(f"{side}.npy" for side in SIDE_FILES), "files.json")
SIDE_CHECK = "side.json"  # the segment's identity and the CRC-32 of each side file


# ---------------------------------------------------------------------------------------------
# A segment with its side files


@dataclass
class Live:
    """A segment of the index as a commit names it: its folder name, the opened segment, its
    deletions (None: none), the side arrays (position ids, lines, file numbers) and file
    names."""

    name: str
    segment: object
    deletions: object | None
    deletion_file: str | None
    ids: object
    lines: object
    file_numbers: object
    files: list[str]


def open_live(folder: Path, entry: dict) -> Live:
    """Opens a segment a commit names (entry: its name and deletion file, checked by
    commit_data). Raises protocol.Vanished for a missing folder, NotIndexed
    for damage, PipelineError for files without the right to read them."""
    from vevuvuviriv_pipeline.segments import Deletions, Segment, SegmentError

    name, deletion_file = entry["name"], entry.get("deletions")
    unit = folder / name
    if not unit.is_dir():
        raise protocol.Vanished(unit)
    try:
        segment = Segment.open(unit / "segment")
        deletions = None
        if deletion_file is not None:
            if not (folder / deletion_file).exists():
                raise protocol.Vanished(folder / deletion_file)
            deletions = Deletions.read(folder / deletion_file, segment)
    except SegmentError as error:
        if "older than this build's" in str(error):  # the files of an earlier layout
            raise NotIndexed(
                f"the index segment {unit} is of an older format than this version reads "
                f"({error})",
                again=True,
            ) from None
        raise protocol.damaged(unit, str(error)) from None
    except OSError as error:
        raise _unreadable(unit, error) from None
    _check_side(unit, segment.identity)
    arrays = [_load_side(unit / f"{side}.npy") for side in SIDE_FILES]
    files = _read_json(unit / "files.json")
    n = segment.documents
    if any(len(array) != n or array.ndim != 1 for array in arrays) or not isinstance(files, list):
        raise protocol.damaged(unit, "its side files do not match its documents")
    return Live(name, segment, deletions, deletion_file, *arrays, files)


def _unreadable(path: Path, error: OSError) -> PipelineError:
    if protocol.denied(error):
        return PipelineError(f"cannot read the index file {path}: {protocol.reason(error)}")
    return protocol.damaged(path, protocol.reason(error))


def _load_side(path: Path):
    import numpy as np

    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except FileNotFoundError:
        raise protocol.Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    except (ValueError, EOFError) as error:
        raise protocol.damaged(path, str(error) or type(error).__name__) from None


def model_crc32(text: str) -> int:
    """The CRC-32 of a model file's text, which its commit keeps: a model file of another
    commit (of the same document count, say) is damage, not other weights."""
    return zlib.crc32(text.encode("utf-8"))


def read_index_text(path: Path) -> str:
    """The text of a file of the index: Vanished if missing, damage and rights told apart."""
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise protocol.Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    except UnicodeDecodeError as error:
        raise protocol.damaged(path, str(error)) from None


def _read_json(path: Path):
    text = read_index_text(path)
    try:
        return json.loads(text)
    except ValueError as error:
        raise protocol.damaged(path, f"not JSON: {error}") from None


def _save_array(path: Path, array) -> None:
    from numpy.lib import format as npy

    def write(file) -> None:
        npy.write_array_header_1_0(file, npy.header_data_from_array_1_0(array))
        file.write(memoryview(array.reshape(-1)).cast("B"))

    protocol.write_synced(path, write)


def write_side(unit: Path, ids, lines, file_numbers, files: list[str]) -> None:
    """Writes the side files of a segment folder (ids, lines, file numbers and names) and
    side.json, which binds them to the segment already written in unit/segment."""
    import numpy as np

    from vevuvuviriv_pipeline.segments import Segment

    _save_array(unit / "ids.npy", _narrowest(ids, (np.int32, np.int64)))
    _save_array(unit / "lines.npy", _narrowest(lines, (np.int32, np.int64)))
    _save_array(unit / "files.npy", _narrowest(file_numbers, (np.uint8, np.uint16, np.int32)))
    text = json.dumps(files, ensure_ascii=False)
    protocol.write_synced(unit / "files.json", lambda file: file.write(text.encode("utf-8")))
    side = {
        "identity": Segment.open(unit / "segment").identity,
        "crc32": {name: _crc32(unit / name) for name in SIDE_NAMES},
    }
    data = json.dumps(side).encode("ascii")
    protocol.write_synced(unit / SIDE_CHECK, lambda file: file.write(data))


def _narrowest(values, dtypes):
    """The values as a contiguous array of the first of dtypes that holds them all (a side
    file's readers take any integer dtype)."""
    import numpy as np

    wide = np.ascontiguousarray(values, dtype=np.int64)
    for dtype in dtypes:
        info = np.iinfo(dtype)
        if not len(wide) or (int(wide.min()) >= info.min and int(wide.max()) <= info.max):
            return wide.astype(dtype)
    return wide


def _crc32(path: Path) -> int:
    """The CRC-32 of a file's bytes, read in pieces."""
    crc = 0
    try:
        with open(path, "rb") as file:
            while piece := file.read(1 << 20):
                crc = zlib.crc32(piece, crc)
    except FileNotFoundError:
        raise protocol.Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    return crc


def _check_side(unit: Path, identity: str) -> None:
    """Checks the side files against side.json: written for this segment, unchanged since."""
    side = _read_json(unit / SIDE_CHECK)
    sums = side.get("crc32") if isinstance(side, dict) else None
    if not isinstance(sums, dict) or side.get("identity") != identity:
        raise protocol.damaged(unit / SIDE_CHECK, "it was not written for this segment")
    for name in SIDE_NAMES:
        if sums.get(name) != _crc32(unit / name):
            raise protocol.damaged(unit / name, "its checksum is not the one written")


# ---------------------------------------------------------------------------------------------
# Commits of segments


def _segment_entry(entry: object) -> bool:
    """Whether a commit's entry of a segment has its name and deletion file (or None)."""
    return (
        isinstance(entry, dict)
        and isinstance(entry.get("name"), str)
        and (entry.get("deletions") is None or isinstance(entry.get("deletions"), str))
    )


def commit_data(folder: Path, commit: protocol.Commit, where: str) -> dict:
    """The commit's data, checked: segments, model, statistics and meta of the right kinds
    (a hand-edited commit is damage, named; the token choices and data are settings.py's to
    check). NotIndexed for a folder of the first format."""
    data = commit.data
    if "build" in data:
        raise NotIndexed(
            f"the index {where} was written by an earlier vevuvuviriv (its CURRENT names "
            f"{data['build']}), in a format this one does not read",
            again=True,
        )
    meta, stats = data.get("meta"), data.get("statistics")
    if not (
        isinstance(meta, dict)
        and isinstance(stats, dict)
        and isinstance(data.get("segments"), list)
        and all(_segment_entry(entry) for entry in data["segments"])
        and isinstance(data.get("model"), str)
        and type(data.get("model_crc32")) is int
        and all(type(stats.get(n)) is int for n in ("documents", "total_length"))
        and all(type(meta.get(n)) in (int, float) for n in ("b", "k1"))
        and type(meta.get("lines")) is int
    ):
        raise protocol.damaged(folder / commit.name, "not a commit of segments")
    return data


@dataclass
class Statistics:
    """The statistics of the live documents: documents with tokens, their tokens, and each
    token's number of documents."""

    documents: int = 0
    total_length: int = 0
    terms: dict[str, int] = field(default_factory=dict)

    def add(self, stats, sign: int = 1) -> None:
        self.documents += sign * stats.documents
        self.total_length += sign * stats.total_length
        terms = self.terms
        for text, count in zip(stats.terms.texts, stats.terms.documents.tolist(), strict=True):
            left = terms.get(text, 0) + sign * count
            if left:
                terms[text] = left
            else:
                terms.pop(text, None)


def live_statistics(segments: list[Live]) -> Statistics:
    total = Statistics()
    for live in segments:
        total.add(live.segment.statistics())
        if live.deletions is not None and len(live.deletions):
            total.add(live.segment.statistics(live.deletions.docs()), -1)
    return total


_ESCAPES = {
    "\b": "\\b",
    "\t": "\\t",
    "\n": "\\n",
    "\f": "\\f",
    "\r": "\\r",
    '"': '\\"',
    "\\": "\\\\",
}
_KEY_ESCAPES = str.maketrans({**{chr(c): f"\\u{c:04x}" for c in range(0x20)}, **_ESCAPES})


def _escaped(texts: list[str]) -> list[str]:
    """The texts escaped for the model file: in one call over all of them joined by a
    separator none of them holds (each one apart when one does)."""
    separator = "\uffff"
    joined = separator.join(texts)
    if joined.count(separator) != max(0, len(texts) - 1):
        return [text.translate(_KEY_ESCAPES) for text in texts]
    return joined.translate(_KEY_ESCAPES).split(separator) if texts else []


def model_text(stats: Statistics, b: float, k1: float) -> str:
    """The BM25 model file of the statistics, byte for byte what BM25.dumps writes for a model
    (frequency "documents") trained on the live documents: the members in byte order of their
    escaped names, numbers as "%f" and "%ld" print them, a token escaped as the model's writer
    escapes it (the two-character escapes of JSON, other control characters as \\u00XX). Written
    here rather than by loading and dumping a model, which costs several times as much."""
    average = stats.total_length / stats.documents if stats.documents else 0.0
    # Sorted as str: code point order is the byte order of UTF-8 (and of the escapes, ASCII).
    keys = sorted(zip(_escaped(list(stats.terms)), stats.terms.values(), strict=True))
    table = ",\n".join(f'    "{key}" : {count}' for key, count in keys)
    return (
        "{\n"
        f'  "_b" : {b:f},\n'
        f'  "_doc_count" : {stats.documents},\n'
        f'  "_doc_length_average" : {average:f},\n'
        f'  "_doc_token_frequency" : {{\n{table}\n  }},\n'
        '  "_frequency" : "documents",\n'
        f'  "_k1" : {k1:f}\n'
        "}"
    )
