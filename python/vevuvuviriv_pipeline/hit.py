"""What a search returns for each document it finds, whatever the store.

    hit.position    # the document's position in the input, counting from 0 (an int)
    hit.source_id   # the id the input gave it (JSON lines, TSV, ...; None: plain lines)
    hit.doc_id      # its id for the user: source_id, else the position as text
    hit.score, hit.file, hit.line, hit.text

The names before (id, key, docid) still work, with a DeprecationWarning.
"""

from __future__ import annotations

from dataclasses import dataclass

from vevuvuviriv_pipeline.renamed import deprecated


@dataclass
class Hit:
    position: int  # the document's position in the input, counting from 0
    score: float
    file: str
    line: int  # its line (or record) in file, counting from 1
    text: str
    source_id: str | None = None  # the id the input gave the document (None: plain lines)

    @property
    def doc_id(self) -> str:
        """The document's id for the user (what delete takes): its own id, else its
        position."""
        return self.source_id if self.source_id is not None else str(self.position)

    @property
    def id(self) -> int:
        deprecated("Hit.id", "Hit.position")
        return self.position

    @property
    def key(self) -> str | None:
        deprecated("Hit.key", "Hit.source_id")
        return self.source_id

    @property
    def docid(self) -> str:
        deprecated("Hit.docid", "Hit.doc_id")
        return self.doc_id
