"""A program that ends while a daemon thread is inside a native call, with the interpreter lock
released, ends as it asked: with the status it exits with, or killed by SIGINT after an
unhandled Ctrl-C, never with an abort ("terminate called without an active exception"), a
crash or a hang. The interpreter ends such a thread when it asks for the lock back; the module
parks it instead (bindings/support/gil_policy.h), whatever phase of its call it is in.

Each case runs as a program of its own, several times at once with different moments of exit
(as the thread enters its call, inside it, later in its loop of calls), each with a time limit
and no core file.
"""

import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="exit statuses as on Linux")

# What every program starts with: the segmenter over the default data and inputs sized so that
# each call takes from tens to hundreds of milliseconds.
PRELUDE = """
import os, resource, signal, sys, threading, time
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import default_paths

resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a regression leaves no core file behind
jieba = Jieba(**default_paths())
SENTENCE = "我们在北京大学学习自然语言处理。今天的天气很好，我们去公园散步。"
LONG = SENTENCE * 6000
TEXTS = [SENTENCE * 2 + str(i) for i in range(6000)]
"""

# The program: `setup`, then a daemon thread doing `first` once and `call` again and again, and
# the main thread ending `delay` seconds after the thread first entered its call.
PROGRAM = """
{setup}
entered = threading.Event()

def loop():
    {first}
    while True:
        entered.set()
        {call}

threading.Thread(target=loop, daemon=True).start()
entered.wait()
time.sleep({delay})
{end}
"""

MODEL = "model = BM25(); model.train_texts(jieba, TEXTS)"
ROWS = MODEL + "; documents = model.encode_texts(jieba, TEXTS)"
QUERIES = ROWS + "; queries = model.encode_texts(jieba, TEXTS[:200], kind='queries')"
POSTINGS = QUERIES + "\nfrom vevuvuviriv_pipeline.postings import Postings"
BUILT = POSTINGS + "\nbuilt = Postings.from_rows(documents)"
TRAINING = (
    MODEL
    + """
def train_forever():
    while True:
        model.train_texts(jieba, TEXTS)
threading.Thread(target=train_forever, daemon=True).start()
"""
)
SEGMENTS = (
    QUERIES
    + """
import tempfile
from vevuvuviriv_pipeline import segments
counted = segments.count_texts(jieba, TEXTS)
where = tempfile.mkdtemp(dir=".")
writer = segments.SegmentWriter()
writer.add(counted, [None] * len(TEXTS), TEXTS)
written = writer.write(where + "/segment")
segment = segments.Segment.open(where + "/segment")
"""
)
SEARCHED = "[(segment, None)], queries, doc_count=written.statistics.documents, " + (
    "total_length=written.statistics.total_length, k1=1.2, b=0.75, k=10"
)
FIRST_ARRAY = """
from vevuvuviriv_pipeline import _search
assert "numpy" not in sys.modules

def first_array():
    try:
        _search.check(None, None, None, None, 0)  # loads numpy, then refuses None
    except ValueError:
        pass
"""
CLUSTER = """
import distributed
cluster = distributed.LocalCluster(
    n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0")
client = distributed.Client(cluster)
"""

# (setup, call): every native call that lets the interpreter lock go, one that keeps it, and a
# task of an in-process Dask cluster, which runs on a thread of its worker.
CALLS = {
    "cut": ("", "jieba.cut(LONG)"),
    "cut_for_search": ("", "jieba.cut_for_search(LONG)"),
    "tokenize": ("", "jieba.tokenize(LONG, mode='search')"),
    "extract_keywords": ("", "jieba.extract_keywords(LONG)"),
    "cut_many": ("", "jieba.cut_many(TEXTS)"),
    "cut_for_search_many": ("", "jieba.cut_for_search_many(TEXTS)"),
    "train_texts": ("model = BM25()", "model.train_texts(jieba, TEXTS)"),
    "encode_texts documents": (MODEL, "model.encode_texts(jieba, TEXTS)"),
    "encode_texts queries": (MODEL, "model.encode_texts(jieba, TEXTS, kind='queries')"),
    "encode_texts train=True": ("model = BM25()", "model.encode_texts(jieba, TEXTS, train=True)"),
    "train_many": ("lists = jieba.cut_many(TEXTS); model = BM25()", "model.train_many(lists)"),
    "encode_documents": (
        MODEL + "; lists = jieba.cut_many(TEXTS)",
        "model.encode_documents(lists)",
    ),
    # A second thread trains the same encoder all the time: the calls here wait for its lock,
    # without the interpreter lock.
    "waiting for the encoder's lock": (TRAINING, "model.doc_count"),
    "BM25.scores": (QUERIES, "BM25.scores(queries, documents)"),
    "dump": (MODEL, "model.dump('model.json')"),
    "Postings.from_rows": (POSTINGS, "Postings.from_rows(documents)"),
    "Postings.top_k": (BUILT, "built.top_k(queries, k=10)"),
    "Postings checked": (
        BUILT,
        "Postings(built.columns, built.starts, built.rows, built.weights, built.n_rows)",
    ),
    "segments.count_texts": (SEGMENTS, "segments.count_texts(jieba, TEXTS)"),
    "SegmentWriter.write": (
        SEGMENTS,
        "writer.add(counted, [None] * len(TEXTS), TEXTS); "
        "writer.write(tempfile.mkdtemp(dir=where) + '/s')",
    ),
    "segments.search": (SEGMENTS, f"segments.search({SEARCHED})"),
    "segments.merge": (
        SEGMENTS,
        "segments.merge([(segment, None)] * 2, tempfile.mkdtemp(dir=where) + '/m')",
    ),
    # The first call of a process that reads an array: the module loads numpy then (not when
    # imported), a load that lets the lock go and that the exit must not cut short.
    "the first array argument": (FIRST_ARRAY, "first_array()"),
    # Keeps the interpreter lock: the thread is stopped like any Python code.
    "_search.text_tokens": (
        "from vevuvuviriv_pipeline import _search",
        "_search.text_tokens(jieba, TEXTS)",
    ),
    # Pickling and unpickling a Jieba run Python code (vevuvuviriv_data's default_paths and
    # cache_dir) from a binding, which the exit may end the thread in.
    "pickle a Jieba": ("import pickle", "pickle.dumps(jieba)"),
    "unpickle a Jieba": ("import pickle; state = pickle.dumps(jieba)", "pickle.loads(state)"),
    "Dask task": (
        CLUSTER,
        "client.submit(lambda: BM25().encode_texts(jieba, TEXTS, train=True), pure=False).result()",
    ),
}

