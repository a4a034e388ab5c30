"""The vevuvuviriv command: cut, train, scan, encode and demo on real files."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import vevuvuviriv
import vevuvuviriv_cli.cli as cli
import vevuvuviriv_cli.options as cli_options
import vevuvuviriv_cli.textio as textio
from support import DOCS, run
from vevuvuviriv_cli import main
from vevuvuviriv_cli.commands import common, service
from vevuvuviriv_data import default_paths


@pytest.fixture()
def model(tmp_path, docs, capsysbinary):
    path = tmp_path / "model.json"
    status, _, err = run(capsysbinary, "train", docs, path)
    assert status == 0, err
    return path


def test_cut_reads_arguments_files_and_stdin(tmp_path, capsysbinary, monkeypatch, default_jieba):
    jieba = default_jieba
    text = "今天天气不错，我们去公园散步吧。"
    words = " ".join(w for w in jieba.cut(text) if not w.isspace())
    search_words = " ".join(jieba.cut_for_search("北京大学的图书馆"))

    status, out, _ = run(capsysbinary, "cut", text, "北京大学的图书馆")
    assert status == 0
    assert out == words + "\n" + " ".join(jieba.cut("北京大学的图书馆")) + "\n"

    status, out, _ = run(capsysbinary, "cut", "--search-cut", "北京大学的图书馆")
    assert out == search_words + "\n"

    # CRLF line ends, an empty line kept as an empty output line, a line of spaces.
    path = tmp_path / "in.txt"
    path.write_bytes(f"{text}\r\n\r\n   \nabc 123\n".encode())
    status, out, _ = run(capsysbinary, "cut", "-f", path)
    assert (status, out) == (0, f"{words}\n\n\nabc 123\n")

    status, out, _ = run(capsysbinary, "cut", stdin=text.encode() + b"\n", monkeypatch=monkeypatch)
    assert (status, out) == (0, words + "\n")

    status, out, _ = run(capsysbinary, "cut", "-d", "/", "abc 123")
    assert out == "abc/123\n"

    user_dict = tmp_path / "user.txt"
    user_dict.write_text("光伏板\n", encoding="utf-8")
    status, out, _ = run(capsysbinary, "cut", "--user-dict", f"{user_dict};", "屋顶上的光伏板")
    assert status == 0 and "光伏板" in out.split()


def test_empty_inputs(tmp_path, capsysbinary, docs):
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    model = tmp_path / "empty-model.json"

    assert run(capsysbinary, "cut", "-f", empty) == (0, "", "")
    status, out, err = run(capsysbinary, "train", empty, model)
    assert status == 0 and "trained on 0 documents" in err and "warning" in err
    assert json.loads(model.read_text(encoding="utf-8"))["_doc_count"] == 0

    # A model without documents cannot weigh anything: a clear error, not a traceback.
    status, out, err = run(capsysbinary, "scan", model, empty, "北京")
    assert status == 1 and "holds no documents" in err and "Traceback" not in err
    # Encoding an empty collection needs no weights at all.
    assert run(capsysbinary, "encode", model, empty)[:2] == (0, "")
    # Encoding documents with such a model fails the same way, on the first line with a word.
    status, out, err = run(capsysbinary, "encode", model, docs)
    assert status == 1 and "holds no documents" in err and len(err.splitlines()) == 1


def test_invalid_utf8_is_reported_with_file_and_line(tmp_path, capsysbinary, model):
    bad = tmp_path / "bad.txt"
    bad.write_bytes("第一行\n第二行\n".encode() + b"ab\xe4\xb8 cd\n")
    bad_model = tmp_path / "bad-model.json"
    bad_model.write_bytes(b'{\n  "_b" : 0.75,\n  "_k1" : \xff\n}')
    cases = [
        (["cut", "-f", bad], f"{bad}:3: invalid UTF-8 (byte 0xe4 at byte 3 of the line)"),
        (["train", bad, tmp_path / "m.json"], f"{bad}:3: invalid UTF-8"),
        (["scan", model, bad, "北京"], f"{bad}:3: invalid UTF-8"),
        (["encode", model, bad], f"{bad}:3: invalid UTF-8"),
        (["scan", bad_model, bad, "北京"], f"{bad_model}:3: invalid UTF-8 (byte 0xff"),
    ]
    for argv, message in cases:
        status, _, err = run(capsysbinary, *argv)
        assert status == 1, argv
        assert f"vevuvuviriv: error: {message}" in err, (argv, err)
        assert "Traceback" not in err, argv
    assert not (tmp_path / "m.json").exists()  # nothing written for a failed train


def test_user_mistakes_give_one_clear_error(tmp_path, capsysbinary, docs, model):
    not_model = tmp_path / "not-model.json"
    not_model.write_text("{}", encoding="utf-8")
    blank = tmp_path / "blank.json"
    blank.write_text("\n", encoding="utf-8")
    cases = [
        (["cut", "-f", tmp_path / "missing.txt"], "cannot read"),
        (["train", tmp_path / "missing.txt", tmp_path / "m.json"], "cannot read"),
        (["index", tmp_path / "missing.txt", "--index", tmp_path / "i"], "cannot read"),
        (["index", tmp_path / "missing.json", "--index", tmp_path / "i"], "cannot read"),
        (["train", docs, tmp_path / "no-such-dir" / "m.json"], "cannot write"),
        (["scan", tmp_path / "missing.json", docs, "北京"], "cannot read"),
        (["scan", not_model, docs, "北京"], "not a model written by train"),
        (["encode", blank, docs], "empty file, not a model"),
        (["scan", model, docs, "的，。"], "has no words to search for"),
        (["scan", model, docs, "北京", "-k", "0"], "--top must be at least 1"),
        (["cut", "--user-dict", tmp_path / "missing.dict", "北京"], "user dictionary"),
        (["cut", "--data-dir", tmp_path, "北京"], f"cannot read dictionary {tmp_path}"),
    ]
    for argv, message in cases:
        status, out, err = run(capsysbinary, *argv)
        assert status == 1, (argv, err)
        assert err.startswith("vevuvuviriv: error: ") and message in err, (argv, err)
        assert "Traceback" not in err, argv


def test_unusable_data_gives_one_line_without_the_engine_log(tmp_path, capfdbinary):
    # The segmenter logs a FATAL line before refusing a file; the command says it once.
    paths = default_paths()
    second = tmp_path / "second.dict"
    cases = [
        (["--user-dict", f"{paths['dict_path']};{second}"], f"user dictionary {second}"),
        (["--data-dir", tmp_path / "none"], "cannot read dictionary"),
    ]
    for options, message in cases:
        assert main(["cut", *map(str, options), "北京"]) == 1
        err = capfdbinary.readouterr().err.decode("utf-8")
        assert err.count("\n") == 1 and err.startswith("vevuvuviriv: error: cannot read"), err
        assert message in err and "No such file or directory" in err, err


@pytest.mark.parametrize(
    ("stop_file", "expected"),
    [
        (b"the\n\n", {"the", ""}),  # an empty line is the empty word
        (b"a\r\nb", {"a\r", "b"}),  # kept as read: no trimming, no line after the last
        (b"", set()),
        (b"\n", {""}),
        (b"x\xff\n", {"x\udcff"}),  # not UTF-8: a word no cut can produce
    ],
)
def test_stop_words_are_the_lines_the_engine_reads(tmp_path, stop_file, expected):
    from vevuvuviriv_pipeline.tokens import read_stop_words

    path = tmp_path / "stop.txt"
    path.write_bytes(stop_file)
    assert read_stop_words(str(path)) == expected


def test_stop_words_with_crlf_drop_nothing(tmp_path, capsysbinary, docs):
    # With CRLF lines the engine's stop words end in a carriage return, so no word matches.
    for name in ("dict.txt", "hmm_model.txt", "idf.txt"):
        shutil.copy(
            default_paths()[
                {"dict.txt": "dict_path", "hmm_model.txt": "hmm_path", "idf.txt": "idf_path"}[name]
            ],
            tmp_path / name,
        )
    (tmp_path / "stop_words.txt").write_bytes(b"\xe7\x9a\x84\r\n")  # "的" + CR LF
    model = tmp_path / "crlf.json"
    assert run(capsysbinary, "train", "--data-dir", tmp_path, docs, model)[0] == 0
    assert "的" in json.loads(model.read_text(encoding="utf-8"))["_doc_token_frequency"]
    (tmp_path / "stop_words.txt").write_bytes(b"\xe7\x9a\x84\n")
    assert run(capsysbinary, "train", "--data-dir", tmp_path, docs, model)[0] == 0
    assert "的" not in json.loads(model.read_text(encoding="utf-8"))["_doc_token_frequency"]


def test_train_then_scan_ranks_by_bm25_dot_product(tmp_path, capsysbinary, docs, model):
    stored = json.loads(model.read_text(encoding="utf-8"))
    assert stored["_doc_count"] == 4  # the empty line is not a document

    status, out, err = run(capsysbinary, "scan", model, docs, "博物馆", "-k", "5")
    assert status == 0, err
    rows = [line.split("\t") for line in out.splitlines()]
    assert sorted(r[2] for r in rows) == ["line 1", "line 5"]
    assert [r[0] for r in rows] == ["1", "2"]
    assert float(rows[0][1]) >= float(rows[1][1]) > 0

    # Each printed score is the dot product of the module's query and document weights.
    tokenizer = common.tokenizer_from(cli_options.parse(["scan", str(model), str(docs), "x"]))
    bm25 = vevuvuviriv.BM25()
    bm25.load(model.read_text(encoding="utf-8"))
    query = bm25.encode_query(tokenizer.tokens("博物馆"))
    for _rank, printed, line, text in rows:
        assert text == DOCS[int(line.split()[1]) - 1]
        document = bm25.encode_document(tokenizer.tokens(text))
        assert printed == f"{sum(w * document.get(t, 0.0) for t, w in query.items()):.4f}"

    status, out, _ = run(capsysbinary, "scan", model, docs, "博物馆", "-k", "1")
    assert len(out.splitlines()) == 1
    status, out, err = run(capsysbinary, "scan", model, docs, "火星")
    assert (status, out) == (0, "") and "no document matches" in err


def test_encode_writes_one_json_line_per_input_line(capsysbinary, docs, model):
    status, out, _ = run(capsysbinary, "encode", model, docs)
    records = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and [r["line"] for r in records] == [1, 2, 3, 4, 5]
    assert records[2]["vector"] == {}
    assert all(0 < w <= 1 for r in records for w in r["vector"].values())
    assert "博物馆" in records[0]["vector"] and "的" not in records[1]["vector"]

    status, out, _ = run(capsysbinary, "encode", "--query", model, docs)
    for record in map(json.loads, out.splitlines()):
        if record["vector"]:
            assert sum(record["vector"].values()) == pytest.approx(1.0)


def test_very_long_lines(tmp_path, capsysbinary):
    sentence = "今天的天气很好，我们去公园散步。"
    long_line = sentence * 20_000  # 300,000 characters on one line
    path = tmp_path / "long.txt"
    path.write_text(long_line + "\n" + sentence + "\n", encoding="utf-8")
    model = tmp_path / "model.json"

    status, out, _ = run(capsysbinary, "cut", "-f", path)
    lines = out.split("\n")
    assert status == 0 and len(lines) == 3 and lines[0].replace(" ", "") == long_line

    assert run(capsysbinary, "train", path, model)[0] == 0
    status, out, _ = run(capsysbinary, "scan", model, path, "公园", "--width", "10")
    rows = {line.split("\t")[2]: line.split("\t")[3] for line in out.splitlines()}
    assert status == 0 and rows == {"line 1": long_line[:9] + "…", "line 2": sentence[:9] + "…"}


def test_progress_goes_to_stderr_for_slow_inputs(docs, tmp_path, capsysbinary, monkeypatch):
    monkeypatch.setattr(textio, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(textio, "PROGRESS_INTERVAL", 0.0)
    status, out, err = run(capsysbinary, "cut", "-f", docs)
    assert status == 0 and len(out.splitlines()) == len(DOCS)
    assert "vevuvuviriv cut: 1 lines (" in err and f"{len(DOCS)} lines in" in err
    assert run(capsysbinary, "cut", "-q", "-f", docs)[2] == ""


def test_demo_indexes_the_sample_and_prints_ranked_results(capsysbinary):
    status, out, err = run(capsysbinary, "demo")
    assert status == 0, err
    assert "Indexed" in out and out.count("query: ") == len(service.DEMO_QUERIES)
    assert "  1. " in out
    sample = service.SAMPLE_DOCS.read_text(encoding="utf-8").split("\n")
    assert 24 <= len([line for line in sample if line]) <= 60

    status, out, _ = run(capsysbinary, "demo", "博物馆")
    assert status == 0 and out.count("query: ") == 1 and "博物馆" in out.split("query:")[1]


def test_console_script_exit_codes():
    script = shutil.which("vevuvuviriv", path=str(Path(sys.executable).parent))
    command = [script] if script else [sys.executable, "-m", "vevuvuviriv_cli"]
    env = dict(os.environ, LC_ALL="C")
    ok = subprocess.run([*command, "cut", "北京大学"], capture_output=True, env=env, check=False)
    assert ok.returncode == 0 and ok.stdout.decode("utf-8") == "北京 大学\n"
    usage = subprocess.run([*command, "frobnicate"], capture_output=True, check=False)
    assert usage.returncode == 2 and b"invalid choice" in usage.stderr
    missing = subprocess.run(
        [*command, "cut", "-f", "/nonexistent/file.txt"], capture_output=True, check=False
    )
    assert missing.returncode == 1 and b"Traceback" not in missing.stderr


# Numeric options out of range: refused before the command reads, indexes or writes anything
# (demo used to index the whole sample before it refused -k 0).
NUMBER_MISTAKES = [
    (["demo", "-k", "0"], "--top must be at least 1, not 0"),
    (["demo", "--k1", "1e40"], "--k1 must be between 0 and 3.32307e+35, not 1e+40"),
    (["demo", "--b", "-0.5"], "--b must be between 0 and 1, not -0.5"),
    (["demo", "--width", "-3"], "--width must be at least 0, not -3"),
    (["index", "{docs}", "--k1", "1e45"], "--k1 must be between 0 and 3.32307e+35, not 1e+45"),
    (["index", "{docs}", "--k1", "nan"], "--k1 must be between 0 and 3.32307e+35, not nan"),
    (["index", "{docs}", "--workers", "-1"], "--workers must be at least 1, not -1"),
    (["search", "北京", "-k", "-2"], "--top must be at least 1, not -2"),
    (["train", "{docs}", "{tmp}/m.json", "--b", "1.5"], "--b must be between 0 and 1, not 1.5"),
]


@pytest.mark.parametrize(("argv", "message"), NUMBER_MISTAKES)
def test_numeric_options_are_refused_before_any_work(
    tmp_path, capsysbinary, monkeypatch, docs, argv, message
):
    def no_work(*args, **kwargs):
        raise AssertionError("work started before the options were checked")

    monkeypatch.setattr(cli, "command", no_work)  # what finds the command's code
    monkeypatch.chdir(tmp_path)
    argv = [a.format(docs=docs, tmp=tmp_path) for a in argv]
    status, out, err = run(capsysbinary, *argv)
    assert (status, out, err) == (1, "", f"vevuvuviriv: error: {message}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["docs.txt"]


def test_the_summary_stages_add_up_to_the_total(tmp_path, capsysbinary, monkeypatch, docs):
    monkeypatch.chdir(tmp_path)
    status, _, err = run(capsysbinary, "index", docs)
    assert status == 0, err
    head, _, stages = err.splitlines()[0].rpartition(" s (")
    total = float(head.rsplit(" in ", 1)[1])
    named = dict(stage.rsplit(" ", 2)[:2] for stage in stages.rstrip(")").split(", "))
    stages = {"load", "open store", "list inputs", "read and count", "finish"}
    assert stages | {"other"} <= set(named), err
    # Each figure is rounded to 0.1 s: the sum is within half a unit of each of them.
    assert abs(sum(map(float, named.values())) - total) <= 0.05 * (len(named) + 1), err


def test_a_worker_failure_is_one_line_even_from_the_workers(tmp_path):
    """The workers' own log (Dask's "Compute Failed" block) stays off standard error."""
    pytest.importorskip("distributed")
    bad = tmp_path / "bad.txt"
    bad.write_bytes("第一行\n".encode() + b"ab\xe4\xb8 cd\n")
    command = [sys.executable, "-m", "vevuvuviriv_cli", "index", "--workers", "2"]
    for extra in (["-q"], []):
        done = subprocess.run(
            [*command, *extra, str(bad), "--index", str(tmp_path / "idx")],
            capture_output=True,
            check=False,
        )
        err = done.stderr.decode("utf-8")
        assert done.returncode == 1, err
        assert (
            err == f"vevuvuviriv: error: {bad}:2: invalid UTF-8 (byte 0xe4 at byte 3 of the line)\n"
        )


def _command(*argv, **options):
    """Runs the command in a child process; returns (exit status, stdout bytes, stderr text)."""
    command = [sys.executable, "-m", "vevuvuviriv_cli"]
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    done = subprocess.run([*command, *argv], check=False, **options)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        (["add", "{more}"], 0, "added 2 documents (2 lines) to index in "),
        (["delete", "1", "7", "x"], 3, "deleted 2 documents from index; 1 of 3 ids found no "),
    ],
    ids=["add", "delete"],
)
def test_a_change_run_as_the_program_ends_with_its_output_whole(tmp_path, argv, status, message):
    """add and delete of a local index end their process without the interpreter's teardown:
    read through pipes (the streams block-buffered, as a user's are), the summary line and the
    exit status come whole, and the change is committed."""
    docs, more = tmp_path / "docs.txt", tmp_path / "more.txt"
    docs.write_text("".join(f"北京 第{n}行\n" for n in range(10)), encoding="utf-8")
    more.write_text("上海的博物馆\n北京的新公园\n", encoding="utf-8")
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    assert _command("index", "-q", docs, "--index", "index", cwd=tmp_path, env=env)[0] == 0
    argv = [a.replace("{more}", str(more)) for a in argv]
    done = _command(*argv, "--index", "index", cwd=tmp_path, env=env)
    assert done[:2] == (status, b"") and done[2].startswith(message), done
    assert done[2].count("\n") == 1 and done[2].endswith("\n")
    found = _command("search", "北京", "-k", "20", "--index", "index", cwd=tmp_path, env=env)
    hits = found[1].decode("utf-8").count("北京")
    assert found[0] == 0 and hits == (11 if argv[0] == "add" else 8)


# Bytes that are not UTF-8 where text is expected: refused by their bytes before any work.
BAD_ARGUMENTS = [
    (["search", b"\xb1\xb1"], "argument 2 (\\xb1\\xb1) is not UTF-8"),
    (["index", "{docs}", "--index", b"idx\xb1"], "argument 4 (idx\\xb1) is not UTF-8"),
    (["index", b"\xb1.txt"], "argument 2 (\\xb1.txt) is not UTF-8"),
]


@pytest.mark.parametrize(("argv", "message"), BAD_ARGUMENTS)
def test_arguments_that_are_not_utf8_are_refused_in_one_line(tmp_path, docs, argv, message):
    argv = [a.replace("{docs}", str(docs)) if isinstance(a, str) else a for a in argv]
    status, out, err = _command(*argv, cwd=tmp_path)
    assert (status, out, err) == (
        1,
        b"",
        f"vevuvuviriv: error: {message}; rename the file or "
        "convert the text (for example with convmv or iconv)\n",
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["docs.txt"]


@pytest.fixture()
def index_and_run(tmp_path, capsysbinary):
    """An index of 300 documents in tmp_path/index and a run of 200 hits, tmp_path/run.trec."""
    docs = tmp_path / "many.txt"
    docs.write_text("".join(f"北京 第{n}行\n" for n in range(300)), encoding="utf-8")
    where = ["--index", tmp_path / "index"]
    assert run(capsysbinary, "index", "-q", docs, *where)[0] == 0
    argv = ["search", "北京", "-k", 200, "--output-format", "trec", *where]
    status, out, _ = run(capsysbinary, *argv)
    (tmp_path / "run.trec").write_text(out, encoding="utf-8")
    (tmp_path / "qrels.tsv").write_text("1\t0\t1\n", encoding="utf-8")
    return tmp_path


OUTPUTS = [
    ["search", "北京", "-k", "200", "--index", "index"],
    ["search", "北京", "-k", "200", "--index", "index", "--output-format", "trec"],
    ["eval", "--qrels", "qrels.tsv", "run.trec"],
]


@pytest.mark.parametrize("argv", OUTPUTS)
def test_output_to_a_full_disk_is_one_line(index_and_run, argv):
    if "eval" in argv:
        pytest.importorskip("ir_measures")
    with open("/dev/full", "wb") as full:
        status, _, err = _command(*argv, cwd=index_and_run, stdout=full)
    assert (status, err) == (
        1,
        "vevuvuviriv: error: cannot write the output: No space left on device\n",
    )


@pytest.mark.parametrize("append", [False, True])
def test_a_run_file_cut_short_by_a_full_disk_is_removed_again(index_and_run, append):
    """Output stopped by the file size limit (as a full disk stops it): the file is cut back to
    what it held before, so that no partial run is left as if it were complete."""
    import resource
    import signal

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

    target = index_and_run / "out.trec"
    target.write_bytes(b"before\n" if append else b"")
    argv = ["search", "北京", "-k", "200", "--index", "index", "--output-format", "trec"]
    with open(target, "ab" if append else "wb") as out:
        status, _, err = _command(*argv, cwd=index_and_run, stdout=out, preexec_fn=limited)
    assert (status, err) == (1, "vevuvuviriv: error: cannot write the output: File too large\n")
    assert target.read_bytes() == (b"before\n" if append else b"")


def test_text_output_shows_control_characters_as_escapes(tmp_path, capsysbinary):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("北京\n故宫\t博物院\x01", encoding="utf-8")
    where = ["--index", tmp_path / "index"]
    assert run(capsysbinary, "index", "-q", corpus, *where)[0] == 0
    status, out, _ = run(capsysbinary, "search", "故宫", *where)
    assert (status, out) == (0, "1\t" + out.split("\t")[1] + "\ta.txt\t北京\\n故宫\\t博物院\\x01\n")


@pytest.fixture()
def user_dict_index(tmp_path, capsysbinary):
    """An index of tmp_path/index built with the user dictionary tmp_path/user.dict, which
    makes 云计算 one word; returns tmp_path."""
    docs = tmp_path / "d.txt"
    docs.write_text("云计算是新技术\n北京大学\n", encoding="utf-8")
    (tmp_path / "user.dict").write_text("云计算 5 n\n", encoding="utf-8")
    (tmp_path / "same.dict").write_text("云计算 5 n\n", encoding="utf-8")
    (tmp_path / "other.dict").write_text("云计 5 n\n", encoding="utf-8")
    argv = ["index", "-q", docs, "--user-dict", tmp_path / "user.dict"]
    assert run(capsysbinary, *argv, "--index", tmp_path / "index")[0] == 0
    return tmp_path


# A search after an index run with --user-dict: (options, file removed first, error or None).
DATA_AT_SEARCH = [
    ([], None, None),  # the stored user dictionary is read
    (["--user-dict", "same.dict"], None, None),  # the same content under another name
    (
        ["--user-dict", "other.dict"],
        None,
        "the user dictionary given ({tmp}/other.dict) differs from the one the index was built "
        "with ({tmp}/user.dict); give the data it was built with (--user-dict), or index again",
    ),
    (
        [],
        "user.dict",
        "the index was built with the user dictionary ({tmp}/user.dict), which cannot be read;",
    ),
    (["--data-dir", "{data}"], None, "the user dictionary given (none) differs"),
    (["--user-dict", "same.dict", "--data-dir", "{tmp}"], None, "cannot read dictionary"),
]


@pytest.mark.parametrize(("options", "removed", "error"), DATA_AT_SEARCH)
def test_search_cuts_with_the_data_the_index_was_built_with(
    user_dict_index, capsysbinary, monkeypatch, options, removed, error
):
    tmp = user_dict_index
    monkeypatch.chdir(tmp)
    data = str(Path(default_paths()["dict_path"]).parent)
    options = [o.format(tmp=tmp, data=data) for o in options]
    expected = run(capsysbinary, "search", "云计算", "--index", "index", "--user-dict", "user.dict")
    if removed:
        (tmp / removed).unlink()
    status, out, err = run(capsysbinary, "search", "云计算", "--index", "index", *options)
    if error is None:
        assert (status, out, err) == expected and out.startswith("1\t")
    else:
        assert (status, out) == (1, "")
        assert err.startswith("vevuvuviriv: error: " + error.format(tmp=tmp)), err


@pytest.mark.parametrize(
    "edit",
    [{"mode": 5}, {"bigrams": "yes"}, {"drop_stop_words": None}, {"data": 3}, {"data": {}}],
)
def test_a_meta_file_with_a_value_of_the_wrong_kind_is_damage(tmp_path, docs, capsysbinary, edit):
    assert run(capsysbinary, "index", "-q", docs, "--index", tmp_path / "index")[0] == 0
    index = tmp_path / "index"
    meta = index / (index / "CURRENT").read_text().strip()  # the commit file holds the meta data
    commit = json.loads(meta.read_text())
    del commit["crc32"]  # unsealed, as an earlier version wrote commits: the kinds are checked
    meta.write_text(json.dumps({**commit, "meta": {**commit["meta"], **edit}}), encoding="utf-8")
    status, out, err = _command("search", "北京", "--index", tmp_path / "index")
    name = next(iter(edit))
    assert (status, out) == (1, b"")
    assert err.startswith(f"vevuvuviriv: error: the index file {meta} is damaged (its {name!r} ")
    assert err.endswith("run vevuvuviriv index again\n") and err.count("\n") == 1


def test_skip_bad_warns_of_what_it_skipped_even_when_quiet(tmp_path, capsysbinary):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "a.txt").write_text("北京", encoding="utf-8")
    (corpus / "\udcb1.txt").write_text("北京", encoding="utf-8")
    where = ["--index", tmp_path / "index"]
    status, _, err = run(capsysbinary, "index", "-q", corpus, *where)
    assert status == 1 and "\\xb1.txt is not UTF-8" in err
    status, _, err = run(capsysbinary, "index", "-q", "--skip-bad", corpus, *where)
    assert (status, err) == (
        0,
        "vevuvuviriv index: warning: skipped 1 bad record(s) or file(s), indexed as no "
        f"document (one of them: {corpus}: the file name \\xb1.txt is not UTF-8, and a file's "
        "name is its document's id; rename it)\n",
    )


def test_listing_a_folder_shows_progress_and_counts_in_the_summary(
    tmp_path, capsysbinary, monkeypatch
):
    monkeypatch.setattr(textio, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(textio, "PROGRESS_INTERVAL", 0.0)
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for n in range(30):
        (corpus / f"{n}.txt").write_text(f"北京 第{n}篇", encoding="utf-8")
    status, _, err = run(capsysbinary, "index", corpus, "--index", tmp_path / "index")
    assert status == 0, err
    assert (
        "vevuvuviriv index list: 1 files, " in err and "vevuvuviriv index list: 30 files in" in err
    )
    summary = err.splitlines()[-1]
    assert summary.startswith("indexed 30 documents") and ", list inputs " in summary


# A model file whose b or k1 lies outside what training takes weighs documents negatively or
# without bound: refused where it is loaded, by the model commands and by search alike.
OUT_OF_RANGE = [
    ("_b", 7.0, "its b must be between 0 and 1, not 7"),
    ("_k1", -1.0, "its k1 must be between 0 and 3.32307e+35, not -1"),
]


@pytest.mark.parametrize(("member", "value", "message"), OUT_OF_RANGE)
def test_a_model_with_b_or_k1_out_of_range_is_refused(
    tmp_path, docs, model, capsysbinary, member, value, message
):
    edited = tmp_path / "edited.json"
    edited.write_text(json.dumps({**json.loads(model.read_text()), member: value}), "utf-8")
    status, out, err = _command("scan", edited, docs, "北京")
    assert (status, out) == (1, b"")
    assert err == f"vevuvuviriv: error: {edited}: not a model written by train ({message})\n"
    assert run(capsysbinary, "index", "-q", docs, "--index", tmp_path / "index")[0] == 0
    (built,) = (tmp_path / "index").glob("model-*.json")
    built.write_text(json.dumps({**json.loads(built.read_text()), member: value}), "utf-8")
    status, out, err = _command("search", "北京", "--index", tmp_path / "index")
    assert (status, out) == (1, b"")
    assert err.startswith(f"vevuvuviriv: error: the index file {built} is damaged ({message})")


# Earlier spellings of options that now say what they choose: each parses as its new spelling
# and adds one note on stderr naming it.
OLD_SPELLINGS = [
    (["search", "x", "--format", "trec"], "--output-format trec"),
    (["index", "d.txt", "--format", "jsonl"], "--input-format jsonl"),
    (["add", "d.txt", "--format", "tsv"], "--input-format tsv"),
    (["index", "d.txt", "--mode", "cut"], "--no-search-cut"),
    (["train", "d", "m", "--mode", "search"], "--search-cut"),
    (["add", "d.txt", "--mode", "cut"], "--no-search-cut"),
    (["cut", "--search", "x"], "--search-cut"),
]


@pytest.mark.parametrize(("old", "new"), OLD_SPELLINGS)
def test_old_spellings_of_options_parse_as_the_new_ones_with_a_note(capsys, old, new):
    at = next(i for i, a in enumerate(old) if a in ("--format", "--mode", "--search"))
    given = old[at : at + (old[at] != "--search") + 1]
    respelled = [*old[:at], *new.split(), *old[at + len(given) :]]
    assert vars(cli_options.parse(old)) == vars(cli_options.parse(respelled))
    note = f"{' '.join(given)} is deprecated; use {new}"
    assert capsys.readouterr().err == f"vevuvuviriv: note: {note}\n"


def test_add_with_the_plain_cut_matches_an_index_made_with_it(tmp_path, capsysbinary, docs):
    """add compares the cut asked for with the index's in one vocabulary (the old --mode cut
    too): the plain cut is taken by a plain-cut index and refused by a search-cut one."""
    where = ["--index", tmp_path / "index"]
    assert run(capsysbinary, "index", "-q", "--no-search-cut", docs, *where)[0] == 0
    status, _, err = run(capsysbinary, "add", "-q", "--mode", "cut", docs, *where)
    assert (status, err) == (
        0,
        "vevuvuviriv: note: --mode cut is deprecated; use --no-search-cut\n",
    )
    status, _, err = run(capsysbinary, "add", "-q", "--search-cut", docs, *where)
    assert status == 1 and "mode 'default', not mode 'search'" in err, err


# What a command's process loads: run as the program (main() reading sys.argv), neither a
# search of a local index nor an add of a few plain lines to it nor a delete of positions
# imports numpy, and a command that does import it (an index) gets a single-threaded OpenBLAS
# unless the user chose otherwise; a caller of main(argv) keeps its environment. An add or a
# delete ends the program's process in main() (os._exit, its output flushed): the line is
# printed there too.
AS_PROGRAM = """
import os, sys
from vevuvuviriv_cli import main
def report(status):
    print(status, "numpy" in sys.modules, os.environ.get("OPENBLAS_NUM_THREADS"), flush=True)
