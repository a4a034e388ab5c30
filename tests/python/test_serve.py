"""`vevuvuviriv serve`: the routes and their records, the marks, the limits and errors, the
OpenAPI description, CORS, the write routes' token, a new commit picked up without a restart,
an unreadable commit, and the process: start errors, SIGTERM, worker processes. The page in a
real browser is test_serve_browser.py."""

import json
import os
import signal
import socket
import time
from pathlib import Path

import pytest

pytest.importorskip("starlette", reason="the serve extra is not installed")
import jsonschema  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from support import check_marks, run, start_server, wait_until_healthy  # noqa: E402
from vevuvuviriv_pipeline import LocalSearcher, index_files, index_texts  # noqa: E402
from vevuvuviriv_serve.app import Limits, create_app  # noqa: E402
from vevuvuviriv_serve.marks import marks  # noqa: E402
from vevuvuviriv_serve.server import LocalWriter  # noqa: E402
from vevuvuviriv_serve.snapshots import Snapshots, Unavailable  # noqa: E402

# Documents with ids of their own: docid is the id, id the position.
RECORDS = [
    ("doc-a", "北京有很多博物馆，故宫博物院每天都吸引大批游客。"),
    ("doc-b", "今天的天气很好，我们去公园散步。"),
    ("doc-c", "周末我们去自然博物馆看恐龙化石。"),
    ("doc-d", "健康饮食要多吃蔬菜和水果。"),
    ("doc-e", "北京大学的学生在图书馆学习自然语言处理。"),
    ("doc-f", "昨天的足球比赛非常精彩，北京队赢了。"),
]
QUERIES = ["北京的博物馆", "自然语言处理", "足球比赛", "量子", "的"]
OPENAPI = json.loads(
    (Path(__file__).resolve().parents[2] / "python/vevuvuviriv_serve/openapi.json").read_text()
)


@pytest.fixture
def index_path(tmp_path):
    corpus = tmp_path / "corpus.tsv"
    corpus.write_text("".join(f"{key}\t{text}\n" for key, text in RECORDS), encoding="utf-8")
    path = tmp_path / "index"
    index_files([str(corpus)], store=str(path))
    return path


@pytest.fixture
def snapshots(index_path, tokenizer):
    snapshots = Snapshots(index_path, tokenizer, interval=0)
    yield snapshots
    snapshots.close()


def client_for(snapshots, **options):
    return TestClient(create_app(snapshots, **options), raise_server_exceptions=False)


@pytest.fixture
def client(snapshots):
    with client_for(snapshots) as client:
        yield client


class FakeWriter:
    def __init__(self):
        self.calls = []

    def add(self, documents):
        self.calls.append(("add", documents))
        return {"added": len(documents)}

    def delete(self, keys):
        self.calls.append(("delete", keys))
        return {"deleted": len(keys)}


TOKEN = "s3cret-token-of-the-tests"


def schema_of(path: str, method: str, status: int) -> dict:
    """The described JSON schema of an answer, its references resolvable."""
    content = OPENAPI["paths"][path][method]["responses"][str(status)]["content"]
    return {**content["application/json"]["schema"], "components": OPENAPI["components"]}


def check_answer(answer, path: str, method: str = "get") -> dict:
    """The answer's body is JSON of the schema the description gives for its status."""
    body = answer.json()
    jsonschema.validate(body, schema_of(path, method, answer.status_code))
    return body


# -- the routes and their records


@pytest.mark.parametrize("method", ["get", "post"])
def test_search_answers_with_the_records_of_the_search_command(
    client, index_path, capsysbinary, method
):
    for query in QUERIES:
        status, out, _ = run(
            capsysbinary, "search", "--index", index_path, "--json", "-k", 3, query
        )
        assert status == 0
        expected = [json.loads(line) for line in out.splitlines()]
        expected = [record for record in expected if record["rank"] is not None]
        if method == "get":
            answer = client.get("/search", params={"q": query, "k": 3})
            result = check_answer(answer, "/search")
        else:
            answer = client.post("/search", json={"queries": [query], "k": 3})
            (result,) = check_answer(answer, "/search", "post")["results"]
        assert result == {"number": 1, "qid": "1", "query": query, "hits": expected}
    assert {hit["docid"] for hit in expected} <= {key for key, _ in RECORDS}


