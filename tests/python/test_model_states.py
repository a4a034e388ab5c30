"""Model states that training could not produce are refused (load, unpickling, merge); model
files are standard JSON both ways; load's parser reports come as data; a live BM25 or Jieba is
never rebuilt in place; flags refuse None."""

import copy
import json
import math
import pickle
import shutil
from pathlib import Path

import pytest
import vevuvuviriv_pipeline as pl
from hypothesis import given, settings
from hypothesis import strategies as st
from vevuvuviriv import BM25, Jieba
from vevuvuviriv_cli import main
from vevuvuviriv_data import default_paths
from vevuvuviriv_pipeline import LocalIndex, Tokenizer


def model_text(count=2, average="2.500000", table='"a" : 2, "b" : 2, "c" : 1', **extra):
    """A model text as dump writes it (the small model by default), members replaced as given;
    `extra` members go in as they are (frequency='"documents"', b="1e400")."""
    members = {
        "_b": "0.750000",
        "_doc_count": str(count),
        "_doc_length_average": average,
        "_doc_token_frequency": "{" + table + "}",
        "_k1": "1.200000",
    }
    members.update({f"_{name}": value for name, value in extra.items()})
    return "{" + ", ".join(f'"{key}" : {value}' for key, value in sorted(members.items())) + "}"


def unpickle(text, average=2.5, total=5, b=0.75, k1=1.2):
    """Restores a BM25 from a state holding `text` and the scalars, as unpickling does."""
    blank = BM25.__new__(BM25)
    text = text if isinstance(text, bytes) else text.encode()
    blank.__setstate__((1, text, b, k1, average, total))
    return blank


# ---- States that training could not produce --------------------------------------------------

DOCUMENTS = '"documents"'

# (model text, the load message): each text holds one value no training leaves.
REFUSED_TEXTS = [
    (model_text(count=-1), "load doc_count failed"),
    (model_text(count=-(2**31)), "load doc_count failed"),
    (model_text(count=2**32 + 2), "load doc_count failed"),  # wrapped to 2 before
    (model_text(count=2**31), "load doc_count failed"),
    (model_text(table='"a" : -1'), "load doc_token_frequency failed"),
    (model_text(table='"a" : 0'), "load doc_token_frequency failed"),
    (model_text(table='"a" : 4294967297'), "load doc_token_frequency failed"),  # wrapped to 1
    (model_text(table='"a" : 6'), "load doc_token_frequency failed"),  # 2 documents of 2.5
    (model_text(table='"a" : 3', frequency=DOCUMENTS), "load doc_token_frequency failed"),
    (model_text(count=0, average="0.000000", table='"a" : 1'), "load doc_token_frequency failed"),
    (model_text(average="-2.500000"), "load doc_length_average failed"),
    (model_text(average="0.500000"), "load doc_length_average failed"),
    (model_text(average="1e400"), "load doc_length_average failed"),  # infinite
    (model_text(average="2147483648.000000"), "load doc_length_average failed"),
    (model_text(count=0, average="2.500000", table=""), "load doc_length_average failed"),
    (model_text(b="1e400"), "load b failed"),
    (model_text(b="-1e400"), "load b failed"),
    (model_text(k1="1e400"), "load k1 failed"),
]


