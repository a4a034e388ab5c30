"""The BM25 side of the pipeline: partial encoders trained on parts of a corpus, merged into
one, and the sparse vectors of documents and queries under `BM25.token_index` columns.

    encoder = new_encoder(0.75, 1.2)            # document frequencies: idf never negative
    train(encoder, [["北京", "大学"], [], ["北京"]])   # documents without tokens are skipped
    merge(encoder, other)                       # exact: counts and lengths are integers
    vectors = encode_documents(encoder, token_lists)  # scipy csr_array, one row a document
    query = encode_query(encoder, ["北京"])     # {column: weight}, ascending

Every step is exact and independent of how the corpus was split: a model merged from any
partition equals, byte for byte, the model trained on the whole corpus in order, and so do the
vectors it encodes.
"""

from __future__ import annotations


def new_encoder(b: float, k1: float):
    """Returns an empty encoder that counts document frequencies."""
    import vevuvuviriv

    return vevuvuviriv.BM25(b, k1, frequency="documents")


def train(encoder, documents: list[list[str]]) -> None:
    """Adds the documents that have tokens; documents without any are not counted."""
    if any(documents):
        encoder.train_many(documents)


def merge(first, second) -> None:
    """Adds the statistics of second to first."""
    first.merge(second)


def dumps(encoder) -> str:
    """Returns the encoder's model as the JSON text that BM25.load reads."""
    return encoder.dumps()


def loads(text: str):
    """Returns an encoder restored from a model's JSON text."""
    import vevuvuviriv

    encoder = vevuvuviriv.BM25()
    encoder.load(text)
    return encoder


def encode_documents(encoder, documents: list[list[str]]):
    """Returns the documents' weights as a csr_array of shape (len(documents), 2**32)."""
    return encoder.encode_documents(documents)


def encode_query(encoder, tokens: list[str]) -> dict[int, float]:
    """Returns the query's weights by column, ascending."""
    row = encoder.encode_queries([tokens])
    return dict(zip(row.indices.tolist(), row.data.tolist(), strict=True))
