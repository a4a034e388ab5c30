"""The local index folder's protocol: a folder proves it is an index before anything in it is
removed, an interrupt at any step of a switch leaves a complete commit named, an index folder
is never read as input, readers keep their commit until they refresh, and files that cannot
be read for lack of rights say so."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from support import live_names, live_segments, run
from vevuvuviriv_pipeline import LocalIndex, LocalSearcher, PipelineError
from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.folder import CURRENT, LOCK, MARKER

DOCS = ["北京的博物馆很多", "今天天气很好", "我们去公园散步", "故宫博物院"]
NEW_DOCS = ["上海外滩的夜景", "博物馆今天关门"]
QUERIES = ["博物馆", "天气", "外滩"]


def tree(folder):
    """Every path below folder with its bytes (None for a folder): what "untouched" means."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        found[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return found


@pytest.fixture
def indexed(tmp_path, tokenizer):
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(DOCS, store=store, tokenizer=tokenizer)
    return store


FOREIGN = {
    "leveldb": {"CURRENT": "MANIFEST-000004\n", "LOCK": "", "MANIFEST-000004": "x", "LOG": "y"},
    "cmake build folders": {"build-release/CMakeCache.txt": "z", "lock": "", "CURRENT": "1"},
    "a temporary name": {".tmp-mine/notes.txt": "mine", "notes.txt": "mine"},
    "a build-like name": {"build-20260101000000-0000000g/x": "x"},
}


@pytest.mark.parametrize("files", FOREIGN.values(), ids=FOREIGN.keys())
def test_a_folder_that_is_not_ours_is_refused_untouched(tmp_path, capsysbinary, files):
    target = tmp_path / "theirs"
    for name, text in files.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_text(text, encoding="utf-8")
    before = tree(target)
    docs = tmp_path / "docs.txt"
    docs.write_text("\n".join(DOCS) + "\n", encoding="utf-8")
    status, _, err = run(capsysbinary, "index", "-q", "--index", target, docs)
    assert status == 1 and err.count("\n") == 1, err
    assert "is not a vevuvuviriv index" in err and "nothing was changed" in err, err
    assert tree(target) == before


def test_other_files_in_an_index_folder_stay(indexed, tokenizer):
    folder = Path(indexed.path)
    (folder / "build-release").mkdir()
    (folder / "build-release" / "CMakeCache.txt").write_text("keep", encoding="utf-8")
    (folder / "notes.txt").write_text("keep", encoding="utf-8")
    pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
    assert (folder / "build-release" / "CMakeCache.txt").read_text(encoding="utf-8") == "keep"
    assert (folder / "notes.txt").read_text(encoding="utf-8") == "keep"
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        assert index.documents == len(NEW_DOCS)


def test_a_marker_of_a_newer_format_is_refused(indexed, tokenizer):
    marker = Path(indexed.path) / MARKER
    marker.write_text(json.dumps({"format": protocol.FOLDER_FORMAT + 1}), encoding="utf-8")
    before = tree(indexed.path)
    with pytest.raises(PipelineError, match="newer vevuvuviriv"):
        pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
    assert tree(indexed.path) == before


def test_an_index_of_the_first_format_is_refused_then_written_again(
    tmp_path, tokenizer, capsysbinary
):
    """A folder of the first layout (CURRENT names a build folder, no marker) is an index to
    index again: a search says so in one line, index writes over it."""
    folder = tmp_path / "old"
    build = folder / "build-20250101000000-0123abcd"
    build.mkdir(parents=True)
    for name in ("meta.json", "model.json", "rows.npy", "docs.sqlite"):
        (build / name).write_bytes(b"old")
    (folder / CURRENT).write_text(f"{build.name}\n", encoding="ascii")
    (folder / LOCK).write_text("1\n", encoding="ascii")
    status, _, err = run(capsysbinary, "search", "博物馆", "--index", folder)
    assert status == 1 and err.count("\n") == 1, err
    assert f"earlier vevuvuviriv (its CURRENT names {build.name})" in err, err
    assert "run vevuvuviriv index again" in err, err
    pl.index_texts(NEW_DOCS, store=str(folder), tokenizer=tokenizer)
    assert (folder / MARKER).is_file() and not build.exists()
    with LocalSearcher(folder, tokenizer=tokenizer) as index:
        assert index.documents == len(NEW_DOCS)


def test_files_synced_together_report_a_failure_of_any_of_them(tmp_path):
    """Each file is synced in a thread of its own: a failure in one of them (a file gone, say)
    reaches the caller instead of ending its thread unseen."""
    present = [tmp_path / "a", tmp_path / "c"]
    for path in present:
        path.write_bytes(b"x")
    protocol.sync_files([*present, tmp_path])
    for order in ([tmp_path / "b", *present], [*present, tmp_path / "b"]):
        with pytest.raises(FileNotFoundError):
            protocol.sync_files(order)


class _Tripwire:
    """Stands in for the os module in folder.py: the n-th rename, replace or folder sync of a
    switch raises KeyboardInterrupt after it is done (as a signal handled on its return)."""

    def __init__(self, trip_at: int) -> None:
        self.trip_at, self.calls = trip_at, 0

    def __getattr__(self, name):
        value = getattr(os, name)
        if name not in ("rename", "replace", "fsync"):
            return value

        def tripping(*args, **kwargs):
            result = value(*args, **kwargs)
            self.calls += 1
            if self.calls == self.trip_at:
                raise KeyboardInterrupt
            return result

        return tripping


