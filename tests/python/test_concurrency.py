"""Native calls under hostile-but-legal use from other threads, signals and fork: the
interpreter never crashes or blocks.

Each case runs its script in a fresh interpreter with a time limit, so that a crash shows as a
signal in the return code and a hang as a timeout instead of taking pytest down with it.
"""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="fork and signals as on Linux")

# What every script starts with: the segmenter over the default data, and texts to cut.
PRELUDE = """
import gc, os, signal, sys, threading, time
import numpy as np
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import default_paths

jieba = Jieba(**default_paths())
SENTENCES = ["我们在北京大学学习自然语言处理。", "今天的天气很好，我们去公园散步。",
             "中华人民共和国的研究生命起源", "市场经济的发展需要法律的保障。"]

def texts(count, repeat=1):
    return [SENTENCES[i % 4] * repeat + str(i) for i in range(count)]
"""


def run_script(body, timeout=180):
    """Runs PRELUDE + body in a new interpreter; returns its stdout. Fails on a crash (a
    signal), a non-zero exit or the time limit, showing what the script printed."""
    script = PRELUDE + textwrap.dedent(body)
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the script hung (no end within {timeout} s); output: {expired.stdout!r}")
    assert done.returncode == 0, (
        f"exit status {done.returncode}\nstdout: {done.stdout}\nstderr: {done.stderr[-3000:]}"
    )
    return done.stdout


@pytest.mark.parametrize("method", ["cut_many", "cut_for_search_many"])
def test_batch_cut_results_are_whole_whenever_another_thread_may_run(method):
    # The collector hands every tracked container to gc.get_objects(): a result list reachable
    # with empty slots while the interpreter lock is free between chunks crashes list(o).
    run_script(f"""
        batch = texts(30000, repeat=20)
        count = len(batch)
        seen = []
        stop = threading.Event()

        def walk():
            while not stop.is_set():
                for o in gc.get_objects():
                    if type(o) is list and len(o) == count:
                        seen.append(sum(1 for item in list(o) if item is None))
        walker = threading.Thread(target=walk, daemon=True)
        walker.start()
        for _ in range(3):
            result = jieba.{method}(batch)
            assert len(result) == count and all(type(words) is list for words in result)
            del result
        stop.set()
        walker.join()
        print("walks that found a result:", len(seen))
    """)


RACE = """
    model = BM25(frequency="documents")
    docs_tokens = [jieba.cut(t) for t in texts(4000, repeat=3)]
    model.train_many(docs_tokens)
    docs = model.encode_documents(docs_tokens)
    queries = model.encode_queries(docs_tokens[:50])
    lists = postings(docs.indptr, docs.indices, docs.data)
    target = {target}
    good = target.copy()
    hostile = good.copy()
    hostile[1:] = 1 << 40  # far past the entries
    other = good.copy()
    other[1:-1] = 0
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            {rewrite}
    writer = threading.Thread(target=rewrite, daemon=True)
    writer.start()
    outcomes = {{"done": 0, "refused": 0}}
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            {call}
            outcomes["done"] += 1
        except ValueError:
            outcomes["refused"] += 1
    stop.set()
    writer.join()
    print(outcomes)
"""

IN_PLACE = "target[:] = hostile; target[:] = good"
REPLACED = "docs.indptr = hostile.copy(); docs.indptr = good.copy(); docs.indptr = other"
TOP_K = "top_k(*lists, docs.shape[0], queries.indptr, queries.indices, queries.data, 10)"


@pytest.mark.parametrize(
    ("call", "target", "rewrite"),
    [
        pytest.param("BM25.scores(queries, docs)", "docs.indptr", IN_PLACE, id="scores"),
        pytest.param("BM25.scores(queries, docs)", "docs.indptr", REPLACED, id="scores-replaced"),
        pytest.param("BM25.scores(docs, queries)", "docs.indptr", IN_PLACE, id="scores-queries"),
        pytest.param(
            "postings(docs.indptr, docs.indices, docs.data)", "docs.indptr", IN_PLACE, id="postings"
        ),
        pytest.param(TOP_K, "queries.indptr", IN_PLACE, id="top_k"),
        pytest.param("check(*lists, docs.shape[0])", "lists[1]", IN_PLACE, id="check"),
    ],
)
def test_arrays_rewritten_by_another_thread_are_never_read_out_of_bounds(call, target, rewrite):
    # The call checks the arrays, then reads them without the interpreter lock while another
    # thread writes hostile values into them or swaps them: a wrong answer or a ValueError is
    # allowed, a read outside the arrays is not.
    body = RACE.format(target=target, rewrite=rewrite, call=call)
    run_script(
        "from vevuvuviriv_pipeline._search import check, postings, top_k\n" + textwrap.dedent(body)
    )


