"""Corpora as users keep them: JSON lines, TSV, CSV, Parquet and folders with their own ids,
through the readers, the index and search; runs for evaluation; pipes, empty input and line
numbers per input."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import vevuvuviriv_pipeline.pipeline as pl
from support import ROOT, run
from vevuvuviriv_cli import main, runs
from vevuvuviriv_pipeline import LocalIndex, LocalSearcher, PipelineError, runners
from vevuvuviriv_pipeline.readers import Fields, Source, folder_files, read_queries
from vevuvuviriv_pipeline.runners import LocalRunner

TRIAL = ROOT.parent / "shared" / "retrieval" / "cmrc2018-trial"

# (id, title, body): ids of both kinds, one a path for the folder, a title that is empty, bodies
# with commas, quotes, a tab would break TSV, so only CSV gets the line break and the quote.
DOCS = [
    ("d-1", "博物馆", "北京有很多博物馆，故宫博物院每天都吸引大批游客。"),
    ("文档2", "", "今天的天气很好，我们去公园散步。"),
    ("d/3", "饮食", "健康饮食要多吃蔬菜和水果。"),
]
QUERIES = {"故宫博物院": "d-1", "公园散步": "文档2", "蔬菜水果": "d/3"}


def write_jsonl(path: Path, docs, id_field="_id") -> None:
    lines = [
        json.dumps({id_field: i, "title": t, "text": b}, ensure_ascii=False) for i, t, b in docs
    ]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def write_parquet(path: Path, docs, row_group_size=2) -> None:
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    table = pa.table(
        {"_id": [d[0] for d in docs], "title": [d[1] for d in docs], "text": [d[2] for d in docs]}
    )
    pq.write_table(table, path, row_group_size=row_group_size)


def write_folder(path: Path, docs) -> None:
    for key, title, body in docs:
        file = path / key  # "d/3" is the file 3 in the folder d
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text(f"{title} {body}\n" if title else body, encoding="utf-8")
    (path / ".hidden").write_text("不算文档", encoding="utf-8")


# Each way of writing the corpus: (file name, writer, extra arguments of index_files, the ids
# the index should return for DOCS).
def _tsv(path, docs):
    path.write_text("".join(f"{i}\t{t} {b}\n" for i, t, b in docs), encoding="utf-8")


def _tsv_header(path, docs):
    rows = ["text\tid\ttitle"] + [f"{b}\t{i}\t{t}" for i, t, b in docs]
    path.write_text("\n".join(rows) + "\n", encoding="utf-8")


def _csv(path, docs):
    import csv

    with open(path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["id", "title", "text"])
        for i, t, b in docs:
            writer.writerow([i, t, f'{b}\n第二行 "引号", 逗号'])


def _csv_numbers(path, docs):
    import csv

    with open(path, "w", encoding="utf-8", newline="") as out:
        csv.writer(out).writerows([[b, i] for i, _t, b in docs])


CORPORA = {
    "jsonl": ("c.jsonl", write_jsonl, {}),
    "jsonl-int-ids": (
        "c.ndjson",
        lambda p, d: write_jsonl(p, [(n, *x[1:]) for n, x in enumerate(d, 7)], "id"),
        {},
    ),
    "tsv": ("c.tsv", _tsv, {}),
    "tsv-header": ("c.tsv", _tsv_header, {"fields": Fields("id", ("title", "text"))}),
    "csv-header": ("c.csv", _csv, {"fields": Fields("id", ("title", "text"))}),
    "csv-columns": ("c.csv", _csv_numbers, {"fields": Fields("2", ("1",))}),
    "tsv-header-numbers": ("c.tsv", _tsv_header, {"fields": Fields("2", ("3", "1"), True)}),
    "forced": ("c.txt", write_jsonl, {"format": "jsonl"}),
    "parquet": ("c.parquet", write_parquet, {}),
    "folder": ("c", write_folder, {}),
}


def expected_ids(kind):
    if kind == "jsonl-int-ids":
        return {q: str(7 + [d[0] for d in DOCS].index(i)) for q, i in QUERIES.items()}
    return QUERIES


@pytest.mark.parametrize("kind", list(CORPORA))
def test_formats_keep_the_users_ids_through_index_and_search(tmp_path, tokenizer, kind):
    name, write, options = CORPORA[kind]
    path = tmp_path / name
    if kind == "folder":
        path.mkdir()
    write(path, DOCS)
    store = LocalIndex(str(tmp_path / "index"))
    summary = pl.index_files([path], store=store, tokenizer=tokenizer, **options)
    assert summary.documents == len(DOCS)
    found = pl.search(list(QUERIES), store=store, k=1, tokenizer=tokenizer)
    assert [hits[0].doc_id for hits in found] == list(expected_ids(kind).values())
    assert all(hits[0].file == str(path) for hits in found)


@pytest.mark.parametrize("kind", ["jsonl", "tsv-header", "csv-header", "parquet", "folder"])
def test_parts_of_any_size_read_the_records_of_the_whole(tmp_path, kind):
    """Byte ranges (CSV: at record ends, through quoted line breaks), row groups and runs of
    files give the records of one whole reading, in order."""
    name, write, options = CORPORA[kind]
    path = tmp_path / name
    if kind == "folder":
        path.mkdir()
    docs = [(f"k{n}", f"标题{n}", f"正文{n}，" * (n % 5)) for n in range(40)]
    write(path, docs)
    source = Source.of(str(path), 0, options.get("fields"))
    whole = [part.records() for part in source.parts(1 << 40)]
    assert len(whole) == 1
    for part_bytes in (1, 7, 64, 300):
        parts = source.parts(part_bytes)
        texts = [t for part in parts for t in part.records().texts]
        keys = [k for part in parts for k in part.records().keys]
        assert (texts, keys) == (whole[0].texts, whole[0].keys), part_bytes
    assert len(source.parts(64)) > 1


# Records read without fields chosen: (file name, content, (keys, texts)). No column is lost.
READ = [
    ("r.tsv", "a\t标题\t正文\nb\t\t只有正文\n", (["a", "b"], ["标题 正文", "只有正文"])),
    ("r.tsv", "a\t一\t二\t三\nb\t好\n", (["a", "b"], ["一 二 三", "好"])),
    ("r.csv", 'a,标题,"正文,逗号"\nb,好\n', (["a", "b"], ["标题 正文,逗号", "好"])),
    ("r.csv", "a,标题,正文\n", (["a"], ["标题 正文"])),
]


@pytest.mark.parametrize(("name", "content", "expected"), READ)
def test_every_column_but_the_id_is_text_unless_columns_are_chosen(
    tmp_path, name, content, expected
):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    records = Source.of(str(path)).parts(1 << 20)[0].records()
    assert (records.keys, records.texts) == expected
    chosen = Source.of(str(path), 0, Fields("1", ("2",))).parts(1 << 20)[0].records()
    assert chosen.texts[0] == content.split("\n")[0].replace(",", "\t").split("\t")[1]


def _dictionary_parquet(path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    ids = pa.array(["a", "b", "c"]).dictionary_encode()
    texts = pa.array(["北京", None, "北京"]).dictionary_encode()
    pq.write_table(pa.table({"_id": ids, "text": texts}), path)


# Inputs as users have them: (file name, writer, fields, (keys, texts) or the error's text).
AS_GIVEN = [
    (
        "n.jsonl",
        '{"_id": "a", "title": null, "text": "正文"}\n{"_id": "b", "title": null, "text": null}\n',
        None,
        (["a", "b"], ["正文", ""]),  # a null title reads as empty: BEIR's corpora hold them
    ),
    ("d.parquet", _dictionary_parquet, None, (["a", "b", "c"], ["北京", "", "北京"])),
    ("l.csv", "a," + "长" * 200_000 + "\n", None, (["a"], ["长" * 200_000])),
    ("p.txt", "北京\n", Fields("id"), "p.txt is read as plain lines, which takes no --id-field"),
    ("p.jsonl", '{"_id": "a", "text": "x"}\n', Fields(header=True), "takes no --header"),
    (
        "f",
        {"a.txt": "北京"},
        Fields(None, ("text",)),
        "f is read as a folder, which takes no --text",
    ),
]


@pytest.mark.parametrize(("name", "content", "fields", "expected"), AS_GIVEN)
def test_inputs_as_users_have_them(tmp_path, monkeypatch, name, content, fields, expected):
    monkeypatch.chdir(tmp_path)
    path = Path(name)
    if callable(content):
        content(path)
    elif isinstance(content, dict):
        path.mkdir()
        for relative, text in content.items():
            (path / relative).write_text(text, encoding="utf-8")
    else:
        path.write_text(content, encoding="utf-8")
    if isinstance(expected, str):
        with pytest.raises(PipelineError, match=re.escape(expected)):
            Source.of(name, 0, fields)
        return
    records = [part.records() for part in Source.of(name, 0, fields).parts(1 << 30)]
    keys = [key for part in records for key in part.keys]
    assert (keys, [text for part in records for text in part.texts]) == expected


def test_a_folder_lists_its_files_in_path_order_without_hidden_ones_or_linked_folders(tmp_path):
    root = tmp_path / "c"
    for relative in ("b/2.txt", "b/10.txt", "a.txt", "b.txt", ".h/x.txt", "b/.y.txt", "z/1.txt"):
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text("北京", encoding="utf-8")
    (root / "link-to-z").symlink_to(root / "z")  # a folder's link: not followed
    (root / "link.txt").symlink_to(root / "a.txt")  # a file's link: the file
    files = [relative for relative, _size in folder_files(Source.of(str(root)))]
    assert files == ["a.txt", "b/10.txt", "b/2.txt", "b.txt", "link.txt", "z/1.txt"]


# Bad records: (file name, content, part of the message). Every message names the file and
# the record; the earlier index stays.
BAD = [
    ("b.jsonl", '{"_id": "a", "text": "好"}\n{"_id": "b"}\n', "b.jsonl:2: no field 'text'"),
    ("b.jsonl", '{"_id": "a", "text": "好"}\n\n[1, 2]\n', "b.jsonl:3: not a JSON object"),
    ("b.jsonl", '{"_id": "a", "text": "好"}\n{"_id": "b", "text": 3}\n', "'text' is int, not text"),
    ("b.jsonl", '{"_id": null, "text": "好"}\n', "b.jsonl:1: the id is null"),
    ("b.jsonl", '{"_id": "", "text": "好"}\n', "b.jsonl:1: the id is empty"),
    ("b.jsonl", '{"_id": "a", "text": "好"\n', "b.jsonl:1: not JSON"),
    (
        "b.jsonl",
        '{"_id": "a", "text": "好"}\n{"_id": "b", "text": "'.encode() + b'\xff"}\n',
        "b.jsonl:2: invalid UTF-8",
    ),
    ("b.tsv", "a\t好\nb\n", "b.tsv:2: 1 column(s), column 2 is needed"),
    ("b.csv", 'a,好\nb,"未完\n', "b.csv:2"),
    ("b.tsv", "a\t好\n\t坏\n", "b.tsv:2: the id is empty"),
    ("b.csv", 'id,text\na,好\nb,坏,"x"y\n', "b.csv:3: not CSV"),
    ("b.parquet", {"_id": ["a"], "body": ["好"]}, "b.parquet: no column 'text'"),
    ("b.parquet", {"_id": ["a", None, "c"], "text": ["好", "好", "坏"]}, "b.parquet:row 2: the id"),
    ("b.parquet", {"_id": ["a"], "text": [3]}, "the text column 'text' holds int64"),
    ("b", {"ok.txt": "好".encode(), "sub/bad.txt": b"\xff"}, "bad.txt:1: invalid UTF-8"),
    ("b.jsonl", '{"_id": "a\\ud800", "text": "好"}\n', "b.jsonl:1: the id holds \\ud800 at"),
    ("b.jsonl", '{"_id": "a", "text": "好\\udc80"}\n', "field 'text' holds \\udc80 at character 2"),
    ("b.jsonl", '{"_id": "a", "text": ' + "[" * 100_000 + "]}\n", "b.jsonl:1: JSON nested too"),
    ("b", {"ok.txt": b"ok", "sub/\udcb1\udcb1.txt": b"ok"}, "sub/\\xb1\\xb1.txt is not UTF-8"),
    ("b.jsonl", '{"_id": "a b", "text": "好"}\n', "b.jsonl:1: the id 'a b' holds whitespace (' ')"),
    ("b.tsv", "a\t好\nb\u3000c\t好\n", "b.tsv:2: the id 'b\\u3000c' holds whitespace"),
    ("b.csv", 'a,好\n"b\nc",好\n', "b.csv:2: the id 'b\\nc' holds whitespace ('\\n')"),
    ("b.parquet", {"_id": ["a", "b c"], "text": ["好", "好"]}, "b.parquet:row 2: the id 'b c'"),
    ("b", {"ok.txt": b"ok", "my file.txt": b"ok"}, "the file name 'my file.txt' holds whitespace"),
]


@pytest.mark.parametrize(("name", "content", "message"), BAD)
def test_bad_records_stop_the_run_naming_them_and_the_index_stays(
    tmp_path, tokenizer, name, content, message
):
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(["北京故宫"], store=store, tokenizer=tokenizer)
    path = tmp_path / name
    if name.endswith(".parquet"):
        pa = pytest.importorskip("pyarrow")
        import pyarrow.parquet as pq

        pq.write_table(pa.table(content), path)
    elif isinstance(content, dict):  # a folder of files
        for relative, raw in content.items():
            (path / relative).parent.mkdir(parents=True, exist_ok=True)
            (path / relative).write_bytes(raw)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    with pytest.raises(PipelineError) as caught:
        pl.index_files([path], store=store, tokenizer=tokenizer)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert pl.search(["故宫"], store=store, k=1, tokenizer=tokenizer)[0][0].text == "北京故宫"


# A CSV file read by column names has its header read first: a bad byte, in the header or in a
# record after it, is named where it is.
@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"id,text\na,ok\nb,\xff\n", "b.csv:3: invalid UTF-8 (byte 0xff at byte 3 of the line)"),
        (b"i\xffd,text\na,ok\n", "b.csv:1: invalid UTF-8 (byte 0xff at byte 2 of the line)"),
    ],
)
def test_a_bad_byte_is_located_in_a_csv_file_read_by_names(tmp_path, content, message):
    path = tmp_path / "b.csv"
    path.write_bytes(content)
    source = Source.of(str(path), 0, Fields("id", ("text",)))
    with pytest.raises(PipelineError, match=re.escape(message)):
        [part.records() for part in source.parts(1 << 20)]


def test_a_surrogate_pair_escape_is_one_character(tmp_path):
    path = tmp_path / "pair.jsonl"
    path.write_text('{"_id": "\\ud83d\\ude00", "text": "笑\\ud83d\\ude00"}\n', encoding="utf-8")
    records = Source.of(str(path)).parts(1 << 20)[0].records()
    assert (records.keys, records.texts) == (["\U0001f600"], ["笑\U0001f600"])


# With skip_bad: (file name, content, the documents' keys or texts, skipped, one's message).
SKIPS = [
    ("s.txt", "北京\n<FF>坏\n上海\n", ["北京", "上海"], 1, "s.txt:2: invalid UTF-8"),
    (
        "s.jsonl",
        '{"_id": "a", "text": "北京"}\n{"_id": "b"}\n{"_id": "c d", "text": "x"}\n<FF>\n'
        '{"_id": "e", "text": "上海"}\n',
        ["a", "e"],
        3,
        "s.jsonl:",
    ),
    ("s.tsv", "a\t北京\nb\n\t空\ne\t上海\n", ["a", "e"], 2, "s.tsv:2: 1 column(s)"),
    ("s.csv", "a,北京\nb\ne,上海\n", ["a", "e"], 1, "s.csv:2: 1 column(s)"),
    (
        "s.parquet",
        {"_id": ["a", None, "e"], "text": ["北京", "坏", "上海"]},
        ["a", "e"],
        1,
        "row 2",
    ),
    (
        "s",
        {"a.txt": "北京", "b.txt": "<FF>", "\udcb1.txt": "坏", "c d.txt": "坏", "e.txt": "上海"},
        ["a.txt", "e.txt"],
        3,
        "s/b.txt:1: invalid UTF-8",
    ),
]


@pytest.mark.parametrize("one_pass", [True, False])
@pytest.mark.parametrize(("name", "content", "documents", "skipped", "message"), SKIPS)
def test_skip_bad_counts_bad_records_and_files_as_no_document(
    tmp_path, tokenizer, monkeypatch, name, content, documents, skipped, message, one_pass
):
    path = tmp_path / name
    if name.endswith(".parquet"):
        write_parquet_table = pytest.importorskip("pyarrow.parquet").write_table
        write_parquet_table(pytest.importorskip("pyarrow").table(content), path)
    elif isinstance(content, dict):
        path.mkdir()
        for relative, text in content.items():
            (path / relative).write_bytes(text.encode().replace(b"<FF>", b"\xff"))
    else:
        path.write_bytes(content.encode().replace(b"<FF>", b"\xff"))
    if not one_pass:
        monkeypatch.setattr(runners, "LocalRunner", lambda: LocalRunner(0))  # two passes
    store = LocalIndex(str(tmp_path / "index"))
    with pytest.raises(PipelineError):
        pl.index_files([path], store=store, tokenizer=tokenizer)
    summary = pl.index_files([path], store=store, tokenizer=tokenizer, skip_bad=True)
    assert (summary.documents, summary.skipped) == (len(documents), skipped)
    assert message in summary.first_skipped
    hits = pl.search(["北京 上海"], store=store, k=5, tokenizer=tokenizer)[0]
    assert sorted(h.doc_id if h.source_id else h.text for h in hits) == sorted(documents)


def test_a_bad_record_in_a_later_part_is_named_by_its_line(tmp_path, tokenizer):
    path = tmp_path / "late.jsonl"
    good = [json.dumps({"_id": str(n), "text": "文本"}) for n in range(500)]
    path.write_text("\n".join(good + ['{"_id": "x"}']) + "\n", encoding="utf-8")
    with pytest.raises(PipelineError, match=r"late.jsonl:501: no field 'text'"):
        pl.index_files(
            [path], store=LocalIndex(str(tmp_path / "i")), tokenizer=tokenizer, part_bytes=1000
        )


@pytest.mark.parametrize(
    "name", ["e.txt", "e.jsonl", "e.tsv", "e.csv", "blank.jsonl", "header.csv", "e.parquet", "e"]
)
def test_empty_input_is_refused_and_the_index_stays(tmp_path, tokenizer, name):
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_texts(["北京故宫"], store=store, tokenizer=tokenizer)
    path = tmp_path / name
    if name == "e":
        path.mkdir()
    elif name == "e.parquet":
        pa = pytest.importorskip("pyarrow")
        import pyarrow.parquet as pq

        pq.write_table(
            pa.table({"_id": pa.array([], pa.string()), "text": pa.array([], pa.string())}), path
        )
    else:
        content = {"blank.jsonl": "\n\n", "header.csv": "id,text\n"}.get(name, "")
        path.write_text(content, encoding="utf-8")
    fields = Fields("id", ("text",)) if name == "header.csv" else None
    with pytest.raises(PipelineError, match="no documents.*left as it was"):
        pl.index_files([path], store=store, tokenizer=tokenizer, fields=fields)
    with LocalSearcher(store.path, tokenizer=tokenizer) as index:
        assert index.documents == 1


def _packed(opener):
    def write(path, docs):
        plain = path.with_suffix("")
        write_jsonl(plain, docs)
        with opener(path, "wb") as out:
            out.write(plain.read_bytes())
        plain.unlink()

    return write


def _compressed(name, module):
    return (name, _packed(lambda path, mode: __import__(module).open(path, mode)), {})


# Inputs whose format a guess by name alone gets wrong: (file name, writer, index_files's
# options, the error's text or None when the records are read with their ids).
GUESSES = [
    _compressed("c.jsonl.gz", "gzip"),
    _compressed("c.jsonl.bz2", "bz2"),
    _compressed("c.jsonl.xz", "lzma"),
    ("c.jsonl.zst", lambda p, d: p.write_bytes(b"\x28\xb5\x2f\xfd" + b"\0" * 8), {}),
    ("c.jsonl.gz", lambda p, d: p.write_bytes(b"\x1f\x8b\x08" + b"\0" * 8), {}),
    ("c.json", write_jsonl, {}),
    ("c.json", write_jsonl, {"format": "jsonl"}),
    ("c.gz", _packed(lambda path, mode: __import__("gzip").open(path, mode)), {}),
]
GUESS_ERRORS = {
    3: "c.jsonl.zst is compressed with zstd, which is not read; decompress it first",
    4: "cannot decompress (gzip) {path}:",
    5: "{path} is read as plain lines (its name does not say JSON lines), but its first line is "
    "a JSON object: give --input-format jsonl",
    7: "{path} is read as plain lines",
}


@pytest.mark.parametrize("case", range(len(GUESSES)))
def test_compressed_and_json_inputs_are_read_or_refused_by_name(tmp_path, tokenizer, case):
    name, write, options = GUESSES[case]
    path = tmp_path / name
    write(path, DOCS)
    store = LocalIndex(str(tmp_path / "index"))
    if case in GUESS_ERRORS:
        with pytest.raises(PipelineError) as caught:
            pl.index_files([path], store=store, tokenizer=tokenizer, **options)
        assert GUESS_ERRORS[case].format(path=path) in str(caught.value)
        assert not (tmp_path / "index").exists()
        return
    pl.index_files([path], store=store, tokenizer=tokenizer, **options)
    found = pl.search(list(QUERIES), store=store, k=1, tokenizer=tokenizer)
    assert [(hits[0].doc_id, hits[0].file) for hits in found] == [
        (key, str(path)) for key in QUERIES.values()
    ]


def test_streams_take_a_format_and_a_guess_of_plain_lines_is_checked(
    tmp_path, capsysbinary, monkeypatch
):
    corpus = tmp_path / "c.jsonl"
    write_jsonl(corpus, DOCS)
    where = ["--index", tmp_path / "index"]
    stdin = corpus.read_bytes()
    status, _, err = run(capsysbinary, "index", "-", *where, stdin=stdin, monkeypatch=monkeypatch)
    assert status == 1 and "<stdin> is read as plain lines" in err and "--input-format jsonl" in err
    argv = ["index", "-q", "--input-format", "jsonl", "-", *where]
    assert run(capsysbinary, *argv, stdin=stdin, monkeypatch=monkeypatch)[0] == 0
    queries = "q1\t故宫博物院\n".encode()
    argv = ["search", "--queries", "-", "--queries-format", "tsv", "--json", "-k", 1, *where]
    status, out, err = run(capsysbinary, *argv, stdin=queries, monkeypatch=monkeypatch)
    assert status == 0, err
    assert (json.loads(out)["qid"], json.loads(out)["docid"]) == ("q1", "d-1")
    queries = b'{"_id": "q1", "text": "x"}\n'
    argv = ["search", "--queries", "-", *where]
    status, out, err = run(capsysbinary, *argv, stdin=queries, monkeypatch=monkeypatch)
    assert status == 1 and "give --queries-format jsonl" in err


def test_lines_count_within_each_input_and_stdin_is_read_once(tmp_path, tokenizer):
    path = tmp_path / "a.txt"
    path.write_text("北京\n上海\n广州\n", encoding="utf-8")
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_files([path, path], store=store, tokenizer=tokenizer)
    hits = pl.search(["广州"], store=store, k=2, tokenizer=tokenizer)[0]
    assert sorted((h.position, h.line) for h in hits) == [(2, 3), (5, 3)]
    with pytest.raises(PipelineError, match="standard input"):
        pl.index_files(["-", "-"], store=store, tokenizer=tokenizer)
    with pytest.raises(PipelineError, match="<stdin> is a stream .* give files"):
        pl.index_files([path, "-"], store=store, tokenizer=tokenizer, cluster=object())


def test_plain_lines_are_split_as_every_format_is_named_as_given(tmp_path, monkeypatch):
    """Parts of plain lines come from their source as any format's do: named as the user gave
    the input, numbered by its position, and an input that cannot be read as lines is named
    the same way."""
    monkeypatch.chdir(tmp_path)
    Path("a.txt").write_text("北京\n" * 4, encoding="utf-8")  # 7 bytes a line
    with pl.input_parts(["a.txt", "a.txt"], None, None, part_bytes=14) as (parts, _listed):
        assert [(p.name, p.number, p.start, p.end) for p in parts] == [
            ("a.txt", number, start, start + 14) for number in (0, 1) for start in (0, 14)
        ]
        assert [len(p.texts()) for p in parts] == [2, 2, 2, 2]
    Path("d").mkdir()
    with pytest.raises(PipelineError, match="^cannot read d: "):  # noqa: PT012
        with pl.input_parts(["d"], "lines", None):
            pass


def test_pipes_are_read_like_stdin_and_empty_ones_keep_the_index(tmp_path):
    """A FIFO (as `<(cat docs)` gives) is streamed; an empty one fails with one line and
    leaves the index as it was."""
    index = tmp_path / "index"
    env = dict(os.environ)
    command = [sys.executable, "-m", "vevuvuviriv_cli", "index", "-q", "--index", str(index)]
    for content, status in (("北京故宫\n上海外滩\n", 0), ("", 1)):
        fifo = tmp_path / f"fifo{status}"
        os.mkfifo(fifo)
        child = subprocess.Popen([*command, str(fifo)], env=env, stderr=subprocess.PIPE, text=True)
        with open(fifo, "w", encoding="utf-8") as writer:
            writer.write(content)
        _, err = child.communicate(timeout=120)
        assert child.returncode == status, err
        if status:
            assert err.count("\n") == 1 and "no documents" in err
    with LocalSearcher(str(index)) as opened:
        assert opened.documents == 2


def test_search_writes_json_records_and_trec_runs_for_every_query(tmp_path, capsysbinary):
    corpus = tmp_path / "corpus.jsonl"
    write_jsonl(corpus, DOCS)
    queries = tmp_path / "queries.tsv"
    queries.write_text("q1\t故宫博物院\nq2\t火星\nq3\t公园散步\n", encoding="utf-8")
    where = ["--index", tmp_path / "index"]
    status, _, err = run(capsysbinary, "index", corpus, "-q", *where)
    assert status == 0, err
    status, out, _ = run(capsysbinary, "search", "--queries", queries, "--json", "-k", 1, *where)
    records = [json.loads(line) for line in out.splitlines()]
    assert [(r["number"], r["qid"], r["docid"], r["rank"]) for r in records] == [
        (1, "q1", "d-1", 1),
        (2, "q2", None, None),
        (3, "q3", "文档2", 1),
    ]
    assert records[0]["line"] == 1 and records[0]["file"] == str(corpus)
    assert set(records[1]) == set(records[0])  # the empty record has every field
    status, out, err = run(
        capsysbinary, "search", "--queries", queries, "--output-format", "trec", *where
    )
    lines = [line.split() for line in out.splitlines()]
    assert lines[0][:4] == ["q1", "Q0", "d-1", "1"] and lines[0][5] == "vevuvuviriv"
    assert {line[0] for line in lines} == {"q1", "q3"} and "q2" in err
    with pytest.raises(SystemExit):
        main(["search", "--help"])
    out = capsysbinary.readouterr().out.decode("utf-8")
    for field in ("number", "qid", "query", "rank", "docid", "id", "score", "file", "line", "text"):
        assert f"  {field} " in out


def test_beir_queries_and_qrels_read_as_given(tmp_path):
    queries = tmp_path / "queries.jsonl"
    queries.write_text('{"_id": "q7", "text": "故宫"}\n{"_id": "q8", "text": ""}\n', "utf-8")
    assert read_queries(str(queries)) == [("q7", "故宫"), ("q8", "")]
    qrels = tmp_path / "qrels.tsv"
    qrels.write_text("query-id\tcorpus-id\tscore\nq7\td-1\t1\nq7\td 3\t0\n", "utf-8")
    assert runs.read_qrels(str(qrels)) == {"q7": {"d-1": 1, "d 3": 0}}
    trec = tmp_path / "qrels.trec"
    trec.write_text("q7 0 d-1 2\nq8 0 x 1\n", "utf-8")
    assert runs.read_qrels(str(trec)) == {"q7": {"d-1": 2}, "q8": {"x": 1}}


# qrels files: (content, what read_qrels gives or the error's text). A header is known by its
# text, so a first line with a relevance that is no number is an error like any other line.
QRELS = [
    ("query-id\tcorpus-id\tscore\nq\td\t1\n", {"q": {"d": 1}}),
    ("qid docid Relevance\nq d 2\n", {"q": {"d": 2}}),
    ("q\td\thigh\nq\te\t1\n", "qrels:1: the relevance 'high' is not an integer"),
    ("q\td\t1.5\n", "qrels:1: the relevance '1.5' is not an integer"),
    ("q 0 d 1\nq 0 e x\n", "qrels:2: the relevance 'x' is not an integer"),
]


@pytest.mark.parametrize(("content", "expected"), QRELS)
def test_a_qrels_header_is_known_by_its_text(tmp_path, content, expected):
    path = tmp_path / "qrels"
    path.write_text(content, encoding="utf-8")
    if isinstance(expected, dict):
        assert runs.read_qrels(str(path)) == expected
    else:
        with pytest.raises(PipelineError) as caught:
            runs.read_qrels(str(path))
        assert str(caught.value) == f"{tmp_path}/{expected}"


# Runs whose figures would all be zero whatever the ranking: (run lines, error). The qrels
# judge d1 and d2 for q1.
NO_OVERLAP = [
    ("q1 Q0 0 1 2.0 t\nq1 Q0 1 2 1.0 t\n", "no document id of run (2 ids over 1 queries) is in"),
    ("1 Q0 d1 1 2.0 t\n", "no query id of run (1 queries) is in qrels (1 queries)"),
    ("q1 Q0 x 1 2.0 t\nq1 Q0 d2 2 1.0 t\n", None),
]


@pytest.mark.parametrize(("lines", "error"), NO_OVERLAP)
def test_eval_refuses_a_run_that_shares_no_id_with_the_qrels(
    tmp_path, capsysbinary, monkeypatch, lines, error
):
    pytest.importorskip("ir_measures")
    monkeypatch.chdir(tmp_path)
    Path("qrels").write_text("q1\td1\t1\nq1\td2\t1\n", encoding="utf-8")
    Path("run").write_text(lines, encoding="utf-8")
    status, out, err = run(capsysbinary, "eval", "--qrels", "qrels", "run")
    if error is None:
        assert status == 0 and "MRR@10\t0.5000" in out
    else:
        assert (status, out) == (1, "") and err.startswith(f"vevuvuviriv: error: {error}")


@pytest.mark.parametrize(
    ("queries", "options", "message"),
    [
        ("a\t北京\n", ["--tag", "my run"], "--tag 'my run' holds whitespace"),
        ("a\t北京\n", ["--tag", ""], "--tag '' is empty"),
        ("a\t北京\nq 2\t公园\n", [], "{path}:2: the id 'q 2' holds whitespace"),
    ],
)
def test_a_trec_run_refuses_whitespace_in_tags_and_query_ids_before_it_starts(
    tmp_path, capsysbinary, docs, queries, options, message
):
    where = ["--index", tmp_path / "index"]
    assert run(capsysbinary, "index", "-q", docs, *where)[0] == 0
    path = tmp_path / "q.tsv"
    path.write_text(queries, encoding="utf-8")
    argv = ["search", "--queries", path, "--output-format", "trec", *options, *where]
    status, out, err = run(capsysbinary, *argv)
    message = message.format(path=path)
    assert (status, out) == (1, "") and err.startswith(f"vevuvuviriv: error: {message}")
    assert err.count("\n") == 1


def test_search_refuses_a_query_id_given_twice(tmp_path, capsysbinary, docs):
    where = ["--index", tmp_path / "index"]
    assert run(capsysbinary, "index", "-q", docs, *where)[0] == 0
    queries = tmp_path / "q.tsv"
    queries.write_text("a\t北京\nb\t公园\na\t天气\n", encoding="utf-8")
    status, out, err = run(capsysbinary, "search", "--queries", queries, *where)
    assert (status, out) == (1, "")
    assert err == (
        f"vevuvuviriv: error: {queries}: the query id 'a' is given twice (queries 1 and 3); "
        "query ids must be unique\n"
    )


def sample_retrieval_set(folder: Path) -> Path:
    """A retrieval set in the shared set's files, made of the committed law lines: each line is
    a passage, and every 4th is asked for by eight characters of its own text (a law's common
    words find many passages, so the figures are not all 1)."""
    lines = (ROOT / "tests" / "data" / "laws-400.txt").read_text(encoding="utf-8").splitlines()
    passages = [(f"L{i:04d}", line) for i, line in enumerate(lines)]
    asked = [(pid, text[len(text) // 3 : len(text) // 3 + 8]) for pid, text in passages[::4]]
    folder.mkdir()
    (folder / "passages.tsv").write_text("".join(f"{p}\t{t}\n" for p, t in passages), "utf-8")
    (folder / "queries.tsv").write_text(
        "".join(f"Q{n}\t{text}\n" for n, (_pid, text) in enumerate(asked)), "utf-8"
    )
    (folder / "qrels.tsv").write_text(
        "".join(f"Q{n}\t{pid}\n" for n, (pid, _text) in enumerate(asked)), "utf-8"
    )
    return folder


def test_the_trial_sets_trec_run_evaluates_as_the_benchmark_does(
    tmp_path, capsysbinary, monkeypatch
):
    """The retrieval set's TSV ids go through index and search; `eval` of the TREC run gives
    the figures of bench_retrieval.py's own computation (its JSON parsing of plain lines). The
    shared trial set when it is beside the project, else one made of the committed sample."""
    pytest.importorskip("ir_measures")
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import bench_retrieval
        import retrieval_variants
    finally:
        sys.path.pop(0)
    trial = TRIAL if TRIAL.is_dir() else sample_retrieval_set(tmp_path / "set")
    monkeypatch.setattr(retrieval_variants, "RETRIEVAL", trial)
    where = ["--index", tmp_path / "index"]
    status, _, err = run(capsysbinary, "index", "-q", trial / "passages.tsv", *where)
    assert status == 0, err
    run_file = tmp_path / "run.trec"
    status, out, _ = run(
        capsysbinary,
        "search",
        "--queries",
        trial / "queries.tsv",
        "--output-format",
        "trec",
        "-k",
        100,
        *where,
    )
    run_file.write_text(out, encoding="utf-8")
    status, out, err = run(capsysbinary, "eval", "--qrels", trial / "qrels.tsv", run_file)
    assert status == 0, err
    ours = {line.split("\t")[0]: float(line.split("\t")[1]) for line in out.splitlines()}

    # The benchmark's way: plain lines of the passages, search --json, its own parsing.
    doc_ids, docs, query_ids, queries, relevant = bench_retrieval.load_set(False)
    plain, questions = tmp_path / "docs.txt", tmp_path / "queries.txt"
    plain.write_text("".join(d + "\n" for d in docs), "utf-8")
    questions.write_text("".join(q + "\n" for q in queries), "utf-8")
    where = ["--index", tmp_path / "plain"]
    assert run(capsysbinary, "index", "-q", plain, *where)[0] == 0
    status, out, _ = run(
        capsysbinary, "search", "--queries", questions, "--json", "-k", 100, *where
    )
    bench_run = bench_retrieval.cli_run(out, doc_ids, query_ids, queries)
    qrels = {qid: {doc_ids[r]: 1} for qid, r in zip(query_ids, relevant, strict=True)}
    theirs = bench_retrieval.evaluate(bench_run, qrels)
    headings = dict(zip(bench_retrieval.MEASURES, bench_retrieval.HEADINGS, strict=True))
    assert {headings[m]: round(v, 4) for m, v in theirs.items()} == ours


def test_a_cluster_reads_the_formats_part_by_part_as_one_process_does(
    tmp_path, tokenizer, dask_client
):
    """Byte ranges of JSON lines, CSV cut at record ends, row groups and runs of files on two
    workers: the same documents, ids, records and scores as one process."""
    docs = [(f"k{n}", f"标题{n}", f"正文{n}，北京" * (1 + n % 4)) for n in range(60)]
    inputs = []
    for kind in ("jsonl", "csv-header", "parquet", "folder"):
        name, write, _options = CORPORA[kind]
        path = tmp_path / kind / name
        path.parent.mkdir()
        if kind == "folder":
            path.mkdir()
        write(path, docs)
        inputs.append(path)
    fields = Fields(None, ())
    alone = LocalIndex(str(tmp_path / "alone"))
    pl.index_files(inputs, store=alone, tokenizer=tokenizer, fields=fields)
    shared = LocalIndex(str(tmp_path / "shared"))
    pl.index_files(inputs, store=shared, tokenizer=tokenizer, cluster=dask_client, part_bytes=200)
    queries = ["北京", "标题7", "正文33"]
    for ours, theirs in zip(
        pl.search(queries, store=alone, k=50, tokenizer=tokenizer),
        pl.search(queries, store=shared, k=50, tokenizer=tokenizer),
        strict=True,
    ):
        assert [(h.position, h.doc_id, h.file, h.line, h.score) for h in ours] == [
            (h.position, h.doc_id, h.file, h.line, h.score) for h in theirs
        ]


def test_milvus_keeps_the_users_ids_beside_its_integer_key(tmp_path, tokenizer):
    pytest.importorskip("pymilvus")
    from vevuvuviriv_pipeline import MilvusStore

    corpus = tmp_path / "c.jsonl"
    write_jsonl(corpus, DOCS)
    store = MilvusStore(str(tmp_path / "m.db"))
    pl.index_files([corpus], store=store, tokenizer=tokenizer)
    found = pl.search(list(QUERIES), store=store, k=1, tokenizer=tokenizer)
    assert [(hits[0].doc_id, hits[0].line) for hits in found] == [
        (key, 1 + [d[0] for d in DOCS].index(key)) for key in QUERIES.values()
    ]


def test_the_command_takes_fields_and_columns_and_names_a_bad_record(tmp_path, capsysbinary):
    corpus = tmp_path / "c.tsv"
    _tsv_header(corpus, DOCS)
    where = ["--index", tmp_path / "index"]
    options = ["--id-field", "id", "--text-field", "title", "--text-field", "text"]
    status, _, err = run(capsysbinary, "index", "-q", corpus, *options, *where)
    assert status == 0, err
    status, out, _ = run(capsysbinary, "search", "公园", "-k", "1", *where)
    assert out.split("\t")[2] == "文档2"  # the document's own id where plain lines show file:line
    bad = tmp_path / "bad.txt"
    bad.write_text('{"_id": "a", "text": "好"}\n{"id": "b"}\n', encoding="utf-8")
    status, _, err = run(capsysbinary, "index", bad, "--input-format", "jsonl", *where)
    assert status == 1 and err == f"vevuvuviriv: error: {bad}:2: no field '_id'\n"
    status, out, _ = run(capsysbinary, "search", "公园", "-k", "1", *where)
    assert out.split("\t")[2] == "文档2"  # the earlier index answers


@pytest.mark.parametrize(
    ("name", "copied"),
    [("plain.txt", False), ("packed.txt.gz", True), ("-", True)],
    ids=["file", "compressed", "stdin"],
)
def test_inputs_are_copied_only_when_they_must_be_and_the_copies_removed(
    tmp_path, monkeypatch, name, copied
):
    """A file is read where it lies: no temporary folder is made for it; a compressed file or
    a stream is copied into one, which is gone once the parts are read."""
    import gzip
    import io
    import tempfile

    texts = "北京大学\n自然语言处理\n"
    if name.endswith(".gz"):
        (tmp_path / name).write_bytes(gzip.compress(texts.encode("utf-8")))
    elif name != "-":
        (tmp_path / name).write_text(texts, encoding="utf-8")
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(texts.encode("utf-8"))))
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    monkeypatch.chdir(tmp_path)
    with pl.input_parts([name], None, None) as (parts, _):
        made = list(temporary.iterdir())
        assert [text for part in parts for text in part.records().texts] == texts.split()
    assert (len(made), list(temporary.iterdir())) == (int(copied), [])
