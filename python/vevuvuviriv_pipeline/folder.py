"""The local index's folder: how a folder proves it is an index, who may write in it, which
commit is live, and what a run may remove. The writing of commits (segmented.py) and the
reading of them (searcher.py) stand on this and on nothing else of each other.

    folder, made = claim("vevuvuviriv-index")       # created and marked, or proven ours
    lock = Lock(folder)                              # one writer at a time, named to others
    remove_debris(folder)                            # what killed or failed runs left
    name = switch(folder, files, data)               # a commit file, then CURRENT names it
    commit = read_commit(folder, read_current(folder))   # what a reader opens

The folder:

    VEVUVUVIRIV-INDEX     the marker, written once when the folder is made: JSON with the
                          folder's format. Its presence proves the folder is an index.
    CURRENT               the name of the live commit file ("commit-<generation>.json"),
                          replaced atomically; a folder written before commits existed names
                          a build ("build-<stamp>") here: read as a commit of that build,
                          which readers refuse (index again) and writers replace
    commit-<generation>.json   a commit: the entries of the folder it needs ("files": its
                          segments, deletion files, model) and what a reader needs beside
                          them (see segmented.py); never changed once written. Its last
                          member, "crc32", is the CRC-32 of every byte before it (eight hex
                          digits), checked on reading; a commit written without it (by an
                          earlier version) is read unchecked
    lock                  the pid of the writer at work, held with fcntl.flock
    seg-<stamp>/          a segment, never changed once written (see segmented.py)
    seg-<stamp>.del-<generation>   the deleted documents of a segment as of a commit
    model-<generation>.json        the BM25 model of a commit's live documents
    build-<stamp>/        a build of the first format (CURRENT named it; removed by a new run)
    .tmp-<stamp>...       written by a run; left behind only by a run that was killed

Only these names are ever removed, and only in a folder that holds the marker (or, written by
an earlier version, holds nothing but these names): a folder with other files and no marker
is someone else's and is refused untouched. Other files beside the marker stay as they are.

Switching: the commit file is written under a temporary name and CURRENT.tmp beside it, the
two synced together with the commit's other new files, the commit file renamed into place and
the folder synced; only then is CURRENT.tmp renamed over CURRENT and the folder synced. What is
live is always what CURRENT names on the disk, never what a run believes it did: the clean-up
(remove_debris, after a run, after a failure, before the next run) reads CURRENT and keeps
every file its commit names. So an interrupt at any point, even between the rename of CURRENT
and the return of switch, leaves one complete commit named and openable. A CURRENT that
cannot be read keeps every build (nothing can be known to be unused) until a run switches.

Permission errors are reported as such ("permission denied"), never as damage: the index is
whole, the user lacks the right to read or write it.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import re
import shutil
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError

FOLDER_FORMAT = 2  # of the marker and the commits; folders of format 1 have no marker
MARKER = "VEVUVUVIRIV-INDEX"
DEFAULT_PATH = "vevuvuviriv-index"  # the folder a command uses without --index
CURRENT = "CURRENT"
LOCK = "lock"
BUILD_PREFIX = "build-"
TEMP_PREFIX = ".tmp-"
COMMIT_PREFIX = "commit-"
STAGED_CURRENT = CURRENT + ".tmp"
_STAMP = r"[0-9]{14}-[0-9a-f]{8}"
_COMMIT_NAME = re.compile(r"commit-([0-9]{1,18})\.json")
# A build's name as CURRENT (format 1) or a commit names it; stricter when removing (below).
_BUILD_NAME = re.compile(r"build-[0-9A-Za-z_-]+")
# The names that a run of ours makes, and so the only ones it ever removes.
_OURS = re.compile(
    rf"(build-{_STAMP}|seg-{_STAMP}(\.del-[0-9]{{1,18}})?|\.tmp-{_STAMP}.*"
    r"|commit-[0-9]{1,18}\.json|model-[0-9]{1,18}\.json)"
)
_FIXED = frozenset({MARKER, CURRENT, LOCK, STAGED_CURRENT})
# A commit file's last member: the CRC-32 of every byte before it, as eight hex digits.
_CHECKSUM = b'"crc32": "'
_CHECKSUM_TAIL = re.compile(rb'"crc32": "([0-9a-f]{8})"\n\}\n\Z')


def reason(error: OSError) -> str:
    """The error's words for a message: "permission denied" for a lack of rights, whatever
    the platform's wording, since the remedy (rights, not a new index) differs."""
    if error.errno in (errno.EACCES, errno.EPERM):
        return "permission denied"
    return error.strerror or str(error)