@pytest.mark.parametrize(("text", "message"), REFUSED_TEXTS)
def test_load_and_unpickling_refuse_what_training_cannot_produce(text, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        BM25().load(text)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        unpickle(text)


@pytest.mark.parametrize(
    "text",
    [
        model_text(),
        model_text(count=0, average="0.000000", table=""),  # a fresh encoder's dump
        model_text(table='"a" : 2, "b" : 2', frequency=DOCUMENTS),
        model_text(table='"a" : 5'),  # 2.5 x 2 tokens: one token may be all of them
        model_text(count=2147483647, average="2147483647.000000", table='"a" : 2147483647'),
        model_text(b="-3.000000", k1="-1.000000"),  # the caller's parameters, any finite value
    ],
)
def test_what_training_can_produce_still_loads(text):
    BM25().load(text)
    model = BM25()
    model.load(text)
    assert pickle.loads(pickle.dumps(model)).__getstate__() == model.__getstate__()


@pytest.mark.parametrize(
    ("scalars", "message"),
    [
        ({"b": math.nan}, "^BM25 state: b is not finite$"),
        ({"k1": -math.inf}, "^BM25 state: k1 is not finite$"),
        ({"average": math.nan}, "^BM25 state: doc_length_average is not"),
        ({"average": -2.5, "total": -5}, "^BM25 state: doc_length_average is not"),
        ({"total": -5}, "^BM25 state: doc_length_total does not match"),
        ({"total": 2**62}, "^BM25 state: doc_length_total does not match"),
        ({"average": 2.5, "total": 9}, "^BM25 state: doc_length_total does not match"),
        ({"average": 2.0, "total": 4}, "^BM25 state: doc_token_frequency holds"),  # 4 < a
    ],
)
def test_unpickling_refuses_exact_scalars_training_cannot_leave(scalars, message):
    text = model_text(table='"a" : 5, "b" : 2')
    unpickle(text)  # the state a load of the text leaves
    with pytest.raises(ValueError, match=message):
        unpickle(text, **scalars)


def test_merge_refuses_statistics_a_load_into_a_trained_encoder_left():
    # Load merges the token table: a documents-mode encoder that had seen "x" in 3 documents
    # keeps that count under the 1 document of the text, which merge would spread.
    left = BM25(frequency="documents")
    left.train_many([["x"], ["x"], ["x"]])
    left.load(model_text(count=1, average="1.000000", table='"a" : 1', frequency=DOCUMENTS))
    other = BM25(frequency="documents")
    other.train(["a"])
    before = other.__getstate__()
    with pytest.raises(ValueError, match="^cannot merge: the other BM25's doc_token_frequency"):
        other.merge(left)
    with pytest.raises(ValueError, match="^cannot merge: this BM25's doc_token_frequency"):
        left.merge(other)
    assert other.__getstate__() == before


TOKENS = st.text("abc", min_size=1, max_size=2)


@settings(max_examples=300, deadline=None)
@given(
    frequency=st.sampled_from(["occurrences", "documents"]),
    count=st.integers(0, 6) | st.integers(-(2**33), 2**33),
    average=st.sampled_from([0.0, 1.0, 2.5, 7.25, 1e6, 2147483647.0, 0.5, -1.0]),
    table=st.dictionaries(TOKENS, st.integers(0, 8) | st.integers(-(2**33), 2**33), max_size=4),
    b=st.floats(0.0, 1.0),
    k1=st.floats(0.0, 3.0),
    documents=st.lists(st.lists(TOKENS | st.just("unseen"), max_size=6), min_size=1, max_size=3),
)
def test_every_accepted_state_encodes_to_finite_weights(
    frequency, count, average, table, b, k1, documents
):
    """Whatever state load accepts, with b in [0, 1] and k1 at least 0, every weight is finite;
    in documents mode query weights lie in (0, 1] and document weights in [0, 1]."""
    text = json.dumps(
        {
            "_b": 0.5,
            "_k1": 1.0,
            "_doc_count": count,
            "_doc_length_average": average,
            "_doc_token_frequency": table,
            "_frequency": frequency,
        }
    )
    model = BM25()
    try:
        model.load(text)
    except RuntimeError:
        return
    model.b(b)
    model.k1(k1)
    if count == 0:
        return  # nothing to encode with
    for tokens in documents:
        weights = [*model.encode_document(tokens).values(), *model.encode_query(tokens).values()]
        assert all(math.isfinite(w) for w in weights)
        if frequency == "documents":
            assert all(0.0 <= w <= 1.0 for w in model.encode_document(tokens).values())
            assert all(0.0 < w <= 1.0 for w in model.encode_query(tokens).values())
    for rows in (model.encode_documents(documents), model.encode_queries(documents)):
        assert all(math.isfinite(w) for w in rows.data)


# ---- Standard JSON both ways -------------------------------------------------------------------

ODD_TOKENS = ["a\x01b", "\x1b[0m", "\x00", "\x7f", "😀", "𠀋", "北京", '"', "\\", "\\u00e9", "\t"]


@pytest.mark.parametrize("ensure_ascii", [True, False])
@pytest.mark.parametrize("frequency", ["occurrences", "documents"])
def test_a_model_rewritten_by_a_standard_json_writer_loads_the_same(ensure_ascii, frequency):
    model = BM25(frequency=frequency)
    model.train(ODD_TOKENS)
    model.train(["北京", "x"])
    text = model.dumps()
    assert json.loads(text)["_doc_token_frequency"].keys() == {*ODD_TOKENS, "x"}  # strict JSON
    again = BM25()
    again.load(json.dumps(json.loads(text), ensure_ascii=ensure_ascii, indent=1))
    assert again.dumps() == text
    for tokens in (ODD_TOKENS, ["北京", "unseen"]):
        assert again.encode_query(tokens) == model.encode_query(tokens)
        assert again.encode_document(tokens) == model.encode_document(tokens)


@pytest.mark.parametrize(
    ("key", "token"),
    [
        ("\\u5317\\u4eac", "北京"),
        ("\\uD83D\\uDE00", "😀"),  # a surrogate pair is one code point, in either case
        ("\\ud83d\\ude00x", "😀x"),
        ("\\u0022\\u005c", '"\\'),
        ("\\u0001", "\x01"),
        ("\\\\u5317", "\\u5317"),  # an escaped backslash, then text
    ],
)
def test_load_decodes_unicode_escapes_in_token_keys(key, token):
    model = BM25()
    model.load(model_text(table=f'"{key}" : 2'))
    assert json.loads(model.dumps())["_doc_token_frequency"] == {token: 2}
    seen, unseen = math.log(3 / 2.5), math.log(3 / 1.5)  # counted twice in 2 documents, never
    assert model.encode_query([token, "zz"])[token] == pytest.approx(seen / (seen + unseen))


@pytest.mark.parametrize(
    ("key", "token"),
    [
        ("a\\ud800", "a\\ud800"),
        ("\\udc00", "\\udc00"),
        ("\\ud83d", "\\ud83d"),
        ("\\ud83d\\u0041", "\\ud83dA"),  # the escape after it is decoded all the same
        ("\\ud83d\\ud83d", "\\ud83d\\ud83d"),
        ("\\ude00\\ud83d", "\\ude00\\ud83d"),
    ],
)
def test_a_lone_surrogate_escape_is_a_load_error_naming_the_token(key, token):
    text = model_text(table=f'"ok" : 1, "{key}" : 1')
    reports = []
    with pytest.raises(RuntimeError) as raised:
        BM25().load(text, parse_errors=reports)
    assert str(raised.value) == (
        f'load doc_token_frequency failed: the token "{token}" holds a lone surrogate escape'
    )
    assert reports[0].startswith("ERROR: String: Lone surrogate in unicode escape, found '\\u")


# ---- The parser's reports as data ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "error", "first"),
    [
        ("{", "load doc_count failed", "ERROR: Parse: Unknown starting character '\\x00'"),
        (
            '{"_b": tru}',
            "load doc_count failed",
            "ERROR: Bool: Expected 'true' or 'false', found 'tru}'",
        ),
        (b"\x80", "load doc_count failed", "ERROR: Parse: Unknown starting character '\\x80'"),
        (model_text()[:-1] + ",}", None, "ERROR: Parse: Unknown starting character '}'"),
    ],
)
def test_load_hands_the_parser_reports_over_instead_of_printing_them(capfd, text, error, first):
    reports = []
    model = BM25()
    if error is None:
        model.load(text, parse_errors=reports)  # the members load all the same
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            model.load(text, parse_errors=reports)
    assert reports[0] == first
    assert capfd.readouterr().err == ""
    # Unpickling says nothing either: its error carries the first report.
    with pytest.raises(ValueError) as raised:
        unpickle(text)
    assert str(raised.value) == f"BM25 state: the model text is not what dumps writes ({first})"
    assert capfd.readouterr().err == ""


