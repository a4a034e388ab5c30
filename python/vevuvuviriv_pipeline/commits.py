"""What a commit of the local index is made of, read and written: a segment with its side
files (Live), a commit's data checked, the statistics of the live documents and the BM25
model file of them. The writer (segmented.py) and the reader (searcher.py) share these.

A segment's folder seg-<stamp>/ holds the segment (segment/, segments.py) and, beside it, the
numbers a hit reports that the segment does not keep: each document's position id (ids.npy),
line (lines.npy) and source file (files.npy, numbers into files.json), each array in the
narrowest integer type that holds its values (int32 for ids and lines below 2^31, uint8 for
fewer than 256 files); side.json names the segment's build identity and the CRC-32 of each of
those files, so that a side file damaged, or swapped for one of another segment of the same
size, is reported rather than answered. A segment written by this version has a fifth side
file, keys.npy: the key filter, the sorted distinct 64-bit hashes (key_hashes) of its
documents' keys (empty when none has a key), which tells a writer looking for keys which
segments it need not open; side.json lists its CRC-32 with the others, and a segment without it
(of an earlier version) is searched for every key.

A commit's data (in the commit file, folder.py) names the live segments in order with their
deletion files, the statistics of the live documents (documents with tokens, their total
length), the meta data (the tokenizer's choices, b, k1, the next position id as "lines") and
the model file. Each segment's entry also keeps what a writer decides on without opening the
segment: its documents, those its deletion file marks, its bytes on disk and the first and last
position ids of its documents (an entry of an earlier version without them is opened).
"""

from __future__ import annotations

import bisect
import io
import json
import operator
import os
import re
import sys
import zlib
from array import array
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path

from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError

SEGMENT_PREFIX = "seg-"
MODEL_PREFIX = "model-"
SIDE_FILES = ("ids", "lines", "files")
SIDE_NAMES = (*(f"{side}.npy" for side in SIDE_FILES), "files.json")
SIDE_CHECK = "side.json"  # the segment's identity and the CRC-32 of each side file
KEY_FILTER = "keys.npy"  # the sorted hashes of the segment's keys, beside the side files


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
                f"the index segment {unit} is of an older format than this version reads ({error})",
                again=True,
            ) from None
        raise protocol.damaged(unit, str(error)) from None
    except OSError as error:
        raise _unreadable(unit, error) from None
    runs = _check_side(unit, segment.identity)
    n = segment.documents
    arrays = [_load_side(unit / f"{side}.npy", n if side in runs else None) for side in SIDE_FILES]
    files = _read_json(unit / "files.json")
    if any(len(array) != n or array.ndim != 1 for array in arrays) or not isinstance(files, list):
        raise protocol.damaged(unit, "its side files do not match its documents")
    return Live(name, segment, deletions, deletion_file, *arrays, files)


def _unreadable(path: Path, error: OSError) -> PipelineError:
    if protocol.denied(error):
        return PipelineError(f"cannot read the index file {path}: {protocol.reason(error)}")
    return protocol.damaged(path, protocol.reason(error))


def _load_side(path: Path, run: int | None = None):
    """The side column in path: memory-mapped, or a Run of `run` values from the one value
    the file holds."""
    try:
        column = Mapped.open(path)
        if column is None:  # a file of another form than write_side's: numpy reads it
            import numpy as np

            column = np.load(path, mmap_mode="r", allow_pickle=False)
        if run is None:
            return column
        descr = column.descr if isinstance(column, Mapped) else column.dtype.str
        if len(column) != 1 or descr != "<i8":
            raise ValueError("not the first value of a run")
        return Run(int(column[0]), run)
    except FileNotFoundError:
        raise protocol.Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None
    except (ValueError, EOFError) as error:
        raise protocol.damaged(path, str(error) or type(error).__name__) from None


def model_crc32(text: str | bytes) -> int:
    """The CRC-32 of a model file's text (or its UTF-8 bytes), which its commit keeps: a model
    file of another commit (of the same document count, say) is damage, not other weights."""
    return zlib.crc32(text.encode("utf-8") if isinstance(text, str) else text)


