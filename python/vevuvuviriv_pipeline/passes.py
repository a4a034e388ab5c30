"""The orchestration of an index run: the segmenter's data, the store's build, the two passes
through a runner (or the one pass when the runner takes the input at once), the checks, the
switch to the new index and the time of each stage.

    summary = run(parts, Job(tokenizer), store, LocalRunner(), progress)

The store, one that keeps the documents' vectors (stores/contract.py's VectorStore: Milvus),
keeps its previous index until the new one is complete: a failure at any point, bad input
included, leaves it as it was; so does input without a single document, which would make an
index that finds nothing. (A local index is written by segmented.py, without these passes.)
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline import encoding, settings
from vevuvuviriv_pipeline.errors import PipelineError
from vevuvuviriv_pipeline.report import Progress, Silent, Summary
from vevuvuviriv_pipeline.runners import Model, Runner
from vevuvuviriv_pipeline.tasks import Encoded, Job, Trained, places
from vevuvuviriv_pipeline.text import InvalidText

if TYPE_CHECKING:  # a store runs the passes, so the stores sit above them
    from vevuvuviriv_pipeline.stores.contract import Build, Inserter, VectorStore


def run(
    parts: list, job: Job, store: VectorStore, runner: Runner, progress: Progress | None
) -> Summary:
    """Both passes and the store: the road of every index run into a store that keeps vectors:
    start_build, then the build's insert, finish or abandon."""
    progress = progress or Silent()
    started = time.perf_counter()
    summary = Summary(bytes=sum(part.size for part in parts))
    job.tokenizer.load()  # unusable data stops the run here, before the store is touched
    loaded = time.perf_counter()
    build = store.start_build()
    opened = time.perf_counter()
    try:
        work = _Run(job, parts, runner, progress, summary, _Inserter(build))
        model = _one_pass(work) or _two_passes(work)
        summary.vocabulary = model.encoder.vocabulary_size
        if summary.documents == 0:  # never switch the index to one that finds nothing
            raise PipelineError(
                f"no documents: no line or record of the input has a word; the index at "
                f"{store.where} is left as it was"
            )
        began = time.perf_counter()
        build.finish(encoding.dumps(model.encoder), _meta(job, summary))
        summary.seconds["finish"] = time.perf_counter() - began  # model, index files, switch
    except BaseException:
        build.abandon(new_store_too=True)  # a failed first run leaves no store behind
        raise
    summary.seconds["open store"] = opened - loaded
    summary.seconds["load"] = loaded - started
    total = time.perf_counter() - started
    stages = [value for stage, value in summary.seconds.items() if stage not in summary.within]
    summary.seconds["other"] = max(0.0, total - sum(stages))
    summary.seconds["total"] = total
    return summary


class _Inserter:
    """Hands the encoded parts to the build and times it; the runners' Sink."""

    def __init__(self, build: Build) -> None:
        self.build = build
        self.seconds = 0.0

    def __call__(self, encoded: Encoded) -> None:
        began = time.perf_counter()
        encoded.insert_into(self.build)
        self.seconds += time.perf_counter() - began

    def writer(self) -> Inserter:
        return self.build.writer()


@dataclass(frozen=True)
class _Run:
    """What the stages of one run share."""

    job: Job
    parts: list
    runner: Runner
    progress: Progress
    summary: Summary
    sink: _Inserter


def _counted(summary: Summary, model: Trained) -> None:
    summary.lines, summary.documents, summary.tokens = model.lines, model.documents, model.tokens
    summary.skipped, summary.first_skipped = model.skipped, model.first_skipped


def _one_pass(work: _Run) -> Trained | None:
    """Both passes in one native call when the runner takes the input at once (see
    LocalRunner.one_pass); returns the model, or None when the runner did nothing."""
    model = work.runner.one_pass(work.job, work.parts, work.progress, work.sink, work.summary)
    if model is not None:
        _counted(work.summary, model)
        work.summary.seconds["store"] = work.sink.seconds
    return model


def _two_passes(work: _Run) -> Trained:
    model, counts = _train(work)
    _encode(work, model, counts)
    return model.value


def _train(work: _Run) -> tuple[Model, list[tuple[int, int]]]:
    """The first pass: returns the merged model and the line count of each part."""
    job, summary, progress = work.job, work.summary, work.progress
    began = time.perf_counter()
    progress.start("train", summary.bytes)
    try:
        if work.parts:
            model, counts = work.runner.train(job, work.parts, progress)
        else:
            empty = Trained(encoding.new_encoder(job.b, job.k1))
            model, counts = Model(empty, empty), []
    except InvalidText as error:
        raise error.located() from None
    finally:
        progress.finish()
    _counted(summary, model.value)
    summary.seconds["train"] = time.perf_counter() - began
    return model, counts


def _encode(work: _Run, model: Model, counts: list[tuple[int, int]]) -> None:
    """The second pass: the documents go to the store, from here or from the workers."""
    summary, progress = work.summary, work.progress
    began = time.perf_counter()
    progress.start("encode", summary.bytes)
    worker_seconds = None
    try:
        if work.parts:
            placed = places(work.parts, counts)
            worker_seconds = work.runner.encode(
                work.job, work.parts, model, placed, progress, work.sink
            )
    finally:
        progress.finish()
    if worker_seconds is not None:
        # Inserted on the workers while they encode: the time they spent inserting, added up
        # over the workers, lies within the encode stage's wall time.
        summary.seconds["encode"] = time.perf_counter() - began
        summary.seconds["store"] = worker_seconds
        summary.within["store"] = "encode"
    else:
        summary.seconds["store"] = work.sink.seconds
        summary.seconds["encode"] = time.perf_counter() - began - work.sink.seconds


def _meta(job: Job, summary: Summary) -> dict:
    return {
        **settings.stored(job.tokenizer),
        "b": job.b,
        "k1": job.k1,
        "documents": summary.documents,
        "lines": summary.lines,
    }
