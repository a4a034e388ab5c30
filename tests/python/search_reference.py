"""A plain numpy model of the native posting-list module `vevuvuviriv_pipeline._search`, with its
three functions and their signatures: slow and obviously right, so that tests can compare the
native module against it on any input.

    columns, starts, rows, weights = postings(indptr, indices, data)
    check(columns, starts, rows, weights, n_rows)          # ValueError if inconsistent
    ids, scores = top_k(columns, starts, rows, weights, n_rows, q_indptr, q_indices, q_data, k)
"""

from __future__ import annotations

import numpy as np


def postings(indptr, indices, data, threads=None):
    """CSR rows -> posting lists: columns ascending and distinct, starts[i]..starts[i + 1] the
    entries of columns[i], rows ascending within a column, weights beside them."""
    del threads
    indptr = np.asarray(indptr, dtype=np.int64)
    indices = np.asarray(indices, dtype=np.int64)
    data = np.asarray(data, dtype=np.float64)
    row_of_entry = np.repeat(np.arange(len(indptr) - 1, dtype=np.int32), np.diff(indptr))
    order = np.argsort(indices, kind="stable")  # rows stay ascending within a column
    columns, counts = np.unique(indices[order], return_counts=True)
    starts = np.zeros(len(columns) + 1, dtype=np.int64)
    np.cumsum(counts, out=starts[1:])
    return columns.astype(np.int64), starts, row_of_entry[order], data[order]


def check(columns, starts, rows, weights, n_rows) -> None:
    """Raises ValueError unless the arrays are posting lists of n_rows rows that top_k can read
    safely: dtypes and shapes, columns ascending in [0, 2**32), starts ascending from 0 to the
    number of entries, rows in range. (The order of rows within a column is not checked.)"""
    expected = ((columns, np.int64), (starts, np.int64), (rows, np.int32), (weights, np.float64))
    for array, dtype in expected:
        if not isinstance(array, np.ndarray) or array.dtype != dtype or array.ndim != 1:
            raise ValueError(f"posting arrays must be one-dimensional {dtype.__name__}")
    if len(starts) != len(columns) + 1 or starts[0] != 0:
        raise ValueError("starts does not match the columns")
    if np.any(np.diff(starts) < 0) or starts[-1] != len(rows) or len(rows) != len(weights):
        raise ValueError("starts does not match the entries")
    if np.any(np.diff(columns) <= 0) or (len(columns) and (columns[0] < 0 or columns[-1] >> 32)):
        raise ValueError("columns are not ascending in [0, 2**32)")
    if len(rows) and (rows.min() < 0 or rows.max() >= n_rows):
        raise ValueError("a row is out of range")


def top_k(columns, starts, rows, weights, n_rows, q_indptr, q_indices, q_data, k, threads=None):
    """The k best rows of each query row, best first (score descending, row ascending), -1
    where fewer rows share a column with the query. A score adds the products in the order of
    the query's entries, as BM25.scores does."""
    del threads
    n_queries = len(q_indptr) - 1
    ids = np.full((n_queries, k), -1, dtype=np.int64)
    scores = np.zeros((n_queries, k), dtype=np.float64)
    for q in range(n_queries):
        total = np.zeros(n_rows, dtype=np.float64)
        touched = np.zeros(n_rows, dtype=bool)
        for entry in range(q_indptr[q], q_indptr[q + 1]):
            at = np.searchsorted(columns, q_indices[entry])
            if at == len(columns) or columns[at] != q_indices[entry]:
                continue
            span = slice(starts[at], starts[at + 1])
            total[rows[span]] += q_data[entry] * weights[span]
            touched[rows[span]] = True
        found = np.flatnonzero(touched)
        best = found[np.lexsort((found, -total[found]))][:k]
        ids[q, : len(best)] = best
        scores[q, : len(best)] = total[best]
    return ids, scores
