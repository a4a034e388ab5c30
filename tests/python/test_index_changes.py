"""Changes to a local index in place: a scripted history of index, add, delete, replace,
merge and optimize ranks and scores every query as a fresh index of the live documents, bit
for bit; runs killed or failing at any point leave the last commit; writers exclude one
another; readers keep their commit; bad input is one line."""

import json
import os
import signal
import subprocess
import sys
import time
from array import array
from pathlib import Path

import numpy as np
import pytest
from support import ROOT, live_names, live_segments, run
from vevuvuviriv_pipeline import (
    LocalIndex,
    LocalSearcher,
    PipelineError,
    changes,
    commits,
    segmented,
)
from vevuvuviriv_pipeline import folder as protocol
from vevuvuviriv_pipeline import pipeline as pl
from vevuvuviriv_pipeline.segmented import IndexWriter

SHARED = ROOT.parent / "shared" / "retrieval" / "cmrc2018-trial"

# A small corpus with ids: sentences that share words, so that scores tie and idf moves.
WORDS = ["北京", "博物馆", "公园", "天气", "健康", "饮食", "足球", "比赛", "学生", "学习"]
CORPUS = [
    (f"d{i}", f"{WORDS[i % 10]}的{WORDS[(i * 3) % 10]}和{WORDS[(i * 7 + 1) % 10]}，第{i % 4}篇")
    for i in range(60)
]
QUERIES = [*WORDS, "北京 博物馆", "健康的饮食", "足球比赛 学生", "火星", "第2篇"]


def history_steps():
    """The steps of the history: (what, argument); each leaves an index to compare."""
    more = [(f"n{i}", f"{WORDS[i % 10]}{WORDS[(i + 4) % 10]}新的第{i}条") for i in range(25)]
    return [
        ("index", CORPUS[:30]),
        ("add", CORPUS[30:40]),
        ("add", CORPUS[40:50] + [("d3", "北京的公园今天关门"), ("d7", "足球")]),
        ("add", CORPUS[50:] + more[:5]),
        ("delete", ["d0", "d11", "n2", "zz", "d3"]),
        ("add", [("d20", "博物馆换了新的展览"), ("d11", "删了又来的学生")]),
        ("add", more[5:]),
        ("optimize", None),
        ("delete", ["d21"]),
    ]


def write_jsonl(path, records):
    with open(path, "w", encoding="utf-8") as out:
        for key, text in records:
            out.write(json.dumps({"_id": key, "text": text}, ensure_ascii=False) + "\n")
    return path


def top(path, queries):
    """(docid, score) of the top ten of each query, and the model text."""
    with LocalSearcher(path) as index:
        hits = index.search(queries, 10)
        return [[(h.doc_id, h.score) for h in found] for found in hits], index.model_json


def corpora():
    yield pytest.param(CORPUS, QUERIES, history_steps(), id="fixture")
    if SHARED.is_dir():  # the retrieval set beside the repository, when there
        passages = [
            tuple(line.split("\t", 1))
            for line in (SHARED / "passages.tsv").read_text(encoding="utf-8").splitlines()
        ]
        queries = [
            line.split("\t", 1)[1]
            for line in (SHARED / "queries.tsv").read_text(encoding="utf-8").splitlines()
        ]
        keys = [key for key, _ in passages]
        steps = [
            ("index", passages[:150]),
            ("add", passages[150:190]),
            ("add", passages[190:230] + [(keys[5], passages[200][1])]),
            ("add", passages[230:]),
            ("delete", keys[10:40:3] + ["no-such-id"]),
            ("add", [(keys[60], passages[61][1])]),
            ("optimize", None),
        ]
        yield pytest.param(passages, queries, steps, id="cmrc2018-trial")


@pytest.mark.parametrize(("corpus", "queries", "steps"), list(corpora()))
def test_a_history_of_changes_ranks_as_a_fresh_index_of_the_live_documents(
    tmp_path, monkeypatch, corpus, queries, steps
):
    monkeypatch.setattr(segmented, "MERGE_FACTOR", 2)  # merges in a short history
    monkeypatch.setattr(segmented, "MERGE_FLOOR", 4)
    merged = []  # the policy's merges (optimize's are not)
    merge_once = IndexWriter.merge_once
    monkeypatch.setattr(
        IndexWriter, "merge_once", lambda w: merged.append(merge_once(w)) or merged[-1]
    )
    store = LocalIndex(tmp_path / "index")
    live: dict[str, str] = {}
    seen_segments = set()
    for number, (what, argument) in enumerate(steps):
        if what == "index":
            pl.index_files([write_jsonl(tmp_path / f"{number}.jsonl", argument)], store=store)
            live = dict(argument)
        elif what == "add":
            summary = changes.add_files(
                [write_jsonl(tmp_path / f"{number}.jsonl", argument)], store=store
            )
            assert summary.replaced == sum(key in live for key, _ in argument), what
            for key, text in argument:
                live.pop(key, None)
                live[key] = text  # a replaced document comes last
        elif what == "delete":
            deleted = changes.delete(argument, store=store)
            assert deleted.unknown == [key for key in argument if key not in live]
            for key in argument:
                live.pop(key, None)
        else:
            changes.optimize(store)
            assert len(live_segments(store.path)) == 1
        seen_segments.add(len(live_segments(store.path)))
        fresh = LocalIndex(tmp_path / f"fresh-{number}")
        pl.index_files([write_jsonl(tmp_path / f"live-{number}.jsonl", live.items())], store=fresh)
        assert top(store.path, queries) == top(fresh.path, queries), (number, what)
    assert max(seen_segments) > 1  # the history did run over several segments
    assert any(merged)  # and the policy merged some


