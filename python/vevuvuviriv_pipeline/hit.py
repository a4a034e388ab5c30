"""What a search returns for each document it finds, whatever the store.

    hit.position    # the document's position in the input, counting from 0 (an int)
    hit.source_id   # the id the input gave it (JSON lines, TSV, ...; None: plain lines)
    hit.doc_id      # its id for the user: source_id, else the position as text
    hit.score, hit.file, hit.line, hit.text

The names before (id, key, docid) still work, with a DeprecationWarning.

A store may give a hit its text as Unread(read, doc): read(doc) is then called when the text is
first asked for (a local index reads it from its segment), so that a search that wants ids and
scores only reads no text. Equality, repr and pickling see the text itself.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from vevuvuviriv_pipeline.renamed import deprecated


class Unread:
    """A hit's text not read yet: read(doc) reads it."""

    __slots__ = ("doc", "read")

    def __init__(self, read: Callable[[int], str], doc: int) -> None:
        self.read, self.doc = read, doc


class _Text:
    """Hit.text: the value given, or read when first asked for if it was Unread."""

    def __get__(self, hit, owner=None) -> str:
        if hit is None:
            raise AttributeError("text")  # no default: the dataclass requires the field
        text = hit.__dict__["_text"]
        if isinstance(text, Unread):
            text = hit.__dict__["_text"] = text.read(text.doc)
        return text

    def __set__(self, hit, text: str | Unread) -> None:
        hit.__dict__["_text"] = text


@dataclass
class Hit:
    position: int  # the document's position in the input, counting from 0
    score: float
    file: str
    line: int  # its line (or record) in file, counting from 1
    text: str = _Text()  # type: ignore[assignment]
    source_id: str | None = None  # the id the input gave the document (None: plain lines)

    def __getstate__(self) -> dict:
        return {**self.__dict__, "_text": self.text}

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        if "text" in state:  # pickled by a version that kept the text as a plain attribute
            state["_text"] = state.pop("text")
        self.__dict__.update(state)

    @staticmethod
    def maker(
        position: Callable[[int], int],
        file: Callable[[int], str],
        line: Callable[[int], int],
        source_id: Callable[[int], str | None],
    ) -> Callable[[int, float, str | Unread], Hit]:
        """The function (doc, score, text) -> Hit of a store's document number doc, its fields
        read by these functions of doc: Hit(position(doc), score, file(doc), line(doc), text,
        source_id(doc)), made without the dataclass's __init__ and its call of the text's
        descriptor (a search makes k hits a query)."""
        new = object.__new__

        def made(doc: int, score: float, text: str | Unread) -> Hit:
            hit = new(Hit)
            hit.__dict__ = {
                "position": position(doc),
                "score": score,
                "file": file(doc),
                "line": line(doc),
                "_text": text,
                "source_id": source_id(doc),
            }
            return hit

        return made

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
