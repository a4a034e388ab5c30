"""The pipeline behind `index` and `search`: byte ranges, the split-independent model and
vectors (two passes or one), Dask clusters (a worker killed included) and the Milvus Lite
store."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse
import vevuvuviriv
from support import assert_same_rows, live_segments
from vevuvuviriv_pipeline import LocalIndex, PipelineError, Tokenizer, settings
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.report import Silent
from vevuvuviriv_pipeline.runners import ClusterRunner, LocalRunner
from vevuvuviriv_pipeline.stores import MilvusStore
from vevuvuviriv_pipeline.stores.milvus import build as milvus_build
from vevuvuviriv_pipeline.stores.milvus import search as milvus_search
from vevuvuviriv_pipeline.stores.milvus.build import (
    LAST_COLUMN,
    TEXT_BYTES,
    fit_utf8,
    fold_last_column,
    fold_last_column_of_rows,
    sparse_rows,
)
from vevuvuviriv_pipeline.tasks import places
from vevuvuviriv_pipeline.text import InvalidText, range_texts, read_lines, read_range

distributed = pytest.importorskip("distributed")
pymilvus = pytest.importorskip("pymilvus")

# Lines of the kinds that matter to splitting: multi-byte characters, empty lines, a line
# of punctuation only (no token), a repeated line, a CR LF end and no final line feed.
LINES = [
    "北京有很多博物馆，故宫博物院每天都吸引大批游客。",
    "今天的天气很好，我们去公园散步。",
    "",
    "，。！",
    "健康饮食要多吃蔬菜和水果。",
    "周末我们去自然博物馆看恐龙化石。",
    "今天的天气很好，我们去公园散步。",
    "Milvus 2.5 支持稀疏向量检索",
]
CORPUS = ("\ufeff" + "\n".join(LINES[:5]) + "\r\n" + "\n".join(LINES[5:])).encode()
# Carriage returns: one before a line feed is dropped (of two, one stays), one inside a line
# stays, one ending the file's last line is dropped.
RETURNS = b"a\r\r\nb\rc\r\n\r\n\nlast\r"


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    folder = tmp_path_factory.mktemp("corpus")
    first, second = folder / "a.txt", folder / "b.txt"
    first.write_bytes(CORPUS)
    second.write_bytes(("\n".join(reversed(LINES)) + "\n").encode() * 3)
    return [str(first), str(second)]


@pytest.fixture()
def cluster(dask_client):
    return dask_client


@contextlib.contextmanager
def one_worker(client):
    """The session's cluster scaled to one worker while the block runs, then back to two."""
    client.cluster.scale(1)
    deadline = time.monotonic() + 60
    while len(client.scheduler_info()["workers"]) != 1:
        assert time.monotonic() < deadline, "the cluster did not scale to one worker"
        time.sleep(0.05)
    try:
        yield client
    finally:
        client.cluster.scale(2)
        client.wait_for_workers(2, timeout=60)


@pytest.mark.parametrize(
    ("data", "lines"), [(CORPUS, LINES), (RETURNS, ["a\r", "b\rc", "", "", "last"])]
)
def test_ranges_yield_every_line_once_wherever_they_split(tmp_path, data, lines):
    path = str(tmp_path / "lines.txt")
    Path(path).write_bytes(data)
    assert [text for _line, text, _size in read_lines(path)] == lines  # BOM and CR dropped
    readers = {
        "by line": lambda start, end: [text for _offset, text in read_range(path, start, end)],
        "in a block": lambda start, end: range_texts(path, start, end),
    }
    for name, read in readers.items():
        for size in (1, 2, 3, 7, 37, len(data) - 1, len(data), 4096):
            texts = []
            for start in range(0, len(data), size):
                texts += read(start, start + size)
            assert texts == lines, (name, size)


