"""The Python API's arguments: every wrong one is refused up front, before a store, an index
folder or a file is touched, with a TypeError or ValueError that names it (and that is a
PipelineError too, so the command line reports it in one line)."""

import math

import numpy as np
import pytest
import scipy.sparse
from vevuvuviriv import BM25
from vevuvuviriv_pipeline import (
    LocalSearcher,
    PipelineError,
    Postings,
    Tokenizer,
    arguments,
    index_files,
    index_texts,
    search,
)
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.cluster import local_cluster
from vevuvuviriv_pipeline.pipeline import search_iter

NAN = float("nan")

# (call, exception type, message): call(store, docs) with store a path nothing has made yet.
CASES = [
    (
        lambda s, d: index_files(d, store=s, part_bytes=-1),
        ValueError,
        r"part_bytes must be at least 1, not -1",
    ),
    (
        lambda s, d: index_files(d, store=s, part_bytes=0),
        ValueError,
        r"part_bytes must be at least 1, not 0",
    ),
    (
        lambda s, d: index_files(d, store=s, part_bytes=2.5),
        TypeError,
        r"part_bytes must be an integer, not float",
    ),
    (
        lambda s, d: index_files(d, store=s, part_bytes=True),
        TypeError,
        r"part_bytes must be an integer, not bool",
    ),
    (
        lambda s, d: index_files(d[0], store=s),
        TypeError,
        r"paths must be a sequence of paths, not str",
    ),
    (
        lambda s, d: index_files([None], store=s),
        TypeError,
        r"paths\[0\] must be a path, not NoneType",
    ),
    (
        lambda s, d: index_files([*d, b"x.txt"], store=s),
        TypeError,
        r"paths\[1\] must be a path, not bytes",
    ),
    (lambda s, d: index_files(d, store=s, b=2), ValueError, r"b must be between 0 and 1, not 2"),
    (lambda s, d: index_files(d, store=s, b="0.5"), TypeError, r"b must be a number, not str"),
    (lambda s, d: index_files(d, store=s, k1=-1), ValueError, r"k1 must be between 0 and"),
    (lambda s, d: index_files(d, store=s, k1=1e40), ValueError, r"k1 must be between 0 and"),
    (
        lambda s, d: index_files(d, store=s, k1=NAN),
        ValueError,
        r"k1 must be between 0 and .*, not nan",
    ),
    (
        lambda s, d: index_files(d, store=s, keep_text="no"),
        TypeError,
        r"keep_text must be True or False",
    ),
    (
        lambda s, d: index_files(d, store=s, insert_from_workers=1),
        TypeError,
        r"insert_from_workers must be",
    ),
    (
        lambda s, d: index_texts("北京大学", store=s),
        TypeError,
        r"texts must be a sequence of str, not str",
    ),
    (lambda s, d: index_texts([None], store=s), TypeError, r"texts\[0\] must be str, not NoneType"),
    (lambda s, d: index_texts(["北京", 3], store=s), TypeError, r"texts\[1\] must be str, not int"),
    (lambda s, d: index_texts(7, store=s), TypeError, r"texts must be a sequence of str, not int"),
    (lambda s, d: index_texts(["北京"], store=s, k1=math.inf), ValueError, r"k1 must be between"),
    (
        lambda s, d: search("北京", store=s),
        TypeError,
        r"queries must be a sequence of str, not str",
    ),
    (lambda s, d: search([None], store=s), TypeError, r"queries\[0\] must be str, not NoneType"),
    (lambda s, d: search(["北京"], store=s, k=0), ValueError, r"k must be at least 1, not 0"),
    (lambda s, d: search(["北京"], store=s, k=-5), ValueError, r"k must be at least 1, not -5"),
    (lambda s, d: search(["北京"], store=s, k=2.0), TypeError, r"k must be an integer, not float"),
    (
        lambda s, d: search_iter(["北京"], store=s, k="3"),
        TypeError,
        r"k must be an integer, not str",
    ),
    (lambda s, d: LocalSearcher(s, threads=0), ValueError, r"threads must be at least 1, not 0"),
    (lambda s, d: local_cluster(0).__enter__(), ValueError, r"workers must be at least 1, not 0"),
]