def test_many_queries_keep_their_order_numbers_and_ids(client, index_path):
    queries = ["足球", {"qid": "q-7", "query": "北京"}, "量子", {"query": "健康"}]
    answer = client.post("/search", json={"queries": queries, "k": 2})
    results = check_answer(answer, "/search", "post")["results"]
    with LocalSearcher(index_path) as index:
        expected = index.search(["足球", "北京", "量子", "健康"], k=2)
    assert [(r["number"], r["qid"]) for r in results] == [(1, "1"), (2, "q-7"), (3, "3"), (4, "4")]
    for result, hits in zip(results, expected, strict=True):
        assert [(h["id"], h["score"], h["rank"]) for h in result["hits"]] == [
            (hit.position, hit.score, rank) for rank, hit in enumerate(hits, 1)
        ]
        assert all(h["qid"] == result["qid"] for h in result["hits"])


def test_offset_pages_through_the_ranking(client, index_path):
    with LocalSearcher(index_path) as index:
        ranking = [hit.position for hit in index.search(["北京的博物馆"], k=6)[0]]
    pages = [
        client.get("/search", params={"q": "北京的博物馆", "k": 2, "offset": offset}).json()
        for offset in (0, 2, 4)
    ]
    assert [hit["id"] for page in pages for hit in page["hits"]] == ranking
    assert [hit["rank"] for hit in pages[1]["hits"]] == [3, 4][: len(pages[1]["hits"])]


def test_marks_are_the_tokens_the_search_counted(client, index_path):
    with LocalSearcher(index_path) as index:
        tokenizer = index.tokenizer
    for query in [*QUERIES, "北京大学图书馆", "博物馆恐龙"]:
        result = client.get("/search", params={"q": query, "k": 6, "marks": "true"}).json()
        assert result["tokens"] == list(dict.fromkeys(tokenizer.tokens(query)))
        for hit in result["hits"]:
            check_marks(tokenizer, query, hit["text"], hit["marks"])
            assert hit["marks"], "a hit shares at least one token with its query"


@pytest.mark.parametrize(
    ("query", "text", "expected"),
    [
        ("北京的博物馆", "故宫博物院在北京", [(2, 4), (6, 8)]),  # 博物 inside 故宫博物院
        ("的", "北京的博物馆", []),  # a stop word is no token
        ("博物馆", "博物馆", [(0, 3)]),  # the word, the word inside it, its bigrams: one stretch
        ("😀北京", "😀 北京", [(0, 1), (2, 4)]),  # offsets in characters, not UTF-16 units
    ],
)
def test_marks_merge_into_stretches(tokenizer, query, text, expected):
    from vevuvuviriv_serve.marks import query_tokens

    got = marks(tokenizer, query_tokens(tokenizer, query), text)
    assert got == expected
    check_marks(tokenizer, query, text, got)


def test_documents_health_and_stats(client, index_path):
    document = check_answer(client.get("/documents/4"), "/documents/{id}")
    assert document == {
        "docid": "doc-e",
        "id": 4,
        "file": str(index_path.parent / "corpus.tsv"),
        "line": 5,
        "text": RECORDS[4][1],
    }
    for missing in ("/documents/6", "/documents/99999999999999999999999"):
        assert check_answer(client.get(missing), "/documents/{id}").get("error")
    assert client.get("/documents/abc").status_code == 404
    with LocalSearcher(index_path) as index:
        commit, model = index.commit, index.model
    assert check_answer(client.get("/health"), "/health") == {"status": "ok", "commit": commit}
    stats = check_answer(client.get("/stats"), "/stats")
    assert stats["commit"] == commit and stats["documents"] == len(RECORDS)
    assert stats["tokenizer"] == {
        "mode": "search",
        "drop_punctuation": True,
        "drop_stop_words": True,
        "bigrams": True,
    }
    assert stats["model"]["vocabulary"] == model.vocabulary_size
    assert stats["writes"] is False


