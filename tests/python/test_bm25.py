"""The Python class BM25: construction, parameters, training, encoding and their errors."""

import glob
import importlib.metadata
import math
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import vevuvuviriv
from vevuvuviriv import BM25


def assert_weights(actual, expected):
    """Same keys in the same (ascending) order and every weight within 1e-12."""
    assert list(actual) == list(expected)
    for key, weight in expected.items():
        assert math.isclose(actual[key], weight, rel_tol=0, abs_tol=1e-12), key


def test_module_exposes_only_its_classes():
    public = {name for name in dir(vevuvuviriv) if not name.startswith("_")}
    assert public == {"BM25", "Jieba"}
    assert vevuvuviriv.__doc__ is None


def test_version_is_the_one_of_pyproject():
    # The module's attributes are its two classes only: the version lives in the metadata.
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text("utf-8")
    stated = re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE)
    assert stated is not None
    assert importlib.metadata.version("vevuvuviriv") == stated.group(1)


@pytest.mark.parametrize(
    ("args", "kwargs", "b", "k1"),
    [
        ((), {}, 0.75, 1.2),
        ((0.5,), {}, 0.5, 1.2),
        ((), {"k1": 2.0}, 0.75, 2.0),
        ((0.1, 3), {}, 0.1, 3.0),
        ((), {"k1": 1.0, "b": 0.2}, 0.2, 1.0),
    ],
)
def test_constructor_parameters(args, kwargs, b, k1):
    model = BM25(*args, **kwargs)
    assert (model.b(), model.k1()) == (b, k1)


def test_setters_replace_parameters_and_return_none():
    model = BM25()
    assert model.k1(1.5) is None
    assert model.b(-2) is None  # any value, ints converted
    assert (model.b(), model.k1()) == (-2.0, 1.5)
    model.k1(float("nan"))
    assert math.isnan(model.k1())


def test_worked_example_document_and_query(small_model):
    assert_weights(
        small_model.encode_document(["a", "a", "c"]),
        {"a": 0.591715976331361, "c": 0.42016806722689076},
    )
    assert_weights(
        small_model.encode_query(["a", "d", "a"]),
        {"a": 0.2082559308114424, "d": 0.7917440691885577},
    )


@pytest.mark.parametrize("token", ["a", "never-seen"])
def test_single_token_query_has_weight_one(small_model, token):
    assert_weights(small_model.encode_query([token]), {token: 1.0})


def test_negative_idf_query_keeps_plain_sum():
    model = BM25()
    model.train(["x", "x", "x"])
    assert_weights(
        model.encode_query(["x", "y"]), {"x": 2.05791248407771, "y": -1.0579124840777099}
    )


def test_integer_and_string_tokens_share_statistics():
    model = BM25()
    model.train([7, 7])
    model.train(["7"])
    # count of "7" is 3 over 2 documents: idf ln(3 / 3.5); unseen: ln(3 / 1.5)
    idf_7, idf_z = math.log(3 / 3.5), math.log(3 / 1.5)
    total = idf_7 + idf_z
    expected = {"7": idf_7 / total, "z": idf_z / total}
    assert_weights(model.encode_query(["7", "z"]), expected)
    assert_weights(model.encode_query([7, -1]), {-1: idf_z / total, 7: idf_7 / total})
    # average length 1.5: K = ((2 / 1.5) * 0.75 + 0.25) * 1.2 = 1.5
    assert_weights(model.encode_document([5, 5]), {5: 2 / 3.5})


def test_results_come_back_in_ascending_key_order(small_model):
    assert list(small_model.encode_document([3, 1, 2])) == [1, 2, 3]
    assert list(small_model.encode_document([5, -3, 5])) == [-3, 5]
    assert list(small_model.encode_query(["b", "a"])) == ["a", "b"]
    # byte-wise order of the UTF-8 text: ASCII before multi-byte sequences
    assert list(small_model.encode_query(["é", "z", "_", "A"])) == ["A", "_", "z", "é"]


def test_bytes_tokens_are_taken_byte_for_byte(small_model):
    assert list(small_model.encode_document([b"b", bytearray(b"a")])) == ["a", "b"]
    with pytest.raises(UnicodeDecodeError):
        small_model.encode_document([b"\xff"])