def read_index_bytes(path: Path) -> bytes:
    """The bytes of a file of the index: Vanished if missing, damage and rights told apart."""
    try:
        return path.read_bytes()
    except FileNotFoundError:
        raise protocol.Vanished(path) from None
    except OSError as error:
        raise _unreadable(path, error) from None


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


@dataclass(frozen=True)
class Pieces:
    """A side column given piece by piece, so that whoever writes a large one (a merge) never
    holds it whole: `length` values in all, in the arrays that `make()` yields in turn."""

    length: int
    make: Callable[[], Iterable]


# A column of fewer values than this, held in memory (an array.array, list or range), is
# measured and packed by Python's own loops: an `add` of a few thousand documents then never
# imports numpy, whose import costs more than those loops. Larger columns, Pieces and numpy
# arrays go through numpy.
SMALL = 1 << 16
# The integer types of the side files by numpy's name for them (a .npy header's descr): the
# array module's code and the range of values.
_TYPES = {
    "|u1": ("B", 0, (1 << 8) - 1),
    "<u2": ("H", 0, (1 << 16) - 1),
    "<i4": ("i", -(1 << 31), (1 << 31) - 1),
    "<i8": ("q", -(1 << 63), (1 << 63) - 1),
    "<u8": ("Q", 0, (1 << 64) - 1),
}


def _small(column) -> bool:
    return isinstance(column, (array, list, range)) and len(column) < SMALL


def _npy_header(descr: str, length: int) -> bytes:
    """The header numpy.save (format 1.0) writes before a 1-D column of `length` values of
    descr: the dict's text, room for the length to grow by 21 digits in all, spaces and a line
    feed up to a multiple of 64 bytes with the 10 bytes of magic and size."""
    text = f"{{'descr': '{descr}', 'fortran_order': False, 'shape': ({length},), }}"
    text += " " * (21 - len(str(length)))
    size = len(text) + 1
    size += 64 - (10 + size) % 64
    magic = b"\x93NUMPY\x01\x00" + size.to_bytes(2, "little")
    return magic + text.encode("ascii").ljust(size - 1) + b"\n"


def _save_array(path: Path, column, descr: str) -> int:
    """Writes column (a sequence of ints, a numpy array or Pieces) as the .npy file numpy.save
    writes of dtype descr (one of _TYPES), not synced; returns the file's CRC-32."""
    length = column.length if isinstance(column, Pieces) else len(column)
    header = _npy_header(descr, length)
    crc = zlib.crc32(header)
    with open(path, "xb") as file:
        file.write(header)
        for data in _packed(column, descr, path):
            file.write(data)
            crc = zlib.crc32(data, crc)
    return crc


def _packed(column, descr: str, path: Path):
    """The values of column as bytes of descr, piece by piece (each piece made when asked)."""
    if _small(column):
        values = array(_TYPES[descr][0], column)
        if sys.byteorder != "little":
            values.byteswap()
        yield values.tobytes()
        return
    import numpy as np

    if not isinstance(column, Pieces):
        column = Pieces(len(column), lambda whole=column: iter((whole,)))
    written = 0
    for piece in column.make():
        values = np.ascontiguousarray(piece, dtype=descr).reshape(-1)
        yield memoryview(values).cast("B")
        written += len(values)
    if written != column.length:
        raise ValueError(f"{path}: {written} values written, {column.length} announced")


# The .npy files write_side writes: a little-endian integer column, read without numpy (which
# the search command then need not import): the header's type code to memoryview's.
_NPY_HEADER = re.compile(
    rb"\{'descr': '([<|][iu][1248])', 'fortran_order': False, 'shape': \((\d+),\), \} *\n"
)
_NPY_CODES = {
    "i1": "b",
    "u1": "B",
    "i2": "h",
    "u2": "H",
    "i4": "i",
    "u4": "I",
    "i8": "q",
    "u8": "Q",
}