@pytest.fixture(scope="module")
def built_index(tmp_path_factory):
    store = LocalIndex(str(tmp_path_factory.mktemp("built") / "index"))
    pl.index_texts(
        ["北京的博物馆很多", "今天天气很好"], store=store, tokenizer=Tokenizer.from_data().load()
    )
    return Path(store.path)


@pytest.mark.parametrize(
    ("damage", "reason"),
    [
        ('{"_b": 0.5, ', "(invalid JSON: Parse: Unknown starting character '\\x00')"),
        (model_text(count=-1), "(load doc_count failed)"),  # scan printed nan, encode NaN
    ],
)
@pytest.mark.parametrize("command", ["scan", "encode", "search"])
def test_a_damaged_model_gives_the_command_one_line(
    tmp_path, capfd, built_index, command, damage, reason
):
    index = tmp_path / "index"
    shutil.copytree(built_index, index, symlinks=True)
    (damaged,) = index.glob("model-*.json")  # the model file of the live commit
    damaged.write_text(damage, encoding="utf-8")
    docs = tmp_path / "docs.txt"
    docs.write_text("北京\n", encoding="utf-8")
    argv = {
        "scan": ["scan", str(damaged), str(docs), "北京"],
        "encode": ["encode", "--query", str(damaged), str(docs)],
        "search": ["search", "--index", str(index), "北京"],
    }[command]
    capfd.readouterr()
    assert main(argv) == 1
    err = capfd.readouterr().err
    assert err.count("\n") == 1, err
    assert err.startswith("vevuvuviriv: error: ") and str(damaged) in err and reason in err, err


