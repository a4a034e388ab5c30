"""The shipped default data: file formats, loading into Jieba, cut quality, regeneration."""

import hashlib
import importlib.util
import math
import subprocess
import sys
from pathlib import Path

import pytest
from support import ROOT
from vevuvuviriv_data import DATA_FILES, default_paths

DATA = ROOT / "data"
TOOLS = ROOT / "tools"
CORPUS = ROOT.parent / "shared" / "corpus" / "gsdsimp-dev.conllu"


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


def test_sanity_cuts(default_jieba):
    cases = [
        ("今天天气不错，我们去公园散步吧。", "今天 天气 不错 ， 我们 去 公园 散步 吧 。"),
        ("北京大学的图书馆", "北京 大学 的 图书馆"),
        # Full-width digits and letters stay whole; the classifier after them stands alone.
        ("２０１５年的ＧＤＰ", "２０１５ 年 的 ＧＤＰ"),
        ("他说：“你好！”", None),
        ("abc123 x", "abc123| |x"),
    ]
    for text, expected in cases:
        words = default_jieba.cut(text)
        assert "".join(words) == text, text
        if expected is None:
            punctuation = [w for w in words if w in "：“！”"]
            assert punctuation == ["：", "“", "！", "”"], (text, words)
        else:
            sep = "|" if "|" in expected else " "
            assert words == expected.split(sep), (text, words)


def test_hmm_keeps_numerals_and_function_characters_out_of_new_words(default_jieba):
    # None of 七门, 一种, 玛氏则 is a dictionary word, so the HMM decides these fragments.
    # It used to join a numeral to its classifier and a particle to the name before it;
    # the name itself (玛氏) must still come out as one new word.
    cases = [
        ("共有七门", "共有 七 门"),
        ("座位的一种", "座位 的 一 种"),
        ("而玛氏则中断", "而 玛氏 则 中断"),
    ]
    for text, expected in cases:
        assert default_jieba.cut(text) == expected.split(" "), text


def emission_tables():
    """Returns the shipped model's emission tables, {state: {character: log-probability}}."""
    meaningful = [x for x in lines_of("hmm_model.txt") if x.strip() and not x.startswith("#")]
    tables = {}
    for state, line in zip("BEMS", meaningful[5:], strict=True):
        pairs = (pair.split(":") for pair in line.split(","))
        tables[state] = {char: float(value) for char, value in pairs}
    return tables


def test_hmm_lists_non_ascii_punctuation_as_single_words_only():
    # A character that no emission table lists leaves the Viterbi search no finite path, and
    # the characters before it are then labelled by a tie instead of their scores: 柯岚笙是谁？
    # came out as the one word 柯岚笙是谁. Listed under S alone, a mark stands by itself and
    # leaves the labels before it as they are at the end of the text.
    marks = "？！…“”‘’：；、（）《》【】「」『』〔〕～·—　￥"
    tables = emission_tables()
    assert [m for m in marks if m not in tables["S"]] == []
    assert [(s, m) for s in "BEM" for m in marks if m in tables[s]] == []


NAMES = ["柯岚笙", "王金璐", "约化群", "嵇康", "龚自珍", "郦道元", "芈月"]
QUESTIONS = ["是谁", "是什么", "在哪里", "叫什么", "是哪个", "吗", "呢"]
ENDINGS = ["？", "！", "。", "…", "？！", "?", "!", ".", ""]


@pytest.mark.parametrize("question", QUESTIONS)
@pytest.mark.parametrize("name", NAMES)
def test_a_name_is_cut_alike_before_every_end_punctuation(default_jieba, name, question):
    # Names of rare characters the dictionary does not hold, left to the HMM: whatever ends
    # the question, the name's characters come out the same way, and neither the question
    # word nor the punctuation joins them.
    cuts = {}
    for ending in ENDINGS:
        words = default_jieba.cut(name + question + ending)
        covered, name_words = "", []
        for word in words:
            if len(covered) >= len(name):
                break
            covered += word
            name_words.append(word)
        assert covered == name, (ending, words)
        cuts[ending] = name_words
    assert len({tuple(words) for words in cuts.values()}) == 1, cuts


@pytest.mark.parametrize(
    ("question", "topic"),
    [
        ("中国有哪些直辖市？", "中国 直辖 直辖市"),
        ("北京奥运会何时开幕？", "北京 奥运 开幕"),
        ("哪个国家人口最多？", "国家 人口 最多"),
        ("请问长江有多长？", "长江"),
        ("月亮离地球多远？", "月亮 地球"),
        ("熊猫是否冬眠？", "熊猫 冬眠"),
        ("你叫啥名字？", "名字"),
        ("这种鸟又称什么？", "种 鸟"),
    ],
)
def test_stop_words_leave_only_the_topic_of_a_question(default_jieba, question, topic):
    # Interrogatives, question particles and naming verbs as tokens match only other questions
    # and short unrelated lines; the search cut of a question minus the stop words keeps the
    # words that name what is asked about.
    stop_words = set(lines_of("stop_words.txt"))
    kept = [w for w in default_jieba.cut_for_search(question) if w not in stop_words]
    assert kept == topic.split(" ")


def test_search_cut_puts_inner_dictionary_words_before_a_long_word(default_jieba):
    expected = ["北京", "大学", "的", "图书", "书馆", "图书馆"]
    assert default_jieba.cut_for_search("北京大学的图书馆") == expected


def load_tool(name):
    found = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# The gold cut (UD Chinese GSDSimp, CC BY-SA 4.0) stays beside the project, not in it, and no
# PyPI or Debian package we found ships a Chinese gold sample to commit instead: this skips in
# a clone without ../shared.
@pytest.mark.skipif(
    not CORPUS.is_file(), reason=f"needs the treebank's dev set at {CORPUS} (beside the project)"
)
def test_word_f1_on_treebank_dev_set(default_jieba):
    eval_f1 = load_tool("eval_f1")
    sentences = list(eval_f1.read_conllu(CORPUS))
    precision, recall, f1, _, _ = eval_f1.evaluate(default_jieba.cut, sentences)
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