def denied(error: OSError) -> bool:
    return error.errno in (errno.EACCES, errno.EPERM)


def stamp() -> str:
    """A name part that no other run of any process makes: the time and random digits."""
    return time.strftime("%Y%m%d%H%M%S") + "-" + os.urandom(4).hex()


# ---------------------------------------------------------------------------------------------
# Proof of ownership


def _is_ours(name: str) -> bool:
    return name in _FIXED or _OURS.fullmatch(name) is not None


def _marker_format(folder: Path) -> int | None:
    """The format the marker states; None without a marker. Raises PipelineError for a marker
    that cannot be read or is not one."""
    path = folder / MARKER
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as error:
        why = reason(error) if isinstance(error, OSError) else str(error)
        raise PipelineError(f"cannot read the index marker {path}: {why}") from None
    try:
        value = json.loads(text).get("format")
    except (ValueError, AttributeError):
        value = None
    if type(value) is not int:
        raise PipelineError(f"{path} is not a vevuvuviriv index marker; the folder is left alone")
    return value


def index_format(path: str | os.PathLike) -> int | None:
    """The format of the index folder at path: FOLDER_FORMAT (or another number) for a folder
    with the marker, 1 for an index written before the marker, None for anything else (no
    folder, an empty one, someone else's)."""
    folder = Path(path)
    try:
        names = os.listdir(folder)
    except OSError:
        return None
    if not is_index_listing(names):
        return None
    try:
        return _marker_format(folder) or 1
    except PipelineError:
        return None


def is_index_listing(names) -> bool:
    """Whether a folder holding these names is an index folder (of any version): it holds the
    marker, or nothing but our names (and not only a lock file)."""
    names = list(names)
    if MARKER in names:
        return True
    return bool(names) and all(_is_ours(n) for n in names) and any(n != LOCK for n in names)


def claim(path: str | os.PathLike) -> tuple[Path, bool]:
    """Returns the index folder at path for writing and whether this call made it: a missing
    folder is made, an empty one taken, both marked; one of an earlier version is marked;
    anything else is refused with a PipelineError and left untouched."""
    folder = Path(path)
    where = os.fspath(path)
    try:
        made = not folder.is_dir()
        folder.mkdir(exist_ok=True)
        names = os.listdir(folder)
    except FileExistsError:
        raise PipelineError(f"{where} is not a folder") from None
    except OSError as error:
        raise PipelineError(f"cannot create the index {where}: {reason(error)}") from None
    if MARKER in names:
        found = _marker_format(folder)
        if found is not None and found > FOLDER_FORMAT:
            raise PipelineError(
                f"the index {where} was written by a newer vevuvuviriv (format {found}); "
                "update vevuvuviriv to write into it"
            )
        return folder, made
    if names and not all(_is_ours(n) for n in names):
        raise PipelineError(
            f"{where} is not a vevuvuviriv index (it holds other files and no "
            f"{MARKER}); nothing was changed: give a new or empty folder"
        )
    try:
        _write_marker(folder)
    except OSError as error:
        if made:
            with contextlib.suppress(OSError):
                folder.rmdir()
        raise PipelineError(f"cannot write the index {where}: {reason(error)}") from None
    return folder, made


def _write_marker(folder: Path) -> None:
    text = json.dumps({"format": FOLDER_FORMAT, "what": "a vevuvuviriv local index"}) + "\n"
    staged = folder / (TEMP_PREFIX + stamp() + "-marker")
    try:
        write_synced(staged, lambda file: file.write(text.encode("ascii")))
        os.replace(staged, folder / MARKER)
    finally:
        remove(staged)
    fsync_folder(folder)


def remove_made_folder(folder: Path) -> None:
    """Removes an index folder that a failed first run made, if it holds nothing but the
    marker and the lock file."""
    with contextlib.suppress(OSError):
        if set(os.listdir(folder)) <= {LOCK, MARKER}:
            shutil.rmtree(folder)


def index_holding(paths) -> tuple[str, str] | None:
    """The first of paths that is an index folder or lies in one, with that folder (None if
    none does): an index's own files are never read as documents. Each folder is looked at
    once, however many paths share it."""
    seen: dict[Path, bool] = {}
    for path in paths:
        current = Path(os.path.abspath(path))
        for folder in (current, *current.parents):
            if folder not in seen:
                seen[folder] = index_format(folder) is not None
            if seen[folder]:
                return os.fspath(path), str(folder)
    return None