class Mapped:
    """A side column memory-mapped from its .npy file without numpy, read as numpy's mapped
    array is: len(), item(i) and [i] (an int, negative from the end), dtype, filename and
    offset (where the values start), numpy's conversion (without a copy); descr is the dtype's
    text ("<i4"), known without numpy."""

    ndim = 1

    def __init__(self, path: Path, values: memoryview, offset: int, dtype: str) -> None:
        self.filename, self.offset, self.values, self.descr = path, offset, values, dtype

    @classmethod
    def open(cls, path: Path) -> Mapped | None:
        """The column in path; None when the file is not of the plain form write_side writes
        (or is shorter than its header says), for numpy to read or refuse."""
        import mmap

        if sys.byteorder != "little":
            return None
        with open(path, "rb") as file:
            head = file.read(10)
            if len(head) < 10 or head[:8] != b"\x93NUMPY\x01\x00":
                return None
            size = int.from_bytes(head[8:10], "little")
            found = _NPY_HEADER.fullmatch(file.read(size))
            if found is None:
                return None
            dtype, length, offset = found[1].decode(), int(found[2]), 10 + size
            code = _NPY_CODES[dtype[1:]]
            width = int(dtype[2])
            if os.fstat(file.fileno()).st_size < offset + length * width:
                return None
            if length == 0:
                return cls(path, memoryview(b"").cast(code), offset, dtype)
            mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        values = memoryview(mapped)[offset : offset + length * width].cast(code)
        return cls(path, values, offset, dtype)

    def __len__(self) -> int:
        return len(self.values)

    def item(self, at: int) -> int:
        return self.values[at]

    def __getitem__(self, at):
        return self.values[at]

    @property
    def dtype(self):
        import numpy as np

        return np.dtype(self.descr)

    def __array__(self, dtype=None, copy=None):
        import numpy as np

        array = np.frombuffer(self.values, dtype=self.descr)
        return array if dtype is None else array.astype(dtype, copy=False)


class Run:
    """A side column of consecutive integers (first, first + 1, ...), which its file keeps as
    its first value: the position ids of a segment a buffer wrote, the lines of one input
    file. Read as the mapped arrays are: len(), item(i) and [i] (an int, negative from the
    end), numpy's conversion."""

    ndim = 1

    def __init__(self, first: int, length: int) -> None:
        self.first, self.length = first, length

    def __len__(self) -> int:
        return self.length

    def item(self, at: int) -> int:
        at = operator.index(at)
        if not -self.length <= at < self.length:
            raise IndexError(f"index {at} is out of bounds for a run of {self.length}")
        return self.first + at % self.length

    __getitem__ = item

    def __array__(self, dtype=None, copy=None):
        import numpy as np

        return np.arange(self.first, self.first + self.length, dtype=dtype or np.int64)

    def pieces(self, size: int):
        """The values as arrays of up to size values, in order."""
        import numpy as np

        for start in range(0, self.length, size):
            end = min(self.length, start + size)
            yield np.arange(self.first + start, self.first + end, dtype=np.int64)


def place_in(values, value: int) -> int | None:
    """Where the ascending sequence values (a list, a memoryview, a numpy array) holds value,
    by bisection; None when it does not."""
    at = bisect.bisect_left(values, value)
    return at if at < len(values) and values[at] == value else None


def doc_of(ids, position: int) -> int | None:
    """The document whose position id is position in a segment's ids (ascending: a Run, a
    Mapped or a numpy array, as open_live gives them), or None."""
    if isinstance(ids, Run):
        at = position - ids.first
        return at if 0 <= at < len(ids) else None
    return place_in(ids.values if isinstance(ids, Mapped) else ids, position)