def test_empty_lists():
    fresh = BM25()
    assert fresh.encode_document([]) == {}
    assert fresh.encode_query([]) == {}
    with pytest.raises(RuntimeError, match="^trainning tokens_vec should not be empty$"):
        fresh.train([])


@pytest.mark.parametrize("method", ["encode_document", "encode_query"])
@pytest.mark.parametrize("tokens", [["a"], [1]])
def test_untrained_model_refuses_to_encode(method, tokens):
    with pytest.raises(RuntimeError, match="^BM25 has not been initialized$"):
        getattr(BM25(), method)(tokens)


@pytest.mark.parametrize(
    ("call", "args", "kwargs"),
    [
        ("train", (["a", 1],), {}),
        ("train", ("abc",), {}),
        ("train", (b"abc",), {}),
        ("train", ([1.5, 2.5],), {}),
        ("train", (), {"tokens": ["a"]}),
        ("train", ([2**63],), {}),
        ("encode_document", ([None],), {}),
        ("encode_query", ([["a"]],), {}),
        ("b", (0.1, 0.2), {}),
    ],
)
def test_arguments_matching_no_overload_raise_type_error(small_model, call, args, kwargs):
    with pytest.raises(TypeError):
        getattr(small_model, call)(*args, **kwargs)


def test_failed_call_leaves_model_usable(small_model):
    before = small_model.encode_query(["a", "b"])
    with pytest.raises(RuntimeError):
        small_model.train([])
    with pytest.raises(TypeError):
        small_model.train(["a", 2])
    assert small_model.encode_query(["a", "b"]) == before


def test_odd_parameters_give_whatever_the_formulas_give(small_model):
    small_model.k1(0.0)
    assert_weights(small_model.encode_document(["a", "c"]), {"a": 1.0, "c": 1.0})
    small_model.b(float("inf"))
    small_model.k1(float("inf"))
    assert all(math.isnan(w) for w in small_model.encode_document(["a"]).values())


def test_constructor_signature_is_pinned():
    doc = BM25.__init__.__doc__
    assert "b: typing.SupportsFloat" in doc or "b: float" in doc
    assert "= 0.75" in doc and "= 1.2" in doc


def _other_python():
    """An interpreter other than 3.10 to load the built module with, if this machine has one."""
    for name in ("python3.11", "python3.12"):
        found = shutil.which(name)
        if found and subprocess.run([found, "-c", "0"], capture_output=True).returncode == 0:
            return found
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(root, "versions", "3.1[1-9]*", "bin", "python3")))
    return candidates[0] if candidates else None


def test_other_interpreter_is_refused_with_import_error():
    other = _other_python()
    if other is None:
        pytest.skip("no Python other than 3.10 on this machine")
    script = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        f"loader = m.ExtensionFileLoader('vevuvuviriv', {vevuvuviriv.__file__!r})\n"
        "found = u.spec_from_file_location('vevuvuviriv', loader.path, loader=loader)\n"
        "try:\n"
        "    u.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([other, "-c", script], capture_output=True, text=True, check=True).stdout
    message, version = out.splitlines()[0], out.splitlines()[1]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version}."
    )


@pytest.mark.parametrize(
    ("count", "table", "tokens"),
    [
        (2147483647, '"a" : 1', ["b"]),  # the document count is full
        (5, '"a" : 2147483646', ["a", "a"]),  # one token's count would pass the limit
        (5, '"7" : 2147483647', [7]),  # an id shares the count of its decimal text
    ],
)
def test_counts_past_32_bits_raise_overflow_error_and_change_nothing(count, table, tokens):
    model = BM25()
    # Documents long enough to hold the counts: load refuses a count above all their tokens.
    model.load(
        f'{{"_b" : 0.5, "_doc_count" : {count}, "_doc_length_average" : {2**31 / count + 1:f}, '
        f'"_doc_token_frequency" : {{{table}}}, "_k1" : 1.0}}'
    )
    before = model.encode_query(["a", "b", "7"]), model.encode_document(["a", "a", "b"])
    with pytest.raises(OverflowError, match="2147483647"):
        model.train(tokens)
    assert (model.encode_query(["a", "b", "7"]), model.encode_document(["a", "a", "b"])) == before
