"""BM25 rows in a real vector store: 5,000 news paragraphs of the shared corpus (400 law lines of
tests/data on a fresh clone) cut by the default Jieba, encoded with encode_documents in documents
mode, inserted into Milvus Lite and searched with 200 queries from encode_queries; the store
takes every row and ranks as BM25.scores does. And the README's hybrid search: the rows beside a
dense field, one search fusing both rankings."""

import random
from pathlib import Path

import numpy as np
import pytest
from vevuvuviriv import BM25

pymilvus = pytest.importorskip("pymilvus")

ROOT = Path(__file__).resolve().parents[2]
# The shared corpus sits beside the project: ../shared/corpus from the project root.
CORPUS = ROOT.parent / "shared" / "corpus"
# news-a.txt holds 1,945 paragraphs: news-b.txt continues it up to 5,000.
FILES = ("news-a.txt", "news-b.txt")
DOCUMENTS = 5000
# Without the shared corpus: the committed sample (tools/build_test_corpus.py).
SAMPLE = ROOT / "tests" / "data" / "laws-400.txt"
QUERIES = 200
TOP = 10
LAST_COLUMN = 2**32 - 1  # Milvus refuses this index


def paragraphs():
    """The shared news paragraphs when they are there (scale), else the committed sample."""
    if not all((CORPUS / name).is_file() for name in FILES):
        return SAMPLE.read_text(encoding="utf-8").splitlines()
    lines = []
    for name in FILES:
        text = (CORPUS / name).read_text(encoding="utf-8")
        lines += [line.strip() for line in text.splitlines() if line.strip()]
    assert len(lines) >= DOCUMENTS
    return lines[:DOCUMENTS]


def as_rows(matrix):
    """The rows of a csr_array as Milvus takes sparse vectors: {column: weight}."""
    rows = []
    for r in range(matrix.shape[0]):
        start, end = matrix.indptr[r], matrix.indptr[r + 1]
        columns, weights = matrix.indices[start:end].tolist(), matrix.data[start:end].tolist()
        rows.append(dict(zip(columns, weights, strict=True)))
    return rows


@pytest.fixture(scope="module")
def encoded(default_jieba):
    docs = [default_jieba.cut(line) for line in paragraphs()]
    model = BM25(frequency="documents")
    model.train_many(docs)
    # Queries of 2 to 4 words of a document, punctuation and stop words included: the tokens
    # whose occurrence counts once made query weights negative.
    pick = random.Random(11)
    queries = []
    for _ in range(QUERIES):
        doc = pick.choice([d for d in docs if len(d) >= 4])
        queries.append(pick.sample(doc, pick.randint(2, 4)))
    return model.encode_documents(docs), model.encode_queries(queries)


@pytest.fixture(scope="module")
def store(tmp_path_factory, encoded):
    documents, _ = encoded
    assert not (documents.indices == LAST_COLUMN).any(), "a token hashes to Milvus's last column"
    client = pymilvus.MilvusClient(str(tmp_path_factory.mktemp("milvus") / "bm25.db"))
    schema = client.create_schema(auto_id=False, enable_dynamic_field=False)
    schema.add_field("id", pymilvus.DataType.INT64, is_primary=True)
    schema.add_field("vector", pymilvus.DataType.SPARSE_FLOAT_VECTOR)
    index = client.prepare_index_params()
    index.add_index(field_name="vector", index_type="SPARSE_INVERTED_INDEX", metric_type="IP")
    client.create_collection("news", schema=schema, index_params=index)
    rows = [{"id": i, "vector": row} for i, row in enumerate(as_rows(documents))]
    for start in range(0, len(rows), 1000):
        client.insert("news", rows[start : start + 1000])
    client.load_collection("news")
    yield client
    client.close()


def test_store_takes_every_row_and_ranks_as_bm25_scores(encoded, store):
    documents, queries = encoded
    assert (documents.data > 0).all() and (queries.data > 0).all()
    assert store.get_collection_stats("news")["row_count"] == documents.shape[0]
    found = store.search(
        "news",
        data=as_rows(queries),
        anns_field="vector",
        limit=TOP,
        search_params={"metric_type": "IP"},
    )
    assert len(found) == QUERIES  # every query accepted
    scores = BM25.scores(queries, documents)
    for q, hits in enumerate(found):
        expected = np.sort(scores[q][scores[q] > 0])[::-1][:TOP]
        got = np.array([hit["distance"] for hit in hits])
        assert len(got) == len(expected), q
        # The store keeps float32 weights and adds in float32.
        np.testing.assert_allclose(got, expected, rtol=2e-6, atol=1e-7, err_msg=f"query {q}")
        for hit in hits:
            assert scores[q][hit["id"]] == pytest.approx(hit["distance"], rel=2e-6, abs=1e-7)


README = Path(__file__).resolve().parents[2] / "README.md"


def readme_example(section):
    """The first python block of the README section titled section, as a reader copies it."""
    text = README.read_text(encoding="utf-8")
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return body.split("```python\n", 1)[1].split("\n```", 1)[0]


def test_the_hybrid_search_of_the_readme_fuses_both_rankings(tmp_path, monkeypatch, capsys):
    """The README's hybrid search, run as written on Milvus Lite: every text comes back,
    ranked by reciprocal-rank fusion (k = 60) of the BM25 ranking (BM25.scores) and the
    cosine ranking of the dense vectors."""
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(readme_example("Hybrid search with Milvus"), "README.md", "exec"), names)
    names["client"].close()
    texts, hits = names["texts"], names["hits"]
    bm25 = BM25.scores(names["query"], names["rows"])[0]
    dense, asked = names["dense"], np.array(names["requests"][1].data[0])
    cosine = dense @ asked / np.linalg.norm(dense, axis=1) / np.linalg.norm(asked)
    fused = np.zeros(len(texts))
    for scores, found in ((bm25, bm25 > 0), (cosine, np.ones(len(texts), bool))):
        order = [i for i in np.argsort(-scores, kind="stable") if found[i]]
        for rank, i in enumerate(order, start=1):
            fused[i] += 1 / (60 + rank)
    assert (
        0 < (bm25 > 0).sum() < len(texts)
    )  # the fusion shows: one text only the dense field finds
    assert len(hits) == 1 and [hit["id"] for hit in hits[0]] == list(np.argsort(-fused))
    for hit in hits[0]:
        assert hit["distance"] == pytest.approx(fused[hit["id"]], rel=1e-6)
        assert hit["entity"]["text"] == texts[hit["id"]]
    assert len(capsys.readouterr().out.splitlines()) == len(texts)
