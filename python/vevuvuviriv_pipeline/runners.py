"""The runners of the two passes: in this process, or on a Dask cluster. The orchestration
(passes.py) holds one Runner and knows no more of it than this interface:

    runner = LocalRunner()                     # or ClusterRunner(client, insert_from_workers)
    model = runner.one_pass(job, parts, progress, sink, summary)   # None: not for this runner
    if model is None:                                              # or this input
        model, counts = runner.train(job, parts, progress)
        seconds = runner.encode(job, parts, model, places(parts, counts), progress, sink)

A runner keeps no state between the passes: what the second pass needs of the first travels
in the Model that train returns.
"""

from __future__ import annotations

import dataclasses
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

from vevuvuviriv_pipeline import encoding
from vevuvuviriv_pipeline.report import Progress, Summary
from vevuvuviriv_pipeline.tasks import (
    Encoded,
    Job,
    Placement,
    Trained,
    encode_part,
    encoded_rows,
    merge_all,
    merge_trained,
    merge_tree,
    places,
    train_part,
)
from vevuvuviriv_pipeline.text import InvalidText

if TYPE_CHECKING:  # the stores sit above the runners, which only pass inserters along
    from vevuvuviriv_pipeline.stores.contract import Inserter

# Input up to this size is read at once and cut once (see LocalRunner.one_pass); larger input
# is read twice, part by part, which bounds the memory to a part's texts and rows.
ONE_PASS_BYTES = 256 << 20


@dataclass(frozen=True)
class Model:
    """The merged model of the first pass: its value in this process, and what the tasks of
    the second pass are given: the value itself here, on a cluster the future of the model,
    which the workers fetch from one another rather than from this process."""

    value: Trained
    handle: object


class Sink(Protocol):
    """Where the encoded documents go: the build of the store being made."""

    def __call__(self, encoded: Encoded) -> None: ...

    def writer(self) -> Inserter:
        """A writer that workers take along to insert themselves (a server's build)."""
        ...


class Runner(Protocol):
    """What the orchestration asks of a runner: the passes, nothing of how they run."""

    def one_pass(
        self, job: Job, parts: list, progress: Progress, sink: Sink, summary: Summary
    ) -> Trained | None:
        """Both passes in one when this runner takes the input at once: returns the model,
        the documents gone to sink; None when it does not (nothing was done)."""
        ...

    def train(
        self, job: Job, parts: list, progress: Progress
    ) -> tuple[Model, list[tuple[int, int]]]:
        """The first pass: the merged model and the (lines, documents) counts of each part."""
        ...

    def encode(
        self,
        job: Job,
        parts: list,
        model: Model,
        placed: list[Placement],
        progress: Progress,
        sink: Sink,
    ) -> float | None:
        """The second pass, its documents to sink. Returns None, or the seconds the workers
        spent inserting when they inserted themselves (within the pass's wall time)."""
        ...


class LocalRunner:
    """The two passes in this process: parts one after another; or both in one pass (see
    one_pass) when the input is small enough to hold at once."""

    def __init__(self, one_pass_bytes: int = ONE_PASS_BYTES) -> None:
        self.one_pass_bytes = one_pass_bytes

    def train(
        self, job: Job, parts: list, progress: Progress
    ) -> tuple[Model, list[tuple[int, int]]]:
        done = []
        for part in parts:
            done.append(train_part(job, part))
            progress.advance(part.size, done[-1].lines)
        model = merge_tree(done, merge_trained)
        return Model(model, model), [(t.lines, t.documents) for t in done]

    def encode(
        self,
        job: Job,
        parts: list,
        model: Model,
        placed: list[Placement],
        progress: Progress,
        sink: Sink,
    ) -> None:
        for part, place in zip(parts, placed, strict=True):
            encoded = encode_part(job, part, model.handle, place)
            sink(encoded)
            progress.advance(part.size, len(encoded))

    def one_pass(
        self, job: Job, parts: list, progress: Progress, sink: Sink, summary: Summary
    ) -> Trained | None:
        """Both passes in one, for input of up to one_pass_bytes: every part is read, then one
        native call trains on all the texts in order and encodes them with the model so
        trained, cutting each text once. The model and rows are those of the two passes, bit
        for bit (the model's counts are integers, and training on all the texts at once
        equals merging the parts' models). Returns the model; the documents of all the parts
        go to sink at once."""
        import numpy as np

        if not parts or summary.bytes > self.one_pass_bytes:
            return None
        began = time.perf_counter()
        progress.start("read", summary.bytes)
        texts_of, keys_of = [], []
        skipped, first_skipped = 0, None  # the bad records skipped (skip_bad)
        try:
            for part in parts:
                records = part.records()
                texts_of.append(records.texts)
                keys_of.append(records.keys)
                skipped += records.skipped
                first_skipped = first_skipped or records.first_skipped
                progress.advance(part.size, len(texts_of[-1]))
        except InvalidText as error:
            raise error.located() from None
        finally:
            progress.finish()
        summary.seconds["read"] = time.perf_counter() - began
        began = time.perf_counter()
        encoder = encoding.new_encoder(job.b, job.k1)
        texts = [text for part_texts in texts_of for text in part_texts]
        keys = _joined_keys(keys_of, texts_of)
        rows = encoding.train_and_encode_texts(
            encoder, job.tokenizer.jieba(), texts, job.tokenizer.native_options(), job.threads
        )
        bounds = np.cumsum([0] + [len(part_texts) for part_texts in texts_of])
        has_weights = np.diff(rows.indptr) > 0
        counts = [
            (int(end - start), int(np.count_nonzero(has_weights[start:end])))
            for start, end in zip(bounds[:-1], bounds[1:], strict=True)
        ]
        model = Trained(
            encoder,
            len(has_weights),
            encoder.doc_count,
            encoder.doc_length_total,
            skipped,
            first_skipped,
        )
        summary.seconds["train and encode"] = time.perf_counter() - began
        # One write for the whole input: the rows stay one matrix, never split and joined.
        del texts_of
        spans = zip(parts, places(parts, counts), bounds[:-1], bounds[1:], strict=True)
        progress.start("store", summary.bytes)
        try:
            sink(encoded_rows(job, list(spans), texts, rows, keys))
            progress.advance(summary.bytes, model.lines)
        finally:
            progress.finish()
        return model