def test_the_writer_api_commits_changes_together_and_readers_keep_their_commit(tmp_path):
    path = tmp_path / "index"
    pl.index_files([write_jsonl(tmp_path / "c.jsonl", CORPUS)], store=str(path))
    reader = LocalSearcher(path)
    before = reader.search(QUERIES, 5)
    with IndexWriter(path) as writer:
        writer.add_texts(["北京的新博物馆"], keys=["x1"])
        assert writer.delete(["d1", "d2", "nope"]) == segmented.Deleted(2, ["nope"])
        with LocalSearcher(path) as during:  # nothing is live before the commit
            assert during.search(QUERIES, 5) == before
        writer.commit()
        writer.add_texts(["又一个足球场"], keys=["x2"])
        writer.commit()
    assert reader.search(QUERIES, 5) == before and reader.refresh()
    assert reader.documents == len(CORPUS) - 2 + 2
    assert "x1" in [h.doc_id for h in reader.search(["新博物馆"], 3)[0]]
    reader.close()


def mapped_under(folder: Path) -> list[str]:
    """The files under folder that this process has mapped (Linux)."""
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        paths = {line.split(maxsplit=5)[-1].strip() for line in maps if "/" in line}
    return sorted(p for p in paths if p.startswith(f"{folder}{os.sep}"))


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="reads /proc/self/maps")
def test_a_build_keeps_to_its_memory_budget_whatever_its_segments(tmp_path, monkeypatch):
    """The buffer is written as a segment when a batch takes it past the budget (the bytes its
    vectors reserve, which their growth by doubling takes past the budget before the write, never
    to twice the budget), and a written segment is not kept open (an open segment keeps the pages
    its opening read: the build's memory would grow with its segments); a merge lets its inputs
    go."""
    budget, index = segmented.MIN_MEMORY, tmp_path / "index"
    flushes = []  # per flush that wrote: (bytes the buffer held, index files mapped after)
    flush = IndexWriter.flush

    def spy(self):
        held = self.buffer.writer.memory if self.buffer.documents else 0
        flush(self)
        if held:
            flushes.append((held, mapped_under(index)))

    monkeypatch.setattr(IndexWriter, "flush", spy)
    texts = [f"{CORPUS[i % 60][1]}编号{i * 7919 % 100003}" for i in range(80000)]
    pl.index_texts(texts, store=str(index), memory=budget)
    assert len(flushes) == len(live_segments(index)) >= 2
    assert max(held for held, _ in flushes) < 2 * budget
    assert [mapped for _, mapped in flushes] == [[]] * len(flushes)
    changes.optimize(store=str(index))
    assert len(live_segments(index)) == 1 and mapped_under(index) == []


