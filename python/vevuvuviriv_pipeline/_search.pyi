"""Posting lists of sparse BM25 rows and the exact top-k inner-product search."""

from typing import SupportsIndex, SupportsInt

import numpy
import numpy.typing

def postings(
    indptr: numpy.typing.NDArray[numpy.int64],
    indices: numpy.typing.NDArray[numpy.int64],
    data: numpy.typing.NDArray[numpy.float64],
    threads: SupportsInt | SupportsIndex | None = None,
) -> tuple[
    numpy.typing.NDArray[numpy.int64],
    numpy.typing.NDArray[numpy.int64],
    numpy.typing.NDArray[numpy.int32],
    numpy.typing.NDArray[numpy.float64],
]: ...
def check(
    columns: numpy.typing.NDArray[numpy.int64],
    starts: numpy.typing.NDArray[numpy.int64],
    rows: numpy.typing.NDArray[numpy.int32],
    weights: numpy.typing.NDArray[numpy.float64],
    n_rows: SupportsInt | SupportsIndex,
) -> None: ...
def top_k(
    columns: numpy.typing.NDArray[numpy.int64],
    starts: numpy.typing.NDArray[numpy.int64],
    rows: numpy.typing.NDArray[numpy.int32],
    weights: numpy.typing.NDArray[numpy.float64],
    n_rows: SupportsInt | SupportsIndex,
    q_indptr: numpy.typing.NDArray[numpy.int64],
    q_indices: numpy.typing.NDArray[numpy.int64],
    q_data: numpy.typing.NDArray[numpy.float64],
    k: SupportsInt | SupportsIndex,
    threads: SupportsInt | SupportsIndex | None = None,
) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]: ...