def test_a_bad_byte_is_located_the_same_by_lines_and_by_ranges(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes("第一行\n第二行\n".encode() + b"ab\xe4\xb8 cd\nok\n")
    message = f"{path}:3: invalid UTF-8 (byte 0xe4 at byte 3 of the line)"
    with pytest.raises(InvalidText) as sequential:
        list(read_lines(str(path)))
    assert str(sequential.value) == message
    for start in (0, 5, 19, 20):  # the bad line starts at byte 20
        for read in (read_range, range_texts):
            with pytest.raises(InvalidText) as ranged:
                list(read(str(path), start, 64))
            assert ranged.value.line is None and str(ranged.value.located()) == message


def run_passes(corpus, tokenizer, runner, part_bytes):
    """Both passes without a store: returns the model's JSON and every encoded part."""
    job = pl.Job(tokenizer)
    parts = pl.plan_parts(corpus, part_bytes)
    model, counts = runner.train(job, parts, Silent())
    encoded = []
    runner.encode(job, parts, model, places(parts, counts), Silent(), encoded.append)
    encoded.sort(key=lambda e: e.ids[0] if len(e) else -1)
    return pl.encoding.dumps(model.value.encoder), model.value, encoded


def assert_same_vectors(first, second):
    def flat(encoded):
        from scipy.sparse import vstack

        kept = [e for e in encoded if len(e)]
        ids = np.concatenate([e.ids for e in kept])
        lines = np.concatenate([e.lines for e in kept])
        return ids, lines, vstack([e.vectors for e in kept], format="csr")

    (ids1, lines1, v1), (ids2, lines2, v2) = flat(first), flat(second)
    assert np.array_equal(ids1, ids2) and np.array_equal(lines1, lines2)
    assert_same_rows(v1, v2)


def test_model_and_vectors_do_not_depend_on_workers_or_parts(corpus, tokenizer, cluster):
    reference_json, reference, reference_vectors = run_passes(
        corpus, tokenizer, LocalRunner(), 1 << 20
    )
    assert reference.lines == 4 * len(LINES)  # one copy in the first file, three in the second
    assert reference.documents == reference.lines - 8  # "" and "，。！" have no token
    variants = [
        (LocalRunner(), 37),  # parts split lines and characters
        (ClusterRunner(cluster), 1 << 20),
        (ClusterRunner(cluster), 37),
        (ClusterRunner(cluster), 113),
        (ClusterRunner(cluster, threads=2), 113),  # native threads within a task
    ]
    for runner, part_bytes in variants:
        model_json, _model, vectors = run_passes(corpus, tokenizer, runner, part_bytes)
        assert model_json == reference_json, part_bytes
        assert_same_vectors(vectors, reference_vectors)


@pytest.mark.parametrize("part_bytes", [37, 1 << 20])
def test_one_pass_gives_the_model_and_parts_of_the_two(corpus, tokenizer, part_bytes):
    reference_json, reference, reference_vectors = run_passes(
        corpus, tokenizer, LocalRunner(), part_bytes
    )
    parts = pl.plan_parts(corpus, part_bytes)
    encoded = []
    summary = pl.Summary(bytes=sum(part.size for part in parts))
    model = LocalRunner().one_pass(pl.Job(tokenizer), parts, Silent(), encoded.append, summary)
    assert pl.encoding.dumps(model.encoder) == reference_json
    assert (model.lines, model.documents, model.tokens) == (
        reference.lines,
        reference.documents,
        reference.tokens,
    )
    assert len(encoded) == 1  # the whole input in one write
    assert_same_vectors(encoded, reference_vectors)
    for field in ("files", "texts"):
        assert getattr(encoded[0], field) == [
            value for e in reference_vectors for value in getattr(e, field)
        ]


@pytest.mark.parametrize(
    ("mode", "drop_punctuation", "drop_stop_words", "bigrams"),
    [
        ("search", True, True, False),
        ("search", True, False, False),
        ("default", False, False, False),
        ("search", True, True, True),
        ("default", True, False, True),
    ],
)
def test_the_native_passes_equal_the_token_lists(
    corpus, mode, drop_punctuation, drop_stop_words, bigrams
):
    """The parts are cut, counted and weighed natively: the same model, documents and rows as
    train_many and encode_documents of the tokenizer's token lists."""
    tokenizer = Tokenizer.from_data(
        mode=mode,
        drop_punctuation=drop_punctuation,
        drop_stop_words=drop_stop_words,
        bigrams=bigrams,
    )
    model_json, model, encoded = run_passes(corpus, tokenizer, LocalRunner(), 37)
    lines = [text for path in corpus for _line, text, _size in read_lines(path)]
    tokens = tokenizer.tokens_many(lines)
    kept = [i for i, words in enumerate(tokens) if words]
    expected = vevuvuviriv.BM25(frequency="documents")
    expected.train_many(tokens)
    assert model_json == expected.dumps()
    assert (model.lines, model.documents) == (len(lines), len(kept))
    assert model.tokens == sum(map(len, tokens)) == model.encoder.doc_length_total
    assert model.encoder.vocabulary_size == len(json.loads(model_json)["_doc_token_frequency"])
    rows = expected.encode_documents([tokens[i] for i in kept])
    assert list(np.concatenate([e.ids for e in encoded])) == kept
    assert_same_rows(scipy.sparse.vstack([e.vectors for e in encoded], format="csr"), rows)


@pytest.mark.parametrize(("k1", "stored"), [(pl.K1_MAX, 2), (float("inf"), None)])
def test_documents_are_the_rows_with_weights_up_to_the_largest_k1(k1, stored):
    """A document is stored when its row has weights: every token weighs more than 0 up to
    K1_MAX, however long the document; past it the rows of documents with tokens can be
    empty, which the first pass's count catches."""
    job = pl.Job(Tokenizer.from_data(), k1=k1)
    part = pl.TextsPart(("北京", "北京 " * 5000, "，"))
    trained = pl.train_part(job, part)
    place = pl.Placement(0, 1, trained.documents)
    if stored is None:
        with pytest.raises(PipelineError, match="2 lines have tokens but 0 have weights"):
            pl.encode_part(job, part, trained, place)
    else:
        encoded = pl.encode_part(job, part, trained, place)
        assert list(encoded.ids) == [0, 1] and (encoded.vectors.data > 0).all()


def test_the_fixture_holds_what_the_choices_drop(corpus):
    """Stop words, and punctuation that is not one: each choice above changes the tokens."""
    lines = [text for _line, text, _size in read_lines(corpus[0])]
    counts = [
        sum(map(len, Tokenizer.from_data(drop_punctuation=p, drop_stop_words=s).tokens_many(lines)))
        for p, s in [(True, True), (True, False), (False, False)]
    ]
    assert counts == sorted(set(counts))


def test_an_index_reads_back_the_token_choices_it_was_made_with():
    made = Tokenizer.from_data(mode="default", drop_stop_words=False, bigrams=True)
    assert made.choices() == {
        "mode": "default",
        "drop_punctuation": True,
        "drop_stop_words": False,
        "bigrams": True,
    }
    assert Tokenizer.from_data().with_choices(made.choices()) == made
    # An index made before bigrams existed stored no such choice: it has none.
    old = {"mode": "search", "drop_punctuation": True, "drop_stop_words": True}
    assert Tokenizer.from_data(bigrams=True).with_choices(old) == Tokenizer.from_data()


def test_one_worker_cluster_and_ids_follow_the_input(corpus, tokenizer, cluster):
    _json, _model, reference = run_passes(corpus, tokenizer, LocalRunner(), 1 << 20)
    with one_worker(cluster) as client:
        _json, _model, encoded = run_passes(corpus, tokenizer, ClusterRunner(client), 50)
    assert_same_vectors(encoded, reference)
    first_file = [e for e in reference if e.files and e.files[0] == corpus[0]]
    # Ids count every line of the input; line numbers restart in each file.
    assert list(first_file[0].ids) == [0, 1, 4, 5, 6, 7]
    assert list(first_file[0].lines) == [1, 2, 5, 6, 7, 8]


def test_a_worker_killed_mid_indexing_changes_nothing(corpus, tokenizer, cluster, tmp_path):
    class KillOnce(Silent):
        killed = False

        def advance(self, nbytes, lines):
            if not self.killed:
                pids = cluster.run(os.getpid)
                os.kill(next(iter(pids.values())), signal.SIGKILL)
                self.killed = True

    single = MilvusStore(str(tmp_path / "single.db"))
    pl.index_files(corpus, store=single, tokenizer=tokenizer)
    killed = MilvusStore(str(tmp_path / "killed.db"))
    progress = KillOnce()
    pl.index_files(
        corpus,
        store=killed,
        tokenizer=tokenizer,
        cluster=cluster,
        part_bytes=40,
        progress=progress,
    )
    assert progress.killed
    cluster.wait_for_workers(2, timeout=60)
    first, second = single.open_collection(), killed.open_collection()
    assert first.model_json == second.model_json
    assert first.vectors() == second.vectors()


def test_workers_inserting_themselves_write_the_same_index(corpus, tokenizer, tmp_path):
    # A server takes a writer per worker; Milvus Lite takes several clients in one process,
    # so a cluster of threads shows the same road.
    single = MilvusStore(str(tmp_path / "single.db"))
    pl.index_files(corpus, store=single, tokenizer=tokenizer)
    shared = MilvusStore(str(tmp_path / "shared.db"))
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0"
        ) as local,
        distributed.Client(local) as client,
    ):
        summary = pl.index_files(
            corpus,
            store=shared,
            tokenizer=tokenizer,
            cluster=client,
            part_bytes=64,
            insert_from_workers=True,
        )
    assert summary.documents == 24 and summary.seconds["store"] > 0
    assert single.open_collection().vectors() == shared.open_collection().vectors()


