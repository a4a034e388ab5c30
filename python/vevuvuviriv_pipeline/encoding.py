"""The BM25 side of the pipeline: partial encoders trained on parts of a corpus, merged into
one, and the sparse vectors of documents and queries under `BM25.token_index` columns.

    encoder = new_encoder(0.75, 1.2)            # document frequencies: idf never negative
    train_texts(encoder, jieba, texts, options, threads)  # one native pass; a text without
                                                # tokens is skipped
    model = merged(encoder, other)              # exact: counts and lengths are integers
    rows = encode_texts(model, jieba, texts, options, threads)  # csr_array, a row a text
    rows = train_and_encode_texts(encoder, jieba, texts, options, threads)  # both, one cut
    rows = encode_query_texts(model, jieba, queries, options, threads)  # what searches do
    query = encode_query(model, ["北京"])       # {column: weight}, ascending

Every step is exact and independent of how the corpus was split: a model merged from any
partition equals, byte for byte, the model trained on the whole corpus in order, and so do the
vectors it encodes.
"""

from __future__ import annotations

from vevuvuviriv_pipeline import arguments
from vevuvuviriv_pipeline.errors import PipelineError

# Queries a search cuts and encodes at once, whatever the store: their rows and hits stay
# small, and the native pass still runs on many queries per call.
QUERY_BATCH = 1024


def new_encoder(b: float, k1: float):
    """Returns an empty encoder that counts document frequencies."""
    import vevuvuviriv

    return vevuvuviriv.BM25(b, k1, frequency="documents")


def train_texts(encoder, jieba, texts: list[str], options: dict, threads: int | None) -> None:
    """Cuts the texts and adds each one's tokens as a document, in one native pass; texts
    without tokens are skipped. options: the tokens' choices (Tokenizer.native_options)."""
    if texts:
        encoder.train_texts(jieba, texts, threads=threads, **options)


def encode_texts(encoder, jieba, texts: list[str], options: dict, threads: int | None):
    """Returns the documents' weights of the texts, as encode_documents of their tokens."""
    return encoder.encode_texts(jieba, texts, kind="documents", threads=threads, **options)


def encode_query_texts(encoder, jieba, texts: list[str], options: dict, threads: int | None):
    """Returns the queries' weights of the texts, cut as documents are: every store encodes
    its queries here. The encoder must hold documents (BM25 refuses to weigh otherwise)."""
    return encoder.encode_texts(jieba, texts, kind="queries", threads=threads, **options)


def train_and_encode_texts(encoder, jieba, texts: list[str], options: dict, threads: int | None):
    """Trains on the texts, then returns their documents' weights under the model so trained,
    cutting each text once: train_texts then encode_texts, bit for bit."""
    return encoder.encode_texts(
        jieba, texts, kind="documents", train=True, threads=threads, **options
    )


def merged(first, second):
    """Returns a new encoder holding the statistics of both (b and k1 of first); neither
    changes. Cheaper than copying first: nothing goes through the model's text."""
    import vevuvuviriv

    encoder = vevuvuviriv.BM25(first.b(), first.k1(), frequency=first.frequency())
    encoder.merge(first)
    encoder.merge(second)
    return encoder


def dumps(encoder) -> str:
    """Returns the encoder's model as the JSON text that BM25.load reads."""
    return encoder.dumps()


class ModelTextError(PipelineError):
    """A model text that does not load; its text is the one-line reason, for the caller to put
    after the name of the file or store that held it."""


def loads(text: str | bytes):
    """Returns an encoder restored from a model's JSON text. Raises ModelTextError naming the
    JSON parser's first report when it made any (the text is then not a model that dump wrote,
    even if the members load), else load's own error, else a b or k1 out of the range that
    training takes (arguments.b_value, k1_value); writes nothing on standard error."""
    import vevuvuviriv

    encoder = vevuvuviriv.BM25()
    reports: list[str] = []
    try:
        encoder.load(text, parse_errors=reports)
    except (RuntimeError, ValueError, IndexError) as error:
        if not reports:
            raise ModelTextError(str(error) or type(error).__name__) from None
    if reports:
        # "ERROR: Parse: Unknown starting character '\x00'": the parser's prefix says nothing
        # the user needs.
        first = reports[0].removeprefix("ERROR: ").removeprefix("Error: ")
        raise ModelTextError(f"invalid JSON: {first}")
    # The model file keeps b and k1 as written; out of the range the pipeline trains with,
    # they weigh documents with negative or unbounded weights and rank them wrongly.
    try:
        arguments.b_value("its b", encoder.b())
        arguments.k1_value("its k1", encoder.k1())
    except PipelineError as error:
        raise ModelTextError(str(error)) from None
    return encoder


def encode_documents(encoder, documents: list[list[str]]):
    """Returns the documents' weights as a csr_array of shape (len(documents), 2**32)."""
    return encoder.encode_documents(documents)


def encode_query(encoder, tokens: list[str]) -> dict[int, float]:
    """Returns the query's weights by column, ascending."""
    row = encoder.encode_queries([tokens])
    return dict(zip(row.indices.tolist(), row.data.tolist(), strict=True))