# -- the description


def test_openapi_description_is_valid_and_describes_every_route(snapshots):
    from openapi_spec_validator import validate

    app = create_app(snapshots, writer=FakeWriter(), write_token=TOKEN)
    with TestClient(app) as client:
        served = client.get("/openapi.json").json()
    assert served == OPENAPI
    validate(served)
    routed = {
        (route.path.replace("{id:int}", "{id}"), method.lower())
        for route in app.routes
        for method in route.methods - {"HEAD"}
    }
    described = {(path, method) for path, item in served["paths"].items() for method in item}
    assert routed == described


# -- bad input and limits


SMALL = Limits(body_bytes=2000, query_chars=50, k=20, queries=5, hits=40, documents=2)


@pytest.mark.parametrize(
    ("method", "target", "body", "status", "limit"),
    [
        ("post", "/search", {"queries": ["北京" * 400]}, 413, "body_bytes"),
        ("get", "/search?q=" + "北" * 51, None, 400, "query_chars"),
        ("post", "/search", {"queries": ["x", "北" * 51]}, 400, "query_chars"),
        ("get", "/search?q=x&k=21", None, 400, "k"),
        ("get", "/search?q=x&k=10&offset=11", None, 400, "k"),
        ("post", "/search", {"queries": ["x"] * 6}, 400, "queries"),
        ("post", "/search", {"queries": ["x"] * 3, "k": 14}, 400, "hits"),
        ("post", "/documents", {"documents": [{"text": "a"}] * 3}, 400, "documents"),
        ("post", "/documents/delete", {"keys": ["a", "b", "c"]}, 400, "documents"),
    ],
)
def test_limits_answer_4xx_naming_the_limit(snapshots, method, target, body, status, limit):
    app = create_app(snapshots, limits=SMALL, writer=FakeWriter(), write_token=TOKEN)
    with TestClient(app) as client:
        headers = {"Authorization": f"Bearer {TOKEN}"}
        answer = client.request(method, target, json=body, headers=headers)
    assert answer.status_code == status
    error = answer.json()
    assert error["limit"] == limit and error["max"] == getattr(SMALL, limit)
    assert "\n" not in error["error"]


def test_a_body_too_large_is_refused_whatever_its_length_header_says(snapshots):
    def chunks():
        yield b'{"queries": ["'
        yield b"x" * 3000
        yield b'"]}'

    with client_for(snapshots, limits=SMALL) as client:
        answer = client.post("/search", content=chunks())  # sent chunked: no length
    assert answer.status_code == 413 and answer.json()["limit"] == "body_bytes"


@pytest.mark.parametrize(
    ("method", "target", "body", "says"),
    [
        ("post", "/search", b'{"queries": ', "not JSON"),
        ("post", "/search", b"\xff\xfe{}", "not UTF-8"),
        ("post", "/search", b'["x"]', '"queries"'),
        ("post", "/search", b'{"queries": "x"}', '"queries"'),
        ("post", "/search", b'{"queries": [3]}', "queries[0]"),
        ("post", "/search", b'{"queries": [{"text": "x"}]}', "queries[0]"),
        ("post", "/search", b'{"queries": [{"query": "x", "qid": 5}]}', "queries[0].qid"),
        ("post", "/search", b'{"queries": ["x"], "top": 3}', "'top'"),
        ("post", "/search", b'{"queries": ["x"], "k": true}', "k must be"),
        ("post", "/search", b'{"queries": ["x"], "k": 2.5}', "k must be"),
        ("post", "/search", b'{"queries": ["x"], "marks": "yes"}', "marks"),
        ("post", "/search", b'{"queries": ["\\ud800"]}', "surrogate"),
        ("get", "/search", None, "q (the query) is missing"),
        ("get", "/search?q=x&k=ten", None, "k must be"),
        ("get", "/search?q=x&k=0", None, "k must be"),
        ("get", "/search?q=x&offset=-1", None, "offset must be"),
        ("get", "/search?q=x&k=%EF%BC%95", None, "k must be"),  # a full-width digit
        ("get", "/search?q=x&marks=maybe", None, "marks"),
    ],
)
def test_malformed_requests_get_400_with_one_line(client, method, target, body, says):
    answer = client.request(method, target, content=body)
    assert answer.status_code == 400
    error = answer.json()["error"]
    assert says in error and "\n" not in error and "Traceback" not in error