def _narrowest(column, descrs: tuple[str, ...], runs: bool = False) -> str:
    """The first of descrs (of _TYPES) that holds every value of column (a sequence of ints, a
    numpy array or Pieces, read once more for this) and 0, or with runs, "run" when its values
    are consecutive integers and not all 0: a side file's readers take any integer type."""
    low, high, run = _bounds(column) if _small(column) else _numpy_bounds(column)
    if runs and run and high > low:
        return "run"
    for descr in descrs:
        if _TYPES[descr][1] <= low and high <= _TYPES[descr][2]:
            return descr
    return "<i8"


def _bounds(column) -> tuple[int, int, bool]:
    """The least and greatest of column's values and 0, and whether they are consecutive
    integers (False when there are none)."""
    if not len(column):
        return 0, 0, False
    first = column[0]
    run = list(column) == list(range(first, first + len(column)))
    return min(0, min(column)), max(0, max(column)), run


def _numpy_bounds(column) -> tuple[int, int, bool]:
    """_bounds by numpy, piece by piece for Pieces."""
    import numpy as np

    low = high = 0
    run = True
    expected = None  # the next value of a run
    for piece in column.make() if isinstance(column, Pieces) else (column,):
        values = np.asarray(piece)
        if len(values):
            low, high = min(low, int(values.min())), max(high, int(values.max()))
            first = int(values[0]) if expected is None else expected
            run = run and bool(np.array_equal(values, np.arange(first, first + len(values))))
            expected = first + len(values)
    return low, high, run and expected is not None


def _distinct(keys):
    """The sorted distinct values of key hashes (a sequence of ints or a numpy array)."""
    if _small(keys):
        return array("Q", sorted(set(keys)))
    import numpy as np

    return np.unique(np.asarray(keys, dtype=np.uint64))


def _first(column) -> int:
    """The first value of a column (an array or Pieces)."""
    for piece in column.make() if isinstance(column, Pieces) else (column,):
        if len(piece):
            return int(piece[0])
    raise ValueError("an empty column has no first value")


def write_side(
    unit: Path,
    ids,
    lines,
    file_numbers,
    files: list[str],
    keys=None,
    identity=None,
    *,
    sync: bool = True,
) -> list[str]:
    """Writes the side files of a segment folder (ids, lines, file numbers and names: each
    column a sequence of ints, a numpy array or Pieces; keys: the key filter, key_hashes of
    the segment's keys, or None for a segment without one) and side.json, which binds them to
    the segment already written in unit/segment (identity: its build identity, read from the
    segment when not given). The files and the folder are synced before this returns, all
    together; with sync=False they are not, and the caller syncs them (the folder last moved,
    say) before a commit names the segment. Returns the files' names."""
    sums = {}
    runs = []
    for side, column in (("ids", ids), ("lines", lines)):
        descr = _narrowest(column, ("<i4", "<i8"), runs=True)
        if descr == "run":
            column, descr = [_first(column)], "<i8"
            runs.append(side)
        sums[f"{side}.npy"] = _save_array(unit / f"{side}.npy", column, descr)
    files_descr = _narrowest(file_numbers, ("|u1", "<u2", "<i4"))
    sums["files.npy"] = _save_array(unit / "files.npy", file_numbers, files_descr)
    text = json.dumps(files, ensure_ascii=False).encode("utf-8")
    protocol.write_file(unit / "files.json", text)
    sums["files.json"] = zlib.crc32(text)
    if keys is not None:
        sums[KEY_FILTER] = _save_array(unit / KEY_FILTER, _distinct(keys), "<u8")
    if identity is None:
        from vevuvuviriv_pipeline.segments import Segment

        identity = Segment.open(unit / "segment").identity
    side = {"identity": identity, "crc32": sums, "runs": runs}
    protocol.write_file(unit / SIDE_CHECK, json.dumps(side).encode("ascii"))
    names = [*sums, SIDE_CHECK]
    if sync:
        protocol.sync_files([unit / name for name in names] + [unit])
    return names


