"""Index Chinese text into a vector store and search it: the pipeline behind `vevuvuviriv`.

    from vevuvuviriv_pipeline import Store, index_files, search

    index_files(["news.txt"], store=Store("news.db"))
    hits = search(["经济发展"], store=Store("news.db"), k=5)[0]

The pieces: `tokens` (text to BM25 tokens), `text` (lines of files and of byte ranges),
`encoding` (partial encoders, merging, sparse vectors), `store` (Milvus Lite or a server),
`cluster` (Dask), `pipeline` (the two passes over the input), `errors` (PipelineError, the
failures a user can act on).
"""

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.pipeline import Summary, index_files, index_texts, search
from vevuvuviriv_pipeline.store import Hit, Store
from vevuvuviriv_pipeline.tokens import Tokenizer

__all__ = [
    "Hit",
    "PipelineError",
    "Store",
    "Summary",
    "Tokenizer",
    "index_files",
    "index_texts",
    "search",
]
