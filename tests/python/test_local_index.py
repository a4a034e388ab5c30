"""The local index: its searches against BM25.scores, the build switch that searches never see
half done, runs killed or failing on a full disk, two runs at once, and damaged files."""

import json
import os
import pickle
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from support import live_segments
from vevuvuviriv import BM25
from vevuvuviriv_cli import main
from vevuvuviriv_pipeline import (
    LocalIndex,
    LocalSearcher,
    MilvusStore,
    NotIndexed,
    PipelineError,
    Tokenizer,
    searcher,
)
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.folder import CURRENT, LOCK, MARKER, TEMP_PREFIX
from vevuvuviriv_pipeline.hit import Hit, Unread
from vevuvuviriv_pipeline.segmented import IndexWriter
from vevuvuviriv_pipeline.segments import SegmentError

TESTS = Path(__file__).resolve().parent
# Documents with repeats (equal scores, so ties by id show), a line without tokens and a
# line of stop words only.
DOCS = [
    "北京有很多博物馆，故宫博物院每天都吸引大批游客。",
    "今天的天气很好，我们去公园散步。",
    "周末我们去自然博物馆看恐龙化石。",
    "，。！",
    "北京有很多博物馆，故宫博物院每天都吸引大批游客。",
    "健康饮食要多吃蔬菜和水果。",
    "今天的天气很好，我们去公园散步。",
    "博物馆",
    "的",
    "北京的公园和博物馆",
]
QUERIES = ["博物馆", "北京 公园 天气", "火星", "，", "健康的饮食", "博物馆 博物馆 北京"]


@pytest.fixture()
def indexed(tmp_path, tokenizer):
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(DOCS, store=store, tokenizer=tokenizer)
    return store


def test_search_equals_bm25_scores_ties_by_id(indexed, tokenizer):
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        assert index.documents == len(DOCS) - 2  # "，。！" and "的" have no token
        model = BM25()
        model.load(index.model_json)
        rows = model.encode_texts(tokenizer.jieba(), DOCS)
        queries = index.encode(QUERIES)
        expected = BM25.scores(queries, rows)
        for k in (1, 3, 20):
            results = index.search(QUERIES, k)
            for q, hits in enumerate(results):
                shared = [d for d in range(len(DOCS)) if expected[q, d] > 0]
                best = sorted(shared, key=lambda d: (-expected[q, d], d))[:k]
                assert [h.position for h in hits] == best, (QUERIES[q], k)
                assert [h.score for h in hits] == expected[q, best].tolist()
                assert [(h.file, h.line, h.text) for h in hits] == [
                    ("<texts>", d + 1, DOCS[d]) for d in best
                ]
        first = index.search(["故宫"], 3)[0]
        assert [h.position for h in first] == [0, 4]  # the same text twice: the lower id first
        assert first[0].score == first[1].score
        assert index.search([], 5) == [] and index.search(["火星", "，"], 5) == [[], []]
        with pytest.raises(PipelineError, match="k must be at least 1"):
            index.search(["x"], 0)


def test_hits_alike_with_tokens_looked_up_and_with_the_whole_model(indexed, tokenizer, monkeypatch):
    """A searcher weighs with its tokens looked up in the model file until those lookups cost
    what parsing the whole model does, then with the whole model: the same hits either way."""
    queries = [*QUERIES, "健康 天气 火星", "博物馆"]
    monkeypatch.setattr(searcher, "LOOKUP_BYTES", 1)  # lookups for a byte each: never the whole
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as looking_up:
        expected = looking_up.search(queries, 5)
        assert looking_up.query_model(queries) is not looking_up.model
        assert looking_up.query_model(queries) is looking_up.model  # once parsed, used
        assert looking_up.search(queries, 5) == expected
    monkeypatch.setattr(searcher, "LOOKUP_BYTES", 10**9)  # no lookup fits: the whole at once
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as whole:
        assert whole.query_model(queries[:1]) is whole.model
        assert whole.search(queries, 5) == expected
        assert [whole.search([q], 5)[0] for q in queries] == expected