def test_a_cluster_writes_the_local_index_of_one_process(corpus, tokenizer, cluster, tmp_path):
    """The workers write a segment a part, in any order; the index ranks and scores as the one
    process's, with the same model file, the documents in the same order."""
    single, spread = LocalIndex(str(tmp_path / "single")), LocalIndex(str(tmp_path / "spread"))
    pl.index_files(corpus, store=single, tokenizer=tokenizer)
    pl.index_files(corpus, store=spread, tokenizer=tokenizer, cluster=cluster, part_bytes=40)
    assert len(live_segments(spread.path)) > 1
    with pl.LocalSearcher(single.path) as first, pl.LocalSearcher(spread.path) as second:
        assert first.model_json == second.model_json
        assert first.documents == second.documents
    queries = ["博物馆", "天气 公园", "稀疏向量", "的"]
    assert pl.search(queries, store=single, k=50) == pl.search(queries, store=spread, k=50)


def test_store_search_ranks_by_the_dot_product(corpus, tokenizer, tmp_path):
    store = MilvusStore(str(tmp_path / "s.db"), "news")
    summary = pl.index_files(corpus, store=store, tokenizer=tokenizer)
    assert (summary.documents, summary.lines) == (24, 32)
    _json, model, encoded = run_passes(corpus, tokenizer, LocalRunner(), 1 << 20)
    queries = ["博物馆", "天气 公园", "稀疏向量", "，", "火星"]
    results = pl.search(queries, store=store, k=5, tokenizer=tokenizer)
    encoder = pl.encoding.loads(store.open_collection().model_json)
    for query, hits in zip(queries, results, strict=True):
        tokens = tokenizer.tokens(query)
        vector = pl.encoding.encode_query(encoder, tokens) if tokens else {}
        expected = {}
        for part in encoded:
            for row, doc_id in enumerate(part.ids):
                doc = part.vectors[[row]]
                score = sum(
                    vector.get(int(c), 0.0) * w for c, w in zip(doc.indices, doc.data, strict=True)
                )
                if score > 0:
                    expected[int(doc_id)] = score
        assert [h.position for h in hits if h.score > 0] == sorted(
            expected, key=lambda i: (-expected[i], i)
        )[: len(hits)] or len(set(expected.values())) < len(expected), query
        for hit in hits:
            assert hit.score == pytest.approx(expected[hit.position], rel=1e-5)
    assert results[3] == [] and results[4] == []
    assert results[0][0].text == LINES[0] and results[0][0].line == 1


