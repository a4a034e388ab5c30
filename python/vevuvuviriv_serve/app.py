"""The HTTP API and the search page over a local index, as a Starlette (ASGI) application.

    app = create_app(Snapshots("vevuvuviriv-index", tokenizer))
    uvicorn.run(app)                                  # server.py does this, with the options

Routes (openapi.json, served at /openapi.json, describes them field by field):

    GET  /                     the search page (page.html, page.css, page.js of this package)
    GET  /search?q=...&k=10    one query: the hits as `vevuvuviriv search --format json` writes
                               them (offset= skips the first hits; marks=true adds where the
                               query's tokens lie in each text, and the query's tokens)
    POST /search               many queries: {"queries": ["...", {"qid": "a", "query": "..."}],
                               "k": 10}
    GET  /documents/{id}       one document by its position id
    GET  /health, GET /stats   whether a commit is open and which; counts, choices, model
    POST /documents, POST /documents/delete
                               add documents, delete them by key: only with a write token and
                               an index that takes writes (a Writer); otherwise not routed

Every answer is JSON (but the page's files); every error is {"error": one line}, with "limit"
and "max" when a limit was passed (limits.Limits): 400 for a bad parameter or body, 413 for a
body too large, 401 without the write token, 404, 405, 503 while no commit of the index can be
read (the reason in "error"), 500 for a fault of the server, whose traceback goes to the
server's log and never into an answer.

With one Index (the default: processes, not threads, are the parallelism) the searches run on
the event loop's own thread: only one can run at a time anyway, and handing each to a worker
thread and back cost about a quarter of the server's CPU time a request. The questions of the
requests that are ready together are searched in one call (Batches). With several Index objects
(`threads`), each request's search runs on a worker thread, as many at once as there are Index
objects. Opening a new commit holds the loop (one Index) or one request (several) for as long
as the opening takes.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
from dataclasses import dataclass
from importlib import resources
from typing import Protocol

import anyio
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route
from vevuvuviriv_cli.runs import hit_records
from vevuvuviriv_pipeline import PipelineError
from vevuvuviriv_pipeline.readers import id_problem

from vevuvuviriv_serve.marks import marks, query_tokens
from vevuvuviriv_serve.snapshots import (
    Snapshots,
    Unavailable,
    commit_of,
    document,
    segments_of,
)

LOG = logging.getLogger("vevuvuviriv_serve")

# The page's files: name -> media type. Served from memory with a policy that lets the page
# load only its own script and style, so even a text that escaped escaping could not run.
PAGE_FILES = {"page.html": "text/html", "page.css": "text/css", "page.js": "text/javascript"}
PAGE_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
)


@dataclass(frozen=True)
class Limits:
    """What one request may ask for; passing one is a 4xx answer naming it."""

    body_bytes: int = 1 << 20  # a POST body
    query_chars: int = 1000  # one query's text
    k: int = 1000  # hits asked for one query, offset included
    queries: int = 1000  # queries of one POST /search
    hits: int = 100_000  # queries x k of one request: bounds the answer's size
    documents: int = 1000  # documents or keys of one write


class Writer(Protocol):
    """The index's writes, for the write routes: each call is one commit of the index."""

    def add(self, documents: list[tuple[str | None, str]]) -> dict:
        """Adds (key, text) documents; returns what the answer reports (counts, commit)."""

    def delete(self, keys: list[str]) -> dict:
        """Deletes the documents with these keys; returns what the answer reports."""


class ApiError(Exception):
    """An answer other than 200: status and one line, and the limit passed if any."""

    def __init__(self, status: int, message: str, limit: str | None = None, maximum=None):
        super().__init__(message)
        self.status, self.message = status, message
        self.extra = {"limit": limit, "max": maximum} if limit else {}


def json_response(content, status: int = 200, headers: dict | None = None) -> Response:
    body = json.dumps(content, ensure_ascii=False, allow_nan=False).encode("utf-8")
    return Response(body, status, headers, media_type="application/json")


