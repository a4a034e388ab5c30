"""Posting lists of sparse BM25 rows, the exact top-k inner-product search, the BM25 tokens of
texts, and segments (vevuvuviriv_pipeline.segments documents them)."""

from collections.abc import Iterable, Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt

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

class Counted:
    def __len__(self) -> int: ...
    @property
    def memory(self) -> int: ...
    @property
    def total_length(self) -> int: ...

class SegmentWriter:
    def __init__(self) -> None: ...
    def add(self, counted: Counted, keys: Sequence, texts: Sequence) -> None: ...
    @property
    def documents(self) -> int: ...
    @property
    def memory(self) -> int: ...
    def write(self, folder: str, lists: bool = False, *, sync: bool = True) -> tuple: ...
    def clear(self) -> None: ...

class Segment:
    def __init__(self, folder: str) -> None: ...
    @property
    def folder(self) -> str: ...
    @property
    def identity(self) -> str: ...
    @property
    def documents(self) -> int: ...
    def statistics(self, docs: object = None, *, lists: bool = False) -> tuple: ...
    def key(self, doc: SupportsInt | SupportsIndex) -> object: ...
    def text(self, doc: SupportsInt | SupportsIndex) -> str: ...
    def texts(self, docs: Sequence[SupportsInt | SupportsIndex]) -> list: ...
    def text_bytes(self, doc: SupportsInt | SupportsIndex) -> bytes: ...
    def length(self, doc: SupportsInt | SupportsIndex) -> int: ...
    def find_keys(
        self, keys: Sequence, deletions: Deletions | None = None
    ) -> numpy.typing.NDArray[numpy.int64]: ...
    def verify(self) -> None: ...

class Deletions:
    def __init__(self, segment: Segment, docs: object) -> None: ...
    @staticmethod
    def read(path: str, segment: Segment) -> Deletions: ...
    def write(self, path: str) -> None: ...
    def union(self, docs: object) -> Deletions: ...
    def __len__(self) -> int: ...
    def __contains__(self, doc: SupportsInt | SupportsIndex) -> bool: ...
    def docs(self) -> numpy.typing.NDArray[numpy.int64]: ...

class SearchParts:
    def __init__(self, parts: Sequence) -> None: ...
    def __len__(self) -> int: ...

def count_texts(
    jieba: vevuvuviriv.Jieba,
    texts: Sequence[str],
    *,
    cut: str = "search",
    drop_whitespace: bool = True,
    drop_punctuation: bool = True,
    drop_stop_words: bool = True,
    bigrams: bool = False,
    threads: SupportsInt | SupportsIndex | None = None,
) -> Counted: ...
def search(
    parts: Sequence,
    indptr: numpy.typing.NDArray[numpy.int64],
    indices: numpy.typing.NDArray[numpy.int64],
    data: numpy.typing.NDArray[numpy.float64],
    *,
    doc_count: SupportsInt | SupportsIndex,
    total_length: SupportsInt | SupportsIndex,
    k1: SupportsFloat | SupportsIndex,
    b: SupportsFloat | SupportsIndex,
    k: SupportsInt | SupportsIndex,
    threads: SupportsInt | SupportsIndex | None = None,
    exhaustive: bool = False,
) -> tuple: ...
def search_texts(
    parts: SearchParts,
    model: vevuvuviriv.BM25,
    jieba: vevuvuviriv.Jieba,
    texts: Sequence[str],
    *,
    cut: str = "search",
    drop_whitespace: bool = True,
    drop_punctuation: bool = True,
    drop_stop_words: bool = True,
    bigrams: bool = False,
    doc_count: SupportsInt | SupportsIndex,
    total_length: SupportsInt | SupportsIndex,
    k1: SupportsFloat | SupportsIndex,
    b: SupportsFloat | SupportsIndex,
    k: SupportsInt | SupportsIndex,
    threads: SupportsInt | SupportsIndex | None = None,
    lists: bool = False,
    hit_texts: bool = False,
) -> object: ...
def change_token_table(table: bytes, changes: dict) -> tuple | None: ...
def select_token_lines(
    data: bytes,
    start: SupportsInt | SupportsIndex,
    end: SupportsInt | SupportsIndex,
    tokens: Iterable,
) -> bytes | None: ...
def merge(parts: Sequence, folder: str) -> tuple: ...
