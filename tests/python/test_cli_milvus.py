"""`vevuvuviriv index` and `search` on a Milvus Lite store (--store; the local index, the
default, has tests of its own): results, feedback and the failures a user can meet in a Milvus
store (missing or foreign stores, a broken index, secrets, a store locked or read-only, what a
failed build could not drop). The failures every store meets alike (a run stopped or killed,
a full disk, a failed first run, a second run while one writes) are in
test_store_lifecycle.py."""

import json
import os
import subprocess
import sys

import pytest
import vevuvuviriv_cli.textio as textio
from support import DOCS, run

pymilvus = pytest.importorskip("pymilvus")


@pytest.fixture()
def store(tmp_path, docs, capsysbinary):
    path = tmp_path / "store.db"
    status, _, err = run(capsysbinary, "index", docs, "--store", path)
    assert status == 0, err
    return path


def collections(path):
    client = pymilvus.MilvusClient(str(path))
    try:
        return sorted(client.list_collections()), client.list_aliases()["aliases"]
    finally:
        client.close()


def test_index_then_search(capsysbinary, monkeypatch, tmp_path, docs, store):
    status, out, err = run(capsysbinary, "search", "博物馆", "--store", store, "-k", "5")
    rows = [line.split("\t") for line in out.splitlines()]
    assert status == 0 and sorted(r[2] for r in rows) == [f"{docs}:1", f"{docs}:5"], err
    assert float(rows[0][1]) >= float(rows[1][1]) > 0
    assert {r[3] for r in rows} == {DOCS[0], DOCS[4]}

    queries = tmp_path / "queries.txt"
    queries.write_text("天气\n火星\n", encoding="utf-8")
    status, out, err = run(capsysbinary, "search", "--json", "--queries", queries, "--store", store)
    records = [json.loads(line) for line in out.splitlines()]
    # A query without hits has its record, every hit field null.
    assert [(r["query"], r["line"], r["id"]) for r in records] == [
        ("天气", 2, 1),
        ("火星", None, None),
    ]
    assert [(r["number"], r["qid"], r["docid"]) for r in records] == [(1, "1", "1"), (2, "2", None)]
    fields = {"number", "qid", "query", "rank", "docid", "id", "score", "file", "line", "text"}
    assert set(records[0]) == set(records[1]) == fields

    # Standard input is indexed too; the file name is <stdin>. --no-text keeps no text.
    status, _, err = run(
        capsysbinary,
        "index",
        "-",
        "--store",
        store,
        "--name",
        "piped",
        "--no-text",
        stdin="一行关于博物馆\n".encode(),
        monkeypatch=monkeypatch,
    )
    assert status == 0, err
    status, out, _ = run(capsysbinary, "search", "博物馆", "--store", store, "--name", "piped")
    assert out == "1\t" + out.split("\t")[1] + "\t<stdin>:1\t\n"


def test_search_makes_the_tokens_the_index_was_made_with(capsysbinary, tmp_path, docs):
    # 宫博 is no word of the documents, only a bigram of 故宫博物院: an index made with bigrams
    # finds it, because search reads the choice back and adds the query's bigrams too.
    store = tmp_path / "bigrams.db"
    for name, option in (("words", "--no-bigrams"), ("both", "--bigrams")):
        status, _, err = run(capsysbinary, "index", docs, "--store", store, "--name", name, option)
        assert status == 0, err
    found = {}
    for name in ("words", "both"):
        status, out, err = run(
            capsysbinary, "search", "宫博", "--json", "--store", store, "--name", name
        )
        assert status == 0, err
        records = [json.loads(line) for line in out.splitlines()]
        found[name] = [r["line"] for r in records if r["rank"] is not None]
    assert found == {"words": [], "both": [1]}


