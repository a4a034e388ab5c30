"""Reliability of the module under threads, repetition, failures and large inputs.

The default run takes a few seconds. VEVU_LONG=1 runs the long versions (8 threads x 1e5 cuts,
1e5 repetitions, 1e3 constructions on the default data) and prints their figures with -s:

    VEVU_LONG=1 .venv/bin/python -m pytest -s tests/python/test_reliability.py

VEVU_HUGE=1 adds the refusal of sentences of 4 GiB of UTF-8 (about 5 GB of memory).
"""

import gc
import os
import threading
import tracemalloc
from pathlib import Path

import pytest
from support import HMM
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_data import cache_dir, default_paths

LONG = os.environ.get("VEVU_LONG") == "1"

YI = "\u4e00"  # 一
ER = "\u4e8c"  # 二

SMALL_DICT = (
    "中华人民共和国 50 nt\n中华 80 nz\n华人 30 n\n人民 200 n\n共和国 60 n\n共和 40 nz\n"
    "中国 300 ns\n北京大学 20 nt\n北京 300 ns\n大学 200 n\n京大学 1 n\n研究生 40 n\n"
    "研究 200 vn\n生命 100 n\n起源 50 n\n的 1000 uj\n"
)

SENTENCES = [
    "中华人民共和国的北京大学研究生命起源",
    "我们在北京大学学习, 你好 abc3.14 区块链。",
    "",
    " \t\n",
    "emoji \U0001f600\U0001f600 and 数字 1234567890.1.2",
    "他说：“研究生命的起源”，然后离开了。",
    YI * 40 + "北京" * 30,
]


# The five data files of the small segmenter, by Jieba's keyword arguments.
SMALL_FILES = {
    "dict_path": SMALL_DICT,
    "hmm_path": HMM,
    "user_dict_path": "云计算\n",
    "idf_path": "北京 2.5\n",
    "stop_word_path": "的\n",
}


@pytest.fixture(scope="module")
def small_paths(tmp_path_factory, write_data_files):
    return write_data_files(tmp_path_factory.mktemp("small"), **SMALL_FILES)


def run_threads(count, target):
    """Runs target(i) on `count` threads started together; re-raises the first failure."""
    errors = []
    barrier = threading.Barrier(count)

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_files(*folders) -> list[str]:
    """The files under folders this process holds open. Not a count of every descriptor:
    threads that earlier tests left running (a Dask cluster's monitor reading /proc, a Milvus
    client's sockets) open and close their own meanwhile."""
    roots = [str(Path(folder).resolve()) + os.sep for folder in folders]
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # closed since the listing (the listing's own among them)
            continue
        if any(target.startswith(root) for root in roots):
            held.append(target)
    return sorted(held)