def top_k(scores, ids, k):
    """The (id, score) of the k best positive scores, by score then id."""
    best = sorted((i for i in range(len(ids)) if scores[i] > 0), key=lambda i: (-scores[i], ids[i]))
    return [(int(ids[i]), float(scores[i])) for i in best[:k]]


@pytest.fixture(params=["milvus"])
def searchable(request, tmp_path, corpus, tokenizer):
    """What pl.search takes as store=, holding the corpus: every kind of store answers alike."""
    store = MilvusStore(str(tmp_path / "x.db"))
    pl.index_files(corpus, store=store, tokenizer=tokenizer)
    return store


def test_search_answers_the_top_k_of_bm25_scores(searchable, corpus, tokenizer):
    """Each hit has, to float32 precision, the score BM25.scores gives the document at its
    rank, and the hits are distinct: the same top k, up to the order of documents of equal
    score (the corpus repeats lines), which a store may rank either way."""
    _json, model, encoded = run_passes(corpus, tokenizer, LocalRunner(), 1 << 20)
    kept = [e for e in encoded if len(e)]
    ids = np.concatenate([e.ids for e in kept])
    documents = scipy.sparse.vstack([e.vectors for e in kept], format="csr")
    queries = [
        "博物馆",
        "天气 公园",
        "今天的天气很好",
        "稀疏向量检索 博物馆",
        "水果 恐龙",
        "，",
        "火星",
    ]
    k = 3
    results = pl.search(queries, store=searchable, k=k, tokenizer=tokenizer)
    tokens = [tokenizer.tokens(query) for query in queries]
    asked = [q for q, t in enumerate(tokens) if t]
    scores = vevuvuviriv.BM25.scores(
        model.encoder.encode_queries([tokens[q] for q in asked]), documents
    )
    score_of = {
        q: dict(zip(ids.tolist(), row.tolist(), strict=True))
        for q, row in zip(asked, scores, strict=True)
    }
    for q, hits in enumerate(results):
        expected = top_k(scores[asked.index(q)], ids, k) if q in asked else []
        assert len(hits) == len(expected) and len({h.position for h in hits}) == len(hits), queries[
            q
        ]
        for hit, (_, score) in zip(hits, expected, strict=True):
            assert score_of[q][hit.position] == score, (queries[q], hit)
            assert hit.score == pytest.approx(score, rel=1e-5)
    assert all(results[:5]) and results[5:] == [[], []]  # no token; no document has it