def test_a_hits_text_is_read_when_asked_for_even_after_the_searcher_moved_on(indexed, tokenizer):
    index = LocalSearcher(indexed.path, tokenizer=tokenizer)
    hits = index.search(["博物馆"], 10)[0]
    assert all(isinstance(h.__dict__["_unread"], Unread) for h in hits)  # none read yet
    first = hits[0]
    assert first.text == DOCS[first.position] and first.__dict__["text"] == first.text
    assert "_unread" not in first.__dict__
    index.close()  # the segment stays mapped while a hit needs it
    assert [h.text for h in hits] == [DOCS[h.position] for h in hits]
    copied = pickle.loads(pickle.dumps(hits))
    assert copied == hits and copied[1].__dict__["text"] == DOCS[hits[1].position]
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as again:
        unread = again.search(["博物馆"], 10)[0]
        assert pickle.loads(pickle.dumps(unread)) == hits  # pickling reads the text
    for state in ({"text": "t"}, {"_text": "t"}):  # as pickled before, with either name
        earlier = Hit.__new__(Hit)
        earlier.__setstate__({"position": 1, "score": 0.5, "file": "f", "line": 2, **state})
        assert earlier == Hit(1, 0.5, "f", 2, "t")
    assert Hit(1, 0.5, "f", 2, Unread(lambda doc: f"read {doc}", 7)).text == "read 7"
    # as a search makes its hits: from the readers of the fields
    made = Hit.maker(lambda d: d, str, lambda d: d + 1, lambda d: "k")(1, 0.5, "t")
    assert made == Hit(1, 0.5, "1", 2, "t", "k")
    assert repr(made) == repr(Hit(1, 0.5, "1", 2, "t", "k"))


def test_the_hits_of_a_query_read_their_texts_together(indexed, tokenizer, monkeypatch):
    """The first text asked for reads the page's texts in one call; when that call fails (a
    damaged block of another hit), each hit still reads its own."""
    from vevuvuviriv_pipeline import segments

    calls = []
    texts = segments.Segment.texts
    monkeypatch.setattr(
        segments.Segment, "texts", lambda self, docs: calls.append(docs) or texts(self, docs)
    )
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        hits = index.search(["博物馆"], 10)[0]
        assert len(hits) > 1 and [h.text for h in hits] == [DOCS[h.position] for h in hits]
        assert len(calls) == 1 and len(calls[0]) == len(hits)

        def damaged(self, docs):
            raise segments.SegmentError("text_blocks: damaged")

        monkeypatch.setattr(segments.Segment, "texts", damaged)
        hits = index.search(["博物馆"], 10)[0]
        assert [h.text for h in hits] == [DOCS[h.position] for h in hits]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="reads /proc/self/maps")
@pytest.mark.parametrize("texts", [False, True])
def test_hits_dropped_unmap_the_index_without_a_garbage_collection(indexed, tokenizer, texts):
    """Hits keep their segments mapped while they may read a text, and free them with the last
    hit by reference counting (no cycle): an index on a removable disk unmounts once its
    searcher is closed and its hits are gone."""
    import gc

    def mapped() -> bool:
        return str(Path(indexed.path).resolve()) in Path("/proc/self/maps").read_text()

    gc.collect()
    gc.disable()
    try:
        with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
            hits = index.search(["博物馆", "天气"], 10, texts=texts)
        assert mapped() is not texts  # hits with their texts unread may still read them
        del hits, index
        assert not mapped()
    finally:
        gc.enable()


