"""Searching a Milvus store: the collection that an index name points to, searched by
vectors (MilvusCollection), and the searcher of the store contract, which takes text queries
and encodes them as the local index does (MilvusSearcher).

    searcher = store.searcher()                     # MilvusSearcher: meta data, model, texts
    hits = searcher.search(["经济发展"], k=10)       # a list of Hit a query, best first
    collection = store.open_collection()            # the documents: search_vectors, vectors

The queries are cut and weighed in the module's native pass (encoding.encode_query_texts), the
rows then converted to the {column: weight} that Milvus takes, the last column folded as the
documents' was (build.py). Milvus ranks by inner product; ties are broken by id here, as in
the local index. A search reply holds at most REPLY_BYTES, whatever the documents hold.
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline import arguments, encoding, settings
from vevuvuviriv_pipeline.encoding import QUERY_BATCH
from vevuvuviriv_pipeline.errors import NotIndexed
from vevuvuviriv_pipeline.hit import Hit
from vevuvuviriv_pipeline.renamed import deprecated
from vevuvuviriv_pipeline.stores.milvus.build import (
    FILE_BYTES,
    KEY_BYTES,
    TEXT_BYTES,
    fold_last_column,
    sparse_rows,
)
from vevuvuviriv_pipeline.stores.milvus.connection import (
    BUILD_KEY,
    META_KEY,
    MODEL_SUFFIX,
    call,
    collection_properties,
)

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore
    from vevuvuviriv_pipeline.tokens import Tokenizer

# A search reply holds at most this many bytes: Milvus refuses to send more than 256 MiB, and
# a batch of queries is sized so that its reply stays below this whatever the documents hold.
REPLY_BYTES = 64 << 20
HIT_BYTES = FILE_BYTES + KEY_BYTES + 64  # a hit without its text: id, score, line, file, key
TEXT_ROW_BYTES = TEXT_BYTES + 64  # a text read back by id
MAX_TOP_K = 16384  # the most hits Milvus returns for a query


def _fetched(k: int) -> int:
    """How many hits a query asks the store for at first, to break ties at the k-th place by
    id: 16 more than k (a tie past them is asked again; see MilvusCollection._search_batch)."""
    return min(MAX_TOP_K, k + 16)


class MilvusCollection:
    """The documents collection that an index name points to: its model's JSON text, its
    meta data, and search by query vectors ({column: weight})."""

    def __init__(self, store: MilvusStore, client, name: str) -> None:
        self.store, self.client, self.name = store, client, name
        description = call(store, f"read {name}", client.describe_collection, name)
        properties = dict(description.get("properties") or {})
        fields = {f.get("name") for f in description.get("fields") or []}
        # What a search asks for beside the id and score: the texts are read apart (_texts).
        self.output = ["file", "line"] + (["key"] if "key" in fields else [])
        self.meta = json.loads(properties.get(META_KEY, "{}"))
        self.model_json = self._read_model(properties.get(BUILD_KEY))
        call(store, f"load {name}", client.load_collection, name)

    def _read_model(self, build: str | None) -> str:
        model = self.name + MODEL_SUFFIX
        mismatch = NotIndexed(
            f"the index {self.store.collection!r} in {self.store.where} has no model that "
            "matches its documents",
            again=True,
        )
        if not call(self.store, f"look for {model}", self.client.has_collection, model):
            raise mismatch
        properties = collection_properties(self.client, self.store, model)
        if build is None or properties.get(BUILD_KEY) != build:
            raise mismatch
        call(self.store, f"load {model}", self.client.load_collection, model)
        rows = call(
            self.store,
            f"read {model}",
            self.client.query,
            model,
            filter="id >= 0",
            output_fields=["id", "part"],
        )
        rows.sort(key=lambda row: row["id"])
        if [row["id"] for row in rows] != list(range(len(rows))):
            raise mismatch
        return "".join(row["part"] for row in rows)

    def search_vectors(self, queries: list[dict[int, float]], k: int) -> list[list[Hit]]:
        """Returns the k best documents of each query vector by inner product, best first
        (score descending, id ascending among equal scores)."""
        return list(self.search_vectors_iter(queries, k))

    def search_vectors_iter(
        self, queries: Iterable[dict[int, float]], k: int
    ) -> Iterator[list[Hit]]:
        """Yields search_vectors's list of hits for each query, in order, asking the store a
        batch of queries at a time: a batch's reply stays within REPLY_BYTES (see _hits), so
        neither the store nor this process holds more than a batch's hits whatever the
        queries."""
        fetch = _fetched(k)
        batch = max(1, REPLY_BYTES // (fetch * HIT_BYTES))
        chunk: list[dict[int, float]] = []
        for query in queries:
            chunk.append(query)
            if len(chunk) == batch:
                yield from self._search_batch(chunk, k, fetch)
                chunk = []
        if chunk:
            yield from self._search_batch(chunk, k, fetch)

    def _search_batch(self, queries: list[dict[int, float]], k: int, fetch: int) -> list[list[Hit]]:
        """The hits of a batch of queries, texts included.

        Ties are broken by id here, as in the local index and in memory: the store ranks hits
        of equal score in an order of its own (which differs between an index written by one
        process and one written by a cluster). Each query asks for `fetch` hits, more than k,
        and they are sorted by (score descending, id ascending); while the k-th score is still
        the last one fetched (the tie may go on past it), that query is asked again for four
        times as many, up to MAX_TOP_K. Beyond MAX_TOP_K documents of one score, the store's
        order stands. Each hit asked for costs the store time, hence the small margin."""
        found = self._hits(queries, fetch)
        for i, hits in enumerate(found):
            asked = fetch
            while asked < MAX_TOP_K and len(hits) == asked and hits[k - 1][0] == hits[-1][0]:
                asked = min(MAX_TOP_K, 4 * asked)
                hits = self._hits([queries[i]], asked)[0]
            found[i] = hits
        top = [sorted(hits, key=lambda hit: (-hit[0], hit[1]))[:k] for hits in found]
        texts = self._texts(sorted({hit[1] for hits in top for hit in hits}))
        return [
            [
                Hit(doc_id, score, file, line, texts[doc_id], key)
                for score, doc_id, file, line, key in hits
            ]
            for hits in top
        ]

    def _hits(self, queries: list[dict[int, float]], fetch: int) -> list[list[tuple]]:
        """(score, id, file, line, key) of up to fetch hits of each query, as the store ranks them;
        no text, which is read apart (_texts) in replies of bounded size."""
        results: list[list[tuple]] = [[] for _ in queries]
        asked = [i for i, query in enumerate(queries) if query]
        if not asked:
            return results
        data = [fold_last_column(list(queries[i]), list(queries[i].values())) for i in asked]
        found = call(
            self.store,
            f"search {self.name}",
            self.client.search,
            self.name,
            data=data,
            anns_field="vector",
            limit=fetch,
            output_fields=self.output,
            search_params={"metric_type": "IP"},
        )
        for i, hits in zip(asked, found, strict=True):
            results[i] = [
                (
                    float(hit["distance"]),
                    int(hit["id"]),
                    hit["entity"]["file"],
                    int(hit["entity"]["line"]),
                    hit["entity"].get("key") or None,
                )
                for hit in hits
            ]
        return results

    def _texts(self, ids: list[int]) -> dict[int, str]:
        """The texts of the documents ids, read in replies of at most REPLY_BYTES."""
        texts: dict[int, str] = {}
        step = max(1, REPLY_BYTES // TEXT_ROW_BYTES)
        for first in range(0, len(ids), step):
            chunk = ids[first : first + step]
            rows = call(
                self.store,
                f"read {self.name}",
                self.client.query,
                self.name,
                filter=f"id in {chunk}",
                output_fields=["id", "text"],
            )
            texts.update((int(row["id"]), row["text"]) for row in rows)
        missing = set(ids) - set(texts)
        if missing:
            raise NotIndexed(
                f"the index {self.store.collection!r} in {self.store.where} lost the documents "
                f"{sorted(missing)[:3]}",
                again=True,
            )
        return texts

    def vectors(self) -> dict[int, dict[int, float]]:
        """Returns every stored document vector by id (for checks; reads the whole index)."""
        rows = call(
            self.store,
            f"read {self.name}",
            self.client.query,
            self.name,
            filter="id >= 0",
            output_fields=["id", "vector", "file", "line", "text"],
        )
        return {int(row["id"]): row for row in rows}

    def search(self, queries: list[dict[int, float]], k: int) -> list[list[Hit]]:
        """search_vectors, under the name it had before searchers took text queries."""
        deprecated("MilvusCollection.search", "search_vectors")
        return self.search_vectors(queries, k)

    def search_iter(self, queries: Iterable[dict[int, float]], k: int) -> Iterator[list[Hit]]:
        """search_vectors_iter, under the name it had before searchers took text queries."""
        deprecated("MilvusCollection.search_iter", "search_vectors_iter")
        return self.search_vectors_iter(queries, k)


class MilvusSearcher:
    """The current index of a Milvus store, opened for any number of searches of text
    queries (the store contract's searcher):

        with store.searcher() as searcher:
            hits = searcher.search(["经济发展"], k=5)[0]

    The queries are cut as the index's documents were (the choices stored in its meta data;
    tokenizer gives only the data files) and weighed by the stored model, on `threads`
    threads (default: every core). Raises NotIndexed when the store's model is damaged."""

    def __init__(
        self, collection: MilvusCollection, *, tokenizer: Tokenizer | None = None, threads=None
    ) -> None:
        self.collection = collection
        self.meta = collection.meta
        self.threads = arguments.count("threads", threads, none=True)
        where = collection.store.where
        self.tokenizer = settings.query_tokenizer(self.meta, tokenizer, f"the meta data of {where}")
        try:
            self.model = encoding.loads(collection.model_json)
        except encoding.ModelTextError as error:
            raise NotIndexed(f"the store's model is damaged ({error})", again=True) from None

    def __enter__(self) -> MilvusSearcher:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Nothing to let go of: the store's client stays with the process."""

    def encode(self, queries: list[str]) -> list[dict[int, float]]:
        """The queries' vectors as Milvus takes them: {column: weight}, the last column
        folded; empty for a query without tokens, or when the model holds no documents
        (nothing to find)."""
        if self.model.doc_count == 0:
            return [{} for _ in queries]
        tokenizer = self.tokenizer
        rows = encoding.encode_query_texts(
            self.model, tokenizer.jieba(), queries, tokenizer.native_options(), self.threads
        )
        return sparse_rows(rows)

    def search(
        self, queries: Sequence[str], k: int = 10, *, texts: bool = False
    ) -> list[list[Hit]]:
        """Returns the k best documents of each query, best first: score descending, id
        ascending among equal scores. A query without tokens finds nothing. The hits come
        with their texts whatever texts says (the store answers them together)."""
        return list(self.search_iter(queries, k, texts=texts))

    def search_iter(
        self, queries: Sequence[str], k: int = 10, *, texts: bool = False
    ) -> Iterator[list[Hit]]:
        """Yields search's list of hits for each query, in order; QUERY_BATCH queries are
        encoded at once, and go to the store in batches whose replies stay bounded, so memory
        does not grow with the number of queries. The arguments are checked before this
        returns."""
        queries = arguments.texts("queries", queries)
        k = arguments.count("k", k)
        arguments.flag("texts", texts)
        return self.collection.search_vectors_iter(self._vectors(queries), k)

    def _vectors(self, queries: list[str]) -> Iterator[dict[int, float]]:
        for first in range(0, len(queries), QUERY_BATCH):
            yield from self.encode(queries[first : first + QUERY_BATCH])
