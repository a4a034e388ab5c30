"""BM25 for vector stores: document-frequency mode, token indices, the batch encoders and their
CSR rows, in-memory scoring, batch training and the errors of bad batch arguments."""

import math
import types

import numpy as np
import pytest
import scipy.sparse
from hypothesis import given, settings
from hypothesis import strategies as st
from vevuvuviriv import BM25

COLUMNS = 2**32
MASK = 0xFFFFFFFF


def murmur3_x86_32(data: bytes, seed: int = 0) -> int:
    """MurmurHash3 x86 32-bit, written here from the algorithm's description to check
    BM25.token_index against an independent implementation."""

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & MASK

    def scramble(k):
        return rotl((k * 0xCC9E2D51) & MASK, 15) * 0x1B873593 & MASK

    h = seed
    whole = len(data) - len(data) % 4
    for i in range(0, whole, 4):
        h ^= scramble(int.from_bytes(data[i : i + 4], "little"))
        h = (rotl(h, 13) * 5 + 0xE6546B64) & MASK
    if len(data) > whole:
        h ^= scramble(int.from_bytes(data[whole:], "little"))
    h ^= len(data) & MASK
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK
    return h ^ (h >> 16)


# Two tokens whose indices collide (found by hashing w0, w1, ... and keeping the first repeat).
COLLIDING = ("w30181", "w38066")


def row_dict(matrix, row):
    start, end = matrix.indptr[row], matrix.indptr[row + 1]
    return dict(
        zip(matrix.indices[start:end].tolist(), matrix.data[start:end].tolist(), strict=True)
    )


def by_index(weights):
    """A single-form result keyed by token_index, colliding tokens added in key order."""
    out = {}
    for token, weight in weights.items():
        column = BM25.token_index(token)
        out[column] = out.get(column, 0.0) + weight
    return {column: weight for column, weight in out.items() if weight != 0.0}


def trained(docs, **kwargs):
    model = BM25(**kwargs)
    for doc in docs:
        if doc:
            model.train(doc)
    return model


words = st.sampled_from(["a", "b", "c", "中", "文本", "x y", "", "42", "7"])
documents = st.lists(st.lists(words, max_size=8), min_size=1, max_size=6)
id_documents = st.lists(
    st.lists(st.integers(-(2**63), 2**63 - 1) | st.sampled_from([1, 2, 3]), max_size=6),
    min_size=1,
    max_size=5,
)


# ---- Document-frequency mode ----------------------------------------------------------------


@settings(max_examples=100, deadline=None)
@given(documents.filter(lambda docs: any(docs)), st.lists(words, min_size=1, max_size=6))
def test_documents_mode_uses_lucene_idf_and_weights_in_unit_range(docs, query):
    model = trained(docs, frequency="documents")
    n = sum(1 for doc in docs if doc)
    df = {token: sum(1 for doc in docs if token in doc) for token in query}
    lucene = {t: math.log(1 + (n - df[t] + 0.5) / (df[t] + 0.5)) for t in query if df[t]}
    unseen = math.log((n + 1) / 1.5)
    idf = {t: lucene.get(t, unseen) for t in query}
    total = sum(idf[t] for t in sorted(idf, key=lambda t: t.encode()))
    result = model.encode_query(query)
    assert result == pytest.approx({t: w / total for t, w in idf.items()}, rel=1e-12)
    assert all(0.0 < w <= 1.0 for w in result.values())
    assert all(0.0 < w <= 1.0 for w in model.encode_document(query).values())


def test_documents_mode_dump_adds_one_member_and_counts_documents(small_model):
    docs = [["a", "b", "a"], ["b", "c"]]
    counted = trained(docs, frequency="documents")
    occurrences = small_model.dumps()
    assert BM25(frequency="occurrences").dumps() == BM25().dumps()
    assert trained(docs, frequency="occurrences").dumps() == occurrences
    # a is counted once (one document holds it), and one line names the mode before "_k1".
    expected = occurrences.replace('"a" : 2', '"a" : 1').replace(
        '  "_k1"', '  "_frequency" : "documents",\n  "_k1"'
    )
    assert counted.dumps() == expected
    assert counted.frequency() == "documents" and small_model.frequency() == "occurrences"