def test_texts_read_with_the_ranking_are_the_texts_read_when_asked_for(tmp_path, tokenizer):
    """search(texts=True) reads every hit's text in the ranking's call: the same hits. A hit
    whose text block is damaged still ranks, and raises when its text is asked for, alone."""
    docs = [f"第{i}条 博物馆的学生今天天气很好" * (1 + i % 7) for i in range(400)]
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(docs, store=store, tokenizer=tokenizer)
    queries = ["博物馆", "399 天气", "天气 学生", "火星"]
    with LocalSearcher(store.path, tokenizer=tokenizer) as index:
        lazy = index.search(queries, 10)
        assert index.search(queries, 10, texts=True) == lazy
        assert list(index.search_iter(queries, 10, 2, texts=True)) == lazy
        eager = index.search(["399 天气"], 3, texts=True)[0]
        assert all("_unread" not in h.__dict__ for h in eager)  # nothing left to read
        with pytest.raises(TypeError, match="texts must be True or False"):
            index.search(queries, 10, texts=1)
    blocks = next(Path(store.path).glob("seg-*/segment/text_blocks"))
    data = bytearray(blocks.read_bytes())
    data[len(data) - 8] ^= 0x20  # in the last block's frame: document 399's
    blocks.write_bytes(bytes(data))
    with LocalSearcher(store.path, tokenizer=tokenizer) as index:
        hits = index.search(["399 天气"], 3, texts=True)[0]
        assert hits[0].position == 399 and [h.position for h in hits] == [
            h.position for h in lazy[1][:3]
        ]
        with pytest.raises(SegmentError, match="text_blocks"):
            hits[0].text  # noqa: B018
        assert [h.text for h in hits[1:]] == [docs[h.position] for h in hits[1:]]


