"""Reaching a Milvus store and telling the user why it cannot be reached: a Milvus Lite file
(embedded) or a server, through pymilvus; the marks our collections carry; and the calls
whose failures become one line naming what was done.

A file store is Milvus Lite serving from threads of the process that opens it, which holds
the file until it ends: another process meets "the store is in use by another process".
When Milvus Lite cannot open a file, this module finds out why from what the process can
check itself (another process's lock, a folder it cannot write), since the libraries' own
messages vary and come with their tracebacks.

Collections carry the property "vevuvuviriv.format", which tells our collections from those
of other tools: a collection or alias named NAME without it is never touched.

Credentials (a token, or "user:password") are kept out of every message (MilvusStore.scrub).
"""

from __future__ import annotations

import contextlib
import logging
import os
from typing import TYPE_CHECKING

from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError, debugging

if TYPE_CHECKING:
    from vevuvuviriv_pipeline.stores.milvus.store import MilvusStore

FORMAT = "1"
FORMAT_KEY = "vevuvuviriv.format"
BUILD_KEY = "vevuvuviriv.build"
OWNER_KEY = "vevuvuviriv.owner"  # host:pid of the run writing a build
BUILDING = "building"
META_KEY = "vevuvuviriv.meta"
MODEL_SUFFIX = "_model"
LITE_LOCK = "LOCK"  # the file in a Milvus Lite store that its process holds a flock on


def _milvus():
    try:
        import pymilvus
    except ImportError:
        raise PipelineError(
            "the store needs pymilvus and milvus-lite: pip install 'vevuvuviriv[store]'"
        ) from None
    # pymilvus and Milvus Lite (which serves from threads of this process) log every failed
    # call with its traceback; the error reaches the caller anyway, unless the user debugs.
    if not debugging():
        logging.getLogger("pymilvus").setLevel(logging.CRITICAL)
        logging.getLogger("milvus_lite").setLevel(logging.CRITICAL)
    return pymilvus


def connect(store: MilvusStore, create: bool = False):
    """Returns a MilvusClient of the store; a missing file store is created only if create."""
    if store.is_file:
        _check_file(store.uri, create)
    pymilvus = _milvus()
    with _LiteFailure() as failure:
        try:
            return pymilvus.MilvusClient(
                uri=store.uri, token=store.token or "", db_name=store.db_name, timeout=30
            )
        except Exception as error:  # noqa: BLE001  pymilvus raises several kinds
            trouble = _file_trouble(store) if store.is_file else None
            reason = store.scrub(_reason(failure.error or error))
            raise PipelineError(
                trouble or f"cannot open the store {store.where}: {reason}"
            ) from None


def _check_file(uri: str, create: bool) -> None:
    if not uri.endswith(".db"):
        raise PipelineError(f"a store file name ends in .db: {uri}")
    if os.path.isdir(uri):
        return
    if os.path.exists(uri):
        raise PipelineError(f"{uri} is not a Milvus Lite store")
    if not create:
        raise NotIndexed(f"no store at {uri}", again=False)
    folder = os.path.dirname(os.path.abspath(uri))
    if not os.path.isdir(folder):
        raise PipelineError(f"cannot create the store {uri}: no folder {folder}")


def _file_trouble(store: MilvusStore) -> str | None:
    """Why a file store could not be opened, from what this process can check itself (the
    libraries' own messages vary and come with their tracebacks): another process holds its
    lock, or Milvus Lite cannot write where it must (its lock file, or the folder it creates
    the store in). None if neither explains it."""
    path = os.path.abspath(store.uri)
    lock = os.path.join(path, LITE_LOCK)
    if _locked(lock):
        return f"the store is in use by another process: {store.where}"
    if os.path.isdir(path):
        unwritable = lock if os.path.exists(lock) and not os.access(lock, os.W_OK) else path
    else:
        unwritable = os.path.dirname(path)
    if not os.access(unwritable, os.W_OK):
        return f"cannot open the store {store.where}: {unwritable} is read-only"
    return None


def _locked(path: str) -> bool:
    """Whether another process holds the flock that Milvus Lite takes on the store's lock file.
    Asks for a shared lock without waiting, and lets go of it at once."""
    import fcntl

    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)  # closing drops the lock, if taken
    return False


def remove_file_store(store: MilvusStore, client) -> None:
    """Closes a file store that this process created and removes it. Milvus Lite serves the file
    from this process until told to stop (pymilvus never does), holding its lock and files:
    the server is stopped first. Best effort: what stays is an empty store, which the next
    run takes as it is."""
    import shutil

    with contextlib.suppress(Exception):
        client.close()
    try:
        from milvus_lite.server_manager import server_manager_instance

        server_manager_instance.release_server(store.uri)
    except Exception:  # noqa: BLE001  another Milvus Lite: the files stay
        return
    shutil.rmtree(store.uri, ignore_errors=True)


def _reason(error: Exception) -> str:
    message = getattr(error, "message", None) or str(error)
    return " ".join(str(message).split())


class _LiteFailure(logging.Handler):
    """Within `with`, keeps the exception that Milvus Lite logs when it cannot open a file
    store (pymilvus then raises only "Open local milvus failed"), and keeps its traceback off
    stderr."""

    LOGGER = "milvus_lite.server_manager"

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.error: BaseException | None = None

    def emit(self, record: logging.LogRecord) -> None:
        if record.exc_info and record.exc_info[1] is not None:
            self.error = record.exc_info[1]

    def __enter__(self) -> _LiteFailure:
        logger = logging.getLogger(self.LOGGER)
        self._saved = logger.level, logger.propagate
        if not debugging():
            logger.setLevel(logging.ERROR)
            logger.propagate = False
        logger.addHandler(self)
        return self

    def __exit__(self, *exc) -> None:
        logger = logging.getLogger(self.LOGGER)
        logger.removeHandler(self)
        logger.level, logger.propagate = self._saved


def call(store: MilvusStore, what: str, function, *args, **kwargs):
    """Runs a pymilvus call; its failure becomes a PipelineError naming what was done."""
    try:
        return function(*args, **kwargs)
    except PipelineError:
        raise
    except Exception as error:  # noqa: BLE001
        reason = store.scrub(_reason(error))
        raise PipelineError(f"store {store.where}: cannot {what}: {reason}") from None


def collection_properties(client, store: MilvusStore, name: str) -> dict[str, str]:
    description = call(store, f"read {name}", client.describe_collection, name)
    return dict(description.get("properties") or {})


def current_collection(client, store: MilvusStore) -> str | None:
    """Returns the documents collection that the index name points to, None if the name is
    free; raises PipelineError if the name belongs to something that is not ours."""
    name = store.collection
    aliases = call(store, "list aliases", client.list_aliases).get("aliases", [])
    if name in aliases:
        target = call(store, f"read alias {name}", client.describe_alias, name)
        target = target["collection_name"]
    elif call(store, f"look for {name}", client.has_collection, name):
        target = name
    else:
        return None
    if collection_properties(client, store, target).get(FORMAT_KEY) != FORMAT:
        raise PipelineError(
            f"the store {store.where} has a collection {name!r} that vevuvuviriv did not "
            "write; choose another index name"
        )
    return target
