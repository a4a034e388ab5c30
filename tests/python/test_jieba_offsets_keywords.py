"""Jieba beyond the two cuts: word offsets, the full cut, keywords, pickling and copying."""

import copy
import math
import multiprocessing
import operator
import pickle
import threading
from pathlib import Path

import pytest
import vevuvuviriv
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import HMM, LONG_TEXT
from vevuvuviriv_data import CACHE_ENV, data_dir, default_paths

# 北京大学 outweighs 北京 + 大学 and holds 京大学; 共和国 holds 共和 and 和国.
DICT = (
    "北京 300 ns\n大学 300 n\n北京大学 2000 nt\n京大学 5 n\n共和 50 nz\n和国 20 n\n"
    "共和国 400 n\n的 800 uj\n我 500 r\n学习 300 v\n我们 300 r\n"
)
# Four lines: the mean idf, the weight of a word missing from the table, is 15 / 4 = 3.75.
IDF = "北京 2\n大学 4\n共和国 1\n我们 8\n"
STOP = "我们\n"


@pytest.fixture(scope="module")
def paths(tmp_path_factory, write_data_files):
    folder = tmp_path_factory.mktemp("jieba_offsets_keywords")
    return write_data_files(folder, dict_path=DICT, hmm_path=HMM, idf_path=IDF, stop_word_path=STOP)


@pytest.fixture(scope="module")
def jieba(paths):
    return vevuvuviriv.Jieba(**paths)


def tokens(words_and_starts):
    return [(w, s, s + len(w)) for w, s in words_and_starts]


# ---- tokenize -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "mode", "expected"),
    [
        ("", "default", []),
        ("", "search", []),
        ("北京大学 ab", "default", tokens([("北京大学", 0), (" ", 4), ("ab", 5)])),
        # Each sub-word has its own offsets inside its word, not the word's.
        (
            "北京大学共和国",
            "search",
            tokens(
                [
                    ("北京", 0),
                    ("大学", 2),
                    ("京大学", 1),
                    ("北京大学", 0),
                    ("共和", 4),
                    ("和国", 5),
                    ("共和国", 4),
                ]
            ),
        ),
        # Offsets count code points: the emoji (two UTF-16 units, four UTF-8 bytes) is one.
        (
            "😀北京大学",
            "search",
            tokens([("😀", 0), ("北京", 1), ("大学", 3), ("京大学", 2), ("北京大学", 1)]),
        ),
        ("é我😀ab", "default", tokens([("é", 0), ("我", 1), ("😀", 2), ("ab", 3)])),
    ],
)
def test_tokenize_gives_each_word_its_offsets(jieba, text, mode, expected):
    assert jieba.tokenize(text, mode=mode) == expected


CHARS = [
    "北", "京", "大", "学", "共", "和", "国", "的", "我", "中", "华", "a", "Z", "7", ".", " ",
    "\t", "\n", "\u3000", "，", "。", "😀", "é", "\x00",
]  # fmt: skip


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.text(st.one_of(st.sampled_from(CHARS), st.characters(exclude_categories=["Cs"]))))
def test_tokenize_offsets_locate_the_words_of_the_cuts(jieba, text):
    default = jieba.tokenize(text)
    assert [w for w, _, _ in default] == jieba.cut(text)
    # The words of the default mode tile the text: each starts where the previous one ended.
    bounds = [0] + [e for _, _, e in default]
    assert [s for _, s, _ in default] == bounds[:-1]
    assert bounds[-1] == len(text)
    assert all(text[s:e] == w for w, s, e in default)
    search = jieba.tokenize(text, mode="search")
    assert [w for w, _, _ in search] == jieba.cut_for_search(text)
    assert all(text[s:e] == w for w, s, e in search)


def test_tokenize_on_the_default_data_matches_the_cuts(default_jieba):
    text = "😀 中华人民共和国的图书馆和博物馆，成立于1949年。Python 3.10 发布了！"
    for mode, cut in (("default", default_jieba.cut), ("search", default_jieba.cut_for_search)):
        found = default_jieba.tokenize(text, mode=mode)
        assert [w for w, _, _ in found] == cut(text)
        assert all(text[s:e] == w for w, s, e in found)
    search = default_jieba.tokenize(text, mode="search")
    assert ("书馆", 11, 13) in search  # inside 图书馆 (10 to 13)


@pytest.mark.parametrize("mode", ["Search", "full", "", "default "])
def test_tokenize_refuses_an_unknown_mode(jieba, mode):
    with pytest.raises(ValueError, match=r"mode must be 'default' or 'search', not "):
        jieba.tokenize("北京", mode=mode)


def test_tokenize_mode_is_keyword_only(jieba):
    with pytest.raises(TypeError):
        jieba.tokenize("北京", "search")


