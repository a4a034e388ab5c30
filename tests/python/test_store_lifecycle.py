"""The life of an index in every kind of store: a run interrupted, terminated or killed, a full
disk, a failed first run, input without documents, and a second run while one writes. Each
case runs for every store; what differs between the kinds (the option that names the store,
what a run leaves beside the live index, the message of a store in use) is in Kind. The
command runs in processes of its own: a Milvus Lite store stays locked by the process that
opened it until that process ends."""

import contextlib
import errno
import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest
from support import DOCS, live_names
from vevuvuviriv_pipeline import PipelineError
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.stores import kinds

# An `index` run that stops once its first documents are written (a local index's first
# segment, a Milvus build's first insert), says so and waits there: what another process meets
# while a long run writes, or what a signal interrupts.
HOLDING = """
import sys, time
from vevuvuviriv_cli import main
from vevuvuviriv_pipeline import segmented
from vevuvuviriv_pipeline.stores.milvus import build

def holding(write):
    def write_and_wait(*args, **kwargs):
        write(*args, **kwargs)
        print("written", flush=True)
        time.sleep(600)
    return write_and_wait

segmented.IndexWriter.flush = holding(segmented.IndexWriter.flush)
build.insert_documents = holding(build.insert_documents)
sys.exit(main(sys.argv[1:]))
"""

# A Milvus store's collections with their "vevuvuviriv.format" mark, and the collections the
# aliases point to, read by a process of its own.
LISTING = """
import json, sys, pymilvus
client = pymilvus.MilvusClient(sys.argv[1])
names = sorted(client.list_collections())
marks = [client.describe_collection(n)["properties"].get("vevuvuviriv.format") for n in names]
live = [client.describe_alias(a)["collection_name"] for a in client.list_aliases()["aliases"]]
print(json.dumps([names, marks, live]))
"""


QUERIES = ["博物馆", "天气 公园", "健康"]


def cli(*argv, cwd=None):
    """Runs the command in a process of its own; returns (exit status, stdout, stderr)."""
    done = subprocess.run(
        [sys.executable, "-m", "vevuvuviriv_cli", *map(str, argv)], capture_output=True, cwd=cwd
    )
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def entries(folder):
    return sorted(os.listdir(folder))