# ---- A live object is never rebuilt; flags refuse None -----------------------------------------


@pytest.fixture(scope="module")
def live():
    model = BM25(0.5, 2.0)
    model.train(["a", "b"])
    return {"bm25": model, "jieba": Jieba(**default_paths())}


@pytest.mark.parametrize(
    ("name", "call"),
    [
        ("bm25", lambda o: o.__init__()),
        ("bm25", lambda o: o.__init__(0.1, k1=3.0)),
        ("bm25", lambda o: o.__setstate__(BM25(0.3).__getstate__())),
        ("bm25", lambda o: BM25.__init__(o)),
        ("jieba", lambda o: o.__init__(**default_paths())),
        ("jieba", lambda o: o.__setstate__(o.__getstate__())),
    ],
)
def test_rebuilding_a_live_object_raises_and_changes_nothing(live, name, call):
    obj = live[name]
    before = obj.__getstate__()
    cls = type(obj).__name__
    with pytest.raises(TypeError, match=f"^{cls}.__(init|setstate)__\\(\\) on a {cls} that is"):
        call(obj)
    assert obj.__getstate__() == before


class Sub(BM25):
    def __init__(self, tag, **kwargs):
        super().__init__(0.5, **kwargs)
        self.tag = tag


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_subclass_survives_pickling_and_copying(protocol):
    sub = Sub("t", frequency="documents")
    sub.train(["a"])
    for again in (pickle.loads(pickle.dumps(sub, protocol)), copy.copy(sub), copy.deepcopy(sub)):
        assert type(again) is Sub and again.tag == "t"
        assert again.__getstate__() == sub.__getstate__()


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda m, j: m.train_texts(j, ["北京"], drop_whitespace=None), "drop_whitespace"),
        (lambda m, j: m.train_texts(j, ["北京"], drop_punctuation=None), "drop_punctuation"),
        (lambda m, j: m.encode_texts(j, ["北京"], drop_stop_words=None), "drop_stop_words"),
        (lambda m, j: m.encode_texts(j, ["北京"], bigrams=None), "bigrams"),
        (lambda m, j: m.encode_texts(j, ["北京"], train=None), "train"),
        (lambda m, j: m.encode_texts(j, ["北京"], bigrams="yes"), "bigrams"),
        (lambda m, j: j.extract_keywords("北京", with_weights=None), "with_weights"),
    ],
)
def test_flags_refuse_none_naming_the_argument(live, call, name):
    model = BM25()
    model.train(["北京"])
    before = model.__getstate__()
    with pytest.raises(TypeError, match=f"^{name} must be a bool, not (NoneType|str)$"):
        call(model, live["jieba"])
    assert model.__getstate__() == before


# ---- The segmenter's log as data ---------------------------------------------------------------


@pytest.fixture()
def undecodable_user_dict(tmp_path):
    """A user dictionary whose one line is not UTF-8: the engine skips it, logging an ERROR."""
    path = tmp_path / "user.dict"
    path.write_bytes(b"\xff\xfe 3 n\n")
    return path


def test_jieba_hands_its_log_lines_over_instead_of_printing_them(
    tmp_path, capfd, undecodable_user_dict
):
    paths = {**default_paths(), "user_dict_path": str(undecodable_user_dict)}
    log = []
    jieba = Jieba(**paths, log=log)
    assert jieba.cut("北京") == ["北京"]
    assert len(log) == 1 and log[0].endswith(" ERROR Decode \\xff\\xfe failed.")
    assert capfd.readouterr().err == ""
    # Also when the data is refused: the FATAL line comes with the error.
    log = []
    with pytest.raises(FileNotFoundError):
        Jieba(**{**paths, "hmm_path": str(tmp_path / "none")}, log=log)
    assert [line.split()[3] for line in log] == ["ERROR", "FATAL"]
    assert capfd.readouterr().err == ""
    # Without a list the lines go to standard error, as they always have.
    Jieba(**paths)
    assert " ERROR Decode " in capfd.readouterr().err


def test_the_command_passes_on_what_the_segmenter_skipped(capsys, undecodable_user_dict):
    # Through Python's sys.stderr, not the file descriptor: the command holds nothing back.
    assert main(["cut", "--user-dict", str(undecodable_user_dict), "北京"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "北京\n"
    assert captured.err.count("\n") == 1 and " ERROR Decode \\xff\\xfe failed." in captured.err
