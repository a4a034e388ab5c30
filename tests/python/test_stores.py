"""The store contract: every kind of store is a stores.Store, the registry tells the kind from a
path or address, and the names the API had before still work, with a DeprecationWarning."""

import importlib
import inspect

import pytest
from support import run
from vevuvuviriv_cli.commands.common import store_from
from vevuvuviriv_cli.options import parse
from vevuvuviriv_cli.textio import UserError
from vevuvuviriv_pipeline import Hit, LocalIndex, LocalSearcher, MilvusStore, PipelineError
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.stores import (
    MilvusSearcher,
    Store,
    contract,
    kind_named,
    kind_of,
    kinds,
    store_for,
)
from vevuvuviriv_pipeline.stores.milvus import MilvusCollection, build


def test_every_kind_is_a_store_named_in_the_registry():
    assert kinds() == ["local", "milvus"]
    for name in kinds():
        assert kind_named(name).kind == name
    assert isinstance(LocalIndex("x"), Store) and isinstance(MilvusStore("x.db"), Store)
    assert LocalIndex("x").single_writer
    assert MilvusStore("x.db").single_writer and not MilvusStore("http://h:19530").single_writer
    with pytest.raises(PipelineError, match="no kind of store named 'nosql'"):
        kind_named("nosql")
    for wrong in (7, b"x.db", object()):
        with pytest.raises(TypeError, match="store must be a path, an address or a store"):
            store_for(wrong)
    assert pl.as_store is store_for


# What implements each shape of the contract: every kind of the registry, both searchers, and
# a Milvus build with the writer its workers take along.
SHAPES = [(contract.Store, kind_named(name)) for name in kinds()] + [
    (contract.Searcher, LocalSearcher),
    (contract.Searcher, MilvusSearcher),
    (contract.Build, build.Build),
    (contract.Inserter, build.Writer),
]


def contract_members(protocol) -> dict:
    """The methods and properties of a shape, those of the shapes it extends included."""
    shared = ("__enter__", "__exit__")
    return {
        name: value
        for shape in protocol.__mro__
        if shape.__module__ == contract.__name__
        for name, value in vars(shape).items()
        if (callable(value) or isinstance(value, property))
        and (not name.startswith("_") or name in shared)
    }


@pytest.mark.parametrize(
    ("protocol", "cls"), SHAPES, ids=lambda x: x.__name__ if isinstance(x, type) else None
)
def test_every_store_takes_the_contracts_arguments(protocol, cls):
    """Each method of the contract takes, in every implementation, the contract's parameters
    (same names, kinds and defaults); parameters of its own have defaults. A store that
    dropped or renamed one would fail only when that call reached it."""
    for name, member in contract_members(protocol).items():
        assert hasattr(cls, name), name
        if isinstance(member, property):
            continue
        wanted = inspect.signature(member).parameters
        given = inspect.signature(getattr(cls, name)).parameters
        for parameter in wanted.values():
            assert parameter.name in given, (name, parameter.name)
            found = given[parameter.name]
            assert (found.kind, found.default) == (parameter.kind, parameter.default), (
                name,
                found,
            )
        own = [p for n, p in given.items() if n not in wanted]
        assert all(
            p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in own
        ), (name, own)


# The command's store options: (options, the store's kind, where, its index name in Milvus).
# --store names any kind as store= does; --index is always a local folder, --uri always Milvus.
COMMAND_STORES = [
    ([], LocalIndex, "vevuvuviriv-index", None),
    (["--index", "my-index"], LocalIndex, "my-index", None),
    (["--index", "looks.db"], LocalIndex, "looks.db", None),
    (["--store", "my-index"], LocalIndex, "my-index", None),
    (["--store", "news.db"], MilvusStore, "news.db", "vevuvuviriv"),
    (["--store", "news.db", "--name", "news"], MilvusStore, "news.db", "news"),
    (["--store", "http://host:19530"], MilvusStore, "http://host:19530", "vevuvuviriv"),
    (["--uri", "http://host:19530", "--name", "n"], MilvusStore, "http://host:19530", "n"),
    (["--uri", "news.db"], MilvusStore, "news.db", "vevuvuviriv"),
]


