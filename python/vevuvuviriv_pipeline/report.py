"""What an index run reports: its progress while it works, and its summary at the end.

    summary = index_files(paths, progress=bar)   # bar.start, bar.advance..., bar.finish a stage
    summary.documents, summary.seconds["encode"]

The command line draws the progress as a bar and prints the summary's stages.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Protocol


class Progress(Protocol):
    """What the pipeline reports while it works; the command line draws it."""

    def start(self, stage: str, total_bytes: int | None) -> None:
        """Begins a stage: "list" (the inputs' files, counted as lines), "read", "train",
        "encode", "store"; total_bytes None when unknown."""

    def advance(self, nbytes: int, lines: int) -> None: ...

    def finish(self) -> None: ...


@dataclass
class Summary:
    """What an index run did."""

    documents: int = 0  # lines with at least one token: trained and stored
    lines: int = 0
    tokens: int = 0
    vocabulary: int = 0
    bytes: int = 0
    replaced: int = 0  # of an add: documents whose ids the index held, replaced
    skipped: int = 0  # bad records and files read as no document (skip_bad)
    first_skipped: str | None = None  # the error of one of them
    # Wall time of each stage (the passes: read, train and encode, or train, encode; store;
    # finish: the model, the index's files, the switch; then open store, load: the segmenter's
    # data; other: what no stage covers) and the total, which the stages add up to; except the
    # stages named in `within`, which ran inside another.
    seconds: dict[str, float] = field(default_factory=dict)
    within: dict[str, str] = field(default_factory=dict)  # stage: the stage it ran inside


class Silent:
    """The progress of a caller that draws none."""

    def start(self, stage: str, total_bytes: int | None) -> None:
        pass

    def advance(self, nbytes: int, lines: int) -> None:
        pass

    def finish(self) -> None:
        pass