@pytest.fixture()
def one_doc(tmp_path):
    path = tmp_path / "ok.txt"
    path.write_text("北京大学\n", encoding="utf-8")
    return [str(path)]


@pytest.mark.parametrize("store_kind", ["index", "db"])
@pytest.mark.parametrize(("call", "kind", "message"), CASES)
def test_wrong_arguments_are_refused_before_anything_is_touched(
    tmp_path, one_doc, store_kind, call, kind, message
):
    if store_kind == "db":
        pytest.importorskip("pymilvus")
    store = tmp_path / ("new.db" if store_kind == "db" else "new-index")
    with pytest.raises(kind, match=message) as raised:
        call(str(store), one_doc)
    assert isinstance(raised.value, PipelineError)
    assert "\n" not in str(raised.value)
    assert not store.exists()


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    path = tmp_path_factory.mktemp("args") / "index"
    index_texts(["北京大学", "北京的博物馆", "大学生"], store=str(path))
    return path


@pytest.mark.parametrize(
    ("call", "kind", "message"),
    [
        (lambda i: i.search("北京"), TypeError, r"queries must be a sequence of str, not str"),
        (lambda i: i.search([b"x"]), TypeError, r"queries\[0\] must be str, not bytes"),
        (lambda i: i.search(["北京"], k=0), ValueError, r"k must be at least 1, not 0"),
        (lambda i: i.search_iter(["北京"], batch=0), ValueError, r"batch must be at least 1"),
        (lambda i: i.search_iter(["北京"], k=np.float64(2)), TypeError, r"k must be an integer"),
    ],
)
def test_an_open_index_refuses_wrong_arguments(indexed, call, kind, message):
    with LocalSearcher(indexed) as index, pytest.raises(kind, match=message):
        call(index)


@pytest.mark.parametrize(
    ("k", "kind", "message"),
    [
        (2.5, TypeError, r"k must be an integer, not float"),
        (True, TypeError, r"k must be an integer, not bool"),
        (-1, ValueError, r"k must be at least 0, not -1"),
    ],
)
def test_posting_lists_refuse_a_count_that_is_not_one(k, kind, message):
    rows = scipy.sparse.csr_array(
        (np.array([1.0]), np.array([3]), np.array([0, 1])), shape=(1, 2**32)
    )
    with pytest.raises(kind, match=message):
        Postings.from_rows(rows).top_k(rows, k)


def test_one_str_is_one_document_and_one_query_not_its_characters(indexed):
    """What a str alone used to mean (four documents, two queries) is now refused; the list of
    one str is what was meant, and numpy integers are counts like int."""
    assert [len(hits) for hits in search(["北京"], store=str(indexed), k=np.int64(5))] == [2]
    assert [len(hits) for hits in search(("北京", "大学"), store=str(indexed))] == [2, 2]


def test_k1_bound_keeps_every_weight_of_the_longest_document_in_float32():
    """At the largest k1 accepted, a document far longer than the average still gets weights
    that float32 (the store's precision) keeps above zero; the bound lies within a factor 4 of
    where the worst document's weights would vanish: 2**31 times the average length."""
    assert pl.K1_MAX == arguments.K1_MAX
    worst = 1.0 / (1.0 + (2.0**31) * pl.K1_MAX)  # the smallest weight any document can get
    assert np.float32(worst) > 0
    assert np.float32(1.0 / (1.0 + (2.0**31) * pl.K1_MAX * 4)) == 0
    model = BM25(0.75, pl.K1_MAX, frequency="documents")
    texts = ["北京"] * 999 + ["北京 大学 " * 20000]
    rows = model.encode_texts(Tokenizer.from_data().load().jieba(), texts, train=True)
    assert (rows.data.astype(np.float32) > 0).all() and len(rows.data) >= 1000


def test_k1_bound_is_taken_and_the_store_keeps_its_rows(tmp_path):
    pytest.importorskip("pymilvus")
    store = str(tmp_path / "k1.db")
    summary = index_texts(["北京大学", "北京"], store=store, k1=pl.K1_MAX)
    assert summary.documents == 2
    assert [h.line for h in search(["北京"], store=store)[0]] == [2, 1]