def test_summary_progress_and_quiet(capsysbinary, monkeypatch, tmp_path, docs):
    path = tmp_path / "s.db"
    status, _, err = run(capsysbinary, "index", docs, "--store", path)
    assert status == 0 and err.startswith("indexed 4 documents (5 lines, "), err
    assert "vocabulary" in err and " s (read " in err and ", train and encode " in err, err
    assert "store " in err

    monkeypatch.setattr(textio, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(textio, "PROGRESS_INTERVAL", 0.0)
    status, _, err = run(capsysbinary, "index", docs, "--store", path)
    lines = err.splitlines()
    assert "vevuvuviriv index read: " in lines[0] and "MB/s" in lines[0], err
    assert any(line.startswith("vevuvuviriv index store: ") for line in lines), err
    assert run(capsysbinary, "index", "-q", docs, "--store", path)[2] == ""


def test_store_mistakes_give_one_clear_error(capsysbinary, tmp_path, docs, store):
    not_a_store = tmp_path / "plain.db"
    not_a_store.write_text("hello", encoding="utf-8")
    cases = [
        (["search", "x", "--store", tmp_path / "missing.db"], "no store at"),
        (["search", "x", "--store", not_a_store], "is not a Milvus Lite store"),
        (["index", docs, "--uri", tmp_path / "store.txt"], "a store file name ends in .db"),
        (["index", docs, "--store", tmp_path / "no" / "s.db"], "cannot create the store"),
        (["search", "x", "--store", store, "--name", "other"], "holds no index 'other'"),
        (["search", "x", "--uri", "http://127.0.0.1:1"], "cannot open the store http://127.0"),
        (["index", docs, "--store", store, "--name", "bad-name"], "letters, digits"),
        (["index", docs, "--store", store, "--b", "2"], "b must be between 0 and 1"),
        (["search", "x", "--store", store, "-k", "0"], "--top must be at least 1"),
        (["index", docs, "--store", store, "--workers", "0"], "--workers must be at least 1"),
        (["index", tmp_path / "missing.txt", "--store", store], "cannot read"),
    ]
    for argv, message in cases:
        status, out, err = run(capsysbinary, *argv)
        assert (status, out) == (1, ""), (argv, err)
        assert err.startswith("vevuvuviriv: error: ") and err.count("\n") == 1, (argv, err)
        assert message in err, (argv, err)


def test_foreign_and_broken_indexes_are_refused(capsysbinary, tmp_path, docs, store):
    client = pymilvus.MilvusClient(str(store))
    client.create_collection("theirs", dimension=4)
    (model,) = [name for name in client.list_collections() if name.endswith("_model")]
    client.close()
    status, _, err = run(capsysbinary, "index", docs, "--store", store, "--name", "theirs")
    assert status == 1 and "'theirs' that vevuvuviriv did not write" in err, err
    status, _, err = run(capsysbinary, "search", "x", "--store", store, "--name", "theirs")
    assert status == 1 and "did not write" in err, err
    assert "theirs" in collections(store)[0]  # never touched

    client = pymilvus.MilvusClient(str(store))
    client.alter_collection_properties(model, {"vevuvuviriv.build": "another"})
    client.close()
    status, _, err = run(capsysbinary, "search", "博物馆", "--store", store)
    assert status == 1 and "has no model that matches its documents" in err, err
    client = pymilvus.MilvusClient(str(store))
    client.drop_collection(model)
    client.close()
    status, _, err = run(capsysbinary, "search", "博物馆", "--store", store)
    assert status == 1 and "has no model that matches its documents" in err, err


def test_credentials_never_appear(capsysbinary, monkeypatch, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text("fi1e-secret\n", encoding="utf-8")
    monkeypatch.setenv("VEVUVUVIRIV_TOKEN", "env-secret")
    for extra in ([], ["--token-file", token_file], ["--token", "arg-secret"]):
        argv = ["search", "x", "--uri", "http://root:pw-secret@127.0.0.1:1", *extra]
        status, out, err = run(capsysbinary, *argv)
        assert status == 1 and "cannot open the store http://127.0.0.1:1" in err, err
        assert "secret" not in out + err


def cli(*argv):
    """Runs the command in a process of its own; returns (exit status, stdout, stderr)."""
    done = subprocess.run(
        [sys.executable, "-m", "vevuvuviriv_cli", *map(str, argv)], capture_output=True
    )
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.fixture()
def own_store(tmp_path, docs):
    """A store indexed by another process (this one keeps no lock on it)."""
    path = tmp_path / "own.db"
    status, _, err = cli("index", "-q", docs, "--store", path)
    assert status == 0, err
    return path


@pytest.mark.parametrize("failing", ["insert", "switch"])
def test_what_a_failed_build_could_not_drop_goes_with_the_next_run(
    capsysbinary, monkeypatch, tmp_path, docs, failing
):
    """A build that fails and cannot drop its collections leaves them marked as building
    (a failed insert) or complete but never reached by the index name (a failed switch);
    the next run on the store drops both kinds, and only those."""
    from vevuvuviriv_pipeline import PipelineError
    from vevuvuviriv_pipeline.stores.milvus import build as store_module

    path = tmp_path / "failed.db"
    assert run(capsysbinary, "index", "-q", docs, "--store", path)[0] == 0
    assert run(capsysbinary, "index", "-q", docs, "--store", path, "--name", "other")[0] == 0
    kept = collections(path)[0]

    def fail(*args, **kwargs):
        raise PipelineError("the store went away")

    with monkeypatch.context() as patch:
        patch.setattr(store_module.Build, "_drop", lambda self, name: None)
        if failing == "insert":
            patch.setattr(store_module, "insert_documents", fail)
        else:
            patch.setattr(store_module.Build, "_switch", fail)
        status, _, err = run(capsysbinary, "index", docs, "--store", path)
        assert (status, err) == (1, "vevuvuviriv: error: the store went away\n")
    left = collections(path)[0]
    assert len(left) == len(kept) + (1 if failing == "insert" else 2)
    assert run(capsysbinary, "index", "-q", docs, "--store", path)[0] == 0
    after = collections(path)[0]
    assert len(after) == len(kept) and not (set(left) - set(kept)) & set(after)
    assert [name for name in kept if name.startswith("other_")] == [
        name for name in after if name.startswith("other_")
    ]  # another index name is never touched


@pytest.fixture()
def read_only(tmp_path, docs):
    """A folder holding an indexed store, then made read-only (a remounted tmpfs as root, whom
    permissions do not stop; a folder without write permission otherwise)."""
    if os.geteuid() != 0:
        folder = tmp_path / "ro"
        folder.mkdir()
        assert cli("index", "-q", docs, "--store", folder / "s.db")[0] == 0
        os.chmod(folder / "s.db", 0o555)
        os.chmod(folder, 0o555)
        yield folder
        os.chmod(folder, 0o755)
        os.chmod(folder / "s.db", 0o755)
        return
    folder = tmp_path / "fs"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)])
    if mounted.returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    try:
        assert cli("index", "-q", docs, "--store", folder / "s.db")[0] == 0
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def test_a_read_only_store_is_named_in_one_line(capsysbinary, docs, read_only):
    cases = [
        (["search", "博物馆", "--store", read_only / "s.db"], "s.db"),
        (["index", docs, "--store", read_only / "s.db"], "s.db"),
        (["index", docs, "--store", read_only / "new.db"], str(read_only)),
    ]
    for argv, unwritable in cases:
        status, out, err = run(capsysbinary, *argv)
        store = argv[argv.index("--store") + 1]
        assert (status, out) == (1, ""), err
        assert err.startswith(f"vevuvuviriv: error: cannot open the store {store}: "), err
        assert err.endswith(" is read-only\n") and err.count("\n") == 1, err
        assert unwritable in err.split(": ", 2)[2], err
    # --debug adds the traceback and the store library's log before the same line.
    status, _, err = run(capsysbinary, *cases[0][0], "--debug")
    assert status == 1 and "Traceback (most recent call last)" in err
    assert err.splitlines()[-1].endswith(" is read-only")


