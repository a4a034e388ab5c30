"""The kinds of store by name, and the store that a path or address names.

    store = store_for(None)                  # the local index ./vevuvuviriv-index
    store = store_for("news.db")             # a Milvus Lite file
    store = store_for("http://host:19530")   # a Milvus server
    store = store_for("my-index")            # a local index folder
    kind_named("milvus")                     # the class of a kind
    kind_of("http://host:19530")             # the class of the kind that claims an address

A kind of store is a class with the methods of contract.Store, a `kind` name and a class
method `claims(where)` saying whether a path or address is one of its stores; `register` adds
it. The default kind takes every path that no other kind claims.
"""

from __future__ import annotations

import os

from vevuvuviriv_pipeline.arguments import ArgumentTypeError
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.stores.contract import Store

DEFAULT_KIND = "local"
_KINDS: dict[str, type] = {}


def register(cls: type) -> type:
    """Adds a kind of store (a class decorator); its `kind` names it."""
    _KINDS[cls.kind] = cls
    return cls


def kinds() -> list[str]:
    """The names of the kinds of store, the default first."""
    return sorted(_KINDS, key=lambda name: name != DEFAULT_KIND)


def kind_named(name: str) -> type:
    try:
        return _KINDS[name]
    except KeyError:
        raise PipelineError(
            f"no kind of store named {name!r}: one of {', '.join(kinds())}"
        ) from None


def store_for(store: Store | str | os.PathLike | None) -> Store:
    """Returns the store that store names: None is the default store in the current folder; a
    path or address is a store of the kind that claims it (a Milvus server address or a file
    ending in .db), else of the default kind; a store is itself."""
    if store is None:
        return kind_named(DEFAULT_KIND)()
    if not isinstance(store, (str, os.PathLike)):
        if not isinstance(store, Store):
            raise ArgumentTypeError(
                f"store must be a path, an address or a store, not {type(store).__name__}"
            )
        return store
    where = os.fspath(store)
    return kind_of(where)(where)


def kind_of(where: str) -> type:
    """The class of the kind that claims a path or address; the default kind's if none does."""
    for name in kinds()[1:]:
        if _KINDS[name].claims(where):
            return _KINDS[name]
    return kind_named(DEFAULT_KIND)