def test_a_fault_of_the_server_answers_500_without_its_details(snapshots, monkeypatch, caplog):
    from vevuvuviriv_serve import app as app_module

    def broken(*args):
        raise RuntimeError("secret detail of the fault")

    monkeypatch.setattr(app_module.Service, "run_search", broken)
    with client_for(snapshots) as client:
        answer = client.get("/search", params={"q": "北京"})
    assert answer.status_code == 500
    assert "secret" not in answer.text and "Traceback" not in answer.text
    assert "secret detail of the fault" in caplog.text  # the log has it


def test_unknown_routes_and_methods_answer_json(client):
    assert client.get("/nothing").json() == {"error": "no such route"}
    answer = client.delete("/search")
    assert answer.status_code == 405 and "error" in answer.json()
    # without a write token the write routes do not exist
    assert client.post("/documents", json={"documents": []}).status_code == 404
    assert client.post("/documents/delete", json={"keys": []}).status_code == 404


# -- CORS and the page's policy


def test_cors_only_for_the_origins_given(snapshots):
    origin = {"Origin": "https://app.example"}
    with client_for(snapshots) as client:
        plain = client.get("/health", headers=origin)
        assert not any(name.startswith("access-control-") for name in plain.headers)
    with client_for(snapshots, cors=["https://app.example"]) as client:
        allowed = client.get("/health", headers=origin)
        assert allowed.headers["access-control-allow-origin"] == "https://app.example"
        other = client.get("/health", headers={"Origin": "https://other.example"})
        assert "access-control-allow-origin" not in other.headers
        preflight = client.options(
            "/search", headers={**origin, "Access-Control-Request-Method": "POST"}
        )
        assert preflight.status_code == 200


def test_the_page_is_served_with_a_policy_that_runs_only_its_own_script(client):
    page = client.get("/")
    assert page.headers["content-type"].startswith("text/html")
    policy = page.headers["content-security-policy"]
    assert "script-src 'self'" in policy and "default-src 'none'" in policy
    assert client.get("/page.js").headers["content-type"].startswith("text/javascript")
    assert "http" not in page.text.replace("http-equiv", "")  # nothing fetched from elsewhere


# -- the write routes' token


def test_write_routes_need_the_token(snapshots):
    writer = FakeWriter()
    documents = {"documents": [{"id": "n1", "text": "新的文档"}, {"text": "没有编号"}]}
    with client_for(snapshots, writer=writer, write_token=TOKEN) as client:
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN}):
            answer = client.post("/documents", json=documents, headers=headers)
            assert answer.status_code == 401 and answer.headers["www-authenticate"] == "Bearer"
        assert writer.calls == []
        good = {"Authorization": f"Bearer {TOKEN}"}
        assert client.post("/documents", json=documents, headers=good).json() == {"added": 2}
        assert client.post("/documents/delete", json={"keys": ["n1"]}, headers=good).json() == {
            "deleted": 1
        }
        bad = client.post("/documents", json={"documents": [{"text": 3}]}, headers=good)
        assert bad.status_code == 400
    assert writer.calls == [("add", [("n1", "新的文档"), (None, "没有编号")]), ("delete", ["n1"])]


# -- commits