@pytest.mark.parametrize(
    ("source", "target"),
    [("occurrences", "documents"), ("documents", "occurrences"), ("documents", "documents")],
)
def test_load_takes_the_mode_of_the_file(source, target):
    text = trained([["a", "a"], ["b"]], frequency=source).dumps()
    model = BM25(frequency=target)
    model.load(text)
    assert model.frequency() == source
    assert model.dumps() == text
    model.train(["a", "a"])  # trains in the file's mode
    assert ('"a" : 2' if source == "documents" else '"a" : 4') in model.dumps()


@pytest.mark.parametrize("mode", ['"Documents"', '""', "1", "null", '["documents"]'])
def test_load_refuses_an_unknown_mode_before_changing_anything(small_model, mode):
    before = small_model.dumps()
    text = before.replace('  "_k1"', f'  "_frequency" : {mode},\n  "_k1"')
    if mode == "null":  # a null member reads as an absent one: occurrences
        small_model.load(text)
        assert small_model.dumps() == before
        return
    with pytest.raises(RuntimeError, match="^load frequency failed$"):
        small_model.load(text.replace('"a" : 2', '"a" : 9'))
    assert small_model.dumps() == before


@pytest.mark.parametrize("value", ["Documents", "", "document", "occurrence "])
def test_unknown_frequency_names_the_allowed_values(value):
    with pytest.raises(ValueError, match="'occurrences' or 'documents'"):
        BM25(frequency=value)


def test_frequency_is_keyword_only():
    with pytest.raises(TypeError):
        BM25(0.75, 1.2, "documents")


# ---- Queries whose idf values cancel --------------------------------------------------------


def test_query_whose_idf_sum_is_exactly_zero_is_scaled_by_absolute_sum():
    # Found by search: with 1,499,999 documents, ln(M / 1047957950.5) + ln(M / 2147032711.5) +
    # ln(M / 1.5) (M = N + 1; c unseen) adds up to exactly 0.0 in ascending key order. The
    # documents are long enough to hold the counts (idf does not depend on their length).
    model = BM25()
    model.load(
        '{"_b": 0.75, "_doc_count": 1499999, "_doc_length_average": 3000.0, '
        '"_doc_token_frequency": {"a": 1047957950, "b": 2147032711}, "_k1": 1.2}'
    )
    m = 1500000.0
    idf = [math.log(m / 1047957950.5), math.log(m / 2147032711.5), math.log(m / 1.5)]
    assert (idf[0] + idf[1]) + idf[2] == 0.0
    scale = sum(abs(w) for w in idf)
    expected = dict(zip("abc", (w / scale for w in idf), strict=True))
    assert model.encode_query(["c", "a", "b"]) == expected  # signs and proportions kept
    assert row_dict(model.encode_queries([["a", "b", "c"]]), 0) == by_index(expected)


# ---- token_index ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "seed", "expected"),
    [
        (b"", 0, 0),
        (b"", 1, 0x514E28B7),
        (b"", 0xFFFFFFFF, 0x81F16F39),
        (b"\0\0\0\0", 0, 0x2362F9DE),
        (b"Hello, world!", 1234, 0xFAF6CDB3),
        (b"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723),
    ],
)
def test_reference_hash_matches_published_vectors(data, seed, expected):
    assert murmur3_x86_32(data, seed) == expected


@settings(max_examples=300, deadline=None)
@given(st.text(st.characters(blacklist_categories=("Cs",)), max_size=20) | st.binary(max_size=20))
def test_token_index_is_murmur3_of_the_utf8_text(token):
    data = token if isinstance(token, bytes) else token.encode("utf-8")
    assert BM25.token_index(token) == murmur3_x86_32(data)