def growth(step, repeat):
    """Runs `step` repeat/10 times to warm up, then `repeat` times; returns the growth of
    traced Python memory and of the resident set over the measured runs, in bytes. Only
    memory allocated under this file's frames counts as traced: threads that earlier tests
    left running (a Milvus client's, say) allocate meanwhile, and are not the step's."""
    tracemalloc.start(64)
    mine = [tracemalloc.Filter(True, __file__, all_frames=True)]
    try:
        for i in range(max(1, repeat // 10)):
            step(i)
        gc.collect()
        before, rss0 = tracemalloc.take_snapshot().filter_traces(mine), rss_bytes()
        for i in range(repeat):
            step(i)
        gc.collect()
        after, rss1 = tracemalloc.take_snapshot().filter_traces(mine), rss_bytes()
    finally:
        tracemalloc.stop()
    traced = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    if LONG:
        rss = (rss1 - rss0) / 2**20
        print(f"\n{step.__name__}: {repeat} runs, traced {traced:+d} B, RSS {rss:+.2f} MiB")
    return traced, rss1 - rss0


# ---- Threads ------------------------------------------------------------------------------------


def test_threads_cutting_one_segmenter_match_a_sequential_run(default_jieba):
    per_thread = 100_000 if LONG else 300
    expected = [(default_jieba.cut(s), default_jieba.cut_for_search(s)) for s in SENTENCES]

    def cutter(t):
        for i in range(per_thread):
            k = (i + t) % len(SENTENCES)
            sentence = SENTENCES[k]
            if i % 2:
                assert default_jieba.cut_for_search(sentence) == expected[k][1], sentence
            else:
                assert default_jieba.cut(sentence) == expected[k][0], sentence

    run_threads(8, cutter)


def test_threads_cutting_batches_with_one_segmenter_match_a_sequential_run(default_jieba):
    # Batches of one small chunk and of several, which share the worker pool between threads.
    batches = [SENTENCES, SENTENCES * 400, [SENTENCES[1]] * 3]
    expected = [(default_jieba.cut_many(b), default_jieba.cut_for_search_many(b)) for b in batches]

    def cutter(t):
        for i in range(2_000 if LONG else 20):
            k = (i + t) % len(batches)
            if i % 2:
                assert default_jieba.cut_for_search_many(batches[k]) == expected[k][1]
            else:
                assert default_jieba.cut_many(batches[k]) == expected[k][0]

    run_threads(8, cutter)


def test_threads_alternating_long_and_short_sentences_match_a_sequential_run(default_jieba):
    # A sentence past the size of the per-thread storage kept between calls, then short ones.
    long_sentence = "中华人民共和国北京大学研究生命起源abc123的" * 3_000
    sentences = [long_sentence, SENTENCES[0], SENTENCES[1], long_sentence[:-7], SENTENCES[4]]
    expected = [default_jieba.cut(s) for s in sentences]

    def cutter(t):
        for i in range(12 if LONG else 4):
            k = (i + t) % len(sentences)
            assert default_jieba.cut(sentences[k]) == expected[k]

    run_threads(4, cutter)


def test_a_cut_run_by_a_finalizer_during_a_cut_is_correct(small_paths):
    seg = Jieba(**small_paths)
    expected = [seg.cut(s) for s in SENTENCES]
    nested = []

    class Cyclic:
        """Garbage that only the collector frees. Its finalizer cuts and leaves new garbage,
        so that the next collection, wherever it starts (in a cut's result list, say), cuts."""

        def __init__(self):
            self.me = self

        def __del__(self):
            nested.append(seg.cut(SENTENCES[1]) == expected[1])
            if len(nested) < 2_000:
                Cyclic()

    threshold = gc.get_threshold()
    gc.set_threshold(1)  # collect at almost every allocation of a container
    try:
        Cyclic()
        for i in range(500):
            k = i % len(SENTENCES)
            # Takes every list from the interpreter's free list, so that the result list is a
            # fresh allocation, which starts a collection.
            drain = [[] for _ in range(100)]
            assert seg.cut(SENTENCES[k]) == expected[k]
            del drain
    finally:
        gc.set_threshold(*threshold)
        nested.extend([True] * 2_000)  # stops the chain
        gc.collect()
    assert all(nested)


def test_segmenters_built_and_dropped_while_others_cut(small_paths, tmp_path):
    cutters = [Jieba(**small_paths), Jieba(**small_paths)]
    expected = [cutters[0].cut(s) for s in SENTENCES]
    missing = dict(small_paths, stop_word_path=str(tmp_path / "absent.txt"))
    rounds = 2_000 if LONG else 60
    done = threading.Event()

    def work(i):
        if i < 2:  # builders: good and failing constructions, each dropped at once
            try:
                for r in range(rounds):
                    if (r + i) % 3 == 0:
                        with pytest.raises(FileNotFoundError):
                            Jieba(**missing)
                    else:
                        built = Jieba(**small_paths)
                        assert built.cut(SENTENCES[0]) == expected[0]
                        del built
            finally:
                done.set()
        else:
            seg = cutters[i % 2]
            n = 0
            while not done.is_set() or n < 50:
                k = n % len(SENTENCES)
                assert seg.cut(SENTENCES[k]) == expected[k]
                n += 1

    run_threads(6, work)


def test_a_call_keeps_its_segmenter_alive_after_the_last_reference_goes(small_paths):
    seg = Jieba(**small_paths)
    sentence = "中华人民共和国的北京大学" * 10_000
    expected = seg.cut(sentence)
    results = []
    worker = threading.Thread(target=lambda cut: results.append(cut(sentence)), args=(seg.cut,))
    worker.start()
    del seg  # the bound method held by the thread is now the only owner
    gc.collect()
    worker.join()
    assert results == [expected]


def test_bm25_shared_by_threads_ends_as_a_sequential_run(tmp_path):
    docs_per_thread = 3_000 if LONG else 200
    threads = 6

    def documents(t):
        return [
            [f"w{(t * 7 + i * j) % 97}" for j in range(1 + (i % 9))] for i in range(docs_per_thread)
        ]

    shared = BM25(0.7, 1.4)
    shared.train(["seed"])

    def worker(t):
        for i, doc in enumerate(documents(t)):
            if t % 2:
                shared.train([int(w[1:]) for w in doc])  # ids share entries with digit strings
            else:
                shared.train(doc)
            if i % 10 == 0:
                encoded = shared.encode_document(doc)
                assert list(encoded) == sorted(encoded)
                assert all(0.0 < w < 1.0 for w in encoded.values())
                query = shared.encode_query(doc)
                assert abs(sum(query.values()) - 1.0) < 1e-9

    run_threads(threads, worker)

    sequential = BM25(0.7, 1.4)
    sequential.train(["seed"])
    for t in range(threads):
        for doc in documents(t):
            sequential.train([int(w[1:]) for w in doc] if t % 2 else doc)
    shared.dump(str(tmp_path / "shared.json"))
    sequential.dump(str(tmp_path / "sequential.json"))
    assert (tmp_path / "shared.json").read_bytes() == (tmp_path / "sequential.json").read_bytes()
    probe = ["w1", "w50", "seed", "none"]
    assert shared.encode_document(probe) == sequential.encode_document(probe)
    assert shared.encode_query(probe) == sequential.encode_query(probe)


def test_threads_training_and_encoding_texts_match_a_sequential_run(default_jieba):
    # Trainers share one encoder (the encoder's lock serialises them), encoders read another
    # while each call runs its own native threads from the shared pool.
    per_thread = 2_000 if LONG else 30
    batches = [SENTENCES[k:] + SENTENCES[:k] for k in range(len(SENTENCES))]
    frozen = BM25()
    frozen.train_texts(default_jieba, SENTENCES * 3)
    expected = [frozen.encode_texts(default_jieba, batch, kind="queries") for batch in batches]
    shared = BM25(frequency="documents")

    def worker(t):
        for i in range(per_thread):
            k = (i + t) % len(batches)
            if t % 2:
                shared.train_texts(default_jieba, batches[k], threads=2)
            else:
                rows = frozen.encode_texts(default_jieba, batches[k], kind="queries", threads=2)
                assert (rows != expected[k]).nnz == 0

    run_threads(8, worker)
    sequential = BM25(frequency="documents")
    for t in range(1, 8, 2):
        for i in range(per_thread):
            sequential.train_texts(default_jieba, batches[(i + t) % len(batches)])
    assert shared.dumps() == sequential.dumps()


# ---- Resources ----------------------------------------------------------------------------------

TRACED_SLACK = 64 * 1024
RSS_SLACK = 4 * 2**20


def test_cutting_repeatedly_keeps_memory_flat(default_jieba):
    def cut(i):
        sentence = SENTENCES[i % len(SENTENCES)]
        default_jieba.cut(sentence)
        default_jieba.cut_for_search(sentence.encode())

    traced, rss = growth(cut, 100_000 if LONG else 5_000)
    assert traced < TRACED_SLACK and rss < RSS_SLACK


def test_cutting_batches_repeatedly_keeps_memory_flat(default_jieba):
    def cut_batch(i):
        batch = SENTENCES[i % 3 : i % 3 + 3]
        (default_jieba.cut_for_search_many if i % 2 else default_jieba.cut_many)(batch)
        if i % 1000 == 0:  # and failed calls, one of them after a long text
            for bad in (["北京" * 5000, None], [SENTENCES[0], "\udc80"]):
                try:
                    default_jieba.cut_many(bad)
                except (TypeError, UnicodeEncodeError):
                    pass

    traced, rss = growth(cut_batch, 100_000)
    assert traced < TRACED_SLACK and rss < RSS_SLACK


def test_texts_to_vectors_repeatedly_keep_memory_flat(default_jieba):
    def index(i):
        model = BM25(frequency="documents")
        model.encode_texts(default_jieba, SENTENCES[i % 3 :], train=True, threads=2)
        model.encode_texts(default_jieba, SENTENCES[:2], kind="queries", threads=1)

    # Traced Python memory is not checked here: these calls show single blocks of 288 KiB to
    # 2.6 MiB traced from inside the call in some measuring windows and not in others, not
    # growing with the number of calls; the resident set tells a leak.
    _traced, rss = growth(index, 100_000 if LONG else 2_000)
    assert rss < RSS_SLACK


def test_dump_and_load_repeatedly_keep_memory_flat(tmp_path):
    model = BM25()
    for i in range(200):
        model.train([f"t{i % 50}", f"u{i % 7}", str(i)])
    path = str(tmp_path / "model.json")

    def dump_load(i):
        model.dump(path)
        with open(path, encoding="utf-8") as f:
            BM25().load(f.read())
        if i % 100 == 0:
            try:
                BM25().load('{"_doc_count": 1}')
            except RuntimeError:
                pass

    traced, rss = growth(dump_load, 100_000 if LONG else 1_000)
    assert traced < TRACED_SLACK and rss < RSS_SLACK


def test_construction_repeatedly_keeps_memory_flat(small_paths, tmp_path):
    paths = default_paths() if LONG else small_paths
    missing = dict(small_paths, stop_word_path=str(tmp_path / "absent.txt"))

    def construct(i):
        Jieba(**paths).cut(SENTENCES[0])
        try:
            Jieba(**missing)
        except FileNotFoundError:
            pass

    traced, rss = growth(construct, 1_000 if LONG else 100)
    assert traced < TRACED_SLACK and rss < RSS_SLACK


def test_failed_constructions_leave_no_file_open(small_paths, tmp_path, write_data_files):
    folders = {}
    for name, texts in {
        "bad_dict": {"dict_path": "中国 3\n"},
        "empty_dict": {"dict_path": ""},
        "bad_hmm": {"hmm_path": HMM.replace("华:-3", "华:-3,,")},
        "short_hmm": {"hmm_path": "".join(HMM.splitlines(keepends=True)[:-2])},
    }.items():
        (tmp_path / name).mkdir()
        folders[name] = write_data_files(tmp_path / name, **{**SMALL_FILES, **texts})
    absent = str(tmp_path / "absent.txt")
    cases = [(folders[name], ValueError) for name in folders]
    for key in ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path"):
        cases.append((dict(small_paths, **{key: absent}), FileNotFoundError))
        cases.append((dict(small_paths, **{key: absent + "\0x"}), ValueError))
        cases.append((dict(small_paths, **{key: str(tmp_path)}), IsADirectoryError))
    cases.append(
        (dict(small_paths, user_dict_path=";" + small_paths["user_dict_path"]), FileNotFoundError)
    )

    roots = (tmp_path, Path(small_paths["dict_path"]).parent, cache_dir())
    for _ in range(20):
        for kwargs, error in cases:
            with pytest.raises(error):
                Jieba(**kwargs)
    Jieba(**small_paths)
    assert open_files(*roots) == []


# ---- Limits ---------------------------------------------------------------------------------


def test_deep_json_nesting_is_refused_without_a_crash(capfd):
    model = '"_b": 0.5, "_doc_count": 1, "_doc_length_average": 1.0, "_k1": 1.0'
    cases = [
        ("[" * 100_000, False),
        ("{" + '"a":' * 100_000, False),
        ('{"_doc_token_frequency": {}, "x": ' + "[" * 511 + "]" * 511 + ", " + model + "}", True),
        ('{"_doc_token_frequency": {}, "x": ' + "[" * 512 + "]" * 512 + ", " + model + "}", False),
    ]
    for text, loads in cases:
        bm25 = BM25()
        if loads:
            bm25.load(text)
            assert bm25.b() == 0.5
        else:
            with pytest.raises(RuntimeError, match="load doc_count failed"):
                bm25.load(text)
    assert "Nesting deeper than 512 levels" in capfd.readouterr().err


def test_words_beyond_the_longest_word_length_are_never_one_word(tmp_path, write_data_files):
    dict_text = SMALL_DICT + YI * 600 + " 9 m\n" + ER * 512 + " 9 m\n"
    texts = {**SMALL_FILES, "dict_path": dict_text, "user_dict_path": ER * 513 + "\n"}
    seg = Jieba(**write_data_files(tmp_path, **texts))
    cases = [
        (ER * 512, True),  # exactly the longest length: found
        (ER * 513, False),  # a user word one longer: never matched
        (YI * 600, False),
        (YI * 600 + ER * 512, False),
    ]
    for sentence, whole in cases:
        words = seg.cut(sentence)
        assert "".join(words) == sentence
        assert (ER * 512 in words) == (ER * 512 in sentence)
        assert (words == [sentence]) == whole
        search = seg.cut_for_search(sentence)
        assert [w for w in search if w in words] == words


def test_a_long_sentence_without_separators_cuts_whole(default_jieba):
    unit = "中华人民共和国北京大学研究生命起源abc123的" + YI * 5
    sentence = unit * ((2_000_000 if LONG else 20_000) // len(unit))
    words = default_jieba.cut(sentence)
    assert "".join(words) == sentence
    assert len(default_jieba.cut_for_search(sentence)) >= len(words)


@pytest.mark.skipif(os.environ.get("VEVU_HUGE") != "1", reason="needs 5 GB: VEVU_HUGE=1")
def test_sentences_of_4_gib_are_refused(small_paths):
    seg = Jieba(**small_paths)
    for make in (lambda: "a" * 2**32, lambda: "中" * (2**32 // 3 + 1)):  # UTF-8: 4 GiB, 4 GiB + 2
        sentence = make()
        with pytest.raises(ValueError):
            seg.cut(sentence)
        with pytest.raises(ValueError):
            seg.cut_for_search(sentence)
        for batch in (seg.cut_many, seg.cut_for_search_many):
            with pytest.raises(ValueError, match=r"^texts\[1\]: sentence too long to cut"):
                batch(["北京", sentence])
        del sentence