FORK = """
    model = BM25(frequency="documents")
    model.train_texts(jieba, texts(100))
    before = (model.doc_count, model.dumps())
    big = texts(400000, repeat=3)
    token_lists = [[f"w{{i}}", f"v{{i % 777}}", "x", "y", "z"] * 4 for i in range({lists})]

    def run():
        {call}
    worker = threading.Thread(target=run)
    worker.start()
    # The call reads its arguments holding the interpreter lock, which this thread gets back
    # the moment the call releases it to work natively.
    time.sleep(0.1)
    assert worker.is_alive(), "the call ended before the fork: make it longer"
    pid = os.fork()
    if pid == 0:
        try:
            state = (model.doc_count, model.dumps())
            model.encode_texts(jieba, ["北京大学"])
            model.train_texts(jieba, ["北京大学的学生"])
            outcome = "usable, as before" if state == before else "usable, changed"
        except RuntimeError as error:
            outcome = "refused: " + str(error)
        print(outcome, flush=True)
        os._exit(0)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, signal.SIGKILL)
        print("the child hung", flush=True)
    worker.join()
"""


@pytest.mark.parametrize(
    ("call", "outcome"),
    [
        # Training only reads the encoder until its last step: the child has it as before.
        ("model.train_texts(jieba, big)", "usable, as before"),
        ("model.encode_texts(jieba, big, train=True)", "usable, as before"),
        ("model.encode_texts(jieba, big)", "usable, as before"),
        # train_many may change the encoder at any moment: the child cannot trust it.
        ("model.train_many(token_lists)", "refused: this BM25 was being changed by another"),
    ],
)
def test_a_fork_while_another_thread_holds_an_encoder_leaves_the_child_able_to_go_on(call, outcome):
    out = run_script(FORK.format(call=call, lists=10**6 if "token_lists" in call else 0))
    assert outcome in out, out


INTERRUPT = """
    model = BM25(frequency="documents")
    model.train_texts(jieba, texts(1000))
    before = (model.doc_count, model.dumps())
    many = texts(10**6, repeat=4)  # a cut phase well past the signal, on a fast idle machine too
    inside = []

    def handler(signum, frame):
        # A call on the encoder from here, during a call that holds it, is refused at once
        # (waiting would never end); after the call it works.
        try:
            model.doc_count
            inside.append(False)
        except RuntimeError:
            inside.append(True)
        raise KeyboardInterrupt
    {install}
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        {call}
        print("not interrupted")
    except KeyboardInterrupt:
        print(f"stopped {{time.monotonic() - start - 0.5:.2f}} s after the signal")
    timer.join()
    assert (model.doc_count, model.dumps()) == before, "the call changed the encoder"
    print("inside the call:", inside)
"""

HANDLER = "signal.signal(signal.SIGINT, handler)"


@pytest.mark.parametrize(
    ("call", "install"),
    [
        ("model.train_texts(jieba, many)", HANDLER),
        ("model.encode_texts(jieba, many)", HANDLER),
        ("model.encode_texts(jieba, many, kind='queries')", HANDLER),
        ("model.encode_texts(jieba, many, train=True)", HANDLER),
        # Python's own handler: KeyboardInterrupt, nothing trained.
        ("model.train_texts(jieba, many)", "pass"),
        ("model.encode_texts(jieba, many, train=True)", "pass"),
    ],
)
def test_ctrl_c_stops_a_texts_call_between_chunks_and_changes_nothing(call, install):
    out = run_script(INTERRUPT.format(call=call, install=install))
    assert "stopped" in out, out
    if install == HANDLER:
        assert "inside the call: [True]" in out, out