# How the main thread ends, and the status the program then asks for (a negative one: killed by
# that signal, as CPython ends a program after an unhandled KeyboardInterrupt).
EXIT = ("sys.exit(3)", 3)
CTRL_C = ("signal.raise_signal(signal.SIGINT)", -signal.SIGINT)

DELAYS = (0.0, 0.05, 0.3)  # seconds from the thread's first entering its call to the exit


def run_programs(folder, setup, call, end, first="pass", timeout=120):
    """Runs PRELUDE + PROGRAM once for each delay, all at once, in `folder`; returns their
    (status, stdout, stderr)."""
    programs = [
        PRELUDE + PROGRAM.format(setup=setup, first=first, call=call, delay=delay, end=end)
        for delay in DELAYS
    ]
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", program],
            cwd=folder,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for program in programs
    ]
    deadline = time.monotonic() + timeout
    results = []
    for process in processes:
        try:
            stdout, stderr = process.communicate(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            for other in processes:
                other.kill()
                other.communicate()
            pytest.fail(f"a program did not end within {timeout} s")
        results.append((process.returncode, stdout, stderr))
    return results


def check_ends(results, status):
    for delay, (returncode, _, stderr) in zip(DELAYS, results, strict=True):
        assert returncode == status, (
            f"exit {delay} s after the call began: status {returncode}, not {status}\n"
            f"{stderr[-3000:]}"
        )
        assert "terminate called" not in stderr
        assert "Fatal Python error" not in stderr


@pytest.mark.parametrize("name", list(CALLS))
def test_exit_while_a_daemon_thread_is_in_a_native_call(name, tmp_path):
    if name == "Dask task":
        pytest.importorskip("distributed")
    setup, call = CALLS[name]
    check_ends(run_programs(tmp_path, setup, call, EXIT[0]), EXIT[1])


@pytest.mark.parametrize("name", ["cut", "cut_many", "encode_texts train=True", "Postings.top_k"])
def test_exit_after_ctrl_c_while_a_daemon_thread_is_in_a_native_call(name, tmp_path):
    setup, call = CALLS[name]
    # CPython 3.10 keeps "the program ended by an unhandled KeyboardInterrupt" in one global
    # flag, which exec() or eval() of a str on any thread clears: a daemon thread importing
    # scipy then (it makes namedtuples) would turn the SIGINT ending into status 1, with or
    # without this module. So scipy is imported before the thread starts.
    results = run_programs(tmp_path, "import scipy.sparse\n" + setup, call, CTRL_C[0])
    check_ends(results, CTRL_C[1])
    for _, _, stderr in results:
        assert "KeyboardInterrupt" in stderr


# A finalizer that runs on the finalizing thread itself, after the other threads are stopped:
# the interpreter clears the daemon thread's state, and with it the object the thread kept in a
# threading.local. The finalizing thread lets the lock go and takes it back as usual.
LAST_CALL = """
class LastCall:
    def __del__(self):
        os.write(1, b"%d words at the end\\n" % len(jieba.cut(LONG)))

mine = threading.local()
"""


def test_a_finalizer_run_by_the_exiting_thread_still_calls_the_module(tmp_path):
    results = run_programs(
        tmp_path, LAST_CALL, "jieba.cut(LONG)", EXIT[0], first="mine.last = LastCall()"
    )
    check_ends(results, EXIT[1])
    for _, stdout, _ in results:
        assert stdout == "114000 words at the end\n"