@pytest.mark.parametrize(("options", "kind", "where", "name"), COMMAND_STORES)
def test_the_command_names_a_store_as_the_api_does(options, kind, where, name):
    store = store_from(parse(["search", "x", *options]))
    assert type(store) is kind and store.where == where
    assert getattr(store, "collection", None) == name
    if "--store" in options:
        assert kind_of(where) is kind and type(store_for(where)) is kind


@pytest.mark.parametrize("options", [["--name", "n"], ["--store", "my-index", "--name", "n"]])
def test_an_index_name_without_a_milvus_store_is_refused(options):
    with pytest.raises(UserError, match="--name names an index in a Milvus store: give --uri"):
        store_from(parse(["search", "x", *options]))


def test_store_takes_a_local_index_folder_from_index_to_search(tmp_path, capsysbinary, docs):
    folder = tmp_path / "my-index"
    status, _, err = run(capsysbinary, "index", "-q", docs, "--store", folder)
    assert status == 0 and err == "" and (folder / "CURRENT").exists(), err
    found = [
        run(capsysbinary, "search", "--json", "博物馆", o, folder)[1]
        for o in ("--store", "--index")
    ]
    assert found[0] == found[1] and '"text"' in found[0]


HIT = Hit(3, 1.5, "a.txt", 4, "北京", "doc-3")
PLAIN = Hit(3, 1.5, "a.txt", 4, "北京")

# (what the old name gives, what the new name gives)
OLD_NAMES = [
    (lambda: importlib.import_module("vevuvuviriv_pipeline").Index, lambda: LocalSearcher),
    (lambda: importlib.import_module("vevuvuviriv_pipeline").Store, lambda: MilvusStore),
    (lambda: importlib.import_module("vevuvuviriv_pipeline.local").Index, lambda: LocalSearcher),
    (
        lambda: importlib.import_module("vevuvuviriv_pipeline.searcher").Index,
        lambda: LocalSearcher,
    ),
    (lambda: importlib.import_module("vevuvuviriv_pipeline.store").Store, lambda: MilvusStore),
    (
        lambda: importlib.import_module("vevuvuviriv_pipeline.store").Index,
        lambda: MilvusCollection,
    ),
    (lambda: importlib.import_module("vevuvuviriv_pipeline.pipeline").Index, lambda: LocalSearcher),
    (lambda: importlib.import_module("vevuvuviriv_pipeline.pipeline").Store, lambda: MilvusStore),
    (lambda: HIT.id, lambda: HIT.position),
    (lambda: HIT.key, lambda: HIT.source_id),
    (lambda: PLAIN.key, lambda: PLAIN.source_id),
    (lambda: HIT.docid, lambda: HIT.doc_id),
    (lambda: PLAIN.docid, lambda: PLAIN.doc_id),
    (lambda: LocalIndex("x").is_file, lambda: LocalIndex("x").single_writer),
]


@pytest.mark.parametrize(("old", "new"), OLD_NAMES)
def test_old_names_warn_and_give_what_the_new_ones_give(old, new):
    with pytest.warns(DeprecationWarning, match="is deprecated; use "):
        value = old()
    assert value == new()


def test_old_methods_warn_and_do_what_the_new_ones_do(tmp_path, tokenizer):
    pytest.importorskip("pymilvus")
    store = MilvusStore(str(tmp_path / "old.db"))
    pl.index_texts(["北京的博物馆", "天气"], store=store, tokenizer=tokenizer)
    with pytest.warns(DeprecationWarning, match="MilvusStore.open_index is deprecated"):
        collection = store.open_index()
    with store.searcher(tokenizer=tokenizer) as searcher:
        assert isinstance(searcher, MilvusSearcher)
        vectors = searcher.encode(["博物馆"])
        expected = searcher.search(["博物馆"], 1)
    assert collection.search_vectors(vectors, 1) == expected
    with pytest.warns(DeprecationWarning, match="MilvusCollection.search is deprecated"):
        assert collection.search(vectors, 1) == expected
    with pytest.warns(DeprecationWarning, match="MilvusCollection.search_iter is deprecated"):
        assert list(collection.search_iter(vectors, 1)) == expected
    local = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(["北京的博物馆", "天气"], store=local, tokenizer=tokenizer)
    with pytest.warns(DeprecationWarning, match="LocalIndex.open is deprecated"):
        opened = local.open(tokenizer)
    with opened, local.searcher(tokenizer=tokenizer) as searcher:
        assert opened.search(["博物馆"]) == searcher.search(["博物馆"])