def test_write_routes_add_replace_and_delete_in_the_local_index(snapshots, index_path):
    auth = {"Authorization": f"Bearer {TOKEN}"}
    writer = LocalWriter(str(index_path))
    with client_for(snapshots, writer=writer, write_token=TOKEN) as client:

        def found(query):
            hits = client.get("/search", params={"q": query, "k": 3}).json()["hits"]
            return [(hit["docid"], hit["text"]) for hit in hits]

        body = {"documents": [{"id": "n1", "text": "长城脚下的足球场"}, {"text": "没有编号的足球"}]}
        answer = client.post("/documents", json=body, headers=auth)
        assert answer.status_code == 200 and answer.json()["added"] == 2, answer.text
        assert ("n1", "长城脚下的足球场") in found("长城足球")
        body = {"documents": [{"id": "n1", "text": "长城脚下的篮球场"}]}
        assert client.post("/documents", json=body, headers=auth).status_code == 200
        assert [hit for hit in found("长城") if hit[0] == "n1"] == [("n1", "长城脚下的篮球场")]
        answer = client.post("/documents/delete", json={"keys": ["n1", "nobody"]}, headers=auth)
        assert answer.json()["deleted"] == 1 and answer.json()["unknown"] == ["nobody"]
        assert all(hit[0] != "n1" for hit in found("长城"))
        bad = {"documents": [{"id": "a b", "text": "文档"}]}
        answer = client.post("/documents", json=bad, headers=auth)
        assert answer.status_code == 400 and "whitespace" in answer.json()["error"]


def test_requests_ready_together_are_searched_in_one_call(snapshots, index_path, monkeypatch):
    import asyncio

    import httpx2
    from vevuvuviriv_serve.app import Batches

    batches = []
    flush = Batches.flush

    def recorded(self):
        batches.append(sum(len(texts) for texts, _k, _future in self.waiting))
        flush(self)

    monkeypatch.setattr(Batches, "flush", recorded)
    asked = [(query, k) for query in QUERIES for k in (1, 3, 10)]

    async def ask_all():
        transport = httpx2.ASGITransport(app=create_app(snapshots))
        async with httpx2.AsyncClient(transport=transport, base_url="http://test") as client:
            gets = [client.get("/search", params={"q": q, "k": k}) for q, k in asked]
            post = client.post("/search", json={"queries": QUERIES, "k": 2, "offset": 1})
            return await asyncio.gather(*gets, post)

    *answers, posted = asyncio.run(ask_all())
    assert batches == [len(asked) + len(QUERIES)]  # one flush, every question in it
    with LocalSearcher(index_path) as index:
        for answer, (query, k) in zip(answers, asked, strict=True):
            expected = [(hit.position, hit.score) for hit in index.search([query], k=k)[0]]
            assert [(h["id"], h["score"]) for h in answer.json()["hits"]] == expected
        for result, hits in zip(posted.json()["results"], index.search(QUERIES, k=3), strict=True):
            assert [(h["id"], h["rank"]) for h in result["hits"]] == [
                (hit.position, rank) for rank, hit in enumerate(hits[1:], 2)
            ]


def test_searches_on_worker_threads_answer_as_on_the_loop(index_path, tokenizer):
    from concurrent.futures import ThreadPoolExecutor

    snapshots = Snapshots(index_path, tokenizer, pool=2, interval=0)
    with client_for(snapshots) as client, ThreadPoolExecutor(4) as pool:
        answers = list(
            pool.map(lambda q: client.get("/search", params={"q": q}).json(), QUERIES * 4)
        )
    with LocalSearcher(index_path) as index:
        expected = index.search(QUERIES * 4, k=10)
    for answer, hits in zip(answers, expected, strict=True):
        assert [(h["id"], h["score"]) for h in answer["hits"]] == [
            (h.position, h.score) for h in hits
        ]
    with snapshots.lease() as first, snapshots.lease() as second:
        assert first is not second and first.commit == second.commit
        # one segmenter for the process, however many LocalSearcher objects
        assert first.tokenizer.jieba() is second.tokenizer.jieba() is tokenizer.jieba()
    snapshots.close()


def test_a_new_commit_is_served_and_leases_keep_theirs(snapshots, index_path):
    with snapshots.lease() as old:
        first = old.commit
        index_texts(["足球比赛", "北京的足球"], store=str(index_path))
        with snapshots.lease() as new:
            assert new.commit != first and new.documents == 2
        assert old.search(["博物馆"], k=1)[0], "the old commit still answers"
    assert old.segments is None, "closed once its last lease ended"
    assert snapshots.commit == new.commit