def test_an_interrupt_at_any_step_of_a_switch_leaves_a_complete_commit(
    indexed, tokenizer, monkeypatch
):
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        old = index.search(QUERIES, 3)
    pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        new = index.search(QUERIES, 3)
    pl.index_texts(DOCS, store=indexed, tokenizer=tokenizer)
    seen = set()
    for trip_at in range(1, 40):
        wire = _Tripwire(trip_at)
        monkeypatch.setattr(protocol, "os", wire)
        try:
            pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        monkeypatch.setattr(protocol, "os", os)
        with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
            hits = index.search(QUERIES, 3)
        assert hits in (old, new), trip_at
        seen.add(hits == new)
        pl.index_texts(DOCS, store=indexed, tokenizer=tokenizer)  # the next run cleans up
        assert set(os.listdir(indexed.path)) == live_names(indexed.path)
        if not interrupted:
            break
    else:
        pytest.fail("the switch was never let through")
    assert seen == {False, True}  # interrupts before and after CURRENT moved


@pytest.mark.parametrize("name", [CURRENT, LOCK])
def test_a_folder_in_the_place_of_current_or_lock_blocks_no_later_run(
    indexed, tokenizer, capsysbinary, name
):
    path = Path(indexed.path) / name
    path.unlink()
    (path / "inner").mkdir(parents=True)
    if name == CURRENT:
        status, _, err = run(capsysbinary, "search", "博物馆", "--index", indexed.path)
        assert status == 1 and err.count("\n") == 1, err
        assert "is damaged (a folder)" in err and "run vevuvuviriv index again" in err, err
    pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
    assert path.is_file()
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        assert index.documents == len(NEW_DOCS)


def test_a_reader_keeps_its_commit_until_it_refreshes(indexed, tokenizer):
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        before = index.search(QUERIES, 3)
        assert index.refresh() is False
        pl.index_texts(NEW_DOCS, store=indexed, tokenizer=tokenizer)
        assert index.search(QUERIES, 3) == before and index.documents == len(DOCS)
        assert index.refresh() is True
        assert index.documents == len(NEW_DOCS)
        assert [h.text for h in index.search(["外滩"], 3)[0]] == ["上海外滩的夜景"]
        assert index.refresh() is False


def test_an_index_folder_is_never_read_as_input(tmp_path, capsysbinary, monkeypatch):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for number, text in enumerate(DOCS):
        (corpus / f"{number}.txt").write_text(text, encoding="utf-8")
    monkeypatch.chdir(corpus)
    for _ in range(2):  # the second run finds the index the first made inside the folder
        status, _, err = run(capsysbinary, "index", ".")
        assert status == 0 and err.startswith(f"indexed {len(DOCS)} documents "), err
    given = Path("vevuvuviriv-index")
    for name in (given, given / CURRENT, given / MARKER):
        status, _, err = run(capsysbinary, "index", "--index", tmp_path / "other", name)
        assert status == 1 and err.count("\n") == 1 and "not documents" in err, err
    assert not (tmp_path / "other").exists()


def _commit(folder):
    return json.loads((folder / (folder / CURRENT).read_text().strip()).read_text())


PERMISSIONS = {
    "CURRENT": lambda folder: folder / CURRENT,
    "commit": lambda folder: folder / (folder / CURRENT).read_text().strip(),
    "model": lambda folder: folder / _commit(folder)["model"],
    "postings": lambda folder: live_segments(folder)[0] / "segment" / "postings",
    "ids": lambda folder: live_segments(folder)[0] / "ids.npy",
}


def _without_override(argv):
    """The command in a new process that file modes bind: root without the capabilities that
    override them (another user could not reach the interpreter under /root)."""
    command = [sys.executable, "-m", "vevuvuviriv_cli", *map(str, argv)]
    if os.geteuid() == 0:
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(command, env=env, capture_output=True, text=True, check=False)


needs_setpriv = pytest.mark.skipif(
    os.geteuid() == 0 and shutil.which("setpriv") is None, reason="root, and no setpriv"
)


@needs_setpriv
@pytest.mark.parametrize("which", PERMISSIONS.values(), ids=PERMISSIONS.keys())
def test_a_file_without_the_right_to_read_it_says_permission_denied(indexed, which):
    folder = Path(indexed.path)
    which(folder).chmod(0)
    done = _without_override(["search", "-q", "博物馆", "--index", folder])
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert "permission denied" in done.stderr and "damaged" not in done.stderr, done.stderr
    assert "index again" not in done.stderr, done.stderr


@needs_setpriv
def test_an_index_folder_without_the_right_to_write_says_permission_denied(indexed, tmp_path):
    folder = Path(indexed.path)
    docs = tmp_path / "docs.txt"
    docs.write_text("\n".join(NEW_DOCS) + "\n", encoding="utf-8")
    folder.chmod(0o555)
    before = {name: data for name, data in tree(folder).items() if name != LOCK}
    try:
        done = _without_override(["index", "-q", "--index", folder, docs])
    finally:
        folder.chmod(0o755)
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert "permission denied" in done.stderr, done.stderr
    assert {name: data for name, data in tree(folder).items() if name != LOCK} == before
