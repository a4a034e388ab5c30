"""vevuvuviriv_pipeline._search: posting lists of BM25 rows and the exact top-k search over them.

The top k must be the k best of BM25.scores over the same rows, bit for bit, ranked by
(score descending, row ascending); check() must refuse every kind of corrupt posting list
before top_k could read out of bounds; wrong arrays are refused with a clear message. The plain
numpy model (search_reference.py) answers the same, and Postings keeps the scores."""

from pathlib import Path

import numpy as np
import pytest
import scipy.sparse
import search_reference
from vevuvuviriv import BM25
from vevuvuviriv_pipeline import Postings, _search

SAMPLE = Path(__file__).resolve().parents[2] / "python" / "vevuvuviriv_cli" / "sample_docs.txt"
LAST_COLUMN = 2**32 - 1


def csr(rows):
    """CSR arrays (int64, int64, float64) of a list of [(column, weight), ...] rows."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([c for r in rows for c, _ in r], dtype=np.int64)
    data = np.array([w for r in rows for _, w in r], dtype=np.float64)
    return indptr, indices, data


def best_of_scores(scores, k):
    """The k best of each row of a dense score array, ties by column (row number), with -1 and
    0.0 where fewer than k columns score above zero (BM25 weights are positive, so a positive
    score is a shared column)."""
    ids = np.full((scores.shape[0], k), -1, dtype=np.int64)
    best = np.zeros((scores.shape[0], k))
    for q, row in enumerate(scores):
        order = np.lexsort((np.arange(len(row)), -row))
        order = order[row[order] > 0][:k]
        ids[q, : len(order)] = order
        best[q, : len(order)] = row[order]
    return ids, best


@pytest.fixture(scope="module")
def encoded(default_jieba):
    """Rows of the sample documents and of queries drawn from them, one encoder for both."""
    texts = SAMPLE.read_text(encoding="utf-8").splitlines()
    model = BM25(frequency="documents")
    documents = model.encode_texts(default_jieba, texts, train=True)
    query_texts = [t[:6] for t in texts[::3]] + ["北京", "足球比赛", "", "zzzz"]
    queries = model.encode_texts(default_jieba, query_texts, kind="queries")
    return documents, queries


@pytest.mark.parametrize("k", [1, 5, 100])
@pytest.mark.parametrize("threads", [1, 2, None])
def test_top_k_is_the_best_of_bm25_scores_bit_for_bit(encoded, k, threads):
    documents, queries = encoded
    lists = _search.postings(documents.indptr, documents.indices, documents.data)
    _search.check(*lists, documents.shape[0])
    ids, scores = _search.top_k(
        *lists,
        documents.shape[0],
        queries.indptr,
        queries.indices,
        queries.data,
        k,
        threads=threads,
    )
    expected_ids, expected_scores = best_of_scores(BM25.scores(queries, documents), k)
    assert ids.shape == scores.shape == (queries.shape[0], k)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    np.testing.assert_array_equal(ids, expected_ids)
    assert scores.tobytes() == expected_scores.tobytes()


def test_postings_of_a_small_matrix():
    indptr, indices, data = csr(
        [[(5, 1.0), (3, 2.0)], [], [(5, 3.0)], [(LAST_COLUMN, 4.0), (3, 5.0)]]
    )
    columns, starts, rows, weights = _search.postings(indptr, indices, data, threads=1)
    assert columns.tolist() == [3, 5, LAST_COLUMN]
    assert starts.tolist() == [0, 2, 4, 5]
    assert rows.tolist() == [0, 3, 0, 2, 3]
    assert weights.tolist() == [2.0, 5.0, 1.0, 3.0, 4.0]
    assert (columns.dtype, starts.dtype, rows.dtype, weights.dtype) == (
        np.int64,
        np.int64,
        np.int32,
        np.float64,
    )


@pytest.mark.parametrize(
    ("rows", "query", "k", "expected_ids", "expected_scores"),
    [
        # ties go by row; fewer matches than k leave -1 and 0.0
        ([[(1, 1.0)], [(2, 1.0)], [(1, 1.0)]], [(1, 2.0)], 3, [0, 2, -1], [2.0, 2.0, 0.0]),
        # a query repeating a column adds each entry's product
        ([[(1, 0.5)], [(1, 1.0)]], [(1, 1.0), (1, 1.0)], 2, [1, 0], [2.0, 1.0]),
        # k = 0, an empty query, a query of columns no row holds
        ([[(1, 1.0)]], [(1, 1.0)], 0, [], []),
        ([[(1, 1.0)]], [], 2, [-1, -1], [0.0, 0.0]),
        ([[(1, 1.0)]], [(2**40, 1.0), (-3, 1.0)], 1, [-1], [0.0]),
        # no rows at all
        ([], [(1, 1.0)], 2, [-1, -1], [0.0, 0.0]),
    ],
)
def test_top_k_edges(rows, query, k, expected_ids, expected_scores):
    lists = _search.postings(*csr(rows))
    ids, scores = _search.top_k(*lists, len(rows), *csr([query]), k)
    assert ids.tolist() == [expected_ids]
    assert scores.tolist() == [expected_scores]


def test_no_queries_give_empty_results():
    lists = _search.postings(*csr([[(1, 1.0)]]))
    ids, scores = _search.top_k(*lists, 1, *csr([]), 4)
    assert ids.shape == scores.shape == (0, 4)


def valid_lists():
    """Posting lists of three rows, as lists so each case can spoil one value."""
    return {
        "columns": [3, 5, LAST_COLUMN],
        "starts": [0, 2, 4, 5],
        "rows": [0, 2, 0, 1, 2],
        "weights": [2.0, 5.0, 1.0, 3.0, 4.0],
    }


DTYPES = {"columns": np.int64, "starts": np.int64, "rows": np.int32, "weights": np.float64}


@pytest.mark.parametrize(
    ("spoil", "message"),
    [
        (lambda a: a["columns"].__setitem__(1, 3), "columns do not ascend at 1"),
        (lambda a: a["columns"].__setitem__(2, 2**32), r"columns\[2\] is 4294967296"),
        (lambda a: a["columns"].__setitem__(0, -1), r"columns\[0\] is -1"),
        (lambda a: a["starts"].__setitem__(1, 5), "starts decreases at 2"),
        (lambda a: a["starts"].__setitem__(0, 1), "starts does not begin at 0"),
        (lambda a: a["starts"].__setitem__(3, 4), "starts ends at 4"),
        (lambda a: a["starts"].pop(), "starts has 3 values for 3 columns"),
        (lambda a: a["weights"].pop(), "weights has 4 values but rows 5"),
        (lambda a: a["rows"].__setitem__(4, 3), r"rows\[4\] is 3, not in \[0, 3\)"),
        (lambda a: a["rows"].__setitem__(0, -1), r"rows\[0\] is -1"),
    ],
)
def test_check_refuses_corrupt_lists(spoil, message):
    arrays = valid_lists()
    _search.check(*(np.array(v, dtype=DTYPES[k]) for k, v in arrays.items()), 3)
    spoil(arrays)
    with pytest.raises(ValueError, match=message):
        _search.check(*(np.array(v, dtype=DTYPES[k]) for k, v in arrays.items()), 3)


@pytest.mark.parametrize("n_rows", [-1, 2**31])
def test_check_refuses_impossible_row_counts(n_rows):
    arrays = valid_lists()
    with pytest.raises(ValueError, match="n_rows must be in"):
        _search.check(*(np.array(v, dtype=DTYPES[k]) for k, v in arrays.items()), n_rows)


@pytest.mark.parametrize(
    ("name", "value", "what"),
    [
        ("rows", np.array([0, 2, 0, 1, 2], dtype=np.int64), "array of int64"),
        ("columns", np.array([3, 5, LAST_COLUMN], dtype=np.uint64), "array of uint64"),
        ("weights", np.array([2, 5, 1, 3, 4], dtype=np.float32), "array of float32"),
        ("starts", [0, 2, 4, 5], "not list"),
        ("starts", np.array([[0, 2, 4, 5]], dtype=np.int64), r"shape \(1, 4\)"),
        ("weights", np.arange(10, dtype=np.float64)[::2], "non-contiguous"),
        ("columns", np.array([3, 5, LAST_COLUMN], dtype=">i8"), "array of >i8"),
    ],
)
def test_wrong_arrays_are_refused_by_every_call(name, value, what):
    arrays = {k: np.array(v, dtype=DTYPES[k]) for k, v in valid_lists().items()}
    arrays[name] = value
    expected = f"{name} must be a one-dimensional C-contiguous numpy array of"
    with pytest.raises(ValueError, match=expected) as refused:
        _search.check(*arrays.values(), 3)
    assert refused.match(what)
    with pytest.raises(TypeError, match=expected):
        _search.top_k(*arrays.values(), 3, *csr([[(3, 1.0)]]), 1)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (
            (np.array([0, 1]), np.array([1], dtype=np.int32), np.array([1.0])),
            TypeError,
            "indices must be .* of int64, not an array of int32",
        ),
        (
            (np.array([0, 1]), np.array([1]), np.array([1], dtype=np.int64)),
            TypeError,
            "data must be .* of float64",
        ),
        (
            (np.array([], dtype=np.int64), np.array([1]), np.array([1.0])),
            ValueError,
            "indptr is empty",
        ),
        (
            (np.array([1, 1]), np.array([1]), np.array([1.0])),
            ValueError,
            "indptr does not start at 0",
        ),
        (
            (np.array([0, 2, 1]), np.array([1]), np.array([1.0])),
            ValueError,
            "indptr decreases at 2",
        ),
        (
            (np.array([0, 2]), np.array([1]), np.array([1.0])),
            ValueError,
            "indptr ends at 2, not at the 1 entries",
        ),
        (
            (np.array([0, 1]), np.array([1]), np.array([1.0, 2.0])),
            ValueError,
            "indices have 1 values but data 2",
        ),
        (
            (np.array([0, 2]), np.array([1, 2**32]), np.array([1.0, 1.0])),
            ValueError,
            r"indices\[1\] is 4294967296, not a column in \[0, 2\*\*32\)",
        ),
        ((np.array([0, 1]), np.array([-5]), np.array([1.0])), ValueError, r"indices\[0\] is -5"),
    ],
)
def test_postings_refuses_bad_rows(arguments, error, message):
    with pytest.raises(error, match=message):
        _search.postings(*arguments)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"k": -1}, "k must be at least 0, not -1"),
        ({"threads": 0}, "threads must be at least 1, not 0"),
        ({"n_rows": -2}, "n_rows must be in"),
        ({"q_indptr": np.array([0, 2])}, "q_indptr, q_indices and q_data are not valid CSR rows"),
    ],
)
def test_top_k_refuses_bad_arguments(change, message):
    lists = _search.postings(*csr([[(1, 1.0)]]))
    q_indptr, q_indices, q_data = csr([[(1, 1.0)]])
    arguments = {
        "n_rows": 1,
        "q_indptr": q_indptr,
        "q_indices": q_indices,
        "q_data": q_data,
        "k": 1,
        "threads": None,
    }
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        _search.top_k(*lists, **arguments)


def test_postings_refuse_a_bad_thread_count():
    with pytest.raises(ValueError, match="threads must be at least 1"):
        _search.postings(*csr([[(1, 1.0)]]), threads=-1)


# The native module, and the plain numpy model of it that it must agree with.
IMPLEMENTATIONS = [
    pytest.param(search_reference, id="reference"),
    pytest.param(_search, id="native"),
]


def random_rows(rng, n_rows, n_columns, density):
    """Rows of positive weights over few distinct columns (many shared, some weights equal)."""
    dense = rng.random((n_rows, n_columns)) < density
    weights = np.where(dense, rng.choice([0.25, 0.5, 1.0, rng.random()], (n_rows, n_columns)), 0)
    matrix = scipy.sparse.csr_array(weights)
    # Spread the columns over the 32-bit range, as token_index does.
    columns = np.sort(rng.choice(1 << 32, n_columns, replace=False)).astype(np.int64)
    return scipy.sparse.csr_array(
        (matrix.data, columns[matrix.indices], matrix.indptr), shape=(n_rows, 1 << 32)
    )


@pytest.mark.parametrize("impl", IMPLEMENTATIONS)
@pytest.mark.parametrize(
    ("n_rows", "n_columns", "density", "k"),
    [(0, 3, 0.5, 4), (1, 1, 1.0, 1), (30, 6, 0.3, 5), (50, 40, 0.1, 100), (200, 12, 0.05, 7)],
)
def test_top_k_is_bm25_scores_ranked_with_ties_by_row(impl, n_rows, n_columns, density, k):
    rng = np.random.default_rng(n_rows * 1000 + n_columns)
    documents = random_rows(rng, n_rows, n_columns, density)
    queries = random_rows(rng, 9, n_columns, 0.4)
    queries.indices[:2] = 7  # a column no document has
    columns, starts, rows, weights = impl.postings(
        documents.indptr, documents.indices.astype(np.int64), documents.data
    )
    impl.check(columns, starts, rows, weights, n_rows)
    ids, scores = impl.top_k(
        columns, starts, rows, weights, n_rows, queries.indptr, queries.indices, queries.data, k
    )
    expected = BM25.scores(queries, documents)
    for q in range(queries.shape[0]):
        shared = [
            d
            for d in range(n_rows)
            if set(documents[[d]].indices) & set(queries[[q]].indices.tolist())
        ]
        best = sorted(shared, key=lambda d: (-expected[q, d], d))[:k]
        assert ids[q].tolist() == best + [-1] * (k - len(best))
        assert scores[q, : len(best)].tobytes() == expected[q, best].tobytes()  # bit for bit


@pytest.mark.parametrize("impl", IMPLEMENTATIONS)
@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda a: a.update(columns=a["columns"][::-1].copy()), id="columns-order"),
        pytest.param(lambda a: a.update(starts=a["starts"][:-1].copy()), id="starts-short"),
        pytest.param(lambda a: a["starts"].__setitem__(1, a["starts"][2] + 1), id="starts-fall"),
        pytest.param(lambda a: a["columns"].__setitem__(-1, 1 << 32), id="column-too-big"),
        pytest.param(lambda a: a["rows"].__setitem__(0, 99), id="row-out-of-range"),
        pytest.param(lambda a: a["rows"].__setitem__(1, -1), id="row-negative"),
        pytest.param(lambda a: a.update(rows=a["rows"].astype(np.int64)), id="rows-int64"),
        pytest.param(lambda a: a.update(weights=a["weights"][:-1].copy()), id="weights-short"),
    ],
)
def test_check_refuses_inconsistent_posting_lists(impl, damage):
    documents = random_rows(np.random.default_rng(5), 20, 4, 0.6)
    made = impl.postings(documents.indptr, documents.indices.astype(np.int64), documents.data)
    arrays = dict(zip(("columns", "starts", "rows", "weights"), made, strict=True))
    impl.check(*arrays.values(), 20)
    damage(arrays)
    with pytest.raises(ValueError):
        impl.check(*arrays.values(), 20)


def test_postings_keep_bm25_scores_for_later_calls():
    rng = np.random.default_rng(1)
    documents = random_rows(rng, 60, 25, 0.2)
    postings = Postings.from_rows(documents)
    for n in (0, 1, 7):
        queries = random_rows(rng, n, 25, 0.3)
        assert postings.scores(queries).tobytes() == BM25.scores(queries, documents).tobytes()
    with pytest.raises(ValueError):
        Postings(postings.columns, postings.starts, postings.rows, postings.weights, 3)