def error_response(status: int, message: str, **extra) -> Response:
    headers = {"WWW-Authenticate": "Bearer"} if status == 401 else None
    return json_response({"error": " ".join(message.split()), **extra}, status, headers)


class Batches:
    """The searches of the requests that are ready at the same time, made in one Index.search
    call for each k: a batch spends about half the CPU time a question of one call a question,
    and batches grow with the load by themselves, since the requests that arrive while one
    batch is searched are ready together for the next. For one Index a process, on the event
    loop's thread."""

    def __init__(self, snapshots: Snapshots) -> None:
        self.snapshots = snapshots
        self.waiting: list[tuple[list[str], int, asyncio.Future]] = []

    async def search(self, texts: list[str], k: int):
        """Returns the hits of each text and the tokenizer of the commit they come from."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if not self.waiting:  # after the requests that are ready now have joined
            loop.call_soon(self.flush)
        self.waiting.append((texts, k, future))
        return await future

    def flush(self) -> None:
        waiting, self.waiting = self.waiting, []
        by_k: dict[int, list[tuple[list[str], asyncio.Future]]] = {}
        for texts, k, future in waiting:
            by_k.setdefault(k, []).append((texts, future))
        try:
            with self.snapshots.lease() as index:
                for k, group in by_k.items():
                    asked = [text for texts, _ in group for text in texts]
                    found = index.search(asked, k, texts=True)
                    at = 0
                    for texts, future in group:
                        if not future.done():  # done: its request was cancelled
                            future.set_result((found[at : at + len(texts)], index.tokenizer))
                        at += len(texts)
        except Exception as error:
            for _texts, _k, future in waiting:
                if not future.done():
                    future.set_exception(error)


class Service:
    """The routes' work over the snapshots; one per application."""

    def __init__(
        self,
        snapshots: Snapshots,
        limits: Limits,
        writer: Writer | None,
        write_token: str | None,
    ):
        self.snapshots, self.limits = snapshots, limits
        self.writer, self.write_token = writer, write_token
        self.limiter: anyio.CapacityLimiter | None = None
        self.batches = Batches(snapshots) if snapshots.pool == 1 else None
        self.page = {
            name: resources.files(__package__).joinpath(name).read_bytes() for name in PAGE_FILES
        }
        self.openapi = resources.files(__package__).joinpath("openapi.json").read_bytes()

    async def with_index(self, work, *args):
        """Runs work(index, *args) with a leased Index: on a worker thread when the snapshots
        hold several (one search per Index at a time), else on this thread (see the module
        description)."""

        def leased():
            with self.snapshots.lease() as index:
                return work(index, *args)

        if self.snapshots.pool == 1:
            return leased()
        if self.limiter is None:  # made in the event loop, which it belongs to
            self.limiter = anyio.CapacityLimiter(self.snapshots.pool)
        return await anyio.to_thread.run_sync(leased, limiter=self.limiter)

    # -- the page and the description

    def page_file(self, name: str):
        """Returns the endpoint that serves the page's file name."""
        headers = {"Content-Security-Policy": PAGE_POLICY, "Cache-Control": "no-cache"}

        async def endpoint(request: Request) -> Response:
            return Response(self.page[name], headers=headers, media_type=PAGE_FILES[name])

        return endpoint

    async def openapi_description(self, request: Request) -> Response:
        return Response(self.openapi, media_type="application/json")

    # -- searching

    async def search_get(self, request: Request) -> Response:
        params = request.query_params
        if "q" not in params:
            raise ApiError(400, "the parameter q (the query) is missing")
        query = self.checked_query(params["q"], "q")
        k = self.number(params.get("k", "10"), "k", 1)
        offset = self.number(params.get("offset", "0"), "offset", 0)
        self.check_k(k, offset)
        with_marks = self.flag(params.get("marks", "false"), "marks")
        results = await self.run_search([("1", query)], k, offset, with_marks)
        return json_response(results[0])

    async def search_post(self, request: Request) -> Response:
        body = await self.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("queries"), list):
            raise ApiError(400, 'the body must be an object with a list "queries"')
        unknown = set(body) - {"queries", "k", "offset", "marks"}
        if unknown:
            raise ApiError(400, f"unknown member {sorted(unknown)[0]!r} in the body")
        k = self.json_number(body.get("k", 10), "k", 1)
        offset = self.json_number(body.get("offset", 0), "offset", 0)
        self.check_k(k, offset)
        with_marks = body.get("marks", False)
        if not isinstance(with_marks, bool):
            raise ApiError(400, "marks must be true or false")
        raw = body["queries"]
        if len(raw) > self.limits.queries:
            raise ApiError(
                400,
                f"{len(raw)} queries; at most {self.limits.queries} in one request",
                "queries",
                self.limits.queries,
            )
        if len(raw) * (k + offset) > self.limits.hits:
            raise ApiError(
                400,
                f"{len(raw)} queries x {k + offset} hits; at most {self.limits.hits} hits in one "
                "request",
                "hits",
                self.limits.hits,
            )
        queries = [self.body_query(item, number) for number, item in enumerate(raw, 1)]
        results = await self.run_search(queries, k, offset, with_marks)
        return json_response({"results": results})

    async def run_search(self, queries, k: int, offset: int, with_marks: bool) -> list[dict]:
        """Searches; returns one result object a query."""
        texts = [text for _qid, text in queries]
        if self.batches is not None:
            found, tokenizer = await self.batches.search(texts, k + offset)
        else:
            found, tokenizer = await self.with_index(
                lambda index: (index.search(texts, k + offset, texts=True), index.tokenizer)
            )
        results = []
        for number, ((qid, text), hits) in enumerate(zip(queries, found, strict=True), 1):
            records = hit_records(number, qid, text, hits[offset:], offset + 1)
            result = {"number": number, "qid": qid, "query": text, "hits": records}
            if with_marks:
                tokens = query_tokens(tokenizer, text)
                result["tokens"] = tokens
                for record in records:
                    record["marks"] = marks(tokenizer, tokens, record["text"])
            results.append(result)
        return results

    def body_query(self, item, number: int) -> tuple[str, str]:
        """Returns (qid, text) of queries[number - 1]: a str, or {"qid": ..., "query": ...}."""
        where = f"queries[{number - 1}]"
        if isinstance(item, str):
            return str(number), self.checked_query(item, where)
        if not isinstance(item, dict) or not isinstance(item.get("query"), str):
            raise ApiError(400, f'{where} must be a string or an object with a string "query"')
        unknown = set(item) - {"qid", "query"}
        if unknown:
            raise ApiError(400, f"unknown member {sorted(unknown)[0]!r} in {where}")
        qid = item.get("qid", str(number))
        if not isinstance(qid, str):
            raise ApiError(400, f"{where}.qid must be a string")
        return qid, self.checked_query(item["query"], where)

    def checked_query(self, text: str, where: str) -> str:
        if len(text) > self.limits.query_chars:
            raise ApiError(
                400,
                f"{where} holds {len(text)} characters; a query holds at most "
                f"{self.limits.query_chars}",
                "query_chars",
                self.limits.query_chars,
            )
        if any("\ud800" <= c <= "\udfff" for c in text):
            raise ApiError(400, f"{where} holds a lone surrogate, which is not text")
        return text

    def check_k(self, k: int, offset: int) -> None:
        if k + offset > self.limits.k:
            raise ApiError(
                400,
                f"k + offset is {k + offset}; at most {self.limits.k} hits of one query",
                "k",
                self.limits.k,
            )

    @staticmethod
    def number(text: str, name: str, minimum: int) -> int:
        if not (text.isascii() and text.isdigit()) or len(text) > 9 or int(text) < minimum:
            raise ApiError(400, f"{name} must be a whole number from {minimum}, not {text!r}")
        return int(text)

    @staticmethod
    def json_number(value, name: str, minimum: int) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
            raise ApiError(400, f"{name} must be a whole number from {minimum}, not {value!r}")
        return value

    @staticmethod
    def flag(text: str, name: str) -> bool:
        if text not in ("true", "false", "1", "0"):
            raise ApiError(400, f"{name} must be true or false, not {text!r}")
        return text in ("true", "1")

    async def json_body(self, request: Request):
        """Reads the body (at most limits.body_bytes) and parses it as JSON."""
        limit = self.limits.body_bytes
        too_large = ApiError(413, f"the body is larger than {limit} bytes", "body_bytes", limit)
        declared = request.headers.get("content-length", "")
        if declared.isdigit() and int(declared) > limit:
            raise too_large
        chunks, size = [], 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > limit:
                raise too_large
            chunks.append(chunk)
        try:
            return json.loads(b"".join(chunks).decode("utf-8"))
        except UnicodeDecodeError as error:
            message = f"the body is not UTF-8: {error.reason} at byte {error.start}"
            raise ApiError(400, message) from None
        except json.JSONDecodeError as error:
            raise ApiError(400, f"the body is not JSON: {error}") from None

    # -- documents, health, statistics

    async def document(self, request: Request) -> Response:
        doc_id = request.path_params["id"]
        record = await self.with_index(document, doc_id)
        if record is None:
            raise ApiError(404, f"no document with id {doc_id}")
        return json_response(record)

    async def health(self, request: Request) -> Response:
        try:
            status = await self.with_index(
                lambda index: {"status": "ok", "commit": commit_of(index)}
            )
        except Unavailable as error:
            return json_response({"status": "unavailable", "error": str(error)}, 503)
        return json_response(status)

    async def stats(self, request: Request) -> Response:
        return json_response(await self.with_index(self.read_stats))

    def read_stats(self, index) -> dict:
        model = index.model
        return {
            "commit": commit_of(index),
            "documents": index.documents,
            "segments": segments_of(index),
            "tokenizer": index.tokenizer.choices(),
            "model": {
                "b": model.b(),
                "k1": model.k1(),
                "frequency": model.frequency(),
                "documents": model.doc_count,
                "total_length": model.doc_length_total,
                "vocabulary": model.vocabulary_size,
            },
            "workers": {"threads": self.snapshots.pool},
            "limits": vars(self.limits),
            "writes": self.writer is not None and self.write_token is not None,
        }

    # -- writes

    def authorize(self, request: Request) -> None:
        """Refuses a request without the write token (compared in constant time)."""
        given = request.headers.get("authorization", "")
        scheme, _, token = given.partition(" ")
        expected = self.write_token.encode("utf-8")
        # Header values reach us decoded as Latin-1: encoded back, they are the bytes sent.
        if scheme.lower() != "bearer" or not hmac.compare_digest(
            token.strip().encode("latin-1"), expected
        ):
            raise ApiError(401, "this route needs the write token: Authorization: Bearer TOKEN")

    async def add(self, request: Request) -> Response:
        self.authorize(request)
        body = await self.json_body(request)
        items = body.get("documents") if isinstance(body, dict) else None
        if not isinstance(items, list) or set(body) != {"documents"}:
            raise ApiError(400, 'the body must be an object with a list "documents" alone')
        self.check_write_count(len(items), "documents")
        documents = []
        for number, item in enumerate(items):
            where = f"documents[{number}]"
            if not isinstance(item, dict) or not isinstance(item.get("text"), str):
                raise ApiError(400, f'{where} must be an object with a string "text"')
            if set(item) - {"id", "text"}:
                raise ApiError(400, f'{where} holds members other than "id" and "text"')
            key = item.get("id")
            if key is not None and not isinstance(key, str):
                raise ApiError(400, f"{where}.id must be a string")
            problem = None if key is None else id_problem(key)
            if problem is not None:
                raise ApiError(400, f"{where}: {problem}")
            documents.append((key, item["text"]))
        return json_response(await self.write(self.writer.add, documents))

    async def delete(self, request: Request) -> Response:
        self.authorize(request)
        body = await self.json_body(request)
        keys = body.get("keys") if isinstance(body, dict) else None
        if not isinstance(keys, list) or set(body) != {"keys"}:
            raise ApiError(400, 'the body must be an object with a list "keys" alone')
        self.check_write_count(len(keys), "keys")
        if not all(isinstance(key, str) for key in keys):
            raise ApiError(400, "keys must be strings")
        return json_response(await self.write(self.writer.delete, keys))

    async def write(self, change, argument) -> dict:
        """Runs a write in a worker thread; an index that refuses it (another writer holds
        its lock, a text the index cannot take) answers 409 with its one line."""
        try:
            return await anyio.to_thread.run_sync(change, argument)
        except PipelineError as error:
            raise ApiError(409, str(error)) from None

    def check_write_count(self, count: int, what: str) -> None:
        if count > self.limits.documents:
            raise ApiError(
                400,
                f"{count} {what}; at most {self.limits.documents} in one request",
                "documents",
                self.limits.documents,
            )


