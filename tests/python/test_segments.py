"""vevuvuviriv_pipeline.segments: texts counted by the token rule of encode_texts, written as
segments, searched with weights computed at query time, deleted from and merged.

The reference is today's ranking: BM25.scores of the rows encode_texts(train=True) makes of the
live documents, ranked by (score descending, global order ascending) over the documents that
share a column with the query. Both search methods must give it bit for bit, whatever the
segment split, the deletions, k and the threads."""

import json
import random
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse
from vevuvuviriv import BM25
from vevuvuviriv_pipeline import _search, segments

SAMPLE = Path(__file__).resolve().parents[2] / "python" / "vevuvuviriv_cli" / "sample_docs.txt"


@pytest.fixture(scope="module")
def lines():
    return [line for line in SAMPLE.read_text(encoding="utf-8").splitlines() if line]


def random_texts(rng: random.Random, lines: list[str], count: int) -> list[str]:
    """Sample lines cut and joined at random, with texts that hold no token among them."""
    texts = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.05:
            texts.append(rng.choice(["", "，。！", "   "]))
        else:
            line = rng.choice(lines)
            start = rng.randrange(len(line))
            texts.append(line[start : start + rng.randrange(2, 80)] * rng.choice([1, 1, 1, 3]))
    return texts


def write(tmp_path: Path, name: str, jieba, texts, keys=None, **choices) -> segments.Segment:
    writer = segments.SegmentWriter()
    writer.add(
        segments.count_texts(jieba, texts, threads=2, **choices),
        keys if keys is not None else [f"key-{i}" for i in range(len(texts))],
        texts,
    )
    writer.write(tmp_path / name)
    return segments.Segment.open(tmp_path / name)


def ranking(queries, rows, k: int):
    """The k best rows of each query by BM25.scores, ties by row, over the rows that share a
    column with the query; -1 and 0.0 after them."""
    scores = BM25.scores(queries, rows)
    row_of_entry = np.repeat(np.arange(rows.shape[0]), np.diff(rows.indptr))
    docs = np.full((queries.shape[0], k), -1, dtype=np.int64)
    best = np.zeros((queries.shape[0], k))
    for q in range(queries.shape[0]):
        columns = queries.indices[queries.indptr[q] : queries.indptr[q + 1]]
        shared = np.zeros(rows.shape[0], dtype=bool)
        shared[row_of_entry[np.isin(rows.indices, columns)]] = True
        order = np.lexsort((np.arange(rows.shape[0]), -scores[q]))
        order = order[shared[order]][:k]
        docs[q, : len(order)] = order
        best[q, : len(order)] = scores[q, order]
    return docs, best


CASES = [
    # (seed, segments, deleted fraction, frequency)
    (1, 1, 0.0, "documents"),
    (2, 3, 0.0, "documents"),
    (3, 2, 0.2, "documents"),
    (4, 5, 0.5, "documents"),
    (5, 3, 0.1, "occurrences"),  # negative idf: query weights below zero
    (6, 4, 0.9, "documents"),
]