@pytest.mark.parametrize("token", [0, 42, -7, 2**63 - 1, -(2**63), True])
def test_int_token_index_is_that_of_its_decimal_text(token):
    assert BM25.token_index(token) == BM25.token_index(str(int(token)))


def test_token_index_refuses_what_is_no_token():
    for bad in (2**63, -(2**63) - 1, 1.5, None, ["a"]):
        with pytest.raises(TypeError):
            BM25.token_index(bad)
    with pytest.raises(TypeError):
        BM25.token_index("\ud800")  # a surrogate has no UTF-8 form


def test_colliding_pair_is_real():
    a, b = COLLIDING
    assert murmur3_x86_32(a.encode()) == murmur3_x86_32(b.encode()) == BM25.token_index(a)


# ---- Batch encoders -------------------------------------------------------------------------


def check_rows(matrix, singles):
    assert isinstance(matrix, scipy.sparse.csr_array)
    assert matrix.shape == (len(singles), COLUMNS)
    assert matrix.indptr.dtype == matrix.indices.dtype == np.int64
    assert matrix.data.dtype == np.float64
    for row, single in enumerate(singles):
        assert row_dict(matrix, row) == by_index(single)
        columns = matrix.indices[matrix.indptr[row] : matrix.indptr[row + 1]]
        assert (np.diff(columns) > 0).all()


@settings(max_examples=100, deadline=None)
@given(documents.filter(lambda docs: any(docs)), documents, st.booleans())
def test_batch_rows_equal_the_single_forms(train_docs, docs, by_documents):
    model = trained(train_docs, frequency="documents" if by_documents else "occurrences")
    check_rows(model.encode_documents(docs), [model.encode_document(d) for d in docs])
    check_rows(model.encode_queries(docs), [model.encode_query(d) for d in docs])


@settings(max_examples=50, deadline=None)
@given(id_documents.filter(lambda docs: any(docs)), id_documents)
def test_batch_rows_of_int_tokens_equal_the_single_forms(train_docs, docs):
    model = trained(train_docs)
    assert model.encode_documents(docs).shape == (len(docs), COLUMNS)
    check_rows(model.encode_documents(docs), [model.encode_document(d) for d in docs])
    # Sums run over the ids in numeric order, as in the single form, not over their decimal
    # texts in byte order as for str tokens: the rows of the two kinds share their columns and
    # may differ in the last bits.
    check_rows(model.encode_queries(docs), [model.encode_query(d) for d in docs])
    as_text = model.encode_queries([[str(t) for t in d] for d in docs])
    rows = model.encode_queries(docs)
    assert np.array_equal(rows.indptr, as_text.indptr)
    assert np.array_equal(rows.indices, as_text.indices)
    assert rows.data == pytest.approx(as_text.data, rel=1e-14, abs=0)


def test_int_query_sums_in_numeric_order():
    # 2 < 11 < 100 as numbers but "100" < "11" < "2" as texts; summing these idf values in the
    # two orders differs in the last bit (found by search).
    model = BM25()
    model.train_many([[100, 9], [10, 100, 100, 9, 10], [100, 7]])
    query = [11, 100, 2]
    check_rows(model.encode_queries([query]), [model.encode_query(query)])


def test_colliding_tokens_add_their_weights(small_model):
    a, b = COLLIDING
    column = BM25.token_index(a)
    for single, batch in (
        (small_model.encode_document, small_model.encode_documents),
        (small_model.encode_query, small_model.encode_queries),
    ):
        weights = single([a, b, b, "c"])
        assert row_dict(batch([[a, b, b, "c"]]), 0)[column] == weights[a] + weights[b]


def test_empty_batches_and_documents(small_model):
    assert small_model.encode_documents([]).shape == (0, COLUMNS)
    rows = small_model.encode_queries([[], ["a"], []])
    assert rows.indptr.tolist() == [0, 0, 1, 1]
    assert BM25().encode_documents([[], []]).nnz == 0  # no statistics needed for empty rows
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        BM25().encode_queries([[], ["a"]])


