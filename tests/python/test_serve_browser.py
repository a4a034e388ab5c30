"""The search page in a real browser (Debian's headless Chromium, which tools/test.sh installs;
skipped, with the reason, where it cannot run): a person's typed query, the hits and marked words
read from the page against the searcher's, paging, the messages for no hits and for errors, and a
document holding markup shown as text, never run."""

import json

import pytest

pytest.importorskip("starlette", reason="the serve extra is not installed")
pytest.importorskip("websockets", reason="the test extra (websockets) is not installed")
from browser import Browser, BrowserMissing  # noqa: E402
from support import check_marks, start_server, wait_until_healthy  # noqa: E402
from vevuvuviriv_pipeline import LocalSearcher, index_texts  # noqa: E402

HOSTILE = '<script>window.injected = 1</script><img src=x onerror="window.injected = 2">北京烤鸭'
DOCUMENTS = [
    "北京有很多博物馆，故宫博物院每天都吸引大批游客。",
    "周末我们去自然博物馆看恐龙化石。",
    "今天的天气很好，我们去公园散步。",
    HOSTILE,
    *(f"北京第{n}条新闻：市民在公园里锻炼身体，{'跑步' * n}。" for n in range(1, 15)),
]

# The hits as the page shows them: id and score from the item's data, the text, and the marked
# stretches as (start, end) offsets in characters of the text.
READ_HITS = """
Array.from(document.querySelectorAll("#hits .hit")).map((item) => {
  const text = item.querySelector(".text");
  const marks = [];
  let at = 0;
  for (const node of text.childNodes) {
    const length = Array.from(node.textContent).length;
    if (node.nodeName === "MARK") marks.push([at, at + length]);
    at += length;
  }
  return {id: Number(item.dataset.id), score: Number(item.dataset.score),
          docid: item.querySelector(".docid").textContent, text: text.textContent, marks};
})
"""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    index_texts(DOCUMENTS, store=str(folder / "index"))
    process, base = start_server(folder / "index")
    try:
        wait_until_healthy(base)
        yield folder / "index", base
    finally:
        process.kill()
        process.communicate()


@pytest.fixture(scope="module")
def page(served, tmp_path_factory):
    try:
        browser = Browser.start(tmp_path_factory.mktemp("chromium"))
    except BrowserMissing as reason:
        pytest.skip(str(reason))
    with browser:
        page = browser.page(served[1] + "/")
        yield page
        page.close()


def search(page, query: str) -> str:
    """Types the query into the box, presses Enter; returns the status line once answered."""
    page.evaluate("document.getElementById('status').textContent = ''")
    page.type_into("#query", query)
    page.press("Enter")
    return page.wait_for(
        "(t => t && t !== 'Searching…' && t)(document.getElementById('status').textContent)"
    )


def expected_hits(index_path, query: str, k: int):
    with LocalSearcher(index_path) as index:
        return index.search([query], k=k)[0], index.tokenizer


def test_a_typed_query_shows_the_hits_and_marks_of_the_search(served, page):
    index_path, _ = served
    for query in ["北京的博物馆", "公园锻炼", "恐龙"]:
        status = search(page, query)
        hits, tokenizer = expected_hits(index_path, query, 10)
        shown = page.evaluate(READ_HITS)
        assert status.startswith(f"Hits 1–{len(hits)} for “{query}”")
        assert [(h["id"], h["score"], h["docid"], h["text"]) for h in shown] == [
            (hit.position, hit.score, hit.doc_id, hit.text) for hit in hits
        ]
        for hit in shown:
            check_marks(tokenizer, query, hit["text"], hit["marks"])
        tokens = page.evaluate(
            "Array.from(document.querySelectorAll('#status code'), c => c.textContent)"
        )
        assert tokens == list(dict.fromkeys(tokenizer.tokens(query)))


def test_paging_shows_the_next_hits_of_the_ranking(served, page):
    index_path, _ = served
    search(page, "北京")
    hits, _ = expected_hits(index_path, "北京", 20)
    assert len(hits) > 10
    assert [h["id"] for h in page.evaluate(READ_HITS)] == [hit.position for hit in hits[:10]]
    page.click("#next")
    page.wait_for("document.getElementById('status').textContent.startsWith('Hits 11–')")
    assert [h["id"] for h in page.evaluate(READ_HITS)] == [hit.position for hit in hits[10:20]]
    assert page.evaluate("location.search") == "?q=%E5%8C%97%E4%BA%AC&page=2"
    page.click("#previous")
    page.wait_for("document.getElementById('status').textContent.startsWith('Hits 1–')")
    assert page.evaluate("document.getElementById('previous').disabled") is True


@pytest.mark.parametrize(
    ("query", "message"),
    [
        ("量子力学", "No document matches “量子力学” (tokens:"),
        ("的了", "“的了” has no searchable words"),
    ],
)
def test_no_hits_say_so(served, page, query, message):
    assert search(page, query).startswith(message)
    assert page.evaluate("document.querySelectorAll('#hits .hit').length") == 0
    assert page.evaluate("document.getElementById('pages').offsetParent") is None  # not shown


def test_an_error_is_shown(served, page):
    status = search(page, "北" * 1001)
    assert status.startswith("Error: q holds 1001 characters; a query holds at most 1000")
    assert page.evaluate("document.getElementById('status').className") == "note error"
    assert page.evaluate("document.getElementById('pages').offsetParent") is None


def test_a_document_holding_markup_is_shown_as_text_and_never_run(served, page):
    search(page, "烤鸭")
    (hit,) = page.evaluate(READ_HITS)
    assert hit["text"] == HOSTILE
    assert page.evaluate("document.querySelectorAll('#hits script, #hits img').length") == 0
    assert page.evaluate("typeof window.injected") == "undefined"
    assert json.loads(page.evaluate("JSON.stringify(document.title)")) == "vevuvuviriv search"
    status = search(page, "<b>zzz</b>")  # the query itself is shown as text too
    assert status.startswith("No document matches “<b>zzz</b>”")
    assert page.evaluate("document.querySelectorAll('#status b').length") == 0