def test_index_texts_and_a_rerun_replace_the_index(tokenizer, tmp_path):
    store = MilvusStore(str(tmp_path / "t.db"))
    pl.index_texts(["第一篇\n关于博物馆", "第二篇关于天气"], store=store, tokenizer=tokenizer)
    hits = pl.search(["博物馆"], store=store, tokenizer=tokenizer)[0]
    assert [(h.file, h.line, h.text) for h in hits] == [("<texts>", 1, "第一篇\n关于博物馆")]
    pl.index_texts(["只有天气"], store=store, tokenizer=tokenizer, keep_text=False)
    assert pl.search(["博物馆"], store=store, tokenizer=tokenizer) == [[]]
    client = store.connect()
    assert len(client.list_collections()) == 2  # the old build is gone: documents + model


# A vector as columns and weights, and what the store keeps of it: Milvus refuses the column
# 2**32 - 1, whose weight goes to the column before.
FOLDS = [
    ([1, 5], [0.5, 0.25], {1: 0.5, 5: 0.25}),
    ([7, LAST_COLUMN], [0.5, 0.25], {7: 0.5, LAST_COLUMN - 1: 0.25}),
    ([LAST_COLUMN - 1, LAST_COLUMN], [0.5, 0.25], {LAST_COLUMN - 1: 0.75}),
]


def as_matrix(vectors):
    """The vectors ((columns, weights) each) as the rows of a csr_array 2**32 wide."""
    indptr = np.cumsum([0] + [len(columns) for columns, _ in vectors])
    indices = np.array([c for columns, _ in vectors for c in columns], dtype=np.int64)
    data = np.array([w for _, weights in vectors for w in weights], dtype=np.float64)
    return scipy.sparse.csr_array((data, indices, indptr), shape=(len(vectors), 2**32))


@pytest.mark.parametrize(("columns", "weights", "expected"), FOLDS)
def test_the_last_column_is_folded_into_the_one_before(columns, weights, expected):
    assert fold_last_column(columns, weights) == expected


def test_rows_fold_the_last_column_as_one_vector_does():
    rows = as_matrix([(c, w) for c, w, _ in FOLDS] + [([], [])])
    assert sparse_rows(rows) == [expected for _, _, expected in FOLDS] + [{}]
    unfolded = as_matrix([(FOLDS[0][0], FOLDS[0][1])])
    assert fold_last_column_of_rows(unfolded) is unfolded  # nothing to fold: no copy