@pytest.mark.parametrize(("seed", "parts", "deleted", "frequency"), CASES)
def test_search_is_the_fresh_ranking_of_the_live_documents(
    default_jieba, lines, tmp_path, seed, parts, deleted, frequency
):
    rng = random.Random(seed)
    texts = random_texts(rng, lines, rng.randrange(150, 600))
    cuts = sorted(rng.sample(range(1, len(texts)), parts - 1))
    bounds = [0, *cuts, len(texts)]
    pieces, live, where = [], [], []
    for p in range(parts):
        chunk = texts[bounds[p] : bounds[p + 1]]
        segment = write(tmp_path, f"s{p}", default_jieba, chunk)
        gone = [d for d in range(len(chunk)) if rng.random() < deleted]
        pieces.append((segment, segments.Deletions(segment, gone) if gone else None))
        for d in range(len(chunk)):
            if d not in gone:
                live.append(chunk[d])
                where.append((p, d))
    model = BM25(frequency=frequency)
    rows = model.encode_texts(default_jieba, live, train=True)
    query_texts = [rng.choice(lines)[: rng.randrange(1, 12)] for _ in range(40)]
    query_texts += ["", "zzzz", "的"]
    queries = model.encode_texts(default_jieba, query_texts, kind="queries")
    common = {
        "doc_count": model.doc_count,
        "total_length": model.doc_length_total,
        "k1": model.k1(),
        "b": model.b(),
    }
    for k in (1, 10, 60):
        expected_docs, expected_scores = ranking(queries, rows, k)
        by_texts = segments.search_texts(
            segments.SearchParts(pieces), model, default_jieba, query_texts, k=k, **common
        )
        for exhaustive in (False, True):
            found_parts, found_docs, found_scores = segments.search(
                pieces,
                queries,
                k=k,
                threads=rng.choice([1, 2, None]),
                exhaustive=exhaustive,
                **common,
            )
            assert found_parts.shape == found_docs.shape == (queries.shape[0], k)
            as_live = np.array(
                [
                    [
                        where.index((p, d)) if d >= 0 else -1
                        for p, d in zip(row_p, row_d, strict=True)
                    ]
                    for row_p, row_d in zip(found_parts.tolist(), found_docs.tolist(), strict=True)
                ],
                dtype=np.int64,
            ).reshape(expected_docs.shape)
            np.testing.assert_array_equal(as_live, expected_docs)
            assert found_scores.tobytes() == expected_scores.tobytes()
            found = (found_parts, found_docs, found_scores)
            assert [a.tobytes() for a in by_texts] == [a.tobytes() for a in found]


def test_one_segment_scores_as_todays_posting_lists(default_jieba, lines, tmp_path):
    model = BM25(frequency="documents")
    rows = model.encode_texts(default_jieba, lines, train=True)
    queries = model.encode_texts(default_jieba, [line[:5] for line in lines], kind="queries")
    lists = _search.postings(rows.indptr, rows.indices, rows.data)
    ids, scores = _search.top_k(
        *lists, rows.shape[0], *(queries.indptr, queries.indices), queries.data, 10
    )
    segment = write(tmp_path, "one", default_jieba, lines)
    _, docs, found = segments.search(
        [(segment, None)],
        queries,
        doc_count=model.doc_count,
        total_length=model.doc_length_total,
        k1=1.2,
        b=0.75,
        k=10,
    )
    np.testing.assert_array_equal(docs, ids)
    assert found.tobytes() == scores.tobytes()


def by_text(terms: segments.TermCounts, which: str) -> dict[str, int]:
    return dict(zip(terms.texts, getattr(terms, which).tolist(), strict=True))


def model_counts(model: BM25) -> dict[str, int]:
    return json.loads(model.dumps())["_doc_token_frequency"]


def test_a_writer_hands_the_counts_back_as_lists_when_asked(default_jieba, tmp_path):
    """The same statistics, as lists of ints (what a writer that imports no numpy asks for)."""
    texts = ["北京大学的学生", "北京 天气", ""]
    statistics = []
    for lists in (False, True):
        writer = segments.SegmentWriter()
        writer.add(segments.count_texts(default_jieba, texts), [None] * len(texts), texts)
        statistics.append(writer.write(tmp_path / f"s-{lists}", lists=lists).statistics)
    arrays, lists = statistics
    assert type(lists.terms.occurrences) is list and type(lists.terms.documents) is list
    assert (lists.documents, lists.total_length, lists.terms.texts) == (
        arrays.documents,
        arrays.total_length,
        arrays.terms.texts,
    )
    assert lists.terms.occurrences == arrays.terms.occurrences.tolist()
    assert lists.terms.documents == arrays.terms.documents.tolist()


@pytest.mark.parametrize(
    "choices",
    [
        {},
        {"cut": "default"},
        {"bigrams": True},
        {"drop_whitespace": False, "drop_punctuation": False, "drop_stop_words": False},
    ],
)
def test_counts_are_those_encode_texts_trains(default_jieba, lines, tmp_path, choices):
    texts = [*lines, "", "  。", "北京 北京北京大学"]
    writer = segments.SegmentWriter()
    counted = segments.count_texts(default_jieba, texts, threads=2, **choices)
    assert len(counted) == len(texts) and counted.memory > 0
    writer.add(counted, [None] * len(texts), texts)
    info = writer.write(tmp_path / "s")
    by_documents = BM25(frequency="documents")
    by_documents.train_texts(default_jieba, texts, **choices)
    by_occurrences = BM25()
    by_occurrences.train_texts(default_jieba, texts, **choices)
    terms = info.statistics.terms
    assert by_text(terms, "documents") == model_counts(by_documents)
    assert by_text(terms, "occurrences") == model_counts(by_occurrences)
    assert info.statistics.documents == by_documents.doc_count
    assert info.statistics.total_length == by_documents.doc_length_total == counted.total_length
    columns = [BM25.token_index(text) for text in terms.texts]
    assert columns == sorted(columns)
    assert info.documents == len(texts) and info.name == "s" and len(info.identity) == 32