def make_big(store, path):
    """The big input indexed in two halves, a few documents deleted: several segments, work
    for optimize."""
    half = path.with_name("half.jsonl")
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    half.write_text("".join(lines[: len(lines) // 2]), encoding="utf-8")
    pl.index_files([half], store=store, memory=16 << 20)
    changes.add_files([path], store=store, memory=16 << 20)
    changes.delete(["k1", "k2"], store=store)


@pytest.fixture
def big_index(tmp_path_factory):
    """An index of 60,000 distinct records (about 6 MB) in several segments."""
    folder = tmp_path_factory.mktemp("big")
    path = folder / "big.jsonl"
    records = [(f"k{i}", f"{CORPUS[i % 60][1]}编号{i * 7919 % 100003}") for i in range(60000)]
    write_jsonl(path, records)
    store = LocalIndex(folder / "index")
    make_big(store, path)
    return store, path


def cli(*args):
    return [sys.executable, "-m", "vevuvuviriv_cli", *map(str, args)], dict(
        os.environ, LC_ALL="C.UTF-8"
    )


@pytest.mark.parametrize("command", ["add", "optimize"])
@pytest.mark.parametrize(
    ("sig", "status"), [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGKILL, -9)]
)
def test_a_killed_change_leaves_the_last_commit(big_index, command, sig, status):
    store, path = big_index
    with LocalSearcher(store.path) as index:
        before = index.search(QUERIES, 5)
    argv = ["add", "-q", "--memory", "16M", path] if command == "add" else ["optimize", "-q"]
    for _ in range(5):  # the signal may come too late on a fast machine: try again
        args, env = cli(*argv, "--index", store.path)
        child = subprocess.Popen(args, env=env, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if any(n.startswith(protocol.TEMP_PREFIX) for n in os.listdir(store.path)):
                child.send_signal(sig)
                break
            time.sleep(0.002)
        _, err = child.communicate(timeout=120)
        if child.returncode == status:
            break
        assert child.returncode == 0, err  # done before the signal: back to the first index
        make_big(store, path)
    else:
        pytest.fail("the run always finished before the signal")
    with LocalSearcher(store.path) as index:
        assert index.search(QUERIES, 5) == before
    pl.index_texts(["下一次"], store=store)  # the next run removes the debris
    assert set(os.listdir(store.path)) == live_names(store.path)


@pytest.mark.parametrize("what", ["add", "delete", "optimize"])
def test_an_interrupt_at_any_step_of_a_change_leaves_a_complete_commit(tmp_path, monkeypatch, what):
    from test_index_folder import _Tripwire

    path = tmp_path / "index"
    source = write_jsonl(tmp_path / "c.jsonl", CORPUS[:40])
    more = write_jsonl(tmp_path / "m.jsonl", CORPUS[40:] + [("d1", "替换")])
    change = {
        "add": lambda: changes.add_files([more], store=path),
        "delete": lambda: changes.delete(["d1", "d5"], store=path),
        "optimize": lambda: changes.optimize(path),
    }[what]

    def fresh():
        pl.index_files([source], store=path)
        changes.add_files([write_jsonl(tmp_path / "a.jsonl", [("e1", "北京")])], store=path)
        return top(path, QUERIES)

    old = fresh()
    change()
    new = top(path, QUERIES)
    outcomes = set()
    for trip_at in range(1, 60):
        fresh()
        monkeypatch.setattr(protocol, "os", _Tripwire(trip_at))
        try:
            change()
            done = True
        except KeyboardInterrupt:
            done = False
        monkeypatch.setattr(protocol, "os", os)
        now = top(path, QUERIES)
        assert now in (old, new), trip_at
        outcomes.add(now == new)
        if done:
            break
    assert outcomes == {False, True} or what == "optimize"


def test_a_second_writer_fails_at_once_naming_the_first(tmp_path, capsysbinary):
    path = tmp_path / "index"
    pl.index_files([write_jsonl(tmp_path / "c.jsonl", CORPUS)], store=str(path))
    with IndexWriter(path):
        for argv in (["add", tmp_path / "c.jsonl"], ["delete", "d1"], ["optimize"]):
            status, _, err = run(capsysbinary, *argv, "--index", path)
            assert status == 1 and f"in use by process {os.getpid()} " in err, err
            assert err.count("\n") == 1, err


def test_a_full_disk_in_an_add_leaves_the_last_commit(small_tmpfs):
    path = small_tmpfs / "index"
    pl.index_files([write_jsonl(small_tmpfs / "c.jsonl", CORPUS)], store=str(path))
    before, names = top(path, QUERIES), sorted(os.listdir(path))
    filler = small_tmpfs / "filler"
    with open(filler, "wb", buffering=0) as out:
        try:
            while True:
                out.write(b"\0" * 4096)
        except OSError:
            pass
    many = [(f"m{i}", f"{CORPUS[i % 60][1]}第{i}条") for i in range(3000)]
    source = Path("/tmp") / f"vevuvuviriv-many-{os.getpid()}.jsonl"
    try:
        write_jsonl(source, many)
        with pytest.raises(PipelineError, match="No space left on device"):
            changes.add_files([source], store=path)
    finally:
        source.unlink()
    assert top(path, QUERIES) == before and sorted(os.listdir(path)) == names


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["add", "--no-bigrams"], "cuts its documents with bigrams True, not bigrams False"),
        (["add", "--memory", "1M"], "too small: a build works in at least 16 MB"),
        (["index", "--memory", "1M"], "too small: a build works in at least 16 MB"),
        (["add", "--memory", "lots"], "is no size"),
        (["delete"], "no id to delete"),
        (["optimize", "--store", "x.db"], "compacts itself"),
    ],
)
def test_bad_changes_are_one_line_and_change_nothing(tmp_path, capsysbinary, argv, message):
    path = tmp_path / "index"
    source = write_jsonl(tmp_path / "c.jsonl", CORPUS)
    pl.index_files([source], store=str(path))
    before = top(path, QUERIES)
    extra = [source] if argv[0] in ("add", "index") else []
    where = [] if "--store" in argv else ["--index", path]
    try:
        status, out, err = run(capsysbinary, *argv, *extra, *where)
    except SystemExit as usage:  # argparse's usage error: its usage lines, then the error
        status, out, err = usage.code, "", capsysbinary.readouterr().err.decode()
    assert out == "" and message in err, err
    assert (status, err.count("\n")) == (1, 1) or status == 2, err
    assert top(path, QUERIES) == before


