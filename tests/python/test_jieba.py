"""The Python class Jieba: construction and its errors, cut and cut_for_search, threads."""

import errno
import itertools
import re
import threading

import pytest
import vevuvuviriv
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import HMM, LONG_TEXT

# 北京大学 outweighs 北京 + 大学 and holds 京大学; 共和国 holds 共和 and 和国.
DICT = (
    "北京 300 ns\n大学 300 n\n北京大学 2000 nt\n京大学 5 n\n"
    "共和 50 nz\n和国 20 n\n共和国 400 n\n的 800 uj\n我 500 r\n"
)
USER = "中华 nz\n"
IDF = "北京 2.5\n\n大学 3\n"  # the empty line is reported: it shows that the file was read
STOP = "的\n"

PARAMS = ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")


@pytest.fixture(scope="module")
def paths(tmp_path_factory, write_data_files):
    texts = dict(zip(PARAMS, (DICT, HMM, USER, IDF, STOP), strict=True))
    return write_data_files(tmp_path_factory.mktemp("jieba"), **texts)


@pytest.fixture(scope="module")
def jieba(paths):
    return vevuvuviriv.Jieba(**paths)


SAMPLES = ["北京大学的中国你好", "我 爱 共和国。", "abc3.14，中华人民", ""]


def cuts(segmenter):
    return [(segmenter.cut(s), segmenter.cut_for_search(s)) for s in SAMPLES]


def test_keywords_in_any_order_build_the_same_segmenter_as_positions(paths):
    expected = cuts(vevuvuviriv.Jieba(*(paths[name] for name in PARAMS)))
    assert expected[0][0] == ["北京大学", "的", "中国", "你好"]
    for order in itertools.permutations(PARAMS):
        assert cuts(vevuvuviriv.Jieba(**{name: paths[name] for name in order})) == expected


def test_missing_or_unknown_arguments_raise_type_error_before_reading(paths, capfd):
    absent = {name: "/nonexistent/x" for name in PARAMS}
    for kwargs in (
        {k: v for k, v in absent.items() if k != "idf_path"},
        {**absent, "extra": "x"},
        {**absent, "dict_path": 3},
    ):
        with pytest.raises(TypeError):
            vevuvuviriv.Jieba(**kwargs)
    assert capfd.readouterr().err == ""


def test_basic_cuts(jieba):
    cases = [
        ("", []),
        ("a b", ["a", " ", "b"]),
        ("我爱北京。", ["我", "爱", "北京", "。"]),
        ("ABC abc\t12.5\n", ["ABC", " ", "abc", "\t", "12.5", "\n"]),
        ("中华人民", ["中华", "人民"]),  # 中华 from the user dictionary, 人民 from the HMM
        # One-character words share a str per code point; U+4E00 and U+4E40 share a table slot.
        ("一 乀 一 乀", ["一", " ", "乀", " ", "一", " ", "乀"]),
        ("é😀 ab", ["é", "😀", " ", "ab"]),  # words of 1-byte kind cut from a 4-byte str
    ]
    for text, words in cases:
        assert jieba.cut(text) == words, text
    assert jieba.cut_for_search("") == []
    assert jieba.cut_for_search("北京大学共和国") == [
        "北京", "大学", "京大学", "北京大学", "共和", "和国", "共和国",
    ]  # fmt: skip


def test_cut_for_search_equals_cut_when_words_are_short(jieba):
    for text in ("我的中国你好", "北京 大学，的", "ab 12 你好"):
        words = jieba.cut(text)
        assert max(len(w) for w in words) <= 2
        assert jieba.cut_for_search(text) == words


def test_bytes_are_taken_as_utf8_and_must_decode_strictly(jieba):
    assert jieba.cut("北京 a".encode()) == jieba.cut("北京 a")
    assert jieba.cut_for_search(bytearray("北京大学".encode())) == jieba.cut_for_search("北京大学")
    for method in (jieba.cut, jieba.cut_for_search):
        for bad in (b"\xff", b"ab\xe4\xbd", b"\xc0\xaf", b"\xed\xa0\x80"):  # overlong, surrogate
            with pytest.raises(UnicodeDecodeError):
                method(bad)
        with pytest.raises(UnicodeEncodeError):
            method("a\udc80b")
        with pytest.raises(TypeError):
            method(None)


def test_empty_user_dict_path_loads_no_user_dictionary(paths):
    jieba = vevuvuviriv.Jieba(**{**paths, "user_dict_path": ""})
    assert jieba.cut("中华") == ["中", "华"]  # without the user word 中华 the HMM splits it
    assert jieba.cut("北京大学") == ["北京大学"]


@pytest.mark.parametrize("name", PARAMS)
def test_nul_byte_in_a_path_raises_value_error(paths, name, capfd):
    with pytest.raises(ValueError, match="embedded null byte"):
        vevuvuviriv.Jieba(**{**paths, name: paths[name] + "\0.txt"})
    assert capfd.readouterr().err == ""  # refused before any file is read


