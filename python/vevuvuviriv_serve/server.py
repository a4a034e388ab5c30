"""Running the application: the listening socket, uvicorn, worker processes and the signals.

    serve(ServeConfig(index="vevuvuviriv-index", port=8080))     # returns 0 once stopped

The index is opened before the socket is bound, so that a missing or damaged index stops the
start with one PipelineError. With `workers` above 1, uvicorn's supervisor starts that many
processes (spawned: each imports the package afresh, loads its own segmenter once and maps the
index's arrays, which the page cache shares) on the one socket; they learn the configuration
from an environment variable (ENVIRONMENT), as a spawned process starts from an import string.
SIGTERM or SIGINT stops accepting connections, lets the requests in flight finish (at most
`drain_seconds`) and returns 0.
"""

from __future__ import annotations

import dataclasses
import json
import os
import signal
import socket
import sys
from contextlib import asynccontextmanager, contextmanager
from dataclasses import dataclass, field

from vevuvuviriv_pipeline import LocalSearcher, PipelineError, Tokenizer

from vevuvuviriv_serve.app import Limits, Writer, create_app
from vevuvuviriv_serve.snapshots import Snapshots, commit_of

ENVIRONMENT = "VEVUVUVIRIV_SERVE_CONFIG"  # the configuration, for spawned worker processes


@dataclass(frozen=True)
class ServeConfig:
    """What `vevuvuviriv serve` was told."""

    index: str
    host: str = "127.0.0.1"
    port: int = 8080
    workers: int = 1  # processes
    threads: int = 1  # searches at once in each process (one LocalSearcher each)
    cors: tuple[str, ...] = ()
    write_token: str | None = None
    data_dir: str | None = None
    user_dict: str | None = None
    access_log: bool = False
    drain_seconds: float = 10.0
    limits: Limits = field(default_factory=Limits)

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @classmethod
    def from_json(cls, text: str) -> ServeConfig:
        values = json.loads(text)
        values["cors"] = tuple(values["cors"])
        values["limits"] = Limits(**values["limits"])
        return cls(**values)


class LocalWriter:
    """The write routes over a local index: each call is one commit, made by an IndexWriter
    that holds the folder's lock for the call only, so that `vevuvuviriv add` and the other
    server processes write in turn (one that finds the lock taken gets PipelineError)."""

    def __init__(self, path: str) -> None:
        self.path = path

    def add(self, documents: list[tuple[str | None, str]]) -> dict:
        keys = [key for key, _text in documents]
        texts = [text for _key, text in documents]
        with self._writer() as writer:
            added = writer.add_texts(texts, keys, file="<serve>")
            commit = writer.commit()
        return {"added": added, "commit": commit}

    def delete(self, keys: list[str]) -> dict:
        with self._writer() as writer:
            deleted = writer.delete(keys)
            commit = writer.commit()
        return {"deleted": deleted.deleted, "unknown": deleted.unknown, "commit": commit}

    @contextmanager
    def _writer(self):
        from vevuvuviriv_pipeline.segmented import IndexWriter

        writer = IndexWriter(self.path)
        try:
            yield writer
        except BaseException:
            writer.close(failed=True)
            raise
        writer.close()


def local_writer(path: str) -> Writer:
    """The writes of the local index at path."""
    return LocalWriter(path)


def build_app(config: ServeConfig):
    """Returns the application for config: the index opened, the segmenter loaded."""
    tokenizer = Tokenizer.from_data(config.data_dir, config.user_dict).load()
    snapshots = Snapshots(config.index, tokenizer, pool=config.threads)
    writer = local_writer(config.index) if config.write_token else None

    @asynccontextmanager
    async def lifespan(app):
        yield
        snapshots.close()

    return create_app(
        snapshots,
        limits=config.limits,
        cors=list(config.cors),
        writer=writer,
        write_token=config.write_token,
        lifespan=lifespan,
    )


def app_from_environment():
    """The application of a spawned worker process (uvicorn's factory)."""
    return build_app(ServeConfig.from_json(os.environ[ENVIRONMENT]))


def check_index(config: ServeConfig) -> tuple[str, int]:
    """Opens the index once; returns its commit and documents, raises PipelineError."""
    with LocalSearcher(config.index) as index:
        return commit_of(index), index.documents


def listen(host: str, port: int) -> socket.socket:
    """Returns a socket listening on host:port; raises PipelineError naming why it cannot."""
    try:
        family, kind, proto, _name, address = socket.getaddrinfo(
            host, port, type=socket.SOCK_STREAM
        )[0]
        sock = socket.socket(family, kind, proto)
    except OSError as error:
        raise PipelineError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(2048)
        sock.set_inheritable(True)
    except OSError as error:
        sock.close()
        raise PipelineError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None
    return sock


def serve(config: ServeConfig, announce=print) -> int:
    """Serves until SIGTERM or SIGINT; returns the exit status (0 after a clean stop)."""
    import uvicorn
    from uvicorn.supervisors import Multiprocess

    commit, documents = check_index(config)
    if config.workers > 1:  # each worker loads its own; a bad data file is told here, once
        Tokenizer.from_data(config.data_dir, config.user_dict).load()
    options = {
        "log_level": "warning",
        "access_log": config.access_log,
        "timeout_graceful_shutdown": config.drain_seconds,
        "lifespan": "on",
        "server_header": False,
    }
    if config.workers > 1:
        os.environ[ENVIRONMENT] = config.to_json()
        uv_config = uvicorn.Config(
            f"{__name__}:app_from_environment", factory=True, workers=config.workers, **options
        )
    else:
        uv_config = uvicorn.Config(build_app(config), **options)
    sock = listen(config.host, config.port)
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    announce(
        f"serving {config.index} ({documents} documents, commit {commit}) on "
        f"http://{shown}:{port}/ with {config.workers} process(es) x {config.threads} "
        "thread(s); SIGTERM or Ctrl-C stops"
    )
    sys.stderr.flush()
    stops = (signal.SIGTERM, signal.SIGINT)
    # The server answers a stop by draining, then raises the signal again under the handlers it
    # found: these take it as the clean end it is.
    previous = {number: signal.signal(number, lambda *_: None) for number in stops}
    try:
        if config.workers > 1:
            Multiprocess(uv_config, sockets=[sock]).run()
        else:
            server = uvicorn.Server(uv_config)
            server.run(sockets=[sock])
            if not server.started:
                raise PipelineError("the server did not start (see the lines above)")
        announce("stopped")
        return 0
    finally:
        sock.close()
        for number, handler in previous.items():
            signal.signal(number, handler)
