"""Changing an index in place: documents added, documents deleted by the user's ids.

    summary = add_files(["more.jsonl"], store="news.db")      # Milvus, or a local index
    summary = add_texts(["又一篇文档"], store=store)
    deleted = delete(["doc-7", "doc-9"], store=store)          # deleted.deleted, .unknown

A document's id for the user is its own id (JSON lines, TSV, ... give one), or, for plain
lines, its position id. An added document whose id the index already holds replaces it: the
old one is deleted, the new one comes last in the order of ties. Added plain lines take the
positions after the index's last line, each input file counting its lines from 1 as index
does.

The documents are cut with the choices the index was made with; choices given that differ
from them are refused (the tokenizer gives only the data files). Input is read as index
reads it (formats, ids, streams); an index's own files are never read.

In a Milvus store (store.Changes) the added documents are encoded with the stored model,
whose statistics do not move, and go in through Milvus's insert; deletions go through its
delete by primary key, found by the user's ids.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline import arguments
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.local import LocalIndex
from vevuvuviriv_pipeline.segmented import DEFAULT_MEMORY, Deleted, check_memory

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers import Fields
    from vevuvuviriv_pipeline.report import Progress, Summary
    from vevuvuviriv_pipeline.store import Store
    from vevuvuviriv_pipeline.tokens import Tokenizer


def _target(store) -> Store | LocalIndex:
    """The store that store names (pipeline.as_store); a LocalIndex as it is, without loading
    the indexing side, which a change of a local index does not use."""
    if isinstance(store, LocalIndex):
        return store
    from vevuvuviriv_pipeline.pipeline import as_store

    return as_store(store)


def add_files(
    paths: Sequence[str | os.PathLike],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    tokenizer: Tokenizer | None = None,
    choices: dict | None = None,
    keep_text: bool = True,
    format: str | None = None,  # noqa: A002  the command line's word
    fields: Fields | None = None,
    progress: Progress | None = None,
    memory: int = DEFAULT_MEMORY,
) -> Summary:
    """Adds the documents of the inputs (as index_files reads them) to the store's index.
    tokenizer: the data files (default: the installed ones); choices: tokenizer choices
    (mode, drop_stop_words, ...) the caller asks for, refused if they differ from the
    index's; memory: a local index's buffer budget in bytes. Returns the summary, `replaced`
    counting the documents replaced."""
    from vevuvuviriv_pipeline.pipeline import input_parts
    from vevuvuviriv_pipeline.segmented import part_bytes_for

    arguments.flag("keep_text", keep_text)
    memory = check_memory(memory)
    target = _target(store)
    with input_parts(paths, format, fields, part_bytes_for(memory)) as (parts, _listed):
        return _add(parts, target, tokenizer, choices, keep_text, progress, memory)


def add_texts(
    texts: Iterable[str],
    *,
    store: Store | LocalIndex | str | os.PathLike | None = None,
    tokenizer: Tokenizer | None = None,
    choices: dict | None = None,
    keep_text: bool = True,
    progress: Progress | None = None,
    memory: int = DEFAULT_MEMORY,
) -> Summary:
    """Adds each str as one document (source "<texts>", line = position + 1)."""
    from vevuvuviriv_pipeline.pipeline import TEXTS_PER_PART
    from vevuvuviriv_pipeline.tasks import TextsPart

    arguments.flag("keep_text", keep_text)
    memory = check_memory(memory)
    items = tuple(arguments.texts("texts", texts))
    parts = [TextsPart(items[i : i + TEXTS_PER_PART]) for i in range(0, len(items), TEXTS_PER_PART)]
    return _add(parts, _target(store), tokenizer, choices, keep_text, progress, memory)


def delete(
    keys: Iterable[str], *, store: Store | LocalIndex | str | os.PathLike | None = None
) -> Deleted:
    """Deletes the documents of the user's ids (see the module description); ids that no
    document has are counted in the result, not an error."""
    keys = arguments.texts("keys", keys)
    target = _target(store)
    if isinstance(target, LocalIndex):
        from vevuvuviriv_pipeline.segmented import delete_local

        return delete_local(target, keys)
    changes = target.open_changes()
    found = changes.find(keys)
    ids = sorted({i for key in found for i in found[key]})
    changes.delete(ids)
    changes.finish(0, -len(ids))
    return Deleted(len(ids), [key for key in dict.fromkeys(keys) if key not in found])


def optimize(store: LocalIndex | str | os.PathLike | None = None) -> None:
    """Merges a local index into one segment, its deleted documents dropped (a Milvus store
    compacts itself)."""
    target = _target(store)
    if not isinstance(target, LocalIndex):
        raise PipelineError(
            f"{target.where}: a Milvus store compacts itself; optimize is for a local index"
        )
    from vevuvuviriv_pipeline.segmented import optimize_local

    optimize_local(target)


def _add(parts, store, tokenizer, choices, keep_text, progress, memory) -> Summary:
    if isinstance(store, LocalIndex):
        from vevuvuviriv_pipeline.segmented import add_local

        return add_local(parts, store, tokenizer, choices, keep_text, progress, memory)
    return _add_to_milvus(parts, store, tokenizer, choices, keep_text, progress)


def _add_to_milvus(parts, store: Store, tokenizer, choices, keep_text, progress) -> Summary:
    """Encodes each part with the stored model and inserts it, then deletes what it replaced."""
    import numpy as np

    from vevuvuviriv_pipeline import encoding
    from vevuvuviriv_pipeline.errors import NotIndexed
    from vevuvuviriv_pipeline.report import Silent, Summary
    from vevuvuviriv_pipeline.segmented import tokenizer_for
    from vevuvuviriv_pipeline.tasks import Job, Placement, encoded_rows
    from vevuvuviriv_pipeline.text import InvalidText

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