leave = os._exit
os._exit = lambda status: (report(status), leave(status))
sys.argv = ["vevuvuviriv", *sys.argv[1:]]
report(main())
"""


@pytest.mark.parametrize(
    ("argv", "blas", "expected"),
    [
        (["search", "--index", "{idx}", "北京"], None, "0 False 1"),
        (["add", "{docs}", "--index", "{idx}"], None, "0 False 1"),
        (["delete", "--index", "{idx}", "0"], None, "0 False 1"),
        (["index", "{docs}", "--index", "{idx}-new"], None, "0 True 1"),
        (["index", "{docs}", "--index", "{idx}-new"], "2", "0 True 2"),
    ],
)
def test_a_command_loads_only_what_it_needs(tmp_path, docs, argv, blas, expected):
    idx = tmp_path / "idx"
    assert _command("index", str(docs), "--index", str(idx), "--quiet")[0] == 0
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if blas is not None:
        env["OPENBLAS_NUM_THREADS"] = blas
    argv = [a.format(idx=idx, docs=docs) for a in argv]
    done = subprocess.run(
        [sys.executable, "-c", AS_PROGRAM, *argv, "--quiet"],
        capture_output=True,
        env=env,
        check=False,
    )
    assert done.stdout.decode().splitlines()[-1] == expected, done.stderr.decode()


def test_main_with_arguments_keeps_the_callers_environment(capsysbinary, monkeypatch):
    monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    assert run(capsysbinary, "cut", "北京大学")[0] == 0
    assert "OPENBLAS_NUM_THREADS" not in os.environ


# Sends itself SIGINT while the command line is being read (the command's modules imported),
# as a Ctrl-C at a command's start does.
INTERRUPTED_WHILE_PARSING = """
import os, signal, sys
import vevuvuviriv_cli.cli as cli
real = cli.parse
def parse(argv):
    os.kill(os.getpid(), signal.SIGINT)
    return real(argv)