def test_rows_for_stores_hold_no_zero_weights(small_model):
    # k1 = inf makes every document weight 1 / inf = 0: the single form keeps the zeros, the
    # rows meant for a store leave them out.
    small_model.b(0.0)
    small_model.k1(float("inf"))
    assert small_model.encode_document(["a", "c"]) == {"a": 0.0, "c": 0.0}
    assert small_model.encode_documents([["a", "c"]]).nnz == 0


@settings(max_examples=100, deadline=None)
@given(documents.filter(lambda docs: any(docs)), documents)
def test_documents_mode_rows_are_positive(train_docs, docs):
    model = trained(train_docs, frequency="documents")
    for matrix in (model.encode_documents(docs), model.encode_queries(docs)):
        assert (matrix.data > 0).all() and (matrix.data <= 1).all()


# ---- In-memory scoring ----------------------------------------------------------------------


def test_scores_equal_dense_dot_products():
    rng = np.random.default_rng(11)
    vocabulary = [f"t{i}" for i in range(3000)]
    zipf = 1 / np.arange(1, len(vocabulary) + 1)
    zipf /= zipf.sum()

    def doc(lo, hi):
        return [vocabulary[i] for i in rng.choice(len(vocabulary), rng.integers(lo, hi), p=zipf)]

    docs = [doc(5, 40) for _ in range(5000)]
    queries = [doc(2, 5) for _ in range(200)]
    model = BM25(frequency="documents")
    model.train_many(docs)
    d, q = model.encode_documents(docs), model.encode_queries(queries)
    scores = BM25.scores(q, d)
    assert scores.shape == (200, 5000) and scores.dtype == np.float64
    # The dense reference in a compact column space: only the columns that occur.
    columns, compact = np.unique(np.concatenate([d.indices, q.indices]), return_inverse=True)

    def narrow(m, part):
        return scipy.sparse.csr_array((m.data, part, m.indptr), shape=(m.shape[0], len(columns)))

    dense = (narrow(q, compact[d.nnz :]) @ narrow(d, compact[: d.nnz]).T).toarray()
    np.testing.assert_allclose(scores, dense, rtol=1e-12, atol=0)
    assert (scores > 0).sum() > 10000  # the queries do meet the documents


def test_scores_refuse_what_it_cannot_score(small_model):
    rows = small_model.encode_documents([["a"]])
    with pytest.raises(ValueError, match="columns"):
        BM25.scores(rows, scipy.sparse.csr_array((1, 10)))
    narrow = scipy.sparse.csr_array((1, 10))
    with pytest.raises(TypeError, match="CSR"):
        BM25.scores(narrow.tocsc(), narrow)
    with pytest.raises(TypeError, match="CSR"):
        BM25.scores(np.zeros((1, 2)), rows)


@pytest.mark.parametrize(
    ("indptr", "indices", "data", "fault"),
    [
        ([1, 1], [], [], "indptr does not start at 0"),
        ([0, 2, 1], [0, 1], [1.0, 1.0], "indptr decreases at 2"),
        ([0, 1], [0, 1], [1.0, 1.0], "indptr ends at 1, not at the 2 entries"),
        ([0, 1], [0], [], "indices have 1 values but data 0"),
    ],
)
def test_scores_refuse_inconsistent_csr_arrays(small_model, indptr, indices, data, fault):
    # Duck-typed: scipy itself would refuse to make most of these matrices.
    broken = types.SimpleNamespace(
        format="csr",
        indptr=np.array(indptr, dtype=np.int64),
        indices=np.array(indices, dtype=np.int64),
        data=np.array(data, dtype=np.float64),
        shape=(len(indptr) - 1, 2**32),
    )
    rows = small_model.encode_documents([["a"]])
    with pytest.raises(ValueError, match=f"^queries is not a valid CSR matrix: {fault}$"):
        BM25.scores(broken, rows)


# ---- Batch training -------------------------------------------------------------------------