def test_search_iter_streams_batches_with_the_hits_of_one_call(indexed, tokenizer, monkeypatch):
    """A long list of queries is worked on a batch at a time, lazily, with the same hits."""
    queries = QUERIES * 3
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        expected = index.search(queries, 3)
        batches = []
        search = LocalSearcher._search

        def counted(self, batch, k, texts):
            batches.append(len(batch))
            return search(self, batch, k, texts)

        monkeypatch.setattr(LocalSearcher, "_search", counted)
        results = index.search_iter(queries, 3, batch=2)
        assert batches == [] and next(results) == expected[0] and batches == [2]
        assert [expected[0], *results] == expected
        assert batches == [2] * (len(queries) // 2) + [1] * (len(queries) % 2)
    results = pl.search_iter(queries, store=indexed, k=3, tokenizer=tokenizer)
    assert list(results) == expected


@pytest.mark.parametrize(
    ("given", "kind", "where"),
    [
        (None, LocalIndex, "vevuvuviriv-index"),
        ("my-index", LocalIndex, "my-index"),
        (Path("sub/folder"), LocalIndex, "sub/folder"),
        ("news.db", MilvusStore, "news.db"),
        (Path("news.db"), MilvusStore, "news.db"),
        ("http://host:19530", MilvusStore, "http://host:19530"),
    ],
)
def test_the_store_a_name_means(given, kind, where):
    store = pl.as_store(given)
    assert type(store) is kind and store.where == where
    assert pl.as_store(store) is store


def entries(folder):
    return sorted(os.listdir(folder))


def test_searches_read_the_previous_commit_until_the_switch(indexed, tokenizer):
    before = LocalSearcher(indexed.path, tokenizer=tokenizer)
    old_hits = before.search(["博物馆"], 10)
    old_segments = [Path(indexed.path) / live.name for live in before.segments]
    with IndexWriter(indexed.path, create=True, tokenizer=tokenizer) as writer:
        writer.add_texts(["只有天气"], file="new.txt")
        writer.flush()
        # Half written, a segment on the disk: a search opens the previous commit.
        with LocalSearcher(indexed.path, tokenizer=tokenizer) as during:
            assert during.search(["博物馆"], 10) == old_hits
        writer.commit()
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as after:
        assert after.search(["博物馆"], 10) == [[]]
        assert [h.file for h in after.search(["天气"], 10)[0]] == ["new.txt"]
    # The index opened before still answers from its segments, removed from the folder since.
    assert not any(p.exists() for p in old_segments)
    assert before.search(["博物馆"], 10) == old_hits
    before.close()
    names = entries(indexed.path)
    kinds = sorted(n.split("-")[0] for n in names if n not in (CURRENT, LOCK, MARKER))
    assert kinds == ["commit", "model", "seg"], names
    commit = (Path(indexed.path) / CURRENT).read_text()
    assert commit.startswith("commit-") and commit.strip() in names


def test_a_second_run_fails_at_once_naming_the_first(indexed, capsys):
    writer = IndexWriter(indexed.path)
    try:
        with pytest.raises(PipelineError, match=f"in use by process {os.getpid()} "):
            IndexWriter(indexed.path)
        status = main(["index", "-q", "--index", indexed.path, str(TESTS / "conftest.py")])
        err = capsys.readouterr().err
        assert status == 1 and err.count("\n") == 1 and f"process {os.getpid()}" in err
    finally:
        writer.close()
    IndexWriter(indexed.path).close()  # released: the next run goes ahead


def test_a_folder_of_other_files_is_not_taken(tmp_path):
    (tmp_path / "notes.txt").write_text("mine", encoding="utf-8")
    with pytest.raises(PipelineError, match="is not a vevuvuviriv index"):
        pl.index_texts(["北京"], store=LocalIndex(str(tmp_path)))
    assert entries(tmp_path) == ["notes.txt"]


def test_a_first_writer_that_commits_nothing_leaves_only_the_marker(tmp_path):
    with IndexWriter(tmp_path / "index", create=True) as writer:
        writer.add_texts(["北京"])
        writer.flush()
    assert entries(tmp_path / "index") == sorted([LOCK, MARKER])
    with pytest.raises(PipelineError, match="no index"):
        LocalSearcher(tmp_path / "index")


@pytest.fixture(scope="module")
def big_docs(tmp_path_factory):
    """Enough distinct lines that an index run takes a while (about 6 MB)."""
    path = tmp_path_factory.mktemp("big") / "big.txt"
    sample = [line for line in DOCS if len(line) > 3]
    with open(path, "w", encoding="utf-8") as out:
        for i in range(60000):
            out.write(f"{sample[i % len(sample)]}第{i}条，编号{i * 7919 % 100003}。\n")
    return path


def cli(*args):
    """The command line in a new process."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return [sys.executable, "-m", "vevuvuviriv_cli", *map(str, args)], env


def segment_of(store):
    """The folder of the first segment of the live commit."""
    return live_segments(store.path)[0]


def truncate(path, size):
    with open(path, "r+b") as file:
        file.truncate(size)


def model_of(s):
    folder = s.parent
    return (
        folder / json.loads((folder / (folder / CURRENT).read_text().strip()).read_text())["model"]
    )


def commit_of(s):
    return s.parent / (s.parent / CURRENT).read_text().strip()


def edit_commit(s, edit):
    """A hand edit of the live commit file that keeps it JSON."""
    commit = json.loads(commit_of(s).read_text())
    edit(commit)
    commit_of(s).write_text(json.dumps(commit), encoding="utf-8")


def replace_in(path, old, new):
    path.write_bytes(path.read_bytes().replace(old, new, 1))


def other_model(s):
    """A valid model of other statistics in the place of the commit's."""
    model = BM25()
    model.train_many([["北京"]])
    model_of(s).write_text(model.dumps(), encoding="utf-8")


def written_by_version(segment, version):
    """Every file of the segment with `version` in its header's version field (offset 16)."""
    for path in segment.iterdir():
        data = bytearray(path.read_bytes())
        data[16:20] = version.to_bytes(4, "little")
        path.write_bytes(bytes(data))


DAMAGE = [  # s: the folder of the live commit's first segment
    (lambda s: truncate(s / "segment" / "postings", 100), "postings"),
    (
        lambda s: truncate(s / "segment" / "terms", (s / "segment" / "terms").stat().st_size - 8),
        "terms",
    ),
    (lambda s: truncate(s / "segment" / "lengths", 0), "lengths"),
    (lambda s: (s / "segment" / "text_blocks").write_bytes(b"garbage"), "text_blocks"),
    (lambda s: truncate(s / "segment" / "text_offsets", 100), "text_offsets"),
    (lambda s: written_by_version(s / "segment", 1), "older format"),
    (lambda s: (s / "segment" / "key_offsets").unlink(), "key_offsets"),
    (lambda s: truncate(s / "ids.npy", 10), "ids.npy"),
    (lambda s: np.save(s / "ids.npy", np.zeros(3, dtype=np.int64)), "ids.npy"),
    # Consistent with everything but the checksum: ids of the same size and kind, other values.
    (lambda s: np.save(s / "ids.npy", np.load(s / "ids.npy") + 1), "ids.npy"),
    (lambda s: (s / "side.json").write_text('{"identity": "0", "crc32": {}}'), "side.json"),
    (lambda s: (s / "files.json").write_text("{garbage", encoding="utf-8"), "files.json"),
    (lambda s: model_of(s).write_text('{"_doc_count": "x"}'), "model-"),
    (other_model, "checksum"),
    (lambda s: commit_of(s).write_text("{garbage", encoding="utf-8"), "commit-"),
    (lambda s: commit_of(s).write_text("[]", encoding="utf-8"), "commit-"),
    (lambda s: edit_commit(s, lambda c: c["meta"].update(k1="1.2")), "commit-"),
    (lambda s: edit_commit(s, lambda c: c["statistics"].pop("total_length")), "commit-"),
    (lambda s: edit_commit(s, lambda c: c["segments"][0].update(name=7)), "commit-"),
    # Still JSON of the right kinds, and the counts of another index: only its checksum tells.
    (lambda s: replace_in(commit_of(s), b'"total_length": ', b'"total_length": 1'), "checksum"),
    (lambda s: replace_in(commit_of(s), b'"crc32": "', b'"crc32": "1'), "checksum"),
    (lambda s: shutil.rmtree(s), "missing"),
    (lambda s: (s.parent / CURRENT).write_text("build-gone\n"), "build-gone"),
    (lambda s: (s.parent / CURRENT).write_text("commit-999.json\n"), "commit-999.json"),
    (lambda s: (s.parent / CURRENT).write_text("../../etc\n"), CURRENT),
]


@pytest.mark.parametrize(("damage", "named"), DAMAGE)
def test_a_damaged_index_gives_one_line_naming_the_file(indexed, capsysbinary, damage, named):
    damage(segment_of(indexed))
    status = main(["search", "博物馆", "--index", indexed.path])
    captured = capsysbinary.readouterr()
    err = captured.err.decode()
    assert (status, captured.out) == (1, b""), err
    assert err.startswith("vevuvuviriv: error: ") and err.count("\n") == 1, err
    assert named in err and "run vevuvuviriv index" in err, err


@pytest.mark.parametrize(("damage", "named"), DAMAGE[:2] + DAMAGE[-2:])
def test_the_library_names_its_own_remedy_and_the_command_its_own(indexed, damage, named):
    """The library's text names index_files, never the command; the command names itself."""
    damage(segment_of(indexed))
    with pytest.raises(NotIndexed) as raised:
        pl.search(["博物馆"], store=indexed.path)
    error = raised.value
    assert named in str(error) and error.again and "vevuvuviriv index" not in str(error)
    assert str(error) == f"{error.problem}; index it again (index_files)"
    copied = pickle.loads(pickle.dumps(error))  # raised on a worker, it comes back whole
    assert (type(copied), str(copied), copied.again) == (NotIndexed, str(error), True)


def test_no_index_names_the_remedy_of_a_first_run(tmp_path):
    with pytest.raises(NotIndexed, match=r"; index into it first \(index_files\)$") as raised:
        pl.search(["博物馆"], store=str(tmp_path / "none"))
    assert not raised.value.again


def test_no_index_and_wrong_options_are_one_line(tmp_path, capsysbinary):
    cases = [
        (["search", "x", "--index", tmp_path / "none"], 1, "no index at"),
        (["search", "x", "--index", tmp_path], 1, "no index at"),
        (["index", TESTS / "conftest.py", "--name", "x"], 1, "--name names an index in a Milvus"),
        (["search", "x", "--index", tmp_path, "--store", "x.db"], 2, "not allowed with"),
    ]
    for argv, expected, message in cases:
        try:
            status = main([str(a) for a in argv])
        except SystemExit as usage:
            status = usage.code
        err = capsysbinary.readouterr().err.decode()
        assert status == expected and message in err, (argv, err)


def test_cli_index_then_search(tmp_path, capsysbinary, monkeypatch):
    docs = tmp_path / "docs.txt"
    docs.write_text("\n".join(DOCS) + "\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    assert main(["index", "docs.txt"]) == 0
    err = capsysbinary.readouterr().err.decode()
    assert err.startswith("indexed 8 documents (10 lines, ") and "into vevuvuviriv-index in" in err
    assert main(["search", "--json", "故宫", "-k", "5"]) == 0
    records = [json.loads(line) for line in capsysbinary.readouterr().out.decode().splitlines()]
    assert [(r["id"], r["file"], r["line"], r["text"]) for r in records] == [
        (0, "docs.txt", 1, DOCS[0]),
        (4, "docs.txt", 5, DOCS[4]),
    ]


def test_search_imports_neither_numpy_nor_milvus_nor_dask(indexed):
    probe = (
        "import sys\n"
        "from vevuvuviriv_cli import main\n"
        f"assert main(['search', '-q', '博物馆', '--index', {indexed.path!r}]) == 0\n"
        "heavy = {m.split('.')[0] for m in sys.modules} & {'pymilvus', 'dask', 'distributed',\n"
        "    'numpy', 'scipy'}\n"
        "milvus = 'vevuvuviriv_pipeline.stores.milvus.'\n"
        "registration = {milvus + 'store', milvus + 'connection'}  # the kind, what claims names\n"
        "heavy |= {m for m in sys.modules if m.startswith(milvus)} - registration\n"
        "print(sorted(heavy), file=sys.stderr)\n"
    )
    _, env = cli()
    done = subprocess.run(
        [sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=False
    )
    assert done.returncode == 0 and done.stderr == "[]\n", done.stderr


def test_indexes_without_texts(tmp_path, tokenizer):
    store = LocalIndex(str(tmp_path / "index"))
    summary = pl.index_texts(DOCS, store=store, tokenizer=tokenizer, keep_text=False)
    with LocalSearcher(store.path, tokenizer=tokenizer) as index:
        assert index.documents == summary.documents
        hits = index.search(["博物馆", "火星"], 3)
    assert hits[0] and all(h.text == "" and h.file == "<texts>" for h in hits[0])


def test_milvus_lite_ranks_as_the_local_index(tmp_path, tokenizer):
    pytest.importorskip("pymilvus")
    distinct = list(dict.fromkeys(DOCS))  # no two equal documents: no ties to order
    local, milvus = LocalIndex(str(tmp_path / "index")), MilvusStore(str(tmp_path / "m.db"))
    for store in (local, milvus):
        pl.index_texts(distinct, store=store, tokenizer=tokenizer)
    queries = ["博物馆", "北京 公园 天气", "健康的饮食", "火星"]
    for ours, theirs in zip(
        pl.search(queries, store=local, k=4), pl.search(queries, store=milvus, k=4), strict=True
    ):
        assert [(h.position, h.line, h.text) for h in ours] == [
            (h.position, h.line, h.text) for h in theirs
        ]
        assert [h.score for h in ours] == pytest.approx([h.score for h in theirs], rel=1e-6)


def test_a_commit_removed_while_opening_sends_the_reader_to_the_new_one(
    indexed, tokenizer, monkeypatch
):
    """The race of a reader with an index run: CURRENT read, then the commit it names switched
    out and its segments removed before the reader opens them."""
    from vevuvuviriv_pipeline import commits

    open_live = commits.open_live
    raced = []

    def racing(folder, entry):
        if not raced:
            raced.append(folder / entry["name"])
            pl.index_texts(["只有天气"], store=indexed, tokenizer=tokenizer)
        return open_live(folder, entry)

    monkeypatch.setattr(commits, "open_live", racing)
    with LocalSearcher(indexed.path, tokenizer=tokenizer) as index:
        assert not raced[0].exists()
        assert [Path(indexed.path) / s.name for s in index.segments] == live_segments(indexed.path)
        assert [h.text for h in index.search(["天气"], 5)[0]] == ["只有天气"]


def test_while_a_run_writes_searches_read_the_previous_build_and_a_second_run_stops(
    indexed, big_docs, capsysbinary
):
    with LocalSearcher(indexed.path) as index:
        before = index.search(["博物馆"], 5)
    command, env = cli("index", "-q", "--memory", "16M", "--index", indexed.path, big_docs)
    child = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    try:
        while not any(n.startswith(TEMP_PREFIX) for n in os.listdir(indexed.path)):
            assert child.poll() is None, child.stderr.read()
            time.sleep(0.005)
        status = main(["index", "-q", "--index", indexed.path, str(TESTS / "conftest.py")])
        second = capsysbinary.readouterr().err.decode()
        with LocalSearcher(indexed.path) as index:
            during = index.search(["博物馆"], 5)
        # Both came before the switch (and the lock goes only after it) unless CURRENT moved.
        in_time = (Path(indexed.path) / CURRENT).read_text().strip() == index.commit
    finally:
        _, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    if in_time:  # else the machine was too fast for the test to show anything
        assert status == 1 and f"in use by process {child.pid} " in second, second
        assert during == before
    with LocalSearcher(indexed.path) as index:
        assert index.documents == 60000 and index.search(["博物馆"], 5) != before


@pytest.mark.parametrize(("bigrams", "found"), [(False, []), (True, [0, 4])])
def test_search_cuts_queries_with_the_choices_the_index_stored(tmp_path, bigrams, found):
    # 宫博 is no word of the documents, only a bigram of 故宫博物院.
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(DOCS, store=store, tokenizer=Tokenizer.from_data(bigrams=bigrams))
    with LocalSearcher(store.path, tokenizer=Tokenizer.from_data()) as index:  # the default choices
        assert index.tokenizer.bigrams is bigrams
        assert [h.position for h in index.search(["宫博"], 5)[0]] == found


@pytest.mark.parametrize(
    ("array", "mapped"),
    [
        (np.arange(5, dtype=np.int32), True),
        (np.array([2**40, -1], dtype=np.int64), True),
        (np.array([0, 255], dtype=np.uint8), True),
        (np.array([7], dtype=np.uint16), True),
        (np.zeros(0, dtype=np.int32), True),
        (np.arange(3, dtype=">i4"), False),  # other forms: numpy reads them (or refuses)
        (np.arange(3, dtype=np.float64), False),
        (np.zeros((2, 2), dtype=np.int32), False),
    ],
)
def test_side_columns_are_mapped_without_numpy_in_the_plain_form(tmp_path, array, mapped):
    from vevuvuviriv_pipeline.commits import Mapped

    path = tmp_path / "column.npy"
    np.save(path, array)
    column = Mapped.open(path)
    assert (column is not None) == mapped
    if mapped:
        assert [column[i] for i in range(len(column))] == array.tolist()
        assert [column.item(-i - 1) for i in range(len(column))] == array.tolist()[::-1]
        assert column.dtype == array.dtype and column.offset == np.load(path, mmap_mode="r").offset
        assert np.array_equal(np.asarray(column), array)
        truncate(path, path.stat().st_size - 1)
        if len(array):
            assert Mapped.open(path) is None  # shorter than its header says: numpy refuses it
