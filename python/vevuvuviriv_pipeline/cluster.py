"""Dask clusters for the pipeline: a local one of worker processes, or an existing one.

    with local_cluster(2) as client:              # 2 worker processes, 1 thread each
        index_files(paths, store=store, cluster=client)
    with connect("tcp://scheduler:8786") as client:
        ...

Each worker runs one task at a time in its own process, so parts are cut in parallel without
sharing an interpreter lock. A worker that dies is replaced by its nanny and its tasks run
again elsewhere; every task of the pipeline is repeatable, so the result stays the same.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator

from vevuvuviriv_pipeline import arguments
from vevuvuviriv_pipeline.errors import PipelineError, debugging


def _distributed():
    try:
        import distributed
    except ImportError:
        raise PipelineError(
            "the cluster needs dask and distributed: pip install 'vevuvuviriv[cluster]'"
        ) from None
    return distributed


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[object]:
    """Yields a distributed.Client of a new local cluster of `workers` processes."""
    workers = arguments.count("workers", workers)
    distributed = _distributed()
    cluster = distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        # A failed task logs a "Compute Failed" block in its worker, and the error reaches the
        # caller anyway (the command prints it in one line): the workers log nothing unless
        # the user debugs.
        silence_logs=logging.DEBUG if debugging() else logging.CRITICAL,
    )
    try:
        with distributed.Client(cluster) as client:
            yield client
    finally:
        cluster.close()


@contextlib.contextmanager
def connect(address: str, timeout: float = 20.0) -> Iterator[object]:
    """Yields a distributed.Client of the cluster whose scheduler listens at address."""
    distributed = _distributed()
    try:
        client = distributed.Client(address, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as error:
        raise PipelineError(f"cannot reach the scheduler at {address}: {error}") from None
    with client:
        yield client