def test_a_store_in_use_is_told_by_its_lock_whoever_holds_it(capsysbinary, own_store):
    import fcntl

    fd = os.open(own_store / "LOCK", os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        status, out, err = run(capsysbinary, "search", "博物馆", "--store", own_store)
    finally:
        os.close(fd)
    assert (status, err) == (
        1,
        f"vevuvuviriv: error: the store is in use by another process: {own_store}\n",
    )


CORPUS = [
    {"_id": 'a"1"\\', "text": "北京的博物馆很多"},  # what a filter's literal must escape
    {"_id": "b", "text": "今天天气很好"},
    {"_id": "c", "text": "我们去公园散步"},
]


def jsonl(path, records):
    path.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records), "utf-8")
    return path


def hits(capsysbinary, store, query):
    status, out, err = run(capsysbinary, "search", "--json", query, "--store", store, "-k", "9")
    assert status == 0, err
    records = [json.loads(line) for line in out.splitlines()]
    return [(r["docid"], r["text"], r["score"]) for r in records if r["rank"] is not None]


def model_of(path):
    from vevuvuviriv_pipeline import MilvusStore

    return MilvusStore(str(path)).open_collection().model_json


def test_add_and_delete_go_in_place_with_the_stored_model(capsysbinary, tmp_path):
    store = tmp_path / "store.db"
    status, _, err = run(
        capsysbinary, "index", jsonl(tmp_path / "c.jsonl", CORPUS), "--store", store
    )
    assert status == 0, err
    model, park = model_of(store), hits(capsysbinary, store, "公园")
    more = [{"_id": "b", "text": "明天天气不好"}, {"_id": "d", "text": "博物馆今天关门"}]
    status, _, err = run(capsysbinary, "add", jsonl(tmp_path / "m.jsonl", more), "--store", store)
    assert status == 0 and err.startswith("added 2 documents (2 lines, 1 of them replacing"), err
    assert model_of(store) == model  # the statistics do not move
    assert hits(capsysbinary, store, "公园") == park  # nor the old documents' scores
    assert [h[:2] for h in hits(capsysbinary, store, "天气")] == [("b", "明天天气不好")]
    assert sorted(h[0] for h in hits(capsysbinary, store, "博物馆")) == [CORPUS[0]["_id"], "d"]

    status, _, err = run(capsysbinary, "delete", CORPUS[0]["_id"], "zz", "d", "--store", store)
    assert status == 3 and err.count("\n") == 1, err
    assert err.startswith("deleted 2 documents from ") and "1 of 3 ids found no document" in err
    assert hits(capsysbinary, store, "博物馆") == []
    assert run(capsysbinary, "delete", "b", "--store", store)[0] == 0
    assert hits(capsysbinary, store, "天气") == []