@pytest.mark.parametrize("way", ["columns", "rows"])
def test_documents_go_in_whole_by_columns_and_by_rows(tmp_path, monkeypatch, way):
    """The column insert (CSR row slices) and the row insert that a pymilvus without it
    gets write the same documents: every field, the last column folded, long text cut,
    across batches."""
    monkeypatch.setattr(milvus_build, "INSERT_BATCH", 2)
    if way == "rows":
        monkeypatch.setattr(milvus_build, "_column_insert", lambda client: None)
    store = MilvusStore(str(tmp_path / f"{way}.db"))
    build = store.start_build()
    assert (milvus_build._column_insert(build.client) is None) == (way == "rows")
    long_text = "北" * (TEXT_BYTES // 3 + 10)
    texts = ["一", "", long_text]
    build.insert(
        np.array([10, 11, 12]),
        ["a.txt", "b.txt", "a.txt"],
        np.array([1, 7, 2]),
        texts,
        as_matrix([(c, w) for c, w, _ in FOLDS]),
    )
    build.finish("{}", {})
    stored = store.open_collection().vectors()
    assert sorted(stored) == [10, 11, 12]
    for doc_id, (_, _, expected), file, line, text in zip(
        [10, 11, 12], FOLDS, ["a.txt", "b.txt", "a.txt"], [1, 7, 2], texts, strict=True
    ):
        row = stored[doc_id]
        assert {int(c): w for c, w in row["vector"].items()} == expected
        assert (row["file"], row["line"], row["text"]) == (file, line, fit_utf8(text, TEXT_BYTES))


class Collections:
    """A stand-in for a MilvusClient that holds collections with properties."""

    def __init__(self, properties: dict[str, dict]) -> None:
        self.properties = dict(properties)

    def list_collections(self):
        return list(self.properties)

    def describe_collection(self, name):
        return {"properties": self.properties[name]}

    def drop_collection(self, name):
        del self.properties[name]


def gone_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    ("mark", "owner", "dropped_from_file", "dropped_from_server"),
    [
        ("building", lambda: f"{socket.gethostname()}:{gone_pid()}", True, True),
        ("building", lambda: None, True, True),  # written before builds named their owner
        ("building", lambda: f"{socket.gethostname()}:{os.getppid()}", True, False),
        ("building", lambda: "elsewhere.example:1", True, False),
        ("1", lambda: None, True, False),  # complete, but the alias never reached it
    ],
)
def test_what_an_index_run_drops_before_it_builds(
    mark, owner, dropped_from_file, dropped_from_server
):
    """A file store has one writer: every collection of the index name that the alias does not
    use is debris. A server may have other writers: only the builds of gone runs of this host
    are. Other index names and collections that are not ours are never touched."""
    build = "news_20260101000000_abcdef"
    properties = {"vevuvuviriv.format": mark, "vevuvuviriv.build": build}
    written_by = owner()
    if written_by is not None:
        properties["vevuvuviriv.owner"] = written_by
    current = "news_20250101000000_000000"
    done = {"vevuvuviriv.format": "1", "vevuvuviriv.build": current}
    others = {
        current: done,
        current + "_model": {**done},
        "news_other_20260101000000_abcdef": {**properties, "vevuvuviriv.build": "x"},
        "news_20260101000000_abcdeg": {},  # named like a build, not written by vevuvuviriv
    }
    for uri, dropped in (("s.db", dropped_from_file), ("http://h:19530", dropped_from_server)):
        client = Collections({build: properties, build + "_model": properties, **others})
        milvus_build.drop_debris(client, MilvusStore(uri, "news"), current)
        assert set(client.properties) == set(others) | (
            set() if dropped else {build, build + "_model"}
        )


def test_text_is_cut_at_a_character_boundary():
    assert fit_utf8("ab", 2) == "ab"
    assert fit_utf8("a北京", 5) == "a北"  # 1 + 3 bytes; the next character would need 3 more
    assert fit_utf8("北京", 2) == ""


def test_bad_parameters_and_store_names_are_refused(tmp_path):
    with pytest.raises(PipelineError, match="b must be between 0 and 1"):
        pl.index_texts(["x"], store=str(tmp_path / "x.db"), b=1.5)
    for k1 in (-1.0, pl.K1_MAX * 10, float("nan")):
        with pytest.raises(PipelineError, match="k1 must be between 0 and"):
            pl.index_texts(["x"], store=str(tmp_path / "x.db"), k1=k1)
    with pytest.raises(PipelineError, match="letters, digits and underscores"):
        MilvusStore("x.db", "my-index")
    assert "s3cret" not in repr(MilvusStore("http://u:s3cret@host:19530", token="s3cret"))
    assert MilvusStore("http://u:s3cret@host:19530").where == "http://host:19530"