# ---------------------------------------------------------------------------------------------
# The writer's lock


class Lock:
    """An exclusive flock on the folder's lock file, which holds the owner's pid; released by
    release() or by the death of the process. A lock "file" that is a folder (made by hand)
    is removed: the name is ours and holds nothing of value."""

    def __init__(self, folder: Path) -> None:
        import fcntl

        path, where = folder / LOCK, os.fspath(folder)
        self.fd = -1
        for _ in range(3):
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            try:
                self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
                break
            except IsADirectoryError:
                continue
            except OSError as error:
                raise PipelineError(f"cannot lock the index {where}: {reason(error)}") from None
        if self.fd < 0:
            raise PipelineError(f"cannot lock the index {where}: {path} is a folder")
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            owner = os.pread(self.fd, 32, 0).decode("ascii", "replace").strip()
            os.close(self.fd)
            self.fd = -1
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise PipelineError(f"cannot lock the index {where}: {reason(error)}") from None
            who = f"process {owner}" if owner.isdigit() else "another process"
            raise PipelineError(
                f"the index {where} is in use by {who} (a run that writes it); wait for it "
                "to finish"
            ) from None
        try:
            os.ftruncate(self.fd, 0)
            os.pwrite(self.fd, f"{os.getpid()}\n".encode("ascii"), 0)
        except OSError:
            pass  # the pid is a courtesy to the next run's message; the lock holds without it

    def release(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


# ---------------------------------------------------------------------------------------------
# Commits


@dataclass(frozen=True)
class Commit:
    """A commit as read: its generation (0 for a build named by CURRENT directly), the names of
    the folder's entries it needs, and the rest of its JSON object (what the writer put
    there)."""

    name: str
    generation: int
    files: tuple[str, ...]
    data: dict


def read_current(folder: Path) -> str | None:
    """Returns what CURRENT names (a commit file, or a build of format 1), None without a
    CURRENT. Raises PipelineError (NotIndexed for damage) when it cannot be used."""
    path = folder / CURRENT
    try:
        name = path.read_text(encoding="ascii").strip()
    except FileNotFoundError:
        return None
    except IsADirectoryError:
        raise damaged(path, "a folder") from None
    except OSError as error:
        if denied(error):
            raise PipelineError(f"cannot read the index file {path}: {reason(error)}") from None
        raise damaged(path, reason(error)) from None
    except UnicodeDecodeError:
        raise damaged(path, "not ASCII") from None
    if not (_COMMIT_NAME.fullmatch(name) or _BUILD_NAME.fullmatch(name)):
        raise damaged(path, "it names no commit")
    return name


class Vanished(Exception):
    """A file that a commit names is missing: a newer commit may have replaced it meanwhile."""

    def __init__(self, path: Path) -> None:
        super().__init__(str(path))
        self.path = path


def read_commit(folder: Path, name: str) -> Commit:
    """Reads the commit that CURRENT named. Raises Vanished if its file is gone, NotIndexed if
    it is damaged."""
    match = _COMMIT_NAME.fullmatch(name)
    if match is None:  # format 1: CURRENT names the one build
        return Commit(name, 0, (name,), {"build": name})
    path = folder / name
    try:
        raw = path.read_bytes()
        _check_sum(path, raw)
        data = json.loads(raw.decode("utf-8"))
    except FileNotFoundError:
        raise Vanished(path) from None
    except OSError as error:
        if denied(error):
            raise PipelineError(f"cannot read the index file {path}: {reason(error)}") from None
        raise damaged(path, reason(error)) from None
    except (ValueError, UnicodeDecodeError) as error:
        raise damaged(path, f"not JSON: {error}") from None
    files = data.get("files") if isinstance(data, dict) else None
    if (
        not isinstance(data, dict)
        or data.get("format") != FOLDER_FORMAT
        or data.get("generation") != int(match.group(1))
        or not isinstance(files, list)
        or not all(isinstance(f, str) and _OURS.fullmatch(f) for f in files)
    ):
        raise damaged(path, "not a commit of this version")
    return Commit(name, int(match.group(1)), tuple(files), data)


def _commit_bytes(commit: dict) -> bytes:
    """The commit file of commit: its JSON with, last, the CRC-32 of the bytes before it."""
    fields = {key: value for key, value in commit.items() if key != "crc32"}
    text = json.dumps({**fields, "crc32": "0" * 8}, ensure_ascii=False, indent=1) + "\n"
    data = text.encode("utf-8")
    body = data[: data.rindex(_CHECKSUM)]
    return body + _CHECKSUM + b"%08x" % zlib.crc32(body) + data[-len(b'"\n}\n') :]


def _check_sum(path: Path, raw: bytes) -> None:
    """Raises NotIndexed when the commit file's checksum is not that of its bytes. A commit
    written before commits carried one (no "crc32" member) passes."""
    found = _CHECKSUM_TAIL.search(raw)
    if found is None:
        if _CHECKSUM in raw:
            raise damaged(path, "its checksum is not where it is written")
        return
    if zlib.crc32(raw[: found.start()]) != int(found.group(1), 16):
        raise damaged(path, "its checksum is not the one written")


def damaged(path: Path, why: str) -> NotIndexed:
    why = " ".join(why.split())
    return NotIndexed(f"the index file {path} is damaged ({why})", again=True)


def _live_names(folder: Path) -> set[str] | None:
    """The names the live commit needs (CURRENT, its commit file, its builds), or None when
    CURRENT or its commit cannot be read, so that nothing is known to be unused."""
    try:
        name = read_current(folder)
        if name is None:
            return set()
        commit = read_commit(folder, name)
    except (PipelineError, Vanished):
        return None
    return {name, *commit.files}


def next_generation(folder: Path) -> int:
    """A generation above every commit file's in the folder."""
    found = [int(m.group(1)) for n in os.listdir(folder) if (m := _COMMIT_NAME.fullmatch(n))]
    return max(found, default=0) + 1


def switch(
    folder: Path,
    files: list[str],
    data: dict,
    generation: int | None = None,
    unsynced: tuple[Path, ...] = (),
) -> str:
    """Writes a commit that needs the folder's entries files (with data beside them) and makes
    it the live one; returns its name. generation: default next_generation; unsynced: files of
    the commit written but not yet synced, synced here with the commit's own. Raises OSError if
    the disk refuses; CURRENT names the old or the new commit, each complete, whenever this
    stops."""
    generation = generation or next_generation(folder)
    name = f"{COMMIT_PREFIX}{generation}.json"
    commit = {**data, "format": FOLDER_FORMAT, "generation": generation, "files": files}
    data = _commit_bytes(commit)
    staged = folder / (TEMP_PREFIX + stamp() + "-commit")
    write_file(staged, data)
    current, staged_current = folder / CURRENT, folder / STAGED_CURRENT
    remove(staged_current)
    write_file(staged_current, f"{name}\n".encode("ascii"))
    sync_files([*unsynced, staged, staged_current])
    os.rename(staged, folder / name)
    if current.is_dir() and not current.is_symlink():
        shutil.rmtree(current)  # made by hand; it would block the rename below
    fsync_folder(folder)
    os.replace(staged_current, current)
    with contextlib.suppress(OSError):  # the switch is done; this makes it durable
        fsync_folder(folder)
    return name


def remove_debris(folder: Path) -> None:
    """Removes, of our own names, what the live commit does not need: temporary files, builds
    and commit files of earlier or failed runs. With a CURRENT that cannot be read, only the
    temporary files (see the module description). Call it holding the lock."""
    live = _live_names(folder)
    for name in os.listdir(folder):
        if not (name == STAGED_CURRENT or _OURS.fullmatch(name)):
            continue
        temporary = name == STAGED_CURRENT or name.startswith(TEMP_PREFIX)
        if temporary or (live is not None and name not in live):
            remove(folder / name)


# ---------------------------------------------------------------------------------------------
# Files


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def fsync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_file(path: Path, data: bytes) -> None:
    """Creates path holding data, not synced (see sync_files)."""
    with open(path, "xb") as file:
        file.write(data)


def sync_files(paths: list[Path]) -> None:
    """Syncs the files (or folders) to the disk, all at once, each in a thread of its own: the
    file system makes them durable in one journal commit, or a few, rather than one after
    another (up to a few ms each on ext4 while other files are written). Raises the first
    failure (of any kind: a sync's thread hands it over) once every sync has ended."""
    import threading  # here: a search, which reads only, need not load it

    failures: list[BaseException] = []

    def sync(path: Path) -> None:
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except BaseException as error:  # raised again in the caller's thread
            failures.append(error)

    threads = [threading.Thread(target=sync, args=(path,)) for path in paths[1:]]
    for thread in threads:
        thread.start()
    if paths:
        sync(paths[0])
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def write_synced(path: Path, write) -> None:
    """Creates path, lets write(file) fill it and syncs it to the disk."""
    with open(path, "xb") as file:
        write(file)
        file.flush()
        os.fsync(file.fileno())
