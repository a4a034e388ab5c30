"""The shipped default data: file formats, loading into Jieba, cut quality, regeneration."""

import hashlib
import importlib.util
import math
import subprocess
import sys
from pathlib import Path

import pytest
import vevuvuviriv
from vevuvuviriv_data import DATA_FILES, default_paths

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "data"
TOOLS = ROOT / "tools"
CORPUS = ROOT.parent / "shared" / "corpus" / "gsdsimp-dev.conllu"


@pytest.fixture(scope="module")
def jieba():
    return vevuvuviriv.Jieba(**default_paths())


def lines_of(name):
    raw = (DATA / name).read_bytes()
    assert raw.endswith(b"\n") and b"\r" not in raw, name
    return raw.decode("utf-8").split("\n")[:-1]


def test_default_paths_name_the_installed_files_in_constructor_order():
    paths = default_paths()
    assert list(paths) == ["dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path"]
    assert paths["user_dict_path"] == ""
    for key, name in DATA_FILES.items():
        path = Path(paths[key])
        assert path.is_absolute() and path.name == name
        # The installed copy must be the committed file, not a stale one.
        assert path.read_bytes() == (DATA / name).read_bytes(), name


def test_dictionary_lines_have_three_single_space_fields():
    words = set()
    for number, line in enumerate(lines_of("dict.txt"), 1):
        fields = line.split(" ")
        assert len(fields) == 3 and all(fields), (number, line)
        word, freq, tag = fields
        assert freq.isdigit() and int(freq) >= 1, (number, line)
        assert tag == "x", (number, line)
        assert word not in words, (number, line)
        words.add(word)
    assert len(words) > 100_000


def test_hmm_model_has_nine_meaningful_lines_in_loader_syntax():
    meaningful = [x for x in lines_of("hmm_model.txt") if x.strip() and not x.startswith("#")]
    assert len(meaningful) == 9
    numbers = [[float(v) for v in line.split(" ")] for line in meaningful[:5]]
    assert all(len(row) == 4 for row in numbers)
    start = numbers[0]
    assert start[1] == start[2] == -3.14e100  # a word never starts inside itself
    assert math.isclose(math.exp(start[0]) + math.exp(start[3]), 1.0, rel_tol=1e-6)
    for line in meaningful[5:]:
        for pair in line.split(","):
            char, value = pair.split(":")
            assert len(char) == 1 and ord(char) > 127, pair
            assert float(value) < 0, pair


def test_idf_and_stop_word_lines_load_without_skips():
    for number, line in enumerate(lines_of("idf.txt"), 1):
        word, value = line.split(" ")
        assert word and float(value) >= 0, (number, line)
    stop_words = lines_of("stop_words.txt")
    assert len(stop_words) == len(set(stop_words))
    assert all(w and w == w.strip() for w in stop_words)
    assert {"的", "了", "，", "。"} <= set(stop_words)


def test_sanity_cuts(jieba):
    cases = [
        ("今天天气不错，我们去公园散步吧。", "今天 天气 不错 ， 我们 去 公园 散步 吧 。"),
        ("北京大学的图书馆", "北京 大学 的 图书馆"),
        # Full-width digits and letters stay whole; the classifier after them stands alone.
        ("２０１５年的ＧＤＰ", "２０１５ 年 的 ＧＤＰ"),
        ("他说：“你好！”", None),
        ("abc123 x", "abc123| |x"),
    ]
    for text, expected in cases:
        words = jieba.cut(text)
        assert "".join(words) == text, text
        if expected is None:
            punctuation = [w for w in words if w in "：“！”"]
            assert punctuation == ["：", "“", "！", "”"], (text, words)
        else:
            sep = "|" if "|" in expected else " "
            assert words == expected.split(sep), (text, words)


def test_hmm_keeps_numerals_and_function_characters_out_of_new_words(jieba):
    # None of 七门, 一种, 玛氏则 is a dictionary word, so the HMM decides these fragments.
    # It used to join a numeral to its classifier and a particle to the name before it;
    # the name itself (玛氏) must still come out as one new word.
    cases = [
        ("共有七门", "共有 七 门"),
        ("座位的一种", "座位 的 一 种"),
        ("而玛氏则中断", "而 玛氏 则 中断"),
    ]
    for text, expected in cases:
        assert jieba.cut(text) == expected.split(" "), text


def test_search_cut_puts_inner_dictionary_words_before_a_long_word(jieba):
    expected = ["北京", "大学", "的", "图书", "书馆", "图书馆"]
    assert jieba.cut_for_search("北京大学的图书馆") == expected


def load_tool(name):
    found = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.skipif(not CORPUS.is_file(), reason="treebank not available")
def test_word_f1_on_treebank_dev_set(jieba):
    eval_f1 = load_tool("eval_f1")
    sentences = list(eval_f1.read_conllu(CORPUS))
    precision, recall, f1, _, _ = eval_f1.evaluate(jieba.cut, sentences)
    assert f1 >= 0.86, (precision, recall, f1)


def sources_installed():
    for package in ("rime-data-pinyin-simp", "friso-dict"):
        result = subprocess.run(
            ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True
        )
        if result.returncode != 0 or "install ok installed" not in result.stdout:
            return False
    return True


@pytest.mark.skipif(not sources_installed(), reason="source Debian packages not installed")
def test_build_script_regenerates_the_data_byte_for_byte(tmp_path):
    subprocess.run(
        [sys.executable, str(TOOLS / "build_data.py"), "--no-install", "--out-dir", str(tmp_path)],
        check=True,
        capture_output=True,
    )
    for name in DATA_FILES.values():
        built = hashlib.sha256((tmp_path / name).read_bytes()).hexdigest()
        shipped = hashlib.sha256((DATA / name).read_bytes()).hexdigest()
        assert built == shipped, name
