"""The BM25 model file from Python: dump to a path, load from text, errors and odd tokens."""

import json
import os
import tempfile

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from vevuvuviriv import BM25

SMALL_MODEL_TEXT = (
    "{\n"
    '  "_b" : 0.750000,\n'
    '  "_doc_count" : 2,\n'
    '  "_doc_length_average" : 2.500000,\n'
    '  "_doc_token_frequency" : {\n'
    '    "a" : 2,\n'
    '    "b" : 2,\n'
    '    "c" : 1\n'
    "  },\n"
    '  "_k1" : 1.200000\n'
    "}"
)


def dump_bytes(model, directory):
    path = os.path.join(directory, "model.json")
    model.dump(path)
    with open(path, "rb") as f:
        return f.read()


def test_dump_writes_the_fixed_layout(small_model, tmp_path):
    assert dump_bytes(small_model, tmp_path) == SMALL_MODEL_TEXT.encode()
    assert dump_bytes(BM25(0.5, 2.0), tmp_path) == (
        b'{\n  "_b" : 0.500000,\n  "_doc_count" : 0,\n  "_doc_length_average" : 0.000000,\n'
        b'  "_doc_token_frequency" : {\n\n  },\n  "_k1" : 2.000000\n}'
    )


def test_load_restores_parameters_and_statistics(small_model):
    loaded = BM25(0.1, 3.0)
    assert loaded.load(SMALL_MODEL_TEXT) is None
    assert (loaded.b(), loaded.k1()) == (0.75, 1.2)
    for tokens in (["a", "a", "c"], ["a", "d", "a"], ["zz"]):
        assert loaded.encode_document(tokens) == small_model.encode_document(tokens)
        assert loaded.encode_query(tokens) == small_model.encode_query(tokens)
    loaded.load(SMALL_MODEL_TEXT.encode())  # bytes are taken as well


def test_integer_ids_become_decimal_keys(tmp_path):
    model = BM25()
    model.train([42, -7, 42])
    model.train([3])
    text = dump_bytes(model, tmp_path)
    assert json.loads(text)["_doc_token_frequency"] == {"-7": 1, "3": 1, "42": 2}
    loaded = BM25()
    loaded.load(text)
    assert loaded.encode_query([42, -7, 5]) == model.encode_query([42, -7, 5])
    by_id = {str(token): weight for token, weight in model.encode_query([42, -7, 5]).items()}
    assert loaded.encode_query(["42", "-7", "5"]) == pytest.approx(by_id)


def test_awkward_tokens_make_valid_json_and_come_back(tmp_path):
    tokens = ['"', "\\", "\\\\", "a\\tb", "\\u00e9", "\t", "\n", "\r\n", " ", "", "中文", 'x"y\\z']
    model = BM25()
    model.train(tokens)
    text = dump_bytes(model, tmp_path)
    assert set(json.loads(text)["_doc_token_frequency"]) == set(tokens)
    loaded = BM25()
    loaded.load(text)
    assert dump_bytes(loaded, tmp_path) == text
    assert loaded.encode_query(tokens) == model.encode_query(tokens)


# Every code point a str can carry into UTF-8: all but the surrogates.
token_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=8)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(token_text, min_size=1, max_size=12), min_size=1, max_size=4))
def test_any_tokens_round_trip(documents):
    model = BM25(0.6, 1.7)
    for tokens in documents:
        model.train(tokens)
    with tempfile.TemporaryDirectory() as directory:
        text = dump_bytes(model, directory)
        # Standard JSON: control bytes are written as escapes, which strict readers take.
        table = json.loads(text)["_doc_token_frequency"]
        assert set(table) == {token for tokens in documents for token in tokens}
        loaded = BM25()
        loaded.load(text)
        assert dump_bytes(loaded, directory) == text
    every = [token for tokens in documents for token in tokens]
    assert loaded.encode_query(every) == model.encode_query(every)
    # The average keeps six decimals in the file.
    assert loaded.encode_document(every) == pytest.approx(model.encode_document(every), rel=1e-6)


def test_training_after_load_continues_the_loaded_statistics(small_model, tmp_path):
    loaded = BM25()
    loaded.load(SMALL_MODEL_TEXT)
    loaded.train(["x"])
    small_model.train(["x"])
    assert dump_bytes(loaded, tmp_path) == dump_bytes(small_model, tmp_path)
    assert b'"_doc_count" : 3' in dump_bytes(loaded, tmp_path)
    assert b'"_doc_length_average" : 2.000000' in dump_bytes(loaded, tmp_path)