async def _api_error(request: Request, error: ApiError) -> Response:
    return error_response(error.status, error.message, **error.extra)


async def _unavailable(request: Request, error: Unavailable) -> Response:
    return error_response(503, f"the index cannot be read now: {error}")


async def _http_error(request: Request, error: HTTPException) -> Response:
    messages = {404: "no such route", 405: "this route does not take that method"}
    return error_response(error.status_code, messages.get(error.status_code, str(error.detail)))


async def _fault(request: Request, error: Exception) -> Response:
    LOG.error("%s %s failed", request.method, request.url.path, exc_info=error)
    return error_response(500, "the server failed on this request; its log has the details")


def create_app(
    snapshots: Snapshots,
    *,
    limits: Limits | None = None,
    cors: list[str] | None = None,
    writer: Writer | None = None,
    write_token: str | None = None,
    lifespan=None,
) -> Starlette:
    """Returns the application over snapshots. The write routes exist only with both a writer
    and a write token; CORS answers only for the origins in cors (none: no CORS headers);
    lifespan is Starlette's (what runs at start and stop)."""
    service = Service(snapshots, limits or Limits(), writer, write_token)
    routes = [
        Route("/", service.page_file("page.html"), methods=["GET"]),
        Route("/page.css", service.page_file("page.css"), methods=["GET"]),
        Route("/page.js", service.page_file("page.js"), methods=["GET"]),
        Route("/openapi.json", service.openapi_description, methods=["GET"]),
        Route("/search", service.search_get, methods=["GET"]),
        Route("/search", service.search_post, methods=["POST"]),
        Route("/documents/{id:int}", service.document, methods=["GET"]),
        Route("/health", service.health, methods=["GET"]),
        Route("/stats", service.stats, methods=["GET"]),
    ]
    if writer is not None and write_token:
        routes += [
            Route("/documents", service.add, methods=["POST"]),
            Route("/documents/delete", service.delete, methods=["POST"]),
        ]
    middleware = []
    if cors:
        middleware.append(
            Middleware(
                CORSMiddleware,
                allow_origins=list(cors),
                allow_methods=["GET", "POST"],
                allow_headers=["Authorization", "Content-Type"],
            )
        )
    return Starlette(
        routes=routes,
        middleware=middleware,
        lifespan=lifespan,
        exception_handlers={
            ApiError: _api_error,
            Unavailable: _unavailable,
            HTTPException: _http_error,
            Exception: _fault,
        },
    )