def test_delete_counts_unknown_ids_and_exits_3(tmp_path, capsysbinary):
    path = tmp_path / "index"
    pl.index_files([write_jsonl(tmp_path / "c.jsonl", CORPUS)], store=str(path))
    keys = tmp_path / "keys.txt"
    keys.write_text("d1\nd2\n\nnone\n", encoding="utf-8")
    status, _, err = run(capsysbinary, "delete", "--keys", keys, "d3", "--index", path)
    assert status == 3 and err.startswith("deleted 3 documents from ") and "1 of 4 ids" in err
    status, _, err = run(capsysbinary, "delete", "d4", "--index", path)
    assert status == 0 and err.startswith("deleted 1 documents")


def test_plain_lines_are_added_after_the_last_and_deleted_by_position(tmp_path, capsysbinary):
    path = tmp_path / "index"
    docs = tmp_path / "docs.txt"
    docs.write_text("北京的博物馆\n\n今天天气\n", encoding="utf-8")
    more = tmp_path / "more.txt"
    more.write_text("博物馆关门\n", encoding="utf-8")
    assert run(capsysbinary, "index", "-q", docs, "--index", path)[0] == 0
    assert run(capsysbinary, "add", "-q", more, "--index", path)[0] == 0
    with LocalSearcher(path) as index:
        found = [(h.position, h.file, h.line) for h in index.search(["博物馆"], 5)[0]]
    assert found == [(3, str(more), 1), (0, str(docs), 1)] or found == [
        (0, str(docs), 1),
        (3, str(more), 1),
    ]
    assert run(capsysbinary, "delete", "-q", "0", "--index", path)[0] == 0
    with LocalSearcher(path) as index:
        assert [h.position for h in index.search(["博物馆"], 5)[0]] == [3]


# What a commit's change gains from statistics taken in turn: ([(terms, counts, sign)], terms).
CHANGES = [
    ([(["a", "b"], [2, 1], 1)], {"a": 2, "b": 1}),
    ([(["a", "b"], [2, 1], -1)], {"a": -2, "b": -1}),  # a delete before any add
    ([(["a", "b"], [2, 1], 1), (["b", "c"], [1, 4], 1)], {"a": 2, "b": 2, "c": 4}),
    ([(["a", "b"], [2, 1], 1), (["a", "b"], [2, 1], -1)], {}),  # counts back at 0 are gone
    ([(["a"], [1], 1), (["a"], [1], -1), (["b"], [3], -1)], {"b": -3}),
]


@pytest.mark.parametrize(("taken", "expected"), CHANGES)
@pytest.mark.parametrize("kind", [list, np.array])
def test_a_change_sums_the_statistics_it_takes(taken, expected, kind):
    from types import SimpleNamespace

    from vevuvuviriv_pipeline.commits import Statistics

    change = Statistics()
    for texts, counts, sign in taken:
        terms = SimpleNamespace(texts=texts, documents=kind(counts))
        change.add(SimpleNamespace(documents=1, total_length=len(texts), terms=terms), sign)
    assert change.terms == expected
    assert change.documents == sum(sign for *_, sign in taken)


def test_a_change_refuses_counts_that_do_not_match_their_terms():
    from types import SimpleNamespace

    from vevuvuviriv_pipeline.commits import Statistics

    terms = SimpleNamespace(texts=["a", "b"], documents=[1])
    for change in (Statistics(), Statistics(terms={"c": 1})):
        with pytest.raises(ValueError):
            change.add(SimpleNamespace(documents=1, total_length=2, terms=terms))


def test_the_model_file_is_what_bm25_dumps_for_the_live_documents(tmp_path, tokenizer):
    """Written without the module's writer: the same bytes, escapes and order included."""
    from vevuvuviriv import BM25
    from vevuvuviriv_pipeline.commits import Statistics, model_text

    documents = [['a"b', "c\\d", "e\tf", "\x01g", "中文", "é", "z"], ["中文", "x\x1fy"], ["\x7f"]]
    model = BM25(0.5, 1.7, frequency="documents")
    model.train_many(documents)
    terms: dict[str, int] = {}
    for tokens in documents:
        for token in set(tokens):
            terms[token] = terms.get(token, 0) + 1
    stats = Statistics(len(documents), sum(map(len, documents)), terms)
    assert model_text(stats, 0.5, 1.7) == model.dumps()
    assert model_text(Statistics(), 0.75, 1.2) == BM25(0.75, 1.2, frequency="documents").dumps()
    texts = [text for _, text in CORPUS]
    pl.index_texts(texts, store=str(tmp_path / "index"), tokenizer=tokenizer)
    trained = BM25(0.75, 1.2, frequency="documents")
    trained.encode_texts(tokenizer.jieba(), texts, train=True, **tokenizer.native_options())
    with LocalSearcher(tmp_path / "index") as index:
        assert index.model_json == trained.dumps()


