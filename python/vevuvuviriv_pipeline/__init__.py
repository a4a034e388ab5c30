"""Index Chinese text and search it: the pipeline behind `vevuvuviriv`.

    from vevuvuviriv_pipeline import LocalIndex, MilvusStore, index_files, search

    index_files(["news.txt"])                         # into the local index ./vevuvuviriv-index
    hits = search(["经济发展"], k=5)[0]
    with LocalIndex().searcher() as searcher:         # opened once, for many searches
        hits = searcher.search(["经济发展", "足球"], k=5)
    add_files(["more.jsonl"]); delete(["doc-7"]); optimize()   # changes in place
    index_files(["news.txt"], store=MilvusStore("news.db"))  # into Milvus Lite (or a server)

The pieces, from the input to the store (README.md beside this file: each module's layer; a
module imports only the layers below it when it is loaded):
- `arguments` (the checks of the functions' arguments), `errors` (PipelineError, the failures
  a user can act on);
- `text` (lines of files and of byte ranges), `readers` (JSON lines, TSV, CSV, Parquet and
  folders, with the user's ids), `tokens` (text to BM25 tokens), `encoding` (partial
  encoders, merging, sparse vectors);
- `pipeline` (the public functions), `tasks` (what travels to the workers and the tasks they
  run), `runners` (the passes in this process or on a cluster), `passes` (the orchestration
  of an index run), `report` (progress and summary), `cluster` (Dask);
- `hit` (what a search finds), `stores` (the store contract, the registry of kinds, the
  local index and Milvus as stores), `changes` (add, delete, optimize, whatever the store);
- the local index: `folder` (the folder's protocol: marker, lock, commits, clean-up),
  `commits` (what a commit is made of), `segmented` (writing it: IndexWriter), `searcher`
  (reading it: LocalSearcher), `segments` (the native segments), `postings` (posting lists
  and their top-k search);
- `stores.milvus`: Milvus Lite or a server (connection, build, search, changes);
- `local`, `store`: the names of the modules before `stores`, importable as before;
  `renamed`: the old names of classes and attributes, which warn (DeprecationWarning).

Old names: `Index` is LocalSearcher, `Store` MilvusStore (store= takes any store);
`Hit.id`, `key`, `docid` are `position`, `source_id`, `doc_id`; `LocalIndex.is_file` is
`single_writer`.
"""

from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.renamed import old_names

# Each public name and the module that defines it. A name is imported from its module when
# first asked for, so that a program (the command above all) pays at start-up only for the
# modules it uses: `from vevuvuviriv_pipeline import LocalSearcher` reads the local index's
# modules, not the Milvus store's or the readers of every input format.
_WHERE = {
    "add_files": "changes",
    "add_texts": "changes",
    "delete": "changes",
    "optimize": "changes",
    "NotIndexed": "errors",
    "PipelineError": "errors",
    "Hit": "hit",
    "Summary": "pipeline",
    "index_files": "pipeline",
    "index_texts": "pipeline",
    "search": "pipeline",
    "search_iter": "pipeline",
    "Postings": "postings",
    "LocalSearcher": "searcher",
    "Deleted": "segmented",
    "IndexWriter": "segmented",
    "LocalIndex": "stores",
    "MilvusSearcher": "stores",
    "MilvusStore": "stores",
    "store_for": "stores",
    "Tokenizer": "tokens",
}

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.changes import add_files, add_texts, delete, optimize
    from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
    from vevuvuviriv_pipeline.hit import Hit
    from vevuvuviriv_pipeline.pipeline import (
        Summary,
        index_files,
        index_texts,
        search,
        search_iter,
    )
    from vevuvuviriv_pipeline.postings import Postings
    from vevuvuviriv_pipeline.searcher import LocalSearcher
    from vevuvuviriv_pipeline.segmented import Deleted, IndexWriter
    from vevuvuviriv_pipeline.stores import LocalIndex, MilvusSearcher, MilvusStore, store_for
    from vevuvuviriv_pipeline.tokens import Tokenizer


def _public(name: str):
    import importlib

    return getattr(importlib.import_module(f"{__name__}.{_WHERE[name]}"), name)


_old_name = old_names(
    __name__,
    {
        "Index": ("LocalSearcher", lambda: _public("LocalSearcher")),
        "Store": ("MilvusStore", lambda: _public("MilvusStore")),
    },
)


def __getattr__(name: str):
    if name not in _WHERE:
        return _old_name(name)
    value = globals()[name] = _public(name)  # found here directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_WHERE})


__all__ = [
    "Deleted",
    "Hit",
    "IndexWriter",
    "LocalIndex",
    "LocalSearcher",
    "MilvusSearcher",
    "MilvusStore",
    "NotIndexed",
    "PipelineError",
    "Postings",
    "Summary",
    "Tokenizer",
    "add_files",
    "add_texts",
    "delete",
    "index_files",
    "index_texts",
    "optimize",
    "search",
    "search_iter",
    "store_for",
]