def test_documents_keys_texts_and_lookups(default_jieba, tmp_path):
    texts = ["北京大学的学生", "", "今天天气很好", "北京的天气", "学生 😀 \U0010ffff"]
    keys = ["a", None, "ключ", "a", ""]
    segment = write(tmp_path, "s", default_jieba, texts, keys)
    assert segment.documents == 5
    assert [segment.text(d) for d in range(5)] == texts
    assert [segment.key(d) for d in range(5)] == keys
    assert segment.length(1) == 0 and segment.length(0) > 0
    assert segment.text_bytes(4) == texts[4].encode()
    segment.verify()
    gone = segments.Deletions(segment, [0, 0])
    assert segment.find_keys(["a", "ключ", "zz", ""]).tolist() == [0, 2, -1, 4]
    assert segment.find_keys(["a"], gone).tolist() == [3]
    assert len(gone) == 1 and 0 in gone and 3 not in gone and -1 not in gone
    more = gone.union([4])
    assert more.docs().tolist() == [0, 4] and len(gone) == 1
    whole = segment.statistics()
    part = segment.statistics([0, 3])
    fresh = BM25(frequency="documents")
    fresh.train_texts(default_jieba, [texts[0], texts[3]])
    assert by_text(part.terms, "documents") == model_counts(fresh)
    assert (part.documents, part.total_length) == (2, fresh.doc_length_total)
    assert whole.documents == 4
    with pytest.raises(IndexError):
        segment.text(5)
    with pytest.raises(ValueError, match="not in"):
        segment.statistics([7])
    with pytest.raises(ValueError, match="not in"):
        segments.Deletions(segment, [5])


@pytest.fixture(scope="module")
def many_blocks(default_jieba, lines, tmp_path_factory):
    """A segment of 1,200 texts, its common terms' postings many blocks long, beside thousands
    of rare terms (words of letters and digits)."""
    rng = random.Random(11)
    texts = [
        f"{text} " + " ".join(f"w{rng.randrange(20000)}" for _ in range(8))
        for text in random_texts(rng, lines, 1200)
    ]
    return texts, write(tmp_path_factory.mktemp("blocks"), "s", default_jieba, texts)