def test_a_commit_writes_its_model_as_the_previous_one_changed_byte_for_byte(tmp_path, tokenizer):
    """A change writes its model file as the previous one with the changed counts: the bytes a
    model written anew from the live segments has, with tokens that need escapes, tokens that
    vanish and new ones; a previous model file that is not its commit's is no basis, whether it
    is read at the commit or ahead."""
    from vevuvuviriv_pipeline.commits import live_statistics, model_text

    kept = tokenizer.with_choices({"drop_punctuation": False, "bigrams": True})
    texts = ['他说"北京"', "C:\\路径\\文件", "制表\t符", "北京大学", "北京", "只此一篇的词语"]
    path = tmp_path / "index"
    with IndexWriter(path, create=True, tokenizer=kept) as writer:
        writer.add_texts(texts, keys=[f"k{i}" for i in range(len(texts))])
        writer.commit()
    steps = [
        ("delete", ["k5", "k0"]),
        ("add", ['又说"北京"', "新词\\", "北京大学"]),
        ("damage", None),  # the live model file replaced: the next one is written anew
        ("delete", ["k1", "k2", "k3", "k4"]),
        ("add", ["最后一篇"]),
        # Deletions that a merge applies: of a committed document, and of one just added
        # (positions: the texts added without ids are 6 to 11).
        ("add, delete and optimize", (['新的"北京"', "又一个只此一篇"], ["7", "11"])),
        ("delete and optimize", ([], ["6", "8"])),
    ]
    for what, argument in steps:
        if what == "damage":
            with LocalSearcher(path) as index:
                model = index.model_file.path
            model.write_bytes(model.read_bytes().replace(b"1", b"2"))
            continue
        with IndexWriter(path) as writer:
            writer.read_model()  # as an add does while its segmenter loads
            if what == "add":
                writer.add_texts(argument)
            elif what == "delete":  # two commits: the second changes the first's model
                writer.delete(argument[:1])
                writer.commit()
                writer.delete(argument[1:])
            else:
                writer.add_texts(argument[0])
                assert writer.delete(argument[1]).deleted == 2
                writer.optimize()
            writer.commit()
            live = live_statistics(writer._each())
            expected = model_text(live, writer.b, writer.k1)
        with LocalSearcher(path) as index:
            assert index.model_json == expected, what


TABLE = b'    "a" : 2,\n    "b\\"" : 1,\n    "c" : 5'


@pytest.mark.parametrize(
    ("table", "changes", "expected"),
    [
        (TABLE, {}, (TABLE, 3)),
        (TABLE, {"b": 1, "a": -2, "c": 1}, (b'    "b" : 1,\n    "b\\"" : 1,\n    "c" : 6', 3)),
        (TABLE, {'b"': -1, "d\n": 4}, (b'    "a" : 2,\n    "c" : 5,\n    "d\\n" : 4', 3)),
        (TABLE, {"a": -2, 'b"': -1, "c": -5}, (b"", 0)),
        (b"", {"\x01": 1, "": 2}, (b'    "" : 2,\n    "\\u0001" : 1', 2)),
        (  # tokens of bytes that are not UTF-8 (surrogate escapes): those bytes, as stored
            b'    "a" : 2',
            {"\udce5\udc8c": 1, "北\udc80": 2, "a": 1},
            (b'    "a" : 3,\n    "\xe5\x8c" : 1,\n    "\xe5\x8c\x97\x80" : 2', 3),
        ),
        (  # the lines between changes kept as they stand, in runs before, between and after
            b'    "a" : 1,\n    "b" : 2,\n    "c" : 3,\n    "d" : 4,\n    "e" : 5',
            {"c": 1, "d": -4, "bb": 1},
            (b'    "a" : 1,\n    "b" : 2,\n    "bb" : 1,\n    "c" : 4,\n    "e" : 5', 5),
        ),
        (  # keys alike in their first eight bytes, or ending within them
            b'    "abcdefgh" : 1,\n    "abcdefghij" : 2',
            {"abcdefghi": 1, "abcdefgh": 1, "abcdefg": 3, "abcdefgh\x00": 1},
            (
                b'    "abcdefg" : 3,\n    "abcdefgh" : 2,\n    "abcdefgh\\u0000" : 1,\n'
                b'    "abcdefghi" : 1,\n    "abcdefghij" : 2',
                5,
            ),
        ),
        (b'    "abcdefghz" : 1,\n    "abcdefgha" : 1', {}, None),  # out of order past 8 bytes
        (TABLE, {"a": -3}, None),  # below 0
        (TABLE, {"zz": -1}, None),  # a token the table lacks cannot lose documents
        (b'    "c" : 1,\n    "a" : 2', {}, None),  # out of order
        (b'    "a" : 2,\n    "a" : 2', {}, None),  # a token twice
        (b'    "a" : -2', {}, None),
        (b'  "a" : 2', {}, None),
        (b'    "a" : 2,', {}, None),
        (b'    "a" : 2x', {}, None),
        (b'    "a" : ', {}, None),
        (b'    " : 2', {}, None),
        (b'    "a" : 99999999999999999999', {}, None),
    ],
)
def test_a_model_table_changes_only_where_it_fits(table, changes, expected):
    """What a commit's model file is changed by: the lines of BM25.dumps, or None (the model
    then written anew) for a change below 0 or a table that is not what dumps writes."""
    from vevuvuviriv_pipeline import _search

    assert _search.change_token_table(table, changes) == expected