# ---- cut_all ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", []),
        # 北 starts longer words; 学 is reached by 北京大学; every word of two or more is there.
        ("北京大学", ["北京", "北京大学", "京大学", "大学"]),
        ("我的中国", ["我", "的", "中", "国"]),  # no word: every character alone
        ("共和国。ab", ["共和", "共和国", "和国", "。", "a", "b"]),
        ("😀共和", ["😀", "共和"]),
    ],
)
def test_cut_all_gives_every_dictionary_word(jieba, text, expected):
    assert jieba.cut_all(text) == expected


def test_cut_all_on_the_default_data_holds_the_words_of_the_cut(default_jieba):
    text = "我们在北京大学学习自然语言处理"
    full = default_jieba.cut_all(text)
    assert len(full) > len(default_jieba.cut(text))
    for word in default_jieba.cut(text):
        assert word in full
    assert all(w in text for w in full)


# ---- extract_keywords ---------------------------------------------------------------------

# Candidates: 北京大学 学习 北京 共和国 北京, five in all. 我们 is a stop word, 的 one character,
# ！！ and 2024 no letter or ideograph. 北京大学 and 学习 are missing from the idf table: 3.75.
KEYWORD_TEXT = "北京大学学习北京，我们的共和国北京！！2024"
KEYWORD_WEIGHTS = [
    ("北京", 2 / 5 * 2),  # counted twice: outweighs the heavier idf of words seen once
    ("北京大学", 1 / 5 * 3.75),
    ("学习", 1 / 5 * 3.75),  # the same weight: after 北京大学, which comes first in the text
    ("共和国", 1 / 5 * 1),
]


def test_extract_keywords_weighs_count_by_idf(jieba):
    found = jieba.extract_keywords(KEYWORD_TEXT, with_weights=True)
    assert [w for w, _ in found] == [w for w, _ in KEYWORD_WEIGHTS]
    assert [weight for _, weight in found] == pytest.approx([x for _, x in KEYWORD_WEIGHTS])
    assert all(type(w) is str and type(x) is float for w, x in found)
    assert jieba.extract_keywords(KEYWORD_TEXT) == [w for w, _ in KEYWORD_WEIGHTS]


@pytest.mark.parametrize(("top_k", "count"), [(0, 0), (1, 1), (3, 3), (4, 4), (20, 4)])
def test_extract_keywords_keeps_the_top_k(jieba, top_k, count):
    expected = [w for w, _ in KEYWORD_WEIGHTS][:count]
    assert jieba.extract_keywords(KEYWORD_TEXT, top_k) == expected
    assert jieba.extract_keywords(KEYWORD_TEXT, top_k=top_k) == expected


@pytest.mark.parametrize(
    "text", ["", "我们", "的的的", "，。！？", "2024 12", "我 的 国", "！！——……"]
)
def test_extract_keywords_of_a_text_without_candidates_is_empty(jieba, text):
    assert jieba.extract_keywords(text) == []


def test_extract_keywords_weighs_missing_words_0_when_the_idf_file_has_no_lines(
    paths, tmp_path, write_data_files
):
    empty_idf = write_data_files(tmp_path, dict_path=DICT, hmm_path=HMM, stop_word_path=STOP)
    jieba = vevuvuviriv.Jieba(**empty_idf)
    # No idf at all: every weight is 0 (not NaN) and the order is that of the text.
    assert jieba.extract_keywords(KEYWORD_TEXT, with_weights=True) == [
        ("北京大学", 0.0), ("学习", 0.0), ("北京", 0.0), ("共和国", 0.0),
    ]  # fmt: skip


def test_extract_keywords_ranks_a_nan_idf_last(paths, tmp_path, write_data_files):
    jieba = vevuvuviriv.Jieba(
        **write_data_files(
            tmp_path, dict_path=DICT, hmm_path=HMM, idf_path="北京 nan\n学习 1\n", stop_word_path=""
        )
    )
    # The mean idf is NaN too, so 大学, missing from the table, weighs 0.
    found = jieba.extract_keywords("北京学习大学", with_weights=True)
    assert [w for w, _ in found] == ["学习", "大学", "北京"]
    assert found[:2] == [("学习", 1 / 3), ("大学", 0.0)]
    assert math.isnan(found[2][1])