def key_hashes(keys: Iterable[str | None]):
    """The key filter's hash of each key that is not None (uint64): the CRC-32 and the Adler-32
    of its UTF-8 side by side. Not a cryptographic hash: a filter's match is only a reason to
    look in the segment, which holds the keys themselves."""
    hashes = array("Q")
    for key in keys:
        if key is not None:
            data = key.encode("utf-8", "surrogatepass")
            hashes.append(zlib.crc32(data) << 32 | zlib.adler32(data))
    return hashes


def key_filter(folder: Path, name: str):
    """The key filter of the segment folder `name` (its sorted uint64 values, checked against
    side.json: a memoryview of them as write_side writes them, read without numpy, else a numpy
    array), or None for a segment written without one. Errors as open_live."""
    unit = folder / name
    side = _read_json(unit / SIDE_CHECK)
    sums = side.get("crc32") if isinstance(side, dict) else None
    if not isinstance(sums, dict):
        raise protocol.damaged(unit / SIDE_CHECK, "it was not written for this segment")
    if KEY_FILTER not in sums:
        return None
    data = read_index_bytes(unit / KEY_FILTER)
    if zlib.crc32(data) != sums[KEY_FILTER]:
        raise protocol.damaged(unit / KEY_FILTER, "its checksum is not the one written")
    values = _plain_hashes(data)
    if values is not None:
        return values
    import numpy as np

    try:
        return np.load(io.BytesIO(data), allow_pickle=False)
    except (ValueError, EOFError) as error:
        raise protocol.damaged(unit / KEY_FILTER, str(error) or type(error).__name__) from None


def _plain_hashes(data: bytes) -> memoryview | None:
    """The uint64 values of a .npy file's bytes of the plain form write_side writes (a
    little-endian uint64 column, whole), or None for any other form."""
    if sys.byteorder != "little" or data[:8] != b"\x93NUMPY\x01\x00" or len(data) < 10:
        return None
    size = int.from_bytes(data[8:10], "little")
    found = _NPY_HEADER.fullmatch(data[10 : 10 + size])
    if found is None or found[1] != b"<u8" or len(data) != 10 + size + 8 * int(found[2]):
        return None
    return memoryview(data)[10 + size :].cast("Q")


def folder_bytes(path: Path) -> int:
    """The bytes of the files under a segment's folder (what the merge policy weighs)."""
    total = 0
    for item in os.scandir(path):
        total += folder_bytes(Path(item.path)) if item.is_dir() else item.stat().st_size
    return total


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


def _check_side(unit: Path, identity: str) -> list[str]:
    """Checks the side files against side.json: written for this segment, unchanged since.
    Returns the side columns it names as runs."""
    side = _read_json(unit / SIDE_CHECK)
    sums = side.get("crc32") if isinstance(side, dict) else None
    runs = side.get("runs", []) if isinstance(side, dict) else None
    if (
        not isinstance(sums, dict)
        or side.get("identity") != identity
        or not isinstance(runs, list)
        or not set(runs) <= {"ids", "lines"}
    ):
        raise protocol.damaged(unit / SIDE_CHECK, "it was not written for this segment")
    for name in SIDE_NAMES:
        if sums.get(name) != _crc32(unit / name):
            raise protocol.damaged(unit / name, "its checksum is not the one written")
    return runs


# ---------------------------------------------------------------------------------------------
# Commits of segments


ENTRY_COUNTS = ("documents", "deleted", "bytes", "first_id", "last_id")


