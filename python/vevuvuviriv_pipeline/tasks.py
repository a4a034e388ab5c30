"""The tasks of the two passes and what travels to them: the job, the parts of the input, the
partial models and the encoded documents. A worker of a cluster runs these functions on what
it is sent (all of it pickles), and so does this process, one part after another.

    job = Job(Tokenizer.main_job())
    parts = plan_parts(["news.txt"], 16 << 20)            # byte ranges of the files
    trained = [train_part(job, part) for part in parts]   # a partial model a part
    model = merge_all(trained)                            # exact, in any order of pairs
    counts = [(t.lines, t.documents) for t in trained]
    for part, place in zip(parts, places(parts, counts)):
        encoded = encode_part(job, part, model, place)    # ids, lines, texts, csr rows

Every function here is repeatable and changes none of its arguments: a cluster may run a task
again (a worker died) and get the same result.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

from vevuvuviriv_pipeline import arguments, encoding
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.readers import LinePart, Records, Source
from vevuvuviriv_pipeline.tokens import Tokenizer

# The largest k1 for which every token of a document weighs more than 0 (see encode_part), in
# float32 too (see arguments.K1_MAX).
K1_MAX = arguments.K1_MAX
MIN_PART = 1 << 20
MAX_PART = 16 << 20


@dataclass(frozen=True)
class Job:
    """What every part is processed with."""

    tokenizer: Tokenizer
    b: float = 0.75
    k1: float = 1.2
    keep_text: bool = True
    threads: int | None = None  # of the native passes; None: every core


# The plain lines of a byte range of a file: one class for the pipeline and the readers.
FilePart = LinePart


@dataclass(frozen=True)
class TextsPart:
    """Texts given in memory: each is one document, whatever it contains."""

    items: tuple[str, ...]
    name: str = "<texts>"
    number: int = 0

    @property
    def size(self) -> int:
        return sum(len(text.encode("utf-8", "surrogatepass")) for text in self.items)

    def texts(self) -> list[str]:
        return list(self.items)

    def records(self) -> Records:
        return Records(self.texts(), None)


@dataclass
class Trained:
    """The first pass over a part: its partial encoder and counts (skipped: the bad records
    read as no document, with skip_bad, and the error of one of them)."""

    encoder: object
    lines: int = 0
    documents: int = 0
    tokens: int = 0
    skipped: int = 0
    first_skipped: str | None = None


@dataclass(frozen=True)
class Placement:
    """Where the documents of a part go: the id and line number of its first line, and how
    many of its lines have tokens (counted by the first pass)."""

    first_id: int
    first_line: int
    documents: int


@dataclass
class Encoded:
    """The second pass over a part: what goes into the store."""

    ids: object  # numpy int64 array
    lines: object
    files: list[str]
    texts: list[str]
    vectors: object  # csr_array, one row per document
    keys: list[str] | None = None  # the user's ids; None: position ids (plain lines)

    def __len__(self) -> int:
        return len(self.ids)

    def insert_into(self, target) -> None:
        """Inserts the documents, if any, through a store's build or a worker's Writer."""
        if len(self):
            target.insert(self.ids, self.files, self.lines, self.texts, self.vectors, self.keys)


def train_part(job: Job, part) -> Trained:
    """Cuts the part and trains a new partial encoder on its documents."""
    encoder = encoding.new_encoder(job.b, job.k1)
    jieba, options = job.tokenizer.jieba(), job.tokenizer.native_options()
    records = part.records()
    texts = records.texts  # one call for the whole part: the native pass learns each word once
    encoding.train_texts(encoder, jieba, texts, options, job.threads)
    counts = (len(texts), encoder.doc_count, encoder.doc_length_total)
    return Trained(encoder, *counts, records.skipped, records.first_skipped)


def merge_trained(first: Trained, second: Trained) -> Trained:
    """Returns the two merged; neither input changes (a cluster may run a merge again)."""
    return Trained(
        encoding.merged(first.encoder, second.encoder),
        first.lines + second.lines,
        first.documents + second.documents,
        first.tokens + second.tokens,
        first.skipped + second.skipped,
        first.first_skipped or second.first_skipped,
    )


def merge_all(items: list[Trained]) -> Trained:
    """Returns the items merged into one (none of them changes)."""
    return merge_tree(list(items), merge_trained)


def merge_tree(items: list, merge) -> object:
    """Merges items pairwise, level by level: ((0 1) (2 3)) (4 ...)."""
    while len(items) > 1:
        paired = [merge(items[i], items[i + 1]) for i in range(0, len(items) - 1, 2)]
        items = paired + (items[-1:] if len(items) % 2 else [])
    return items[0]


def encode_part(job: Job, part, model: Trained, place: Placement) -> Encoded:
    """Cuts the part again and encodes its documents with the merged model.

    The documents are the lines with at least one token: exactly those whose rows are not
    empty, as a token weighs count / (K + count) > 0 with a finite K (b in [0, 1], k1 at most
    K1_MAX) and weights of colliding tokens add up. The first pass counted them, which checks it.
    """
    records = part.records()
    all_texts = records.texts
    jieba, options = job.tokenizer.jieba(), job.tokenizer.native_options()
    rows = encoding.encode_texts(model.encoder, jieba, all_texts, options, job.threads)
    spans = [(part, place, 0, len(all_texts))]
    return encoded_rows(job, spans, all_texts, rows, records.keys)


def encoded_rows(job: Job, spans: list, all_texts: list[str], rows, all_keys=None) -> Encoded:
    """Returns what goes into the store: the rows of the lines that have weights. rows and
    all_texts (and all_keys, the user's ids, when the records have them): one per line of some
    parts, in order; spans: (part, placement, first, end) of each part's lines among them.
    Each part's count is checked against its first pass's."""
    import numpy as np

    kept = np.flatnonzero(np.diff(rows.indptr))
    ids, lines, files = [], [], []
    for part, place, first, end in spans:
        low, high = np.searchsorted(kept, [first, end])
        if high - low != place.documents:
            raise PipelineError(
                f"{part.name}: {place.documents} lines have tokens but {high - low} have weights"
            )
        ids.append(place.first_id + kept[low:high] - first)
        lines.append(place.first_line + kept[low:high] - first)
        files += [part.name] * int(high - low)
    vectors = rows if len(kept) == rows.shape[0] else rows[kept]
    return Encoded(
        np.concatenate(ids) if ids else kept,
        np.concatenate(lines) if lines else kept,
        files,
        [all_texts[i] for i in kept] if job.keep_text else [""] * len(kept),
        vectors,
        None if all_keys is None else [all_keys[i] for i in kept.tolist()],
    )


def plan_parts(paths: Sequence[str], part_bytes: int) -> list[LinePart]:
    """Splits the files, read as plain lines, into parts of about part_bytes bytes (an empty
    file: no part)."""
    parts = []
    for number, path in enumerate(paths):
        source = Source(os.path.abspath(path), path, "lines", number)
        parts += LinePart.plan(source, part_bytes)
    return parts


def default_part_bytes(total: int, workers: int) -> int:
    return max(MIN_PART, min(MAX_PART, total // max(1, workers * 8)))


def places(parts: list, counts: list[tuple[int, int]]) -> list[Placement]:
    """Returns the placement of each part from the (lines, documents) counts of all."""
    placed = []
    next_id = 0
    next_line: dict[int, int] = {}  # by input: a file named twice counts from 1 each time
    for part, (lines, documents) in zip(parts, counts, strict=True):
        line = next_line.get(part.number, 1)
        placed.append(Placement(next_id, line, documents))
        next_id += lines
        next_line[part.number] = line + lines
    return placed