def test_extract_keywords_on_the_default_data_drops_stop_words(default_jieba):
    stop_words = set(Path(default_paths()["stop_word_path"]).read_text("utf-8").split("\n"))
    text = (
        "自然语言处理是计算机科学领域与人工智能领域中的一个重要方向。它研究能实现人与计算机之间"
        "用自然语言进行有效通信的各种理论和方法。自然语言处理是一门融语言学、计算机科学、数学于"
        "一体的科学。"
    )
    found = default_jieba.extract_keywords(text, 5, with_weights=True)
    assert len(found) == 5
    assert found[0][0] == "语言"  # four times, more than any other word
    weights = [x for _, x in found]
    assert weights == sorted(weights, reverse=True)
    words = set(default_jieba.cut(text))
    assert all(w in words and w not in stop_words and len(w) >= 2 for w, _ in found)


def test_extract_keywords_refuses_a_negative_top_k(jieba):
    with pytest.raises(ValueError, match=r"top_k must be 0 or more, not -1"):
        jieba.extract_keywords("北京", -1)


# ---- arguments, shared with cut -------------------------------------------------------------

METHODS = [
    ("tokenize", lambda j, text: j.tokenize(text)),
    ("tokenize search", lambda j, text: j.tokenize(text, mode="search")),
    ("cut_all", lambda j, text: j.cut_all(text)),
    ("extract_keywords", lambda j, text: j.extract_keywords(text)),
]


@pytest.mark.parametrize("method", [m for _, m in METHODS], ids=[n for n, _ in METHODS])
def test_text_argument_converts_as_for_cut(jieba, method):
    text = "北京大学 ab"
    assert method(jieba, text.encode()) == method(jieba, text)
    assert method(jieba, bytearray(text.encode())) == method(jieba, text)
    for bad in (b"\xff", b"ab\xe4\xbd", b"\xed\xa0\x80"):
        with pytest.raises(UnicodeDecodeError):
            method(jieba, bad)
    with pytest.raises(UnicodeEncodeError):
        method(jieba, "a\udc80b")
    for bad in (None, 3, ["北京"]):
        with pytest.raises(TypeError):
            method(jieba, bad)


@pytest.mark.parametrize("method", [m for _, m in METHODS], ids=[n for n, _ in METHODS])
def test_long_texts_release_the_interpreter_lock(jieba, method, seen_while_calling):
    seen = seen_while_calling(jieba, lambda: method(jieba, LONG_TEXT))
    assert seen == [(True, True, ["北京大学", " ", "abc"])]


def test_threads_sharing_one_jieba_match_sequential_calls(default_jieba):
    texts = [LONG_TEXT[:3000], "北京大学共和国的图书馆" * 200, "a b 😀，" * 300]
    expected = [[m(default_jieba, t) for _, m in METHODS] for t in texts]
    barrier = threading.Barrier(4)
    results = [None] * 4

    def work(index):
        barrier.wait()
        results[index] = [
            [[m(default_jieba, t) for _, m in METHODS] for t in texts] for _ in range(5)
        ]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [[expected] * 5] * 4


# ---- pickling and copying -------------------------------------------------------------------

SAMPLE = "北京大学学习北京，我们的共和国😀 ab"


def results(jieba):
    return (
        jieba.cut(SAMPLE),
        jieba.tokenize(SAMPLE, mode="search"),
        jieba.cut_all(SAMPLE),
        jieba.extract_keywords(SAMPLE, with_weights=True),
    )


def test_default_data_is_pickled_by_reference(default_jieba):
    data = pickle.dumps(default_jieba)
    assert str(data_dir()).encode() not in data
    assert b"dict.txt" not in data
    assert default_jieba.__getstate__() == (1, None, None, "", None, None)
    again = pickle.loads(data)
    assert again is not default_jieba
    assert results(again) == results(default_jieba)


@pytest.mark.parametrize("default_dictionary", [True, False])
def test_an_unpickled_default_dictionary_is_read_through_the_data_images(
    default_dictionary, paths, tmp_path, monkeypatch
):
    """A pickle of the default dictionary (a worker's segmenter) loads as the pipeline loads it,
    through the data images of the cache folder: the first load writes the image, the next reads
    it (a parse would write it again, a new file). Other data is parsed as given."""
    images = tmp_path / "images"
    monkeypatch.setenv(CACHE_ENV, str(images))
    jieba = vevuvuviriv.Jieba(**(default_paths() if default_dictionary else paths))
    assert not images.exists()  # built without a cache_dir
    assert results(pickle.loads(pickle.dumps(jieba))) == results(jieba)
    written = sorted(images.iterdir()) if images.exists() else []
    assert len(written) == int(default_dictionary)
    identities = [(p, p.stat().st_ino, p.stat().st_mtime_ns) for p in written]
    assert results(pickle.loads(pickle.dumps(jieba))) == results(jieba)
    assert [(p, p.stat().st_ino, p.stat().st_mtime_ns) for p in written] == identities


def test_other_paths_are_pickled_as_given(jieba, paths):
    state = jieba.__getstate__()
    assert state == (1, *paths.values())
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert results(pickle.loads(pickle.dumps(jieba, protocol))) == results(jieba)


