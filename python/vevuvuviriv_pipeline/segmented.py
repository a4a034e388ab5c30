"""Changes to a local index in place (add, delete): written with its segments."""

from __future__ import annotations

from vevuvuviriv_pipeline.errors import PipelineError


def add_local(parts, store, tokenizer, choices, keep_text, progress):
    raise PipelineError(f"the local index {store.where} takes no added documents yet; index again")


def delete_local(store, keys):
    raise PipelineError(f"the local index {store.where} takes no deletions yet; index again")