LINES = (
    b'    "" : 1,\n    "\\u0001" : 3,\n    "a" : 2,\n    "b\\"" : 1,\n    "c" : 5,\n'
    b'    "\xe5\x8c\x97" : 7'
)


@pytest.mark.parametrize(
    ("table", "tokens", "expected"),
    [
        (LINES, [], b""),
        (LINES, ["c", "a", "a"], b'    "a" : 2,\n    "c" : 5'),  # the table's order, once each
        (LINES, ["", "北"], b'    "" : 1,\n    "\xe5\x8c\x97" : 7'),  # the first and last lines
        (LINES, ['b"', "\x01"], b'    "\\u0001" : 3,\n    "b\\"" : 1'),  # keys as escaped
        (LINES, ["b", "zz", "\udc80", "南"], b""),  # absent, and a lone surrogate: no token
        (b"", ["a"], b""),
        (b'    "a" : 2,\n    "b" 1', ["b"], None),  # a line of another shape met
    ],
)
def test_a_model_table_gives_the_lines_of_a_querys_tokens(table, tokens, expected):
    """What a searcher weighs a query with before it parses the whole model: the lines of
    BM25.dumps of the query's tokens, found where they stand in the file's bytes."""
    from vevuvuviriv_pipeline import _search

    data = b"head" + table + b"tail"
    assert _search.select_token_lines(data, 4, 4 + len(table), tokens) == expected


def test_a_model_table_is_read_only_within_the_data():
    from vevuvuviriv_pipeline import _search

    for start, end in [(3, 2), (0, 9)]:
        with pytest.raises(ValueError, match="not within the data"):
            _search.select_token_lines(b"12345678", start, end, ["a"])


MB = 1 << 20


@pytest.mark.parametrize(
    ("sizes_mb", "merged"),
    [
        ([0.5] * 8, (0, 8)),  # a tier's run of MERGE_FACTOR
        ([0.5] * 7, None),
        ([50] * 22 + [5], None),  # full segments of a large index: never merged by an add
        ([50, 50] + [10] * 8, (2, 8)),  # as many of a run as fit in MAX_MERGED
        ([0.5] * 3 + [40] + [0.5] * 8, (4, 12)),  # a segment above half of it breaks runs
        ([0.5] * 4 + [3] + [0.5] * 4, None),  # so does another tier
        ([3] * 9, (0, 8)),
    ],
)
def test_the_merge_policy_bounds_the_work_of_an_add(sizes_mb, merged):
    assert segmented.MAX_MERGED == 64 * MB and segmented.MERGE_FLOOR == MB
    assert segmented.merge_policy([int(size * MB) for size in sizes_mb]) == merged


def strip_counts(path):
    """Makes the live commit and its segments look as an earlier version wrote them: no
    counts in the commit's entries, no key filters, no checksum of the commit."""
    current = path / (path / "CURRENT").read_text().strip()
    commit = json.loads(current.read_text())
    del commit["crc32"]
    for entry in commit["segments"]:
        for name in commits.ENTRY_COUNTS:
            del entry[name]
        side = json.loads((path / entry["name"] / "side.json").read_text())
        del side["crc32"]["keys.npy"]
        (path / entry["name"] / "side.json").write_text(json.dumps(side))
        (path / entry["name"] / "keys.npy").unlink()
    current.write_text(json.dumps(commit))


