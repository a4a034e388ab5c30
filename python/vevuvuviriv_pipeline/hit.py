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
    """Hit.text, a descriptor without __set__: a text given or read sits in the hit's __dict__
    as "text", where attribute lookup finds it before coming here, so that a hit made with its
    text (a search asked for texts) or read once costs a dict lookup. Only a text still Unread
    (kept as "_unread") comes here, to be read."""

    def __get__(self, hit, owner=None) -> str:
        if hit is None:
            raise AttributeError("text")  # no default: the dataclass requires the field
        state = hit.__dict__
        unread = state["_unread"]
        text = state["text"] = unread.read(unread.doc)
        del state["_unread"]
        return text


@dataclass
class Hit:
    position: int  # the document's position in the input, counting from 0
    score: float
    file: str
    line: int  # its line (or record) in file, counting from 1
    text: str = _Text()  # type: ignore[assignment]
    source_id: str | None = None  # the id the input gave the document (None: plain lines)

    def __post_init__(self) -> None:
        if isinstance(self.__dict__["text"], Unread):
            self.__dict__["_unread"] = self.__dict__.pop("text")

    def __getstate__(self) -> dict:
        state = {**self.__dict__, "text": self.text}
        state.pop("_unread", None)
        return state

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        if "_text" in state:  # pickled by a version that kept the text under "_text"
            state["text"] = state.pop("_text")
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
        source_id(doc)), made without the dataclass's __init__ (a search makes k hits a
        query)."""
        new = object.__new__

        def made(doc: int, score: float, text: str | Unread) -> Hit:
            hit = new(Hit)
            hit.__dict__ = {
                "position": position(doc),
                "score": score,
                "file": file(doc),
                "line": line(doc),
                "_unread" if type(text) is Unread else "text": text,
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
