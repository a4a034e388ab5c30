"""The BM25 side of the pipeline: partial encoders trained on parts of a corpus, merged into
one, and the sparse vectors of documents and queries under `token_index` columns.

    encoder = new_encoder(0.75, 1.2)            # document frequencies: idf never negative
    train(encoder, [["北京", "大学"], ["北京"]])
    merged = merge(encoder, other)              # exact: counts and lengths are integers
    vectors = encode_documents(merged, token_lists)   # scipy csr_array, one row a document
    query = encode_query(merged, ["北京"])      # {column: weight}

Every function here is exact and independent of how the corpus was split: a model merged from
any partition equals, byte for byte, the model trained on the whole corpus in order, and so do
the vectors it encodes.
"""

from __future__ import annotations

import json

import numpy as np

COLUMNS = 1 << 32


def new_encoder(b: float, k1: float):
    """Returns an empty encoder that counts document frequencies."""
    import vevuvuviriv

    try:
        return vevuvuviriv.BM25(b, k1, frequency="documents")
    except TypeError:  # a module without the documents mode
        return _Statistics(b, k1)


def train(encoder, documents: list[list[str]]) -> None:
    """Adds the documents that have tokens; documents without any are not counted."""
    documents = [tokens for tokens in documents if tokens]
    if documents:
        encoder.train_many(documents)


def merge(first, second):
    """Returns first with the statistics of second added."""
    first.merge(second)
    return first


def dumps(encoder) -> str:
    """Returns the encoder's model as the JSON text that BM25.load reads."""
    return encoder.dumps()


def loads(text: str):
    """Returns an encoder restored from a model's JSON text."""
    import vevuvuviriv

    encoder = vevuvuviriv.BM25()
    encoder.load(text)
    return encoder


def token_index(token: str) -> int:
    import vevuvuviriv

    native = getattr(vevuvuviriv.BM25, "token_index", None)
    return native(token) if native is not None else _murmur3(token.encode("utf-8"))


def encode_documents(encoder, documents: list[list[str]]):
    """Returns the documents' weights as a csr_array of shape (len(documents), 2**32)."""
    native = getattr(encoder, "encode_documents", None)
    if native is not None:
        return native(documents)
    return _rows([encoder.encode_document(tokens) for tokens in documents])


def encode_query(encoder, tokens: list[str]) -> dict[int, float]:
    """Returns the query's weights by column, ascending."""
    native = getattr(encoder, "encode_queries", None)
    if native is not None:
        row = native([tokens])
        return dict(zip(row.indices.tolist(), row.data.tolist(), strict=True))
    matrix = _rows([encoder.encode_query(tokens)])
    return dict(zip(matrix.indices.tolist(), matrix.data.tolist(), strict=True))


def _rows(vectors: list[dict[str, float]]):
    """Re-keys weight dicts by token_index (colliding tokens add up) into a csr_array."""
    from scipy.sparse import csr_array

    indptr = [0]
    indices: list[int] = []
    data: list[float] = []
    for vector in vectors:
        row: dict[int, float] = {}
        for token, weight in vector.items():
            column = token_index(token)
            row[column] = row.get(column, 0.0) + weight
        for column in sorted(row):
            indices.append(column)
            data.append(row[column])
        indptr.append(len(indices))
    return csr_array(
        (np.array(data, dtype=np.float64), np.array(indices, dtype=np.int64), np.array(indptr)),
        shape=(len(vectors), COLUMNS),
    )


class _Statistics:
    """Document-frequency statistics kept in Python for a module that lacks them natively;
    encodes through a plain BM25 loaded with them (its idf formula takes the counts as given).
    """

    def __init__(self, b: float, k1: float) -> None:
        self.b, self.k1 = b, k1
        self.documents = 0
        self.length = 0
        self.frequency: dict[str, int] = {}

    def train_many(self, documents: list[list[str]]) -> None:
        for tokens in documents:
            self.documents += 1
            self.length += len(tokens)
            for token in set(tokens):
                self.frequency[token] = self.frequency.get(token, 0) + 1

    def merge(self, other: _Statistics) -> None:
        self.documents += other.documents
        self.length += other.length
        for token, count in other.frequency.items():
            self.frequency[token] = self.frequency.get(token, 0) + count

    def dumps(self) -> str:
        average = self.length / self.documents if self.documents else 0.0
        model = {
            "_b": self.b,
            "_doc_count": self.documents,
            "_doc_length_average": average,
            "_doc_token_frequency": dict(sorted(self.frequency.items())),
            "_k1": self.k1,
        }
        return json.dumps(model, ensure_ascii=False, indent=2)

    def _encoder(self):
        return loads(self.dumps())

    def encode_documents(self, documents):
        encoder = self._encoder()
        return _rows([encoder.encode_document(tokens) for tokens in documents])


def _murmur3(data: bytes, seed: int = 0) -> int:
    """MurmurHash3, x86 32-bit."""
    c1, c2, mask = 0xCC9E2D51, 0x1B873593, 0xFFFFFFFF

    def rotl(x: int, r: int) -> int:
        return ((x << r) | (x >> (32 - r))) & mask

    h = seed
    blocks = len(data) // 4
    for i in range(blocks):
        k = int.from_bytes(data[4 * i : 4 * i + 4], "little")
        k = rotl((k * c1) & mask, 15) * c2 & mask
        h = (rotl(h ^ k, 13) * 5 + 0xE6546B64) & mask
    tail = data[4 * blocks :]
    if tail:
        k = int.from_bytes(tail, "little")
        k = rotl((k * c1) & mask, 15) * c2 & mask
        h ^= k
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & mask
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & mask
    return h ^ (h >> 16)