@pytest.mark.parametrize(
    ("variant", "opened"),
    [
        ("filters", 2),  # only the segments that hold the ids: a key and a position
        ("every key's hash the same", 4),  # the filters match every segment with ids
        ("an earlier version's index", 4),  # no filters: every segment opened
    ],
)
def test_delete_and_replace_open_only_the_segments_that_may_hold_the_ids(
    tmp_path, monkeypatch, variant, opened
):
    """Four segments: three of documents with ids, one of plain lines; a delete of one id, a
    position and an unknown id; then an add replacing an id. Whatever the filters say, the same
    documents go."""
    path = tmp_path / "index"
    if variant == "every key's hash the same":
        monkeypatch.setattr(
            segmented, "key_hashes", lambda keys: commits.key_hashes(["x" for k in keys if k])
        )
    with IndexWriter(path, create=True) as writer:
        for first in (0, 20, 40):
            part = CORPUS[first : first + 20]
            writer.add_texts([t for _, t in part], keys=[k for k, _ in part])
            writer.flush()
        writer.add_texts(["北京的博物馆", "今天天气"])
        writer.commit()
    if variant == "an earlier version's index":
        strip_counts(path)
    opens = []
    monkeypatch.setattr(
        IndexWriter,
        "_open",
        lambda w, entry, o=IndexWriter._open: opens.append(entry) or o(w, entry),
    )
    with IndexWriter(path) as writer:
        opens.clear()
        assert writer.delete(["d25", "60", "d999"]) == segmented.Deleted(2, ["d999"])
        assert len({entry.name for entry in opens}) == opened
        writer.commit()
        assert len(opens) == opened  # the commit writes the deletions without opening again
    changes.add_texts(["北京的新公园"], store=str(path))
    with IndexWriter(path) as writer:
        writer.add_texts(["足球的新球场"], keys=["d45"])
        writer.commit()
    assert writer.summary.replaced == 1
    with LocalSearcher(path) as index:
        assert index.documents == 60 + 2 - 2 + 1
        ids = {h.doc_id for hits in index.search(QUERIES + ["天气"], 100) for h in hits}
    assert "d25" not in ids and "60" not in ids and {"d24", "61", "62", "d45"} <= ids


@pytest.fixture
def five_segments(tmp_path):
    """An index of five segments: four of documents with ids (d0 to d59, d7 again in the last)
    and one of plain lines (positions 64 to 66)."""
    path = tmp_path / "index"
    with IndexWriter(path, create=True) as writer:
        for first in (0, 20, 40):
            part = CORPUS[first : first + 20]
            writer.add_texts([t for _, t in part], keys=[k for k, _ in part])
            writer.flush()
        writer.add_texts(
            ["足球的新球场", "北京的新公园", "学生", "天气"], keys=["d7", "x1", "x2", "x3"]
        )
        writer.flush()
        writer.add_texts(["北京的博物馆", "今天天气", "健康的饮食"])
        writer.commit(merge=False)
    return path


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_a_delete_finds_the_same_documents_on_any_number_of_threads(five_segments, threads):
    """The segments are looked into on threads, their results taken in index order: the
    documents deleted, the ids unknown and the commit are those of one thread."""
    keys = ["d59", "65", "d7", "x3", "d0", "d0", "64", "999", "d999", "0", "d31"]
    with IndexWriter(five_segments, threads=threads) as writer:
        deleted = writer.delete(keys)
        writer.commit()
    # d7 is in two segments: both go; "0" is the position of d0, which has an id of its own.
    assert deleted == segmented.Deleted(8, ["999", "d999", "0"])
    with LocalSearcher(five_segments) as index:
        ids = {h.doc_id for hits in index.search(QUERIES + ["天气", "足球"], 100) for h in hits}
        assert index.documents == 67 - 8
    assert not ids & {"d59", "65", "d7", "x3", "d0", "64", "d31"}
    assert {"d1", "66", "x1", "d58"} <= ids


def test_a_delete_on_threads_reports_a_damaged_segment_and_commits_nothing(five_segments):
    current = (five_segments / "CURRENT").read_bytes()
    missing = live_segments(five_segments)[2]
    protocol.remove(missing / "segment")  # found when opened, on a lookup's thread
    with pytest.raises(PipelineError, match=missing.name):
        with IndexWriter(five_segments, threads=2) as writer:
            writer.delete([f"d{i}" for i in range(60)])
            writer.commit()
    assert (five_segments / "CURRENT").read_bytes() == current
    assert not list(five_segments.glob("*.del-*"))


def test_a_damaged_key_filter_is_reported_by_a_delete(tmp_path):
    path = tmp_path / "index"
    pl.index_files([write_jsonl(tmp_path / "c.jsonl", CORPUS)], store=str(path))
    keys = live_segments(path)[0] / "keys.npy"
    data = bytearray(keys.read_bytes())
    data[-1] ^= 1
    keys.write_bytes(bytes(data))
    with pytest.raises(PipelineError, match="keys.npy"):
        changes.delete(["d1"], store=str(path))