@settings(max_examples=100, deadline=None)
@given(documents.filter(lambda docs: any(docs)) | id_documents.filter(any), st.booleans())
def test_train_many_equals_a_loop_of_train(docs, by_documents):
    frequency = "documents" if by_documents else "occurrences"
    batch = BM25(frequency=frequency)
    batch.train_many(docs)
    loop = trained(docs, frequency=frequency)
    assert batch.__getstate__() == loop.__getstate__()


def test_train_many_of_no_document_is_the_empty_list_error(small_model):
    before = small_model.__getstate__()
    with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
        small_model.train_many([])
    small_model.train_many([[], []])  # only empty documents: skipped, as in the batch train
    assert small_model.__getstate__() == before


@pytest.mark.parametrize(
    ("frequency", "count", "table", "docs"),
    [
        ("occurrences", 5, '"a" : 2147483646', [["b"], ["a", "a"], ["c"]]),
        ("occurrences", 5, '"a" : 2147483646', [["a"], ["a"]]),
        ("documents", 2147483646, '"a" : 2147483646', [["a", "a"], ["a"]]),
        ("documents", 2147483646, '"a" : 1', [["b"], [], ["c"]]),
    ],
)
def test_train_many_past_the_32_bit_limit_changes_nothing(frequency, count, table, docs):
    model = BM25(frequency=frequency)
    mode = ', "_frequency" : "documents"' if frequency == "documents" else ""
    model.load(  # documents long enough to hold the counts
        f'{{"_b" : 0.5, "_doc_count" : {count}, "_doc_length_average" : {2**31 / count + 1:f}, '
        f'"_doc_token_frequency" : {{{table}}}, "_k1" : 1.0{mode}}}'
    )
    before = model.__getstate__()
    with pytest.raises(OverflowError, match="2147483647"):
        model.train_many(docs)
    assert model.__getstate__() == before
    model.train_many(docs[:1])  # up to the limit exactly
    assert model.__getstate__() != before


# ---- Bad arguments --------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["train_many", "encode_documents", "encode_queries"])
@pytest.mark.parametrize(
    ("argument", "message"),
    [
        (None, r"^{} must be a list of token lists, not NoneType$"),
        ("ab", r"^{} must be a list of token lists, not str$"),
        (5, r"^{} must be a list of token lists, not int$"),
        (["ab"], r"^{}\[0\] must be a list of tokens \(str, bytes or int\), not str$"),
        ([["a"], None], r"^{}\[1\] must be a list of tokens"),
        ([["a", 1]], r"^{}\[0\] mixes str and int tokens: {}\[0\]\[1\] is int$"),
        ([[1, b"a"]], r"^{}\[0\] mixes str and int tokens: {}\[0\]\[1\] is bytes$"),
        ([["a"], [["a"]]], r"^{}\[1\]\[0\] must be str, bytes or int, not list$"),
        ([[None]], r"^{}\[0\]\[0\] must be str, bytes or int, not NoneType$"),
        ([[1.0]], r"^{}\[0\]\[0\] must be str, bytes or int, not float$"),
        ([[1, 2**63]], r"^{}\[0\]\[1\] does not fit in a signed 64-bit integer$"),
        ([[-(2**63) - 1]], r"^{}\[0\]\[0\] does not fit in a signed 64-bit integer$"),
        ([["\ud800"]], r"^{}\[0\]\[0\] is a str without a UTF-8 form"),
    ],
)
def test_bad_batches_raise_type_error_naming_the_argument(small_model, method, argument, message):
    name = "queries" if method == "encode_queries" else "docs"
    before = small_model.__getstate__()
    with pytest.raises(TypeError, match=message.format(name, name)):
        getattr(small_model, method)(argument)
    assert small_model.__getstate__() == before


def test_batches_take_tuples_and_bytes(small_model):
    rows = small_model.encode_documents((("a", b"c"), [bytearray(b"a")]))
    assert row_dict(rows, 0) == by_index(small_model.encode_document(["a", "c"]))
    assert row_dict(rows, 1) == by_index(small_model.encode_document(["a"]))
