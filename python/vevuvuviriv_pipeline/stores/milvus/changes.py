"""Changing the current index of a Milvus store in place: documents added through Milvus's
insert, deleted through its delete by primary key, found by the user's ids.

    summary = add_documents(store, parts, tokenizer, choices, keep_text, progress)
    deleted = delete_documents(store, ["doc-7"])

The added documents are encoded with the stored model, whose statistics do not move (see
Changes); run index again to retrain.
"""

from __future__ import annotations

import json
import time
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline import encoding
from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.report import Silent, Summary
from vevuvuviriv_pipeline.stores.milvus.build import insert_documents
from vevuvuviriv_pipeline.stores.milvus.connection import META_KEY, call
from vevuvuviriv_pipeline.stores.milvus.search import MilvusCollection
from vevuvuviriv_pipeline.text import InvalidText

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.segmented import Deleted
    from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore

KEYS_A_CALL = 1000  # the user's ids a query or a delete names at once


_ESCAPES = str.maketrans({"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"})


def _literal(text: str) -> str:
    """A string literal of Milvus's filter expressions, whatever the text holds: in double
    quotes, with the backslash escapes its parser reads (it reads no \\u; other characters
    stand as they are). Milvus Lite takes no templates."""
    return '"' + text.translate(_ESCAPES) + '"'


class Changes:
    """Documents added to and deleted from the current index of a store, in place, through
    Milvus's own insert and delete by primary key:

        changes = store.open_changes()
        changes.insert(ids, files, lines, texts, vectors, keys)   # ids from changes.next_id
        found = changes.find(["doc-7", "12"])       # {user's id: [primary keys]}
        changes.delete(ids)
        changes.finish(added_lines, documents_change)

    The vectors of added documents are encoded with the stored model: its statistics (the
    document count, the average length, the document frequencies) do not move, so the added
    documents weigh as if they had been there when it was trained, and searches before and
    after an add score the old documents alike. Run index again to retrain. A document's
    user's id is its key, or, for plain lines (no key), its position id as text."""

    def __init__(self, index: MilvusCollection) -> None:
        self.index, self.store, self.client, self.name = (
            index,
            index.store,
            index.client,
            index.name,
        )
        self.meta = dict(index.meta)
        self.has_keys = "key" in index.output
        lines = self.meta.get("lines")
        if type(lines) is not int or lines < 0:
            raise NotIndexed(
                f"the index {self.store.collection!r} in {self.store.where} does not say how "
                "many lines it holds",
                again=True,
            )
        self.next_id = lines  # ids are positions: the added lines come after the indexed

    def find(self, keys: list[str]) -> dict[str, list[int]]:
        """The primary keys of the documents of each user's id (an id found nowhere is left
        out): those whose key it is, and for a number, the plain line of that position."""
        if not self.has_keys:
            raise PipelineError(
                f"the index {self.store.collection!r} in {self.store.where} keeps no ids of "
                "its documents (it was written by an older vevuvuviriv); run index again"
            )
        found: dict[str, list[int]] = {}
        wanted = sorted(set(keys))
        for first in range(0, len(wanted), KEYS_A_CALL):
            chunk = wanted[first : first + KEYS_A_CALL]
            for row in self._query(f"key in [{', '.join(map(_literal, chunk))}]"):
                found.setdefault(row["key"], []).append(int(row["id"]))
            positions = [str(int(k)) for k in chunk if k.isascii() and k.isdigit() and len(k) < 19]
            if positions:
                for row in self._query(f'key == "" and id in [{", ".join(positions)}]'):
                    found.setdefault(str(row["id"]), []).append(int(row["id"]))
        return found

    def _query(self, expression: str) -> list[dict]:
        return call(
            self.store,
            f"read {self.name}",
            self.client.query,
            self.name,
            filter=expression,
            output_fields=["id", "key"],
        )

    def insert(self, ids, files, lines, texts, vectors, keys=None) -> None:
        insert_documents(
            self.store, self.client, self.name, ids, files, lines, texts, vectors, keys
        )

    def delete(self, ids: list[int]) -> None:
        for first in range(0, len(ids), KEYS_A_CALL):
            chunk = ids[first : first + KEYS_A_CALL]
            call(self.store, f"delete from {self.name}", self.client.delete, self.name, ids=chunk)

    def finish(self, added_lines: int, documents: int) -> None:
        """Makes the changes durable and records the new line count (the next position id)
        and the change in the document count in the index's meta data."""
        call(self.store, f"flush {self.name}", self.client.flush, self.name)
        self.meta["lines"] = self.next_id = self.meta["lines"] + added_lines
        self.meta["documents"] = int(self.meta.get("documents", 0)) + documents
        properties = {META_KEY: json.dumps(self.meta)}
        call(
            self.store,
            f"mark {self.name}",
            self.client.alter_collection_properties,
            self.name,
            properties,
        )


def add_documents(  # noqa: PLR0913
    store: MilvusStore, parts, tokenizer, choices, keep_text, progress
) -> Summary:
    """Encodes each part with the stored model and inserts it, then deletes what it replaced."""
    import numpy as np

    from vevuvuviriv_pipeline.segmented import tokenizer_for
    from vevuvuviriv_pipeline.tasks import Job, Placement, encoded_rows

    progress = progress or Silent()
    began = time.perf_counter()
    summary = Summary(bytes=sum(part.size for part in parts))
    changes = store.open_changes()
    tokenizer = tokenizer_for(tokenizer, choices, changes.meta, store.where)
    tokenizer.load()
    try:
        model = encoding.loads(changes.index.model_json)
    except encoding.ModelTextError as error:
        raise NotIndexed(f"the store's model is damaged ({error})", again=True) from None
    job = Job(tokenizer, keep_text=keep_text)  # the model holds b and k1
    next_line: dict[int, int] = {}
    replaced: set[int] = set()
    progress.start("add", summary.bytes)
    try:
        for part in parts:
            try:
                records = part.records()
            except InvalidText as error:
                raise error.located() from None
            texts = records.texts
            rows = encoding.encode_texts(
                model, tokenizer.jieba(), texts, tokenizer.native_options(), job.threads
            )
            documents = int(np.count_nonzero(np.diff(rows.indptr)))
            line = next_line.get(part.number, 1)
            place = Placement(changes.next_id + summary.lines, line, documents)
            encoded = encoded_rows(job, [(part, place, 0, len(texts))], texts, rows, records.keys)
            old = changes.find([k for k in encoded.keys or () if k is not None])
            encoded.insert_into(changes)
            replaced.update(i for ids in old.values() for i in ids)
            next_line[part.number] = line + len(texts)
            summary.lines += len(texts)
            summary.documents += documents
            progress.advance(part.size, len(texts))
        changes.delete(sorted(replaced))
        changes.finish(summary.lines, summary.documents - len(replaced))
    finally:
        progress.finish()
    summary.replaced = len(replaced)
    summary.seconds["total"] = time.perf_counter() - began
    return summary


def delete_documents(store: MilvusStore, keys: list[str]) -> Deleted:
    """Deletes the documents of the user's ids; returns how many went and the ids unknown."""
    from vevuvuviriv_pipeline.segmented import Deleted

    changes = store.open_changes()
    found = changes.find(keys)
    ids = sorted({i for key in found for i in found[key]})
    changes.delete(ids)
    changes.finish(0, -len(ids))
    return Deleted(len(ids), [key for key in dict.fromkeys(keys) if key not in found])
