"""Corpora as users keep them: JSON lines, TSV, CSV, Parquet and folders with their own ids,
through the readers, the index and search; runs for evaluation; pipes, empty input and line
numbers per input."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
import vevuvuviriv_pipeline.pipeline as pl
from support import ROOT, run
from vevuvuviriv_cli import main, runs
from vevuvuviriv_pipeline import Index, LocalIndex, PipelineError
from vevuvuviriv_pipeline.readers import Fields, Source, read_queries

TRIAL = ROOT.parent / "shared" / "retrieval" / "cmrc2018-trial"

# (id, title, body): ids of both kinds, a title that is empty, bodies with commas, quotes, a tab
# would break TSV, so only CSV gets the line break and the quote.
DOCS = [
    ("d-1", "博物馆", "北京有很多博物馆，故宫博物院每天都吸引大批游客。"),
    ("文档2", "", "今天的天气很好，我们去公园散步。"),
    ("d 3", "饮食", "健康饮食要多吃蔬菜和水果。"),
]
QUERIES = {"故宫博物院": "d-1", "公园散步": "文档2", "蔬菜水果": "d 3"}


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
        file = path / key.replace(" ", "/")  # "d 3" becomes the file 3 in the folder d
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
    if kind == "folder":
        return {q: i.replace(" ", "/") for q, i in QUERIES.items()}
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
    assert [hits[0].docid for hits in found] == list(expected_ids(kind).values())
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
    (
        "b.parquet",
        {"_id": ["a", "b", "c"], "text": ["好", None, "坏"]},
        "b.parquet:row 2: the text",
    ),
    ("b.parquet", {"_id": ["a"], "text": [3]}, "the text column 'text' holds int64"),
    ("b", {"ok.txt": "好".encode(), "sub/bad.txt": b"\xff"}, "bad.txt:1: invalid UTF-8"),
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
    with Index(store.path, tokenizer=tokenizer) as index:
        assert index.documents == 1


def test_lines_count_within_each_input_and_stdin_is_read_once(tmp_path, tokenizer):
    path = tmp_path / "a.txt"
    path.write_text("北京\n上海\n广州\n", encoding="utf-8")
    store = LocalIndex(str(tmp_path / "index"))
    pl.index_files([path, path], store=store, tokenizer=tokenizer)
    hits = pl.search(["广州"], store=store, k=2, tokenizer=tokenizer)[0]
    assert sorted((h.id, h.line) for h in hits) == [(2, 3), (5, 3)]
    with pytest.raises(PipelineError, match="standard input"):
        pl.index_files(["-", "-"], store=store, tokenizer=tokenizer)
    with pytest.raises(PipelineError, match="<stdin> is a stream .* give files"):
        pl.index_files([path, "-"], store=store, tokenizer=tokenizer, cluster=object())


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
    with Index(str(index)) as opened:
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
    status, out, err = run(capsysbinary, "search", "--queries", queries, "--format", "trec", *where)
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


@pytest.mark.skipif(not TRIAL.is_dir(), reason=f"no retrieval set at {TRIAL}")
def test_the_trial_sets_trec_run_evaluates_as_the_benchmark_does(tmp_path, capsysbinary):
    """The shared TSV's ids go through index and search; `eval` of the TREC run gives the
    figures of bench_retrieval.py's own computation (its JSON parsing of plain lines)."""
    pytest.importorskip("ir_measures")
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import bench_retrieval
    finally:
        sys.path.pop(0)
    where = ["--index", tmp_path / "index"]
    status, _, err = run(capsysbinary, "index", "-q", TRIAL / "passages.tsv", *where)
    assert status == 0, err
    run_file = tmp_path / "run.trec"
    status, out, _ = run(
        capsysbinary,
        "search",
        "--queries",
        TRIAL / "queries.tsv",
        "--format",
        "trec",
        "-k",
        100,
        *where,
    )
    run_file.write_text(out, encoding="utf-8")
    status, out, err = run(capsysbinary, "eval", "--qrels", TRIAL / "qrels.tsv", run_file)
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


def test_a_cluster_reads_the_formats_part_by_part_as_one_process_does(tmp_path, tokenizer):
    """Byte ranges of JSON lines, CSV cut at record ends, row groups and runs of files on two
    workers: the same documents, ids, records and scores as one process."""
    distributed = pytest.importorskip("distributed")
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
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local,
        distributed.Client(local) as client,
    ):
        pl.index_files(inputs, store=shared, tokenizer=tokenizer, cluster=client, part_bytes=200)
    queries = ["北京", "标题7", "正文33"]
    for ours, theirs in zip(
        pl.search(queries, store=alone, k=50, tokenizer=tokenizer),
        pl.search(queries, store=shared, k=50, tokenizer=tokenizer),
        strict=True,
    ):
        assert [(h.id, h.docid, h.file, h.line, h.score) for h in ours] == [
            (h.id, h.docid, h.file, h.line, h.score) for h in theirs
        ]


def test_milvus_keeps_the_users_ids_beside_its_integer_key(tmp_path, tokenizer):
    pytest.importorskip("pymilvus")
    from vevuvuviriv_pipeline import Store

    corpus = tmp_path / "c.jsonl"
    write_jsonl(corpus, DOCS)
    store = Store(str(tmp_path / "m.db"))
    pl.index_files([corpus], store=store, tokenizer=tokenizer)
    found = pl.search(list(QUERIES), store=store, k=1, tokenizer=tokenizer)
    assert [(hits[0].docid, hits[0].line) for hits in found] == [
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
    status, _, err = run(capsysbinary, "index", bad, "--format", "jsonl", *where)
    assert status == 1 and err == f"vevuvuviriv: error: {bad}:2: no field '_id'\n"
    status, out, _ = run(capsysbinary, "search", "公园", "-k", "1", *where)
    assert out.split("\t")[2] == "文档2"  # the earlier index answers