@pytest.mark.parametrize(
    ("text", "message", "after"),
    [
        ("{}", "load doc_count failed", {"_doc_count": 0}),
        (
            '{"_doc_token_frequency": {"a": 9, "m": 1.5, "z": 4}, "_doc_count": 7}',
            "load doc_token_frequency failed",
            {"_doc_token_frequency": {"a": 9, "b": 2, "c": 1, "m": 0}},
        ),
        (
            '{"_doc_token_frequency": "none", "_doc_count": 7, "_doc_length_average": 4}',
            "load doc_length_average failed",
            {"_doc_count": 7, "_doc_length_average": 0.0},
        ),
        (
            '{"_doc_count": 7, "_doc_length_average": 4.0, "_b": 1}',
            "load b failed",
            {"_doc_count": 7, "_doc_length_average": 4.0, "_b": 0.0},
        ),
        (
            '{"_doc_count": 7, "_doc_length_average": 4.0, "_b": 0.5}',
            "load k1 failed",
            {"_doc_count": 7, "_doc_length_average": 4.0, "_b": 0.5, "_k1": 0.0},
        ),
    ],
)
def test_failing_load_keeps_what_was_stored_before(small_model, tmp_path, text, message, after):
    expected = json.loads(SMALL_MODEL_TEXT)
    expected.update(after)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        small_model.load(text)
    assert json.loads(dump_bytes(small_model, tmp_path)) == expected


def test_load_merges_the_token_table(small_model, tmp_path):
    small_model.load(SMALL_MODEL_TEXT.replace('"a" : 2', '"z" : 5'))
    table = json.loads(dump_bytes(small_model, tmp_path))["_doc_token_frequency"]
    assert table == {"a": 2, "b": 2, "c": 1, "z": 5}


def test_refused_text_and_conversion_errors(small_model, tmp_path, capfd):
    before = dump_bytes(small_model, tmp_path)
    with pytest.raises(RuntimeError, match="^json data should not be empty$"):
        small_model.load("")
    with pytest.raises(ValueError, match="^stol$"):
        small_model.load('{"_doc_count": -}')
    with pytest.raises(IndexError, match="^stol$"):
        small_model.load('{"_doc_token_frequency": {"a": 99999999999999999999}}')
    with pytest.raises(IndexError, match="^stod$"):
        small_model.load('{"_b": 1' + "0" * 400 + ".0}")
    assert dump_bytes(small_model, tmp_path) == before
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^load doc_count failed$"):
        small_model.load("{")
    assert capfd.readouterr().err == (
        "ERROR: Parse: Unknown starting character '\0'\nError: Object: Expected colon, found '\0'\n"
    )


def test_dump_errors(small_model, tmp_path):
    missing = tmp_path / "no" / "such" / "model.json"
    with pytest.raises(RuntimeError, match="^Failed to dump: Unable to open file$"):
        small_model.dump(str(missing))
    assert not missing.parent.exists()
    with pytest.raises(RuntimeError, match="^Failed to dump: Unable to open file$"):
        small_model.dump(str(tmp_path))
    if os.access("/dev/full", os.W_OK):
        with pytest.raises(RuntimeError, match="^Failed to dump: "):
            small_model.dump("/dev/full")

    good = tmp_path / "model.json"
    small_model.dump(str(good).encode())  # a bytes path is taken as well
    with pytest.raises(ValueError, match="NUL"):
        small_model.dump(str(good) + "\0.bak")
    assert good.read_text() == SMALL_MODEL_TEXT
    assert sorted(os.listdir(tmp_path)) == ["model.json"]


@pytest.mark.parametrize("setter", ["b", "k1"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
def test_dump_refuses_parameters_no_reader_could_load(small_model, tmp_path, setter, value):
    good = tmp_path / "model.json"
    small_model.dump(str(good))
    getattr(small_model, setter)(value)
    with pytest.raises(RuntimeError, match=f"^Failed to dump: {setter} is not a finite number$"):
        small_model.dump(str(good))
    assert good.read_text() == SMALL_MODEL_TEXT  # the earlier file is untouched


def test_dumped_floats_keep_six_decimals(tmp_path):
    model = BM25(1 / 3, 1e-7)
    model.train(["a", "b", "c", "d"])
    model.train(["a", "b", "c"])
    model.train(["a", "b", "c"])
    text = dump_bytes(model, tmp_path)
    assert b'"_doc_length_average" : 3.333333,' in text
    loaded = BM25()
    loaded.load(text)
    assert (loaded.b(), loaded.k1()) == (0.333333, 0.0)
