"""What a search returns for each document it finds, whatever the store."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class Hit:
    id: int  # the document's position in the input, counting from 0
    score: float
    file: str
    line: int  # its line (or record) in file, counting from 1
    text: str
    key: str | None = None  # the user's id of the document (None: plain lines)

    @property
    def docid(self) -> str:
        """The document's id for the user: its own id, else its position."""
        return self.key if self.key is not None else str(self.id)
