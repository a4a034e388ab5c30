"""Posting lists of sparse BM25 rows, the exact top-k inner-product search, and the BM25 tokens of
texts."""

from collections.abc import Sequence
from typing import SupportsIndex, SupportsInt

import numpy
import numpy.typing
import vevuvuviriv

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
def text_tokens(
    jieba: vevuvuviriv.Jieba,
    texts: Sequence[str],
    *,
    cut: str = "search",
    drop_whitespace: bool = True,
    drop_punctuation: bool = True,
    drop_stop_words: bool = True,
    bigrams: bool = False,
) -> list[list[str]]: ...
