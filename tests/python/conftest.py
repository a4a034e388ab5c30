"""Fixtures shared by the test modules: a small trained BM25, the segmenter over the default data,
the pipeline's tokenizer over it, a writer of the segmenter's five data files, a folder of the
session for the segmenter's data images, the documents of the command's tests in a file, a probe
of the interpreter lock, a small tmpfs to fill up, and one Dask cluster for every test that
runs on one.
Helpers that are not fixtures are in support.py."""

import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from support import DOCS
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import default_paths

# gRPC's C core (under the Milvus client) reads its log level once, when first loaded, and writes
# its lines to file descriptor 2 from its own threads: a Milvus connection an earlier test left
# open (its keepalive refused by the server) would write into the captured stderr of a later test
# that counts a command's lines. A command sets the same for its own process.
os.environ.setdefault("GRPC_VERBOSITY", "NONE")

# Jieba's keyword arguments, in constructor order.
DATA_FILE_ARGUMENTS = ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")


@pytest.fixture(scope="session", autouse=True)
def data_images(tmp_path_factory):
    """The pipeline keeps the segmenter's data images in a folder of the test session (and so
    do the commands the tests run), never in the user's cache folder."""
    from vevuvuviriv_data import CACHE_ENV

    with pytest.MonkeyPatch.context() as patch:
        patch.setenv(CACHE_ENV, str(tmp_path_factory.mktemp("data-images")))
        yield


@pytest.fixture
def small_model():
    """b 0.75, k1 1.2, trained on [a, b, a] and [b, c]: counts a 2, b 2, c 1, average 2.5."""
    model = BM25()
    model.train(["a", "b", "a"])
    model.train(["b", "c"])
    return model


@pytest.fixture(scope="session")
def default_jieba():
    """The segmenter over the shipped default data, built once: a Jieba never changes after
    construction, so every test may share it."""
    return Jieba(**default_paths())


@pytest.fixture(scope="session")
def tokenizer():
    """The pipeline's tokenizer of the main job over the default data, loaded once: it never
    changes, so every test may share it."""
    from vevuvuviriv_pipeline import Tokenizer

    return Tokenizer.from_data().load()


@pytest.fixture()
def docs(tmp_path):
    """A file of support.DOCS, one a line."""
    path = tmp_path / "docs.txt"
    path.write_text("\n".join(DOCS) + "\n", encoding="utf-8")
    return path


@pytest.fixture(scope="session")
def write_data_files():
    """Returns write(folder, **texts): writes one UTF-8 file per Jieba keyword argument into
    `folder`, with the text given under that keyword (an empty file for a keyword not given),
    and returns the keyword arguments that name them."""

    def write(folder, **texts):
        unknown = set(texts) - set(DATA_FILE_ARGUMENTS)
        assert not unknown, f"not a data file argument: {sorted(unknown)}"
        paths = {}
        for name in DATA_FILE_ARGUMENTS:
            path = Path(folder) / f"{name}.txt"
            path.write_bytes(texts.get(name, "").encode("utf-8"))
            paths[name] = str(path)
        return paths

    return write


@pytest.fixture(scope="session")
def seen_while_calling():
    """Returns seen(jieba, call): runs call() up to 100 times while another thread, started
    with forced switching off, cuts "北京大学 abc" with jieba. That thread runs only while
    call() releases the interpreter lock, so what it records, (working before, working after,
    its words), reads (True, True, words) only if it ran during a call. Returns the records."""

    def seen(jieba, call):
        state = {"working": False}
        records = []
        go = threading.Event()

        def observe():
            go.wait()
            before = state["working"]
            words = jieba.cut("北京大学 abc")
            records.append((before, state["working"], words))

        observer = threading.Thread(target=observe)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            observer.start()
            state["working"] = True
            go.set()
            for _ in range(100):
                call()
                if records:
                    break
            state["working"] = False
            observer.join()
        finally:
            sys.setswitchinterval(interval)
        return records

    return seen


def _mounted_tmpfs(tmp_path, size: str):
    """Yields a tmpfs of size bytes ("256k") mounted at tmp_path/fs, unmounted afterwards."""
    if not sys.platform.startswith("linux"):
        pytest.skip("tmpfs mounts are a Linux feature")
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "fs"
    mount.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 256 KiB tmpfs to fill up, mounted at tmp_path/fs."""
    yield from _mounted_tmpfs(tmp_path, "256k")


@pytest.fixture
def tmpfs_1m(tmp_path):
    """A 1 MiB tmpfs, mounted at tmp_path/fs: room for a small Milvus Lite store."""
    yield from _mounted_tmpfs(tmp_path, "1m")


@pytest.fixture(scope="session")
def dask_client():
    """A client of a Dask cluster of two worker processes, one thread each, started once for
    the session (a start costs seconds). A test that kills a worker waits for the cluster to
    have two again; one that scales it scales it back."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local,
        distributed.Client(local) as client,
    ):
        yield client