def milvus_listing(path):
    done = subprocess.run([sys.executable, "-c", LISTING, str(path)], capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    names, marks, live = json.loads(done.stdout)
    return dict(zip(names, marks, strict=True)), live


@dataclass(frozen=True)
class Kind:
    """What the cases need to know of one kind of store."""

    name: str
    option: str  # the command's option that names a store of this kind
    suffix: str  # of a store's path

    def path(self, folder: Path) -> Path:
        return folder / f"index{self.suffix}"

    def where(self, path) -> list[str]:
        return [self.option, str(path)]

    def state(self, path):
        """What is in the store, to compare before and after a failure."""
        if self.name == "local":
            return entries(path)
        return milvus_listing(path)

    def leftovers(self, path) -> set[str]:
        """What a run left that the live index does not use."""
        if self.name == "local":
            return set(entries(path)) - live_names(path)
        marks, live = milvus_listing(path)
        return set(marks) - {n for name in live for n in (name, name + "_model")}

    def in_use(self, path, pid: int) -> str:
        """The one line of an index run meeting a run that writes."""
        if self.name == "local":
            return f"process {pid}"
        return f"vevuvuviriv: error: the store is in use by another process: {path}\n"


KINDS = [Kind("local", "--index", ""), Kind("milvus", "--store", ".db")]


def test_every_kind_of_the_registry_runs_these_cases():
    assert [kind.name for kind in KINDS] == kinds()


@pytest.fixture(params=KINDS, ids=lambda kind: kind.name)
def kind(request):
    if request.param.name == "milvus":
        pytest.importorskip("pymilvus")
    return request.param


@pytest.fixture()
def indexed(tmp_path, docs, kind):
    """A store of the kind holding docs, indexed by another process."""
    path = kind.path(tmp_path)
    status, _, err = cli("index", "-q", docs, *kind.where(path))
    assert status == 0, err
    return path


def answers(kind, path):
    """The command's search for a few queries: what a failed run must leave as it was."""
    status, out, err = cli("search", *QUERIES, "-k", "5", *kind.where(path))
    assert status == 0, err
    return out


@contextlib.contextmanager
def holding(kind, docs, path):
    """An `index` of docs into path, stopped once its first documents are written; SIGKILLed
    at the end."""
    child = subprocess.Popen(
        [sys.executable, "-c", HOLDING, "index", "-q", str(docs), *kind.where(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline()
        assert line == "written\n", child.stderr.read() if not line else line
        yield child
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()


@pytest.mark.parametrize(
    ("sig", "status", "line"),
    [
        (signal.SIGINT, 130, "vevuvuviriv: interrupted\n"),
        (signal.SIGTERM, 143, "vevuvuviriv: terminated\n"),
        (signal.SIGKILL, -signal.SIGKILL, ""),
    ],
    ids=["interrupted", "terminated", "killed"],
)
def test_a_stopped_run_leaves_the_previous_index(kind, indexed, docs, sig, status, line):
    """Interrupted or terminated, a run removes what it wrote; killed, it cannot, and the next
    run removes it. The earlier index answers throughout."""
    before, state = answers(kind, indexed), kind.state(indexed)
    with holding(kind, docs, indexed) as child:
        child.send_signal(sig)
        # Reading both pipes while waiting: a child never blocks on a full pipe. A loaded
        # machine takes a while to drop a Milvus build.
        _, err = child.communicate(timeout=300)
        assert (child.returncode, err) == (status, line)
    assert answers(kind, indexed) == before
    left = kind.leftovers(indexed)
    assert bool(left) == (sig == signal.SIGKILL), left  # what only a kill cannot clean up
    if sig != signal.SIGKILL:
        assert kind.state(indexed) == state
    status, _, err = cli("index", "-q", docs, *kind.where(indexed))
    assert status == 0, err
    assert not kind.leftovers(indexed)


def test_a_second_run_while_one_writes_stops_at_once_in_one_line(kind, indexed, docs):
    """A local index answers searches from its previous commit meanwhile; a Milvus Lite file
    is held by the writing process, so a search meets it too."""
    before = answers(kind, indexed)
    with holding(kind, docs, indexed) as child:
        status, out, err = cli("index", docs, *kind.where(indexed))
        assert (status, out) == (1, "") and err.count("\n") == 1, err
        assert err.startswith("vevuvuviriv: error: ") and kind.in_use(indexed, child.pid) in err
        status, out, err = cli("search", *QUERIES, "-k", "5", *kind.where(indexed))
        if kind.name == "local":
            assert (status, out) == (0, before), err
        else:
            assert (status, out, err) == (1, "", kind.in_use(indexed, child.pid))
    status, _, err = cli("index", "-q", docs, *kind.where(indexed))  # released: the next goes
    assert status == 0, err


# Per kind: the tmpfs fixture, and the filler's bytes left free (None: no filler, the input
# alone is more than the disk holds) with the lines of the input.
FULL_DISKS = [
    pytest.param("local", "small_tmpfs", 0, 3000, id="local-full"),
    pytest.param("local", "small_tmpfs", 40 << 10, 3000, id="local-40k-free"),
    pytest.param("milvus", "tmpfs_1m", None, 40000, id="milvus-input-too-big"),
]


def fill(folder, leave):
    """Writes a file into folder until at most `leave` bytes are free."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        for size in (4096, 1):
            try:
                while os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize > leave + size:
                    filler.write(b"\0" * size)
                if leave == 0:
                    while True:
                        filler.write(b"\0" * size)
            except OSError as error:
                assert error.errno == errno.ENOSPC


@pytest.mark.parametrize(("name", "disk", "leave", "lines"), FULL_DISKS)
def test_a_full_disk_leaves_the_previous_index_and_no_debris(
    request, tmp_path, docs, name, disk, leave, lines
):
    kind = next(k for k in KINDS if k.name == name)
    if name == "milvus":
        pytest.importorskip("pymilvus")
    mount = request.getfixturevalue(disk)
    path = kind.path(mount)
    assert cli("index", "-q", docs, *kind.where(path))[0] == 0
    before, state = answers(kind, path), kind.state(path)
    if leave is not None:
        fill(mount, leave)
    big = tmp_path / "big.txt"  # distinct lines: more than the disk holds
    with open(big, "w", encoding="utf-8") as out:
        for i in range(lines):
            out.write(f"{DOCS[i % 5]}第{i}条\n")
    status, out, err = cli("index", big, *kind.where(path))
    assert (status, out) == (1, "") and err.count("\n") == 1, err
    assert err.startswith("vevuvuviriv: error: "), err
    assert os.strerror(errno.ENOSPC) in err or "disk is full" in err, err
    assert kind.state(path) == state
    assert answers(kind, path) == before
    if leave is None:  # the failed run's files are gone: room is left for another index
        assert cli("index", "-q", docs, kind.option, mount / f"again{kind.suffix}")[0] == 0


def test_a_failed_first_run_leaves_nothing_and_a_failed_run_changes_nothing(kind, tmp_path, docs):
    """A first run that fails leaves no store (the default local index folder included); a
    failed run into an index leaves it as it was, with one line naming the bad byte, in this
    process and on a cluster."""
    bad = tmp_path / "bad.txt"
    bad.write_bytes("第一行\n第二行\n".encode() + b"ab\xe4\xb8 cd\n" + "好的\n".encode() * 50)
    message = f"vevuvuviriv: error: {bad}:3: invalid UTF-8 (byte 0xe4 at byte 3 of the line)\n"
    first = [] if kind.name == "local" else kind.where("first.db")
    status, out, err = cli("index", bad, *first, cwd=tmp_path)
    assert (status, out, err) == (1, "", message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.txt", "docs.txt"]
    path = kind.path(tmp_path)
    assert cli("index", "-q", docs, *kind.where(path))[0] == 0
    before, state = answers(kind, path), kind.state(path)
    for extra in ([], ["--workers", "2"]):
        status, out, err = cli("index", bad, *kind.where(path), *extra)
        assert (status, out, err) == (1, "", message)
        assert kind.state(path) == state
    assert answers(kind, path) == before


@pytest.mark.parametrize("texts", [[], ["，", "的"]])
def test_input_without_documents_is_refused_and_the_index_stays(kind, tmp_path, tokenizer, texts):
    """A build that would find nothing never replaces the index, a first one included."""
    store = pl.as_store(kind.path(tmp_path))
    with pytest.raises(PipelineError, match="no documents"):
        pl.index_texts(texts, store=store, tokenizer=tokenizer)
    with pytest.raises(PipelineError, match="no index|no store"):
        pl.search(["博物馆"], store=store, tokenizer=tokenizer)
    pl.index_texts(["博物馆"], store=store, tokenizer=tokenizer)
    with pytest.raises(PipelineError, match="no documents"):
        pl.index_texts(texts, store=store, tokenizer=tokenizer)
    assert [h.text for h in pl.search(["博物馆"], store=store, tokenizer=tokenizer)[0]] == [
        "博物馆"
    ]
