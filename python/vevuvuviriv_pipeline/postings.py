"""Posting lists of sparse rows and the exact top-k search over them, in the native companion
module `_search`: rows a program holds, searched in memory (the local index keeps segments in
its folder instead: segments.py).

    postings = Postings.from_rows(rows)               # rows: csr_array of BM25 documents
    postings.scores(queries)                          # == BM25.scores(queries, rows)
    rows, scores = postings.top_k(queries, k=10)      # the best rows of each query
"""

from __future__ import annotations

from vevuvuviriv_pipeline import arguments

SCORE_BLOCK = 1 << 22  # entries of the (queries x rows) block Postings.scores works in


def search_module():
    """The native module, imported when first needed."""
    from vevuvuviriv_pipeline import _search

    return _search


class Postings:
    """The posting lists of sparse rows (BM25 documents): for each column that occurs, the rows
    holding it and their weights. Built once, they score any number of query batches without
    touching the other columns:

        postings = Postings.from_rows(documents)      # csr_array, as encode_documents returns
        postings.scores(queries)                      # == BM25.scores(queries, documents)
        rows, scores = postings.top_k(queries, k=10)  # the best rows of each query

    Read-only once built; safe to share between threads.
    """

    def __init__(self, columns, starts, rows, weights, n_rows: int) -> None:
        """Takes the four arrays of the module description (columns, starts, rows, weights);
        raises ValueError if they are not posting lists of n_rows rows."""
        search_module().check(columns, starts, rows, weights, n_rows)
        self.columns, self.starts, self.rows, self.weights = columns, starts, rows, weights
        self.n_rows = int(n_rows)

    @classmethod
    def from_rows(cls, documents, threads: int | None = None) -> Postings:
        """Builds the posting lists of a CSR matrix's rows (threads: default every core)."""
        import numpy as np

        arrays = search_module().postings(
            np.asarray(documents.indptr, dtype=np.int64),
            np.asarray(documents.indices, dtype=np.int64),
            np.asarray(documents.data, dtype=np.float64),
            threads=threads,
        )
        return cls(*arrays, documents.shape[0])

    def top_k(self, queries, k: int, threads: int | None = None):
        """Returns (rows, scores), arrays of shape (query rows, k): each query's best rows,
        score descending and row ascending among equal scores, then -1 where fewer rows share
        a column with the query. Scores are BM25.scores's."""
        import numpy as np

        k = arguments.count("k", k, minimum=0)

        return search_module().top_k(
            self.columns,
            self.starts,
            self.rows,
            self.weights,
            self.n_rows,
            np.asarray(queries.indptr, dtype=np.int64),
            np.asarray(queries.indices, dtype=np.int64),
            np.asarray(queries.data, dtype=np.float64),
            k,
            threads=threads,
        )

    def scores(self, queries, threads: int | None = None):
        """Returns the dense float64 array (query rows, rows) that BM25.scores returns for the
        queries and the rows these lists were built from, bit for bit."""
        import numpy as np
        import scipy.sparse

        queries = scipy.sparse.csr_array(queries)
        out = np.zeros((queries.shape[0], self.n_rows), dtype=np.float64)
        if self.n_rows == 0:
            return out
        block = max(1, SCORE_BLOCK // self.n_rows)
        for first in range(0, queries.shape[0], block):
            rows, scores = self.top_k(queries[first : first + block], self.n_rows, threads)
            found = rows >= 0
            out[first + np.nonzero(found)[0], rows[found]] = scores[found]
        return out