class ClusterRunner:
    """The two passes on a Dask cluster: workers read their own parts. With
    insert_from_workers, the workers insert their vectors themselves through the sink's
    writer (a server takes many writers); otherwise the vectors come back to this process,
    part by part. Each task's native pass runs on `threads` threads (default one: the workers
    are the parallelism)."""

    def __init__(self, client, insert_from_workers: bool = False, threads: int = 1) -> None:
        self.client = client
        self.insert_from_workers = insert_from_workers
        self.threads = threads

    def one_pass(
        self, job: Job, parts: list, progress: Progress, sink: Sink, summary: Summary
    ) -> None:
        """Never: one pass would bring the whole input to this process, while the workers
        read their parts themselves."""
        return None

    def train(
        self, job: Job, parts: list, progress: Progress
    ) -> tuple[Model, list[tuple[int, int]]]:
        from distributed import as_completed, wait

        job = dataclasses.replace(job, threads=self.threads)
        futures = self.client.map(train_part, [job] * len(parts), parts, pure=False)
        sizes = dict(zip((f.key for f in futures), parts, strict=True))
        for future in as_completed(futures):
            if future.status == "finished":
                progress.advance(sizes[future.key].size, 0)
        wait(futures)
        _raise_first_error(futures)
        counts = self.client.gather(self.client.map(_counts_of, futures, pure=False))
        model = merge_tree(
            self._merged_per_worker(futures),
            lambda a, b: self.client.submit(merge_trained, a, b, pure=False),
        )
        return Model(model.result(), model), counts

    def _merged_per_worker(self, futures: list) -> list:
        """Merges the partial encoders that each worker holds where they are, so that only
        one encoder a worker travels to the tree above (another worker may step in for one
        that died). Returns a future of each worker's merged encoder."""
        holders = self.client.who_has(futures)
        groups: dict[str, list] = {}
        for future in futures:
            where = holders.get(future.key) or ("",)
            groups.setdefault(where[0], []).append(future)
        return [
            self.client.submit(merge_all, group, pure=False, **_placed_on(where))
            for where, group in groups.items()
        ]

    def encode(
        self,
        job: Job,
        parts: list,
        model: Model,
        placed: list[Placement],
        progress: Progress,
        sink: Sink,
    ) -> float | None:
        from distributed import as_completed

        job = dataclasses.replace(job, threads=self.threads)
        writer = sink.writer() if self.insert_from_workers else None
        task = encode_part if writer is None else _encode_and_insert
        extra = () if writer is None else (writer,)
        futures = [
            self.client.submit(task, job, part, model.handle, place, *extra, pure=False)
            for part, place in zip(parts, placed, strict=True)
        ]
        sizes = dict(zip((f.key for f in futures), parts, strict=True))
        insert_seconds = 0.0
        for future in as_completed(futures):
            result = future.result()
            if writer is None:
                sink(result)
                progress.advance(sizes[future.key].size, len(result))
            else:
                insert_seconds += result[1]
                progress.advance(sizes[future.key].size, result[0])
            future.release()
        return None if writer is None else insert_seconds


def _encode_and_insert(job, part, model, place: Placement, writer: Inserter):
    """Encodes a part and inserts it from the worker; returns (documents, insert seconds)."""
    encoded = encode_part(job, part, model, place)
    began = time.perf_counter()
    encoded.insert_into(writer)
    return len(encoded), time.perf_counter() - began


def _placed_on(worker: str) -> dict:
    """The arguments of Client.submit that prefer the worker (none for an unknown one)."""
    return {"workers": [worker], "allow_other_workers": True} if worker else {}


def _counts_of(trained: Trained) -> tuple[int, int]:
    return trained.lines, trained.documents


def _raise_first_error(futures) -> None:
    """Raises the error of the first failed part in input order, with its line located."""
    for future in futures:
        if future.status == "error":
            error = future.exception()
            if isinstance(error, InvalidText):
                raise error.located()
            raise error


def _joined_keys(keys_of: list, texts_of: list) -> list | None:
    """The user's ids of the parts' records in order (None for records of plain lines), or
    None when no part has ids."""
    if all(keys is None for keys in keys_of):
        return None
    joined: list = []
    for keys, texts in zip(keys_of, texts_of, strict=True):
        joined += keys if keys is not None else [None] * len(texts)
    return joined
