"""Index Chinese text into a vector store and search it: the pipeline behind `vevuvuviriv`.

    from vevuvuviriv_pipeline import Tokenizer

The pieces: `tokens` (text to BM25 tokens), `text` (lines of files and byte ranges),
`errors` (PipelineError, the failures a user can act on).
"""

from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.tokens import Tokenizer

__all__ = ["PipelineError", "Tokenizer"]