@pytest.mark.parametrize(
    ("ids", "lines", "file_numbers", "keys", "expected"),
    [
        # ids a run, lines that start again (a second file), a key repeated
        (range(5, 9), [1, 2, 1, 2], [0, 0, 1, 1], ["b", "a", "b"], ("run", "<i4", "|u1")),
        ([7], [0], [255], None, ("run", "<i4", "|u1")),  # one value: a run unless it is 0
        ([], [], [], [], ("<i4", "<i4", "|u1")),  # no documents, an empty key filter
        ([2, 2**31], [1, 2**31 + 9], [256, 0], [], ("<i8", "<i8", "<u2")),  # past int32
        ([0, 2], [3, 1], [70000, 1], ["键"], ("<i4", "<i4", "<i4")),  # past uint16
    ],
)
def test_side_files_are_what_numpy_saves_whichever_writes_them(
    tmp_path, monkeypatch, ids, lines, file_numbers, keys, expected
):
    """A small buffer's side files are packed by Python's own loops (an add then imports no
    numpy), larger columns by numpy: both write the bytes numpy.save writes, in the narrowest
    type, a run as its first value, the key filter sorted and distinct."""
    import numpy as np

    hashes = None if keys is None else commits.key_hashes(keys)
    written = []
    for small in (commits.SMALL, 0):  # 0: every column through numpy
        monkeypatch.setattr(commits, "SMALL", small)
        unit = tmp_path / f"unit-{small}"
        unit.mkdir()
        columns = (array("q", ids), array("q", lines), array("i", file_numbers))
        commits.write_side(unit, *columns, ["a.txt"], hashes, identity="0" * 32)
        written.append({path.name: path.read_bytes() for path in unit.iterdir()})
    assert written[0] == written[1]
    saved = {}
    columns = {"ids": ids, "lines": lines, "files": file_numbers}
    for (name, values), descr in zip(columns.items(), expected, strict=True):
        column = np.asarray(values[:1] if descr == "run" else values, dtype="<i8")
        saved[f"{name}.npy"] = column.astype("<i8" if descr == "run" else descr)
    if keys is not None:
        saved["keys.npy"] = np.unique(np.asarray(hashes, dtype=np.uint64))
    for name, column in saved.items():
        np.save(tmp_path / name, column)
        assert written[0][name] == (tmp_path / name).read_bytes(), name
    side = json.loads(written[0]["side.json"])
    sides = zip(("ids", "lines"), expected[:2], strict=True)
    assert side["runs"] == [name for name, descr in sides if descr == "run"]
    assert list(side["crc32"]) == [*commits.SIDE_NAMES, *["keys.npy"] * (keys is not None)]


@pytest.mark.parametrize(
    ("files", "delete", "runs"),
    [
        ([["甲北京", "乙北京", "丙北京"]], [], ["ids", "lines"]),  # one buffer of one file
        ([["甲北京", "乙北京"], ["丙北京"]], [], ["ids"]),  # lines start again per file
        ([["甲北京", "乙北京", "丙北京"]], ["1"], []),  # merged with a document dropped
    ],
)
def test_side_columns_of_consecutive_values_are_kept_as_runs(tmp_path, files, delete, runs):
    """A column of consecutive values is written as its first value; hits, lookups by position,
    deletes and merges read it as the array it stands for."""
    paths = []
    for number, lines in enumerate(files):
        paths.append(tmp_path / f"{number}.txt")
        paths[-1].write_text("".join(f"{line}\n" for line in lines), encoding="utf-8")
    path = tmp_path / "index"
    pl.index_files(paths, store=str(path))
    changes.delete(delete, store=str(path))
    changes.optimize(str(path))
    (segment,) = live_segments(path)
    assert json.loads((segment / "side.json").read_text())["runs"] == runs
    expected = [
        (position, str(source), line + 1)
        for position, (source, line) in enumerate(
            (source, line)
            for source, lines in zip(paths, files, strict=True)
            for line in range(len(lines))
        )
        if str(position) not in delete
    ]
    with LocalSearcher(path) as index:
        found = [(h.position, h.file, h.line) for h in index.search(["北京"], 5)[0]]
        assert sorted(found) == expected
        assert [index.document(p) is not None for p in range(3)] == [
            str(p) not in delete for p in range(3)
        ]


def test_work_ahead_gives_its_value_or_its_error_and_leaves_signals_to_the_main_thread():
    """What a writer runs beside its work (the model's reading, a segment's syncs): a signal
    taken by its thread would not wake a main thread that waits in a blocking call, so a
    Ctrl-C would go unanswered until that call ends."""
    from vevuvuviriv_pipeline.segmented import _Ahead

    blocked = _Ahead(signal.pthread_sigmask, signal.SIG_BLOCK, []).result()
    assert {signal.SIGINT, signal.SIGTERM} <= blocked
    assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, [])
    with pytest.raises(ZeroDivisionError):
        _Ahead(divmod, 1, 0).result()