def test_plain_lines_are_added_after_the_last_and_deleted_by_position(
    capsysbinary, tmp_path, docs, store
):
    more = tmp_path / "more.txt"
    more.write_text("博物馆今天关门\n明天去公园\n", encoding="utf-8")
    assert run(capsysbinary, "add", more, "--store", store, "-q")[0] == 0
    status, out, _ = run(capsysbinary, "search", "--json", "博物馆", "--store", store)
    found = {(r["id"], r["file"], r["line"]) for r in map(json.loads, out.splitlines())}
    assert found == {(0, str(docs), 1), (4, str(docs), 5), (len(DOCS), str(more), 1)}
    status, _, err = run(capsysbinary, "delete", "0", str(len(DOCS)), "--store", store)
    assert status == 0 and err.startswith("deleted 2 documents"), err
    status, out, _ = run(capsysbinary, "search", "--json", "博物馆", "--store", store)
    assert [json.loads(line)["id"] for line in out.splitlines()] == [4]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["add", "--no-bigrams"], "cuts its documents with bigrams True, not bigrams False"),
        (["add", "--no-search-cut"], "mode 'search', not mode 'default'"),
        (["delete"], "no id to delete"),
    ],
)
def test_changes_refused_in_one_line_change_nothing(
    capsysbinary, tmp_path, docs, store, argv, message
):
    before = hits(capsysbinary, store, "博物馆")
    extra = [docs] if argv[0] == "add" else []
    status, out, err = run(capsysbinary, *argv, *extra, "--store", store)
    assert (status, out) == (1, "") and err.count("\n") == 1 and message in err, err
    assert hits(capsysbinary, store, "博物馆") == before


def test_delete_on_a_store_without_keys_is_one_line_and_changes_nothing(
    capsysbinary, monkeypatch, tmp_path, docs
):
    """A store written before documents kept the user's ids (no "key" field) cannot tell which
    documents an id names."""
    from vevuvuviriv_pipeline.stores.milvus import build as milvus

    schema, column_insert = milvus._schema, milvus._column_insert

    def keyless_schema(client, text):
        made, index = schema(client, text)
        made.fields[:] = [field for field in made.fields if field.name != "key"]
        return made, index

    def keyless_insert(client):
        insert = column_insert(client)
        if insert is None:
            pytest.skip("this pymilvus has no column insert to leave the key out of")
        return lambda client, name, columns: insert(
            client, name, {k: v for k, v in columns.items() if k != "key"}
        )

    store = tmp_path / "store.db"
    with monkeypatch.context() as patch:
        patch.setattr(milvus, "_schema", keyless_schema)
        patch.setattr(milvus, "_column_insert", keyless_insert)
        assert run(capsysbinary, "index", docs, "--store", store, "-q")[0] == 0
    before = hits(capsysbinary, store, "博物馆")
    assert before
    status, out, err = run(capsysbinary, "delete", "0", "1", "--store", store)
    assert (status, out) == (1, "") and err.count("\n") == 1, err
    assert "keeps no ids of its documents" in err and "run index again" in err
    assert hits(capsysbinary, store, "博物馆") == before


def test_help_says_milvus_keeps_its_model(capsys):
    from vevuvuviriv_cli import main

    with pytest.raises(SystemExit):
        main(["add", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "encoded with the stored model: its statistics do not move" in text
