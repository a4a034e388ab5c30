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

Each store makes the changes its own way (the store contract's add, delete and optimize,
stores/contract.py): in a Milvus store (stores/milvus/changes.py) the added documents are
encoded with the stored model, whose statistics do not move, and go in through Milvus's
insert; deletions go through its delete by primary key, found by the user's ids.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline import arguments
from vevuvuviriv_pipeline.segmented import DEFAULT_MEMORY, Deleted, check_memory, part_bytes_for
from vevuvuviriv_pipeline.stores import Store, store_for

# Imported where used, so that a delete or an optimize loads neither the readers nor the
# indexing side.
if TYPE_CHECKING:
    from vevuvuviriv_pipeline.readers import Fields
    from vevuvuviriv_pipeline.report import Progress, Summary
    from vevuvuviriv_pipeline.tokens import Tokenizer


def add_files(
    paths: Sequence[str | os.PathLike],
    *,
    store: Store | str | os.PathLike | None = None,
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

    arguments.flag("keep_text", keep_text)
    memory = check_memory(memory)
    target = store_for(store)
    with input_parts(paths, format, fields, part_bytes_for(memory)) as (parts, _listed):
        return _add(parts, target, tokenizer, choices, keep_text, progress, memory)


def add_texts(
    texts: Iterable[str],
    *,
    store: Store | str | os.PathLike | None = None,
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
    return _add(parts, store_for(store), tokenizer, choices, keep_text, progress, memory)


def delete(keys: Iterable[str], *, store: Store | str | os.PathLike | None = None) -> Deleted:
    """Deletes the documents of the user's ids (see the module description); ids that no
    document has are counted in the result, not an error."""
    keys = arguments.texts("keys", keys)
    return store_for(store).delete(keys)


def optimize(store: Store | str | os.PathLike | None = None) -> None:
    """Merges a local index into one segment, its deleted documents dropped (a Milvus store
    compacts itself)."""
    store_for(store).optimize()


def _add(parts, store: Store, tokenizer, choices, keep_text, progress, memory) -> Summary:
    return store.add(
        parts,
        tokenizer=tokenizer,
        choices=choices,
        keep_text=keep_text,
        progress=progress,
        memory=memory,
    )