def test_the_app_serves_a_new_commit_without_a_restart(client, index_path):
    before = client.get("/health").json()["commit"]
    index_texts(["足球比赛", "北京的足球"], store=str(index_path))
    after = client.get("/health").json()["commit"]
    assert after != before
    assert client.get("/stats").json()["documents"] == 2


def test_an_unreadable_commit_answers_503_until_one_opens(client, index_path):
    index_texts(["第一篇"], store=str(index_path))  # a new commit: CURRENT changes
    model = model_file(index_path)
    model.write_text("damaged")
    os.utime(index_path / "CURRENT")  # noticed as a change
    answer = client.get("/search", params={"q": "北京"})
    assert answer.status_code == 503
    assert model.name in answer.json()["error"]
    health = check_answer(client.get("/health"), "/health")
    assert health["status"] == "unavailable" and model.name in health["error"]
    index_texts(["北京的第二篇"], store=str(index_path))
    assert client.get("/search", params={"q": "北京"}).json()["hits"][0]["text"] == "北京的第二篇"


def model_file(index_path):
    """The model file of the live commit."""
    commit = json.loads((index_path / (index_path / "CURRENT").read_text().strip()).read_text())
    return index_path / commit["model"]


def test_a_removed_index_is_unavailable(snapshots, index_path):
    (index_path / "CURRENT").unlink()
    with pytest.raises(Unavailable, match="no index at"), snapshots.lease():
        pass


# -- the command


def test_start_errors_are_one_line(tmp_path, index_path, capsysbinary, monkeypatch):
    status, _, err = run(capsysbinary, "serve", "--index", tmp_path / "none", "--port", 0)
    assert status == 1 and err.startswith("vevuvuviriv: error: no index at")
    assert len(err.splitlines()) == 1
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, _, err = run(capsysbinary, "serve", "--index", index_path, "--port", port)
    assert status == 1 and err.startswith(f"vevuvuviriv: error: cannot listen on 127.0.0.1:{port}")
    model = model_file(index_path)
    model.write_bytes(b"damaged")
    status, _, err = run(capsysbinary, "serve", "--index", index_path, "--port", 0)
    assert status == 1 and f"{model.name} is damaged" in err and len(err.splitlines()) == 1


def raw_request(base: str, method: str, path: str, body: bytes = b"", sent: int | None = None):
    """Sends a request on a new connection, only the first `sent` bytes of its body if given;
    returns the socket."""
    host, port = base.removeprefix("http://").rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=60)
    head = (
        f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    )
    sock.sendall(head.encode("ascii") + body[:sent])
    return sock


def read_answer(sock: socket.socket) -> tuple[int, bytes]:
    chunks = []
    while chunk := sock.recv(1 << 16):
        chunks.append(chunk)
    sock.close()
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_sigterm_lets_the_request_in_flight_finish_and_exits_0(index_path):
    process, base = start_server(index_path)
    assert base.startswith("http://127.0.0.1:"), "the loopback unless told otherwise"
    try:
        wait_until_healthy(base)
        body = json.dumps({"queries": ["北京的博物馆", "足球比赛"]}).encode()
        sock = raw_request(base, "POST", "/search", body, sent=10)  # the request has begun
        time.sleep(0.3)
        process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert process.poll() is None, "the server waits for the request"
        sock.sendall(body[10:])
        status, answer = read_answer(sock)
        assert status == 200 and len(json.loads(answer)["results"]) == 2
        assert process.wait(timeout=30) == 0
        after = socket.socket()
        assert after.connect_ex(("127.0.0.1", int(base.rsplit(":", 1)[1]))) != 0
        after.close()
    finally:
        process.kill()
        err = process.communicate()[1]
    assert "Traceback" not in err


def test_worker_processes_serve_and_stop_on_sigterm(index_path):
    process, base = start_server(index_path, "--workers", "2")
    try:
        wait_until_healthy(base)
        status, body = read_answer(raw_request(base, "GET", "/search?q=%E8%B6%B3%E7%90%83"))
        assert status == 200 and json.loads(body)["hits"][0]["docid"] == "doc-f"
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
    finally:
        process.kill()
        err = process.communicate()[1]
    assert "Traceback" not in err
