"""Index Chinese text and search it: the pipeline behind `vevuvuviriv`.

    from vevuvuviriv_pipeline import Index, Store, index_files, search

    index_files(["news.txt"])                         # into the local index ./vevuvuviriv-index
    hits = search(["经济发展"], k=5)[0]
    with Index("vevuvuviriv-index") as index:         # opened once, for many searches
        hits = index.search(["经济发展", "足球"], k=5)
    add_files(["more.jsonl"]); delete(["doc-7"]); optimize()   # changes in place
    index_files(["news.txt"], store=Store("news.db"))  # into Milvus Lite (or a server)

The pieces, from the input to the store:
- `arguments` (the checks of the functions' arguments), `errors` (PipelineError, the failures
  a user can act on);
- `text` (lines of files and of byte ranges), `readers` (JSON lines, TSV, CSV, Parquet and
  folders, with the user's ids), `tokens` (text to BM25 tokens), `encoding` (partial
  encoders, merging, sparse vectors);
- `pipeline` (the public functions), `tasks` (what travels to the workers and the tasks they
  run), `runners` (the passes in this process or on a cluster), `passes` (the orchestration
  of an index run), `report` (progress and summary), `cluster` (Dask);
- `hit` (what a search finds), `folder` (the local index folder's protocol: marker, lock,
  commits, clean-up), `local` (the local index as a store), `commits` (what a commit is made
  of), `segmented` (writing it: IndexWriter), `searcher` (reading it: Index), `changes`
  (add, delete, optimize for both stores), `segments` (the native segments),
  `postings` (posting lists and their top-k search), `store` (Milvus Lite or a server).
"""

from typing import TYPE_CHECKING

# Each public name and the module that defines it. A name is imported from its module when
# first asked for, so that a program (the command above all) pays at start-up only for the
# modules it uses: `from vevuvuviriv_pipeline import Index` reads the local index's modules,
# not the Milvus client's or the readers of every input format.
_WHERE = {
    "add_files": "changes",
    "add_texts": "changes",
    "delete": "changes",
    "optimize": "changes",
    "NotIndexed": "errors",
    "PipelineError": "errors",
    "Index": "local",
    "LocalIndex": "local",
    "Summary": "pipeline",
    "index_files": "pipeline",
    "index_texts": "pipeline",
    "search": "pipeline",
    "search_iter": "pipeline",
    "Postings": "postings",
    "Deleted": "segmented",
    "IndexWriter": "segmented",
    "Hit": "hit",
    "Store": "store",
    "Tokenizer": "tokens",
}

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.changes import add_files, add_texts, delete, optimize
    from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
    from vevuvuviriv_pipeline.local import Index, LocalIndex
    from vevuvuviriv_pipeline.pipeline import (
        Summary,
        index_files,
        index_texts,
        search,
        search_iter,
    )
    from vevuvuviriv_pipeline.postings import Postings
    from vevuvuviriv_pipeline.segmented import Deleted, IndexWriter
    from vevuvuviriv_pipeline.store import Hit, Store
    from vevuvuviriv_pipeline.tokens import Tokenizer


def __getattr__(name: str):
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value  # found here directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_WHERE})


__all__ = [
    "Deleted",
    "Hit",
    "Index",
    "IndexWriter",
    "LocalIndex",
    "NotIndexed",
    "PipelineError",
    "Postings",
    "Store",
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
]