def _segment_entry(entry: object) -> bool:
    """Whether a commit's entry of a segment has its name and deletion file (or None), and
    either all of its counts (ENTRY_COUNTS, ints; the ids None for a segment without
    documents) or none of them (an entry of an earlier version)."""
    if not (
        isinstance(entry, dict)
        and isinstance(entry.get("name"), str)
        and (entry.get("deletions") is None or isinstance(entry.get("deletions"), str))
    ):
        return False
    counts = [entry.get(name) for name in ENTRY_COUNTS]
    if all(count is None for count in counts):
        return True
    return all(type(count) is int for count in counts[:3]) and all(
        count is None or type(count) is int for count in counts[3:]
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
        counts = stats.terms.documents  # a list, or a numpy array
        counts = counts if isinstance(counts, list) else counts.tolist()
        if not terms:
            # The first counts taken in (an add's one segment: tens of thousands of terms): no
            # sums to make, and a segment's TermCounts holds each term once and none at 0.
            signed = counts if sign == 1 else [-count for count in counts]
            self.terms = dict(zip(stats.terms.texts, signed, strict=True))
            return
        for text, count in zip(stats.terms.texts, counts, strict=True):
            left = terms.get(text, 0) + sign * count
            if left:
                terms[text] = left
            else:
                terms.pop(text, None)


def live_statistics(segments: Iterable[Live]) -> Statistics:
    """The statistics of the segments' live documents; the segments may come one at a time (a
    generator that opens each in turn), none kept."""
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
    # Sorted as str: code point order is the byte order of UTF-8 (and of the escapes, ASCII).
    keys = sorted(zip(_escaped(list(stats.terms)), stats.terms.values(), strict=True))
    table = ",\n".join(f'    "{key}" : {count}' for key, count in keys)
    return _model(stats.documents, stats.total_length, table, b, k1)


def _model(documents: int, total_length: int, table: str, b: float, k1: float) -> str:
    """A model file around its token table (the token lines joined by ",\\n")."""
    average = total_length / documents if documents else 0.0
    return (
        "{\n"
        f'  "_b" : {b:f},\n'
        f'  "_doc_count" : {documents},\n'
        f'  "_doc_length_average" : {average:f},\n'
        f'  "_doc_token_frequency" : {{\n{table}\n  }},\n'
        '  "_frequency" : "documents",\n'
        f'  "_k1" : {k1:f}\n'
        "}"
    )


@dataclass
class NextModel:
    """A commit's model file and what it counts: the live documents, their tokens and the
    distinct tokens (the model's vocabulary)."""

    data: bytes
    documents: int
    total_length: int
    vocabulary: int


def previous_model(folder: Path, previous: dict) -> tuple[bytes, int, int] | None:
    """The model file of the commit data `previous` with where its token table starts and
    ends, or None when it is missing, unreadable or not its commit's (no basis for the next:
    see next_model)."""
    try:
        data = read_index_bytes(folder / previous["model"])
    except (protocol.Vanished, PipelineError):
        return None
    if model_crc32(data) != previous["model_crc32"]:
        return None
    return (data, *ModelFile(folder / previous["model"], data).table)


def next_model(
    folder: Path,
    previous: dict | None,
    change: Statistics,
    recount: Callable[[], Statistics],
    b: float,
    k1: float,
    read: tuple[bytes, int, int] | None = None,
) -> NextModel:
    """The model file of a commit made by a writer that opened the commit data `previous`
    (None: a new index) and changed its live documents by `change` (what the documents it
    added give and those it deleted take, counts possibly negative; a merge changes nothing).
    Written as the previous model file with the changed counts applied to its token lines,
    which stay as they are: the same bytes as model_text of the live statistics (a test holds
    it), without the statistics of every segment nor a line formatted per token; the native
    change_token_table walks the previous table's bytes once beside the sorted changes, copying
    the lines between changed tokens as they are. The work grows with the change and the
    table's bytes, not with the segments. A previous model file that is missing or not its
    commit's is no basis: the model is then written anew from recount(), the statistics of
    every live document. read: previous_model() of previous, when the caller read it
    beforehand."""
    from vevuvuviriv_pipeline import _search

    if previous is not None:
        read = read or previous_model(folder, previous)
        if read is not None:
            data, first, end = read
            stats = previous["statistics"]
            table = _search.change_token_table(data[first:end], change.terms)
            if table is not None:
                documents = stats["documents"] + change.documents
                total_length = stats["total_length"] + change.total_length
                text = _model(documents, total_length, "", b, k1).encode("utf-8")
                at = text.index(_TABLE_START) + len(_TABLE_START)
                data = text[:at] + table[0] + text[at:]
                return NextModel(data, documents, total_length, table[1])
    stats = recount()
    text = model_text(stats, b, k1).encode("utf-8")
    return NextModel(text, stats.documents, stats.total_length, len(stats.terms))


# ---------------------------------------------------------------------------------------------
# A commit's model file, read without parsing it whole


_TABLE_START = b'  "_doc_token_frequency" : {\n'
_TABLE_END = b'\n  },\n  "_frequency" : '
# Beyond this many distinct tokens a batch of queries looks its tokens up in the whole model,
# parsed once, rather than one by one in the file (a few microseconds each).
LOOKUP_LIMIT = 4096


class ModelFile:
    """The model file of a commit as model_text wrote it (its checksum the commit's), kept as
    bytes: what a search needs of it is found without parsing the rest. Parsing the whole
    model costs about 0.35 s of CPU for a vocabulary of half a million tokens; the queries of a
    search need a few tokens' counts, found by binary search over the token lines
    (_search.select_token_lines), which model_text writes in byte order of the escaped tokens
    (as BM25.dumps does).

        model = ModelFile(path, data)         # data: the file's bytes, checked by the caller
        model.documents                       # _doc_count, read from its line
        encoder = model.for_tokens(tokens)    # a BM25 with these tokens' statistics only
        encoder = model.whole()               # the whole model, parsed once

    A BM25 loaded with only some tokens encodes queries of those tokens bit for bit as the
    whole model does: a query's weights are the idf of its tokens (document count and each
    token's count, a token the model lacks weighing as count 1), divided by their sum."""

    def __init__(self, path: Path, data: bytes) -> None:
        self.path = path
        self.data = data
        start = data.find(_TABLE_START)
        end = data.rfind(_TABLE_END)
        if start < 0 or end < start:
            raise protocol.damaged(path, "it is not a model file of a commit")
        self.head = data[: start + len(_TABLE_START)]
        self.tail = data[end:]
        self.table = (start + len(_TABLE_START), end)
        self._whole = None
        try:
            self.documents = int(self._member(b'  "_doc_count" : '))
        except ValueError:
            raise protocol.damaged(path, "it is not a model file of a commit") from None

    @staticmethod
    def reason(path: Path, data: bytes) -> None:
        """Raises the damage a model file that failed its checksum shows when parsed whole
        (not JSON, not a model, b or k1 out of range), if any: a more telling line than the
        checksum's."""
        from vevuvuviriv_pipeline import encoding

        try:
            encoding.loads(data)
        except encoding.ModelTextError as error:
            raise protocol.damaged(path, str(error)) from None

    def _member(self, prefix: bytes) -> bytes:
        at = self.head.find(b"\n" + prefix)
        if at < 0:
            raise ValueError(prefix)
        at += 1 + len(prefix)
        return self.head[at : self.head.index(b",", at)]

    def text(self) -> str:
        return self.data.decode("utf-8")

    @property
    def parsed(self):
        """The whole model if it was parsed, else None."""
        return self._whole

    def whole(self):
        """The whole model (a BM25), parsed once."""
        if self._whole is None:
            from vevuvuviriv_pipeline import encoding

            try:
                self._whole = encoding.loads(self.data)
            except encoding.ModelTextError as error:
                raise protocol.damaged(self.path, str(error)) from None
        return self._whole

    def for_tokens(self, tokens):
        """A BM25 holding the statistics of the model for these tokens only (b, k1, document
        count and average length as the model holds them); the whole model when there are more
        than LOOKUP_LIMIT distinct tokens."""
        from vevuvuviriv_pipeline import _search, encoding

        tokens = set(tokens)
        if self._whole is not None or len(tokens) > LOOKUP_LIMIT:
            return self.whole()
        lines = _search.select_token_lines(self.data, *self.table, tokens)
        if lines is None:
            raise protocol.damaged(self.path, "it is not a model file of a commit")
        try:
            return encoding.loads(self.head + lines + self.tail)
        except encoding.ModelTextError as error:
            raise protocol.damaged(self.path, str(error)) from None