SUBSETS = {
    "one document": lambda n: [n // 2],
    "the first and the last": lambda n: [0, n - 1],
    "a run across block-sized spans": lambda n: list(range(100, 400)),
    "every seventh": lambda n: list(range(3, n, 7)),
    "all but one": lambda n: [d for d in range(n) if d != 600],
    "every document": lambda n: list(range(n)),
    "a random 2 %": lambda n: sorted(random.Random(5).sample(range(n), n // 50)),
}


@pytest.mark.parametrize("subset", SUBSETS.values(), ids=SUBSETS.keys())
def test_statistics_of_some_documents_are_those_of_their_texts(many_blocks, default_jieba, subset):
    """Documents and occurrences per term of a subset, counted without decoding the blocks
    between its documents, equal those of the subset's texts counted anew."""
    texts, segment = many_blocks
    docs = subset(len(texts))
    part = segment.statistics(docs)
    listed = segment.statistics(docs, lists=True)
    assert isinstance(listed.terms.documents, list) and listed.terms.texts == part.terms.texts
    assert (listed.terms.documents, listed.terms.occurrences) == (
        part.terms.documents.tolist(),
        part.terms.occurrences.tolist(),
    )
    chosen = [texts[d] for d in docs]
    for which in ("documents", "occurrences"):
        fresh = BM25(frequency=which)
        fresh.train_texts(default_jieba, chosen)
        assert by_text(part.terms, which) == model_counts(fresh)
        assert (part.documents, part.total_length) == (fresh.doc_count, fresh.doc_length_total)


def test_texts_given_as_bytes_are_kept_as_given(default_jieba, tmp_path):
    texts = ["北京大学", "天气"]
    writer = segments.SegmentWriter()
    writer.add(segments.count_texts(default_jieba, texts), [None, None], [b"\x00\xff", "天气"])
    writer.write(tmp_path / "s")
    segment = segments.Segment.open(tmp_path / "s")
    assert [segment.text_bytes(0), segment.text_bytes(1)] == [b"\x00\xff", "天气".encode()]
    assert segment.length(0) == 2


def test_deletion_files_round_trip_and_belong_to_their_segment(default_jieba, tmp_path):
    a = write(tmp_path, "a", default_jieba, ["北京", "天气", "学生"])
    b = write(tmp_path, "b", default_jieba, ["北京", "天气", "学生"])
    segments.write_deletions(tmp_path / "a.del", a, [2])
    assert segments.read_deletions(tmp_path / "a.del", a).docs().tolist() == [2]
    with pytest.raises(segments.SegmentError, match="another segment"):
        segments.read_deletions(tmp_path / "a.del", b)
    with pytest.raises(ValueError, match="another segment"):
        segments.search(
            [(b, segments.read_deletions(tmp_path / "a.del", a))],
            (np.array([0]), np.array([], dtype=np.int64), np.array([])),
            doc_count=3,
            total_length=3,
            k1=1.2,
            b=0.75,
            k=1,
        )
    data = bytearray((tmp_path / "a.del").read_bytes())
    data[-1] ^= 1
    (tmp_path / "a.del").write_bytes(bytes(data))
    with pytest.raises(segments.SegmentError, match="checksum"):
        segments.read_deletions(tmp_path / "a.del", a)


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        ("flip", "checksum"),  # found by verify(): the arrays stay consistent
        ("truncate", "truncated"),
        ("remove", "missing"),
        ("swap", "another segment"),
        ("header", "damaged header"),
    ],
)
def test_damage_is_a_segment_error_naming_the_file(default_jieba, tmp_path, damage, message):
    texts = ["北京大学的学生", "今天天气很好", "北京的天气"] * 50
    write(tmp_path, "s", default_jieba, texts)
    write(tmp_path, "other", default_jieba, texts)
    target = tmp_path / "s" / "postings"
    data = bytearray(target.read_bytes())
    if damage == "flip":
        data[70] ^= 0x10
        target.write_bytes(bytes(data))
    elif damage == "truncate":
        target.write_bytes(bytes(data[:-4]))
    elif damage == "remove":
        target.unlink()
    elif damage == "swap":
        target.write_bytes((tmp_path / "other" / "postings").read_bytes())
    else:
        data[56] ^= 0x01  # the item count: the header's checksum no longer holds
        target.write_bytes(bytes(data))
    with pytest.raises(segments.SegmentError, match=message) as raised:
        segments.Segment.open(tmp_path / "s").verify()
    assert "postings" in str(raised.value)


def test_a_damaged_text_block_is_reported_when_read(default_jieba, tmp_path):
    texts = [f"第{i}条 北京大学的学生今天天气很好" * (1 + i % 7) for i in range(400)]
    segment = write(tmp_path, "s", default_jieba, texts)
    assert [segment.text(i) for i in range(len(texts))] == texts
    blocks = tmp_path / "s" / "text_blocks"
    data = bytearray(blocks.read_bytes())
    data[len(data) - 8] ^= 0x20  # in the last block's frame
    blocks.write_bytes(bytes(data))
    damaged = segments.Segment.open(tmp_path / "s")
    assert damaged.text(0) == texts[0]  # another block reads
    assert damaged.texts([5, 0, 5]) == [texts[5], texts[0], texts[5]]
    for read in (damaged.text, lambda doc: damaged.texts([0, doc])):
        with pytest.raises(segments.SegmentError, match="text_blocks"):
            read(len(texts) - 1)
    with pytest.raises(IndexError):
        damaged.texts([0, len(texts)])
    with pytest.raises(segments.SegmentError, match="text_blocks"):
        damaged.verify()


def test_merge_keeps_the_live_documents_in_order(default_jieba, lines, tmp_path):
    rng = random.Random(9)
    texts = random_texts(rng, lines, 300)
    a = write(tmp_path, "a", default_jieba, texts[:100], [f"a{i}" for i in range(100)])
    b = write(tmp_path, "b", default_jieba, texts[100:], [f"b{i}" for i in range(200)])
    gone_a = segments.Deletions(a, range(0, 100, 4))
    gone_b = segments.Deletions(b, range(1, 200, 3))
    info = segments.merge([(a, gone_a), (b, gone_b)], tmp_path / "m")
    merged = segments.Segment.open(tmp_path / "m")
    merged.verify()
    live = [(a, d) for d in range(100) if d not in gone_a]
    live += [(b, d) for d in range(200) if d not in gone_b]
    assert merged.documents == info.documents == len(live)
    assert [merged.key(d) for d in range(len(live))] == [s.key(d) for s, d in live]
    assert [merged.text(d) for d in range(len(live))] == [s.text(d) for s, d in live]
    fresh = BM25(frequency="documents")
    fresh.train_texts(default_jieba, [s.text(d) for s, d in live if s.length(d) > 0] or ["x"])
    terms = info.statistics.terms
    assert by_text(terms, "documents") == model_counts(fresh)


def test_bad_arguments(default_jieba, tmp_path):
    writer = segments.SegmentWriter()
    counted = segments.count_texts(default_jieba, ["北京", "天气"])
    with pytest.raises(ValueError, match="2, 1 and 2"):
        writer.add(counted, ["a"], ["北京", "天气"])
    with pytest.raises(TypeError, match=r"keys\[1\] must be str or None"):
        writer.add(counted, ["a", 3], ["北京", "天气"])
    with pytest.raises(TypeError, match=r"texts\[0\] must be str or bytes"):
        writer.add(counted, ["a", "b"], [3, "y"])
    assert writer.documents == 0
    with pytest.raises(TypeError):
        segments.count_texts(default_jieba, [1])
    with pytest.raises(ValueError, match="cut must be"):
        segments.count_texts(default_jieba, ["x"], cut="other")
    for flag in ("drop_whitespace", "drop_punctuation", "drop_stop_words", "bigrams"):
        with pytest.raises(TypeError, match=f"^{flag} must be a bool, not NoneType$"):
            segments.count_texts(default_jieba, ["x"], **{flag: None})
    writer.add(counted, ["a", "b"], ["北京", "天气"])
    writer.write(tmp_path / "s")
    with pytest.raises(FileExistsError):
        writer.write(tmp_path / "s")
    segment = segments.Segment.open(tmp_path / "s")
    queries = scipy.sparse.csr_array(
        (np.array([1.0]), np.array([BM25.token_index("北京")]), np.array([0, 1])),
        shape=(1, 2**32 - 1),
    )
    with pytest.raises(ValueError, match="no BM25 statistics"):
        segments.search(
            [(segment, None)], queries, doc_count=0, total_length=0, k1=1.2, b=0.75, k=3
        )
    with pytest.raises(ValueError, match="k must be"):
        segments.search(
            [(segment, None)], queries, doc_count=2, total_length=2, k1=1.2, b=0.75, k=-1
        )


def test_empty_segments_and_a_merge_of_deleted_documents(default_jieba, tmp_path):
    empty = segments.SegmentWriter().write(tmp_path / "empty")
    assert (empty.documents, empty.statistics.documents, empty.statistics.terms.texts) == (0, 0, [])
    nothing = segments.Segment.open(tmp_path / "empty")
    nothing.verify()
    full = write(tmp_path, "full", default_jieba, ["北京", "天气"])
    info = segments.merge(
        [(nothing, None), (full, segments.Deletions(full, [0, 1]))], tmp_path / "merged"
    )
    assert info.documents == 0 and info.statistics.terms.texts == []
    model = BM25(frequency="documents")
    model.train_texts(default_jieba, ["北京"])
    queries = model.encode_texts(default_jieba, ["北京"], kind="queries")
    found = segments.search(
        [(nothing, None), (segments.Segment.open(tmp_path / "merged"), None)],
        queries,
        doc_count=1,
        total_length=1,
        k1=1.2,
        b=0.75,
        k=2,
    )
    assert [array.tolist() for array in found] == [[[-1, -1]], [[-1, -1]], [[0.0, 0.0]]]


def test_queries_without_entries_need_no_statistics(default_jieba, tmp_path):
    segment = write(tmp_path, "s", default_jieba, ["北京"])
    empty = (np.array([0, 0, 0]), np.array([], dtype=np.int64), np.array([]))
    _, docs, scores = segments.search(
        [(segment, None)], empty, doc_count=0, total_length=0, k1=1.2, b=0.75, k=2
    )
    assert docs.tolist() == [[-1, -1], [-1, -1]] and not scores.any()


@pytest.mark.parametrize(
    "choices",
    [
        {},
        {"cut": "default", "drop_stop_words": False, "bigrams": True},
        {"drop_punctuation": False, "drop_whitespace": False},
    ],
)
def test_search_texts_cuts_and_weighs_queries_as_encode_texts(
    default_jieba, lines, tmp_path, choices
):
    texts = lines[:120]
    pieces = [(write(tmp_path, "s", default_jieba, texts, **choices), None)]
    model = BM25(frequency="documents")
    model.train_texts(default_jieba, texts, **choices)
    common = {
        "doc_count": model.doc_count,
        "total_length": model.doc_length_total,
        "k1": model.k1(),
        "b": model.b(),
        "k": 7,
    }
    query_texts = [line[3:14] for line in lines[100:130]] + ["", " ，", "的 了"]
    queries = model.encode_texts(default_jieba, query_texts, kind="queries", **choices)
    expected = segments.search(pieces, queries, **common)
    found = segments.search_texts(
        segments.SearchParts(pieces),
        model,
        default_jieba,
        query_texts,
        threads=2,
        **common,
        **choices,
    )
    assert [a.tobytes() for a in found] == [a.tobytes() for a in expected]
    # The lists form: the same hits, the places no document takes left out.
    asked = [line[3:14] for line in texts[:8]] + query_texts  # queries that find documents too
    listed = segments.search_texts(
        segments.SearchParts(pieces), model, default_jieba, asked, lists=True, **common, **choices
    )
    arrays = segments.search_texts(
        segments.SearchParts(pieces), model, default_jieba, asked, **common, **choices
    )
    assert listed == [
        [(p, d, s) for p, d, s in zip(*row, strict=True) if p >= 0]
        for row in zip(*(a.tolist() for a in arrays), strict=True)
    ]
    assert {len(row) for row in listed} > {0, 7}, "full rows, rows cut short and empty ones"
    with_texts = segments.search_texts(
        segments.SearchParts(pieces),
        model,
        default_jieba,
        asked,
        lists=True,
        hit_texts=True,
        **common,
        **choices,
    )
    assert with_texts == [[(p, d, s, texts[d]) for p, d, s in row] for row in listed]


def test_search_texts_arguments(default_jieba, tmp_path):
    parts = segments.SearchParts([(write(tmp_path, "s", default_jieba, ["北京", "天气"]), None)])
    assert len(parts) == 1
    model = BM25(frequency="documents")
    model.train_texts(default_jieba, ["北京", "天气"])
    bad = {"doc_count": 0, "total_length": 0, "k1": 1.2, "b": 0.75, "k": 2}
    # Texts without tokens weigh nothing: the statistics are neither used nor checked.
    _, docs, _ = segments.search_texts(parts, model, default_jieba, ["", "。"], **bad)
    assert docs.tolist() == [[-1, -1], [-1, -1]]
    with pytest.raises(ValueError, match="no BM25 statistics"):
        segments.search_texts(parts, model, default_jieba, ["北京"], **bad)
    good = {**bad, "doc_count": 2, "total_length": 2}
    with pytest.raises(ValueError, match="k must be"):
        segments.search_texts(parts, model, default_jieba, ["北京"], **{**good, "k": -1})
    with pytest.raises(ValueError, match="cut must be"):
        segments.search_texts(parts, model, default_jieba, ["北京"], cut="other", **good)
    with pytest.raises(ValueError, match="hit_texts come with the hits as lists only"):
        segments.search_texts(parts, model, default_jieba, ["北京"], hit_texts=True, **good)
    with pytest.raises(TypeError):
        segments.search_texts(parts, model, default_jieba, ["北京", 3], **good)
    with pytest.raises(TypeError):
        segments.search_texts(parts, None, default_jieba, ["北京"], **good)
    _, docs, scores = segments.search_texts(parts, model, default_jieba, ["北京"], **good)
    assert docs.tolist() == [[0, -1]] and scores[0, 0] > 0