def test_one_default_file_among_others_is_pickled_by_reference(paths):
    mixed = {**paths, "hmm_path": default_paths()["hmm_path"]}
    state = vevuvuviriv.Jieba(**mixed).__getstate__()
    assert state == (1, paths["dict_path"], None, *list(paths.values())[2:])


def test_a_path_that_is_not_utf8_is_pickled_as_bytes(paths, tmp_path):
    folder = bytes(tmp_path) + b"/\xff"
    Path(folder.decode("utf-8", "surrogateescape")).mkdir()
    dict_path = folder + b"/dict.txt"
    Path(dict_path.decode("utf-8", "surrogateescape")).write_text(DICT, "utf-8")
    jieba = vevuvuviriv.Jieba(**{**paths, "dict_path": dict_path})
    assert jieba.__getstate__()[1] == dict_path
    assert pickle.loads(pickle.dumps(jieba)).cut("北京大学") == ["北京大学"]


def test_a_file_missing_where_the_pickle_is_loaded_raises_as_construction(
    paths, tmp_path, write_data_files, capfd
):
    moved = write_data_files(tmp_path, dict_path=DICT, hmm_path=HMM, idf_path=IDF)
    data = pickle.dumps(vevuvuviriv.Jieba(**moved))
    Path(moved["idf_path"]).unlink()
    with pytest.raises(FileNotFoundError) as loading:
        pickle.loads(data)
    with pytest.raises(FileNotFoundError) as building:
        vevuvuviriv.Jieba(**moved)
    assert loading.value.filename == moved["idf_path"]
    assert (loading.value.errno, loading.value.strerror) == (
        building.value.errno,
        building.value.strerror,
    )
    assert capfd.readouterr().err.count(" FATAL ") == 2


@pytest.mark.parametrize(
    ("state", "error", "message"),
    [
        ((1, None, None, ""), ValueError, "tuple of 6 items, not 4"),
        ((2, None, None, "", None, None), ValueError, "unknown version 2"),
        (("1", None, None, "", None, None), ValueError, "unknown version '1'"),
        ((True, None, None, "", None, None), ValueError, "unknown version True"),
        ((1, None, None, None, None, None), ValueError, "user_dict_path has no default file"),
        ((1, 3, None, "", None, None), TypeError, "dict_path must be str, bytes or None, not int"),
        ((1, None, None, "", ["x"], None), TypeError, "idf_path must be str, bytes or None"),
        ((1, None, None, "", None, "a\0b"), ValueError, "stop_word_path: embedded null byte"),
        ((1, None, None, "", None, "\udc80"), UnicodeEncodeError, None),
    ],
)
def test_a_hostile_state_is_refused_before_any_file_is_read(state, error, message, capfd):
    blank = vevuvuviriv.Jieba.__new__(vevuvuviriv.Jieba)
    with pytest.raises(error, match=message):
        blank.__setstate__(state)
    assert capfd.readouterr().err == ""
    with pytest.raises(TypeError):
        blank.__setstate__([1, None, None, "", None, None])  # a list is not a state


@pytest.mark.parametrize(
    "call",
    [
        lambda j: j.cut("北京大学 abc"),
        lambda j: j.cut_for_search("北京大学 abc"),
        lambda j: j.cut_many(["北京大学 abc"]),
        lambda j: j.cut_for_search_many(["北京大学 abc"]),
        *(lambda j, m=m: m(j, "北京大学 abc") for _, m in METHODS),
        pickle.dumps,
        copy.copy,
    ],
)
def test_a_blank_instance_raises_rather_than_reading_unbuilt_memory(call):
    # What a pickle whose state never reaches __setstate__, or a failed __setstate__, leaves.
    blank = vevuvuviriv.Jieba.__new__(vevuvuviriv.Jieba)
    with pytest.raises(RuntimeError, match="non-held"):
        call(blank)


def test_copies_share_the_unchanging_segmenter(jieba):
    assert copy.copy(jieba) is jieba
    assert copy.deepcopy(jieba) is jieba
    holder = {"segmenter": jieba, "texts": ["北京"]}
    deep = copy.deepcopy(holder)
    assert deep["segmenter"] is jieba
    assert deep["texts"] is not holder["texts"]


def test_a_jieba_travels_to_a_spawned_process_and_back(default_jieba):
    text = "我们在北京大学学习自然语言处理"
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        words = pool.apply(operator.methodcaller("cut", text), (default_jieba,))
        returned = pool.apply(copy.copy, (default_jieba,))
    assert words == default_jieba.cut(text)
    assert isinstance(returned, vevuvuviriv.Jieba)
    assert returned.cut(text) == words