def test_queries_to_a_model_of_no_documents_find_nothing(tokenizer, tmp_path):
    """A store's model without documents (no run stores one, a hand-made store might) has no
    weights to give: every query, with tokens or without, finds nothing."""
    store = MilvusStore(str(tmp_path / "empty.db"))
    build = store.start_build()
    empty = pl.encoding.new_encoder(0.75, 1.2)
    build.finish(pl.encoding.dumps(empty), {**settings.stored(tokenizer), "lines": 0})
    with store.searcher(tokenizer=tokenizer) as searcher:
        assert searcher.encode(["北京大学", "，", ""]) == [{}, {}, {}]
        assert searcher.search(["北京大学", "，", ""]) == [[], [], []]


def test_store_search_goes_in_batches_and_streams(tmp_path, corpus, tokenizer, monkeypatch):
    """Queries go to the store in batches sized so that a reply stays within REPLY_BYTES, and
    texts are read apart in bounded replies; the hits are those of one big call, and
    search_iter yields the first query's hits before it asks for the later batches."""
    store = MilvusStore(str(tmp_path / "batches.db"))
    pl.index_files(corpus, store=store, tokenizer=tokenizer)
    queries = ["博物馆", "天气 公园", "，", "稀疏向量", "水果 恐龙", "今天的天气很好"] * 3
    expected = pl.search(queries, store=store, k=4, tokenizer=tokenizer)
    fetch = milvus_search._fetched(4)
    monkeypatch.setattr(milvus_search, "REPLY_BYTES", 2 * fetch * milvus_search.HIT_BYTES)
    calls = []
    search = pymilvus.MilvusClient.search

    def counted(self, *args, **kwargs):
        calls.append(len(kwargs["data"]))
        return search(self, *args, **kwargs)

    monkeypatch.setattr(pymilvus.MilvusClient, "search", counted)
    results = pl.search_iter(queries, store=store, k=4, tokenizer=tokenizer)
    assert next(results) == expected[0] and calls == [2]
    assert [expected[0], *results] == expected
    assert max(calls) <= 2 and len(calls) >= len(queries) // 2
    assert all(h.text for hits in expected for h in hits)


def test_store_ties_are_broken_by_id_at_any_k(tmp_path):
    """Documents of equal score come back by id, however they went into the store (here the
    later ids first, as a cluster's parts may arrive), also when the tie runs past the
    hits fetched at first."""
    store = MilvusStore(str(tmp_path / "ties.db"))
    build = store.start_build()
    rows = as_matrix([([1, 2], [0.5, 0.25])] * 40)
    for ids in (np.arange(30, 40), np.arange(0, 30)):
        texts = [f"doc {i}" for i in ids]
        build.insert(ids, ["t.txt"] * len(ids), ids + 1, texts, rows[: len(ids)])
    build.finish("{}", {})
    index = store.open_collection()
    for k in (1, 5, 21, 40):
        hits = index.search_vectors([{1: 1.0}, {2: 1.0}], k)
        assert [[h.position for h in q] for q in hits] == [list(range(k))] * 2, k
        assert [h.text for h in hits[0]] == [f"doc {i}" for i in range(k)]


def test_a_segmenter_loaded_ahead_is_the_one_a_tokenizer_uses(tmp_path):
    """load_ahead loads on a thread of its own; jieba() then takes that segmenter, or, when the
    data cannot be loaded, fails itself with the one-line error (the thread raises nothing)."""
    from vevuvuviriv_data import DATA_FILES, default_paths

    ahead = Tokenizer.from_data(bigrams=True)
    ahead.load_ahead()
    assert ahead.jieba() is Tokenizer.from_data().jieba()
    for key, name in DATA_FILES.items():
        if default_paths()[key]:
            (tmp_path / name).write_bytes(Path(default_paths()[key]).read_bytes())
    (tmp_path / DATA_FILES["hmm_path"]).write_text("not a model\n", encoding="utf-8")
    broken = Tokenizer.from_data(tmp_path)
    broken.load_ahead()
    with pytest.raises(PipelineError, match="cannot load the segmenter data"):
        broken.jieba()