cli.parse = parse
sys.exit(cli.main())
"""


def test_a_ctrl_c_while_the_command_line_is_read_is_one_line(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_WHILE_PARSING, "add", "d.txt", "--index", "idx"],
        capture_output=True,
        cwd=tmp_path,
        check=False,
    )
    assert (done.returncode, done.stderr.decode()) == (130, "vevuvuviriv: interrupted\n")


# An add in a process of its own, which starts loading the default data before it reads its
# arguments, unless they may name other data: (options, status, error line or None).
ADD_WITH_DATA = [
    (["--user-dict", "user.dict"], 0, None),
    (["--user", "user.dict"], 0, None),  # an abbreviation argparse takes
    ([], 1, "vevuvuviriv: error: the user dictionary given (none) differs"),
]


@pytest.mark.parametrize(("options", "status", "error"), ADD_WITH_DATA)
def test_an_add_of_its_own_process_cuts_with_the_data_it_names(
    user_dict_index, options, status, error
):
    tmp = user_dict_index
    (tmp / "more.txt").write_text("云计算的未来\n", encoding="utf-8")
    argv = [sys.executable, "-m", "vevuvuviriv_cli", "add", "-q", "more.txt", "--index", "index"]
    done = subprocess.run(
        [*argv, *options], capture_output=True, cwd=tmp, check=False, encoding="utf-8"
    )
    assert done.returncode == status, done.stderr
    commit = json.loads(
        (tmp / "index" / (tmp / "index" / "CURRENT").read_text().strip()).read_text()
    )
    model = (tmp / "index" / commit["model"]).read_text(encoding="utf-8")
    if error is None:
        assert done.stderr == "" and '"云计算" : 2,' in model
    else:
        assert done.stderr.startswith(error) and '"云计算" : 1,' in model