@pytest.mark.parametrize("name", PARAMS)
@pytest.mark.parametrize(
    ("target", "error", "number"),
    [
        ("absent.utf8", FileNotFoundError, errno.ENOENT),
        # A folder opens like an empty file and would otherwise load silently as no data.
        ("", IsADirectoryError, errno.EISDIR),
    ],
)
def test_file_that_cannot_be_opened_raises_os_error(
    paths, tmp_path, name, target, error, number, capfd
):
    path = str(tmp_path / target) if target else str(tmp_path)
    # A user dictionary is the second file of its list: the error names that one file.
    value = f"{paths['user_dict_path']};{path}" if name == "user_dict_path" else path
    expression = "ifile.is_open()" if name == "hmm_path" else "ifs.is_open()"
    full_stop = "." if name == "dict_path" else ""
    message = f"exp: [{expression}] false. open {path} failed{full_stop}"
    with pytest.raises(error) as info:
        vevuvuviriv.Jieba(**{**paths, name: value})
    assert (info.value.errno, info.value.strerror, info.value.filename) == (number, message, path)
    assert str(info.value) == f"[Errno {number}] {message}: {path!r}"
    last = capfd.readouterr().err.splitlines()[-1]
    assert last.endswith(" FATAL " + message)
    # The line names the source file from the project root, not the build machine's folder.
    assert re.search(r" native/segment/\w+\.h:\d+ FATAL ", last), last


def test_empty_idf_or_stop_word_path_cannot_be_opened(paths):
    for name in ("idf_path", "stop_word_path"):
        with pytest.raises(FileNotFoundError, match=r"open  failed"):
            vevuvuviriv.Jieba(**{**paths, name: ""})


def test_stop_word_file_is_read_last(paths, tmp_path, capfd):
    absent = str(tmp_path / "absent.utf8")
    with pytest.raises(FileNotFoundError):
        vevuvuviriv.Jieba(**{**paths, "stop_word_path": absent})
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].endswith(" ERROR lineno: 1 empty. skipped.")  # the idf file was read
    assert lines[1].endswith(f" FATAL exp: [ifs.is_open()] false. open {absent} failed")


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        (
            "dict_path",
            "a 1\n",
            "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a 1",
        ),
        ("dict_path", "", "exp: [!static_node_infos_.empty()] false. "),
        ("hmm_path", "0 0 0\n", "exp: [tmp.size() == STATUS_SUM] false. "),
        (
            "hmm_path",
            HMM.replace("华:-3", "华:-3, 民:-1"),
            "exp: [LoadEmitProb(line, emitProbM)] false. ",
        ),
        ("hmm_path", HMM.split("# emissions")[0], "exp: [GetLine(ifile, line)] false. "),
    ],
)
def test_malformed_file_raises_value_error(paths, tmp_path, name, content, message, capfd):
    path = tmp_path / "bad.utf8"
    path.write_bytes(content.encode("utf-8"))
    with pytest.raises(ValueError) as info:
        vevuvuviriv.Jieba(**{**paths, name: str(path)})
    assert str(info.value) == message
    assert capfd.readouterr().err.splitlines()[-1].endswith(" FATAL " + message)


def test_undecodable_dictionary_line_in_the_message_is_escaped(paths, tmp_path, capfd):
    path = tmp_path / "latin1.utf8"
    path.write_bytes(b"caf\xe9 1\n")
    with pytest.raises(ValueError, match=r"line:caf\\xe9 1"):
        vevuvuviriv.Jieba(**{**paths, "dict_path": str(path)})
    capfd.readouterr()


def test_a_failed_construction_leaves_no_usable_object(paths, tmp_path, capfd):
    class Swallowing(vevuvuviriv.Jieba):
        def __init__(self, **kwargs):
            try:
                super().__init__(**kwargs)
            except FileNotFoundError:
                pass

    with pytest.raises(TypeError):
        Swallowing(**{**paths, "idf_path": str(tmp_path / "absent")})
    capfd.readouterr()


CHARS = list("北京大学的中国你好我爱共和华人民甲乙") + list("abcXYZ019.,;:!?-'\"") + [
    " ", "\t", "\n", "\r", "\x0b", "\x0c", "\u3000", "，", "。", "😀", "🎉", "é",
]  # fmt: skip


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.text(st.one_of(st.sampled_from(CHARS), st.characters(exclude_categories=["Cs"]))))
def test_cut_words_concatenate_back_to_the_sentence(jieba, text):
    words = jieba.cut(text)
    assert "".join(words) == text
    assert all(words)
    # The search cut keeps every word of the cut, in order, each after its own sub-words.
    search = iter(jieba.cut_for_search(text))
    assert all(word in search for word in words)


def test_cut_releases_the_interpreter_lock(jieba, seen_while_calling):
    seen = seen_while_calling(jieba, lambda: jieba.cut(LONG_TEXT))
    # The observer started and finished its own cut while this thread was cutting.
    assert seen == [(True, True, ["北京大学", " ", "abc"])]


def test_threads_cutting_concurrently_match_sequential_calls(jieba):
    texts = [LONG_TEXT[:5000], "北京大学共和国" * 300, "".join(CHARS) * 50, "a b"]
    expected = [(jieba.cut(t), jieba.cut_for_search(t)) for t in texts]
    barrier = threading.Barrier(4)
    results = [None] * 4

    def work(index):
        barrier.wait()
        results[index] = [
            [(jieba.cut(t), jieba.cut_for_search(t)) for t in texts] for _ in range(10)
        ]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for rounds in results:
        assert rounds == [expected] * 10
