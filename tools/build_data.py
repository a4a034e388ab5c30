#!/usr/bin/env python3
"""Builds the default segmenter data in data/ from two Debian packages.

Sources (both Apache-2.0):
  rime-data-pinyin-simp  pinyin_simp.dict.yaml   word, reading and weight per line
  friso-dict             UTF-8/lex-main.lex      a word list

Outputs (all UTF-8, LF line ends):
  dict.txt        main dictionary, "word freq tag" lines
  hmm_model.txt   HMM model estimated from the dictionary
  idf.txt         "word idf" lines derived from the dictionary frequencies
  stop_words.txt  hand-written stop words, question and naming words, one a line

The packages are installed with apt-get when missing. Output depends only on the
package contents, so the same package versions give the same bytes.

Usage: python3 tools/build_data.py [--out-dir DIR] [--no-install]
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import unicodedata
from collections import defaultdict
from pathlib import Path

PINYIN_PACKAGE = "rime-data-pinyin-simp"
FRISO_PACKAGE = "friso-dict"
# The versions the committed data/ was built from; others still build, with a warning.
EXPECTED_VERSIONS = {
    PINYIN_PACKAGE: "0.0~git20230104.52b9c75-1",
    FRISO_PACKAGE: "1.6.4+ds-2",
}

# The sources carry no part-of-speech data; every entry gets this placeholder tag.
TAG = "x"

FRISO_FREQUENCY = 100.0
KEEP_MARGIN = {2: 3.0, 3: 10.0}
KEEP_MARGIN_LONGER = 12.0
PINYIN_ONLY_FACTOR = math.exp(-2.0)
TWO_CHAR_FACTOR = math.exp(-2.0)
DASHES = ("——", "……")
DASH_FREQUENCY = 1000.0
SCALE = 10.0

NUMERALS = set("一二两三四五六七八九十百千万亿几这那每某各该此本首半")
CLASSIFIERS = set(
    "个种座位名只条次件家本部所支架台辆艘匹头张把块片间层场届批项门篇首句段份枚颗棵株根粒滴群"
    "对双套副组类阵顿遍趟回天年日岁周"
)
NUMERAL_CLASSIFIER_WORDS = {"万岁", "一切", "一周", "本部", "首部", "本日", "本年", "一回"}

MIN_DOUBLE = -3.14e100
# What the loaders trim from a line: ASCII whitespace only.
ASCII_SPACE = " \t\n\v\f\r"
STATES = "BEMS"

# Blocks whose punctuation, symbols and spaces the HMM lists as single-character words.
SYMBOL_BLOCKS = (
    (0x0080, 0x00FF),  # Latin-1 Supplement
    (0x2000, 0x206F),  # General Punctuation
    (0x3000, 0x303F),  # CJK Symbols and Punctuation
    (0xFF00, 0xFFEF),  # Halfwidth and Fullwidth Forms
)
FULLWIDTH_ALNUM = (
    list(range(0xFF10, 0xFF1A)) + list(range(0xFF21, 0xFF3B)) + list(range(0xFF41, 0xFF5B))
)
# Emission probability of every full-width digit and letter, set apart from the counts so
# that it leaves the other characters' probabilities alone; the inner state dominates so
# that a run of them comes out as one word.
FULLWIDTH_PROBABILITY = {"B": 1e-2, "E": 2e-2, "M": 3e-2, "S": 1e-4}
ZERO_LIKE = ("○", "〇")  # U+25CB borrows the counts of U+3007
# Numerals and the one-character function words of the stop-word list almost always stand
# alone when the HMM sees them: a new word built around one is mostly a numeral joined to
# its classifier (一种, 七门) or a particle joined to a neighbour (米的, 玛氏则). Their B, E and M
# emissions are scaled by this factor after smoothing (S stays, nothing is renormalised).
STANDALONE_NUMERALS = "一二两三四五六七八九十百千万亿几半"
STANDALONE_FACTOR = 1e-3

# Common function words, pronouns, particles and punctuation; written for this project.
STOP_WORDS = """
的 了 着 过 地 得 之 者 所 其 而 且 并 及 与 和 或 跟 同 也 又 都 还 就 才 只 仅
在 于 从 自 向 往 对 把 被 让 给 为 以 因 由 按 据 比 将 至 到 离 由于 关于 对于 根据 按照
通过 随着 为了 除了 因为 所以 因此 但是 但 可是 然而 而且 并且 或者 还是 不过 虽然 尽管
如果 假如 要是 即使 即便 只要 只有 除非 无论 不论 不管 于是 然后 那么 否则 以及 以便
是 有 没 没有 不 别 非 很 太 更 最 越 挺 非常 十分 比较 已 已经 曾 曾经 正 正在 将要
会 能 可 可以 可能 应 应该 应当 要 需要 得以 该 必须 一定 也许 大概 似乎 好像 简直
我 你 您 他 她 它 我们 你们 他们 她们 它们 咱们 大家 自己 人家 别人 本人
这 那 这个 那个 这些 那些 这里 那里 这儿 那儿 这样 那样 这么 那么 这种 那种 此 彼 某 各 每
谁 什么 哪 哪里 哪儿 怎么 怎样 怎么样 为什么 多少 几 如何 何 吗 呢 吧 啊 呀 嘛 哦 哇 呗 啦 罢了
一 一个 一些 一点 一下 一切 一种 一样 一直 一起 个 些 等 等等 之一 之后 之前 以后 以前 以上 以下
上 下 中 里 内 外 间 时 时候 后 前 方面 一边 起来 下去 出来 进去
然 则 即 乃 亦 犹 矣 焉 哉 乎 兮 也罢 而已 的话 似的 一般 来说 来讲 说来
， 。 、 ； ： ？ ！ “ ” ‘ ’ （ ） 《 》 〈 〉 【 】 「 」 『 』 〔 〕
… — ～ · ・ ． ／ ＋ ＝ ％ ＃ ＆ ＊ ＠
, . ; : ? ! " ' ( ) [ ] { } < > / \\ - _ + = % # & * @ ~ ` ^ |
""".split()

# Interrogatives and question particles beyond those above: they frame a question and never
# name its topic, and the passage that answers it does not hold them where the answer is, so
# as tokens they only match unrelated short lines. Grouped by what they ask. Some are not
# dictionary words (是谁, 多高, 几个 ...) and the default cut does not yield them; they are
# listed for dictionaries that add them. Left out: 几何 (geometry), 多重 (multiple) and
# 奈何, which are content words as often as questions.
QUESTION_WORDS = """
哪个 哪些 哪种 哪样 哪位 哪家 哪天 哪年 哪国 哪一 哪一个 第几
是谁 何人 是什么 什么样 啥 甚么 何物 何种
何时 几时 何处 何地
为何 为啥 何故 何以 何谓 怎 咋
多久 多大 多长 多高 多远 多深 多少年 几个 几种 几次 几年
是否 么 请问
""".split()
# Naming verbs ("is called"): a question asks 叫什么 or 又称什么 where a statement uses 是,
# itself a stop word above; they carry no topic either.
NAMING_WORDS = "叫 叫做 叫作 称作 称为 被称为 被称作 名为 又称".split()


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def package_version(package: str) -> str | None:
    """Returns the installed version of a Debian package, or None if it is not installed."""
    result = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status} ${Version}", package],
        capture_output=True,
        text=True,
        check=False,
    )
    fields = result.stdout.split()
    if result.returncode != 0 or fields[:3] != ["install", "ok", "installed"]:
        return None
    return fields[3] if len(fields) > 3 else ""


def ensure_packages(packages: list[str], install: bool) -> dict[str, str]:
    """Returns {package: version}, installing missing packages with apt-get when allowed."""
    missing = [p for p in packages if package_version(p) is None]
    if missing:
        if not install:
            sys.exit(f"build_data: missing Debian packages: {' '.join(missing)}")
        if shutil.which("apt-get") is None:
            sys.exit("build_data: apt-get not found; install " + " ".join(missing) + " by hand")
        log("installing " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-q"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-q", *missing], check=True, env=env)
    versions = {}
    for package in packages:
        version = package_version(package)
        if version is None:
            sys.exit(f"build_data: {package} is still not installed")
        versions[package] = version
        if version != EXPECTED_VERSIONS[package]:
            log(
                f"warning: {package} {version} differs from {EXPECTED_VERSIONS[package]}; "
                "the output will differ from the committed data"
            )
    return versions


def package_file(package: str, suffix: str) -> Path:
    """Returns the one file of a package whose path ends with suffix."""
    listing = subprocess.run(
        ["dpkg", "-L", package], capture_output=True, text=True, check=True
    ).stdout.split("\n")
    matches = sorted(p for p in listing if p.endswith(suffix) and Path(p).is_file())
    if len(matches) != 1:
        sys.exit(f"build_data: expected one file ending in {suffix} in {package}, got {matches}")
    return Path(matches[0])


def has_whitespace(word: str) -> bool:
    return any(c.isspace() for c in word)


def read_pinyin(path: Path) -> dict[str, float]:
    """Returns word -> summed weight over all readings of the body after the '...' line."""
    lines = path.read_text(encoding="utf-8").split("\n")
    try:
        body = lines[lines.index("...") + 1 :]
    except ValueError:
        sys.exit(f"build_data: no '...' line in {path}")
    weights: dict[str, float] = defaultdict(float)
    for line in body:
        fields = line.split("\t")
        if len(fields) != 3 or line.startswith("#"):
            continue
        word, _reading, weight = fields
        if not word or has_whitespace(word):
            continue
        value = float(weight)
        weights[word] += 1.0 if value == 0 else value
    return dict(weights)


def read_friso(path: Path) -> set[str]:
    """Returns the words of a friso lexicon: the text of each line before the first '/'."""
    words = set()
    for line in path.read_text(encoding="utf-8").split("\n"):
        word = line.split("/", 1)[0]
        if word and not has_whitespace(word):
            words.add(word)
    return words


def margins(freq: dict[str, float]) -> dict[str, float]:
    """Returns, per word of two or more characters, ln p(w) minus the best log-probability
    of any other split of w into dictionary words."""
    total = sum(freq.values())
    logp = {w: math.log(f / total) for w, f in freq.items()}
    lowest = min(logp.values())
    result = {}
    for word, lp in logp.items():
        n = len(word)
        if n < 2:
            continue
        best = [0.0] + [-math.inf] * n
        for end in range(1, n + 1):
            for start in range(end):
                if start == 0 and end == n:
                    continue
                piece = word[start:end]
                score = logp.get(piece)
                if score is None:
                    if end - start > 1:
                        continue
                    score = lowest
                candidate = best[start] + score
                if candidate > best[end]:
                    best[end] = candidate
        result[word] = lp - best[n]
    return result


def is_numeral_classifier(word: str) -> bool:
    return (
        len(word) == 2
        and word[0] in NUMERALS
        and word[1] in CLASSIFIERS
        and word not in NUMERAL_CLASSIFIER_WORDS
    )


def build_dictionary(pinyin: dict[str, float], friso: set[str]) -> dict[str, int]:
    """Returns word -> integer frequency of the main dictionary."""
    freq = dict(pinyin)
    for word in sorted(friso):  # a fixed order keeps the float sums below reproducible
        freq.setdefault(word, FRISO_FREQUENCY)
    margin = margins(freq)

    def keep(word: str) -> bool:
        n = len(word)
        if n == 1:
            return True
        if is_numeral_classifier(word):
            return False
        return margin[word] >= KEEP_MARGIN.get(n, KEEP_MARGIN_LONGER)

    kept = {w: f for w, f in freq.items() if keep(w)}
    for word in kept:
        if len(word) > 1 and word not in friso:
            kept[word] *= PINYIN_ONLY_FACTOR
        if len(word) == 2:
            kept[word] *= TWO_CHAR_FACTOR
    for dash in DASHES:
        kept[dash] = DASH_FREQUENCY
    return {w: max(1, math.floor(f * SCALE + 0.5)) for w, f in kept.items()}


def symbol_characters() -> list[str]:
    """Returns the non-ASCII punctuation, symbols and spaces of SYMBOL_BLOCKS."""
    chars = []
    for first, last in SYMBOL_BLOCKS:
        for code in range(first, last + 1):
            char = chr(code)
            category = unicodedata.category(char)
            if category[0] in "PSZ" or category == "No":
                chars.append(char)
    return chars


def standalone_characters() -> set[str]:
    """Returns the characters the HMM keeps out of multi-character words: the numerals and
    every function word of STOP_WORDS that is a single CJK ideograph. The question and naming
    words stay out: dropping them as tokens must not change how text is cut."""
    ideograph = ("CJK UNIFIED IDEOGRAPH", "CJK COMPATIBILITY IDEOGRAPH")
    function_characters = {
        w for w in STOP_WORDS if len(w) == 1 and unicodedata.name(w, "").startswith(ideograph)
    }
    return function_characters | set(STANDALONE_NUMERALS)


def state_labels(length: int) -> str:
    return "S" if length == 1 else "B" + "M" * (length - 2) + "E"


def count_hmm_weights(dictionary: dict[str, int]):
    """Returns the dictionary's frequency mass by first state, by state transition within
    words, by state and character, and the mass of one-character and of all words; words with
    ASCII characters are left out."""
    start = dict.fromkeys(STATES, 0.0)
    within = {("B", "E"): 0.0, ("B", "M"): 0.0, ("M", "M"): 0.0, ("M", "E"): 0.0}
    emit: dict[str, dict[str, float]] = {s: defaultdict(float) for s in STATES}
    single_weight = 0.0
    total_weight = 0.0
    for word in sorted(dictionary):
        if any(ord(c) < 128 for c in word):
            continue
        f = float(dictionary[word])
        labels = state_labels(len(word))
        start[labels[0]] += f
        total_weight += f
        if len(word) == 1:
            single_weight += f
        for char, state in zip(word, labels, strict=True):
            emit[state][char] += f
        for a, b in zip(labels, labels[1:], strict=False):
            within[(a, b)] += f
    return start, within, emit, single_weight, total_weight


def prune_emissions(emit: dict[str, dict[str, float]], symbols: list[str]) -> None:
    """Removes what the model must not learn from words: symbols outside S, the full-width
    letters and digits (fixed probabilities instead), and gives U+25CB the counts of U+3007."""
    for char in symbols:
        for state in "BEM":
            emit[state].pop(char, None)
    for code in FULLWIDTH_ALNUM:  # given fixed probabilities below
        for state in STATES:
            emit[state].pop(chr(code), None)
    zero_like, zero = ZERO_LIKE
    for state in STATES:
        if zero in emit[state]:
            emit[state][zero_like] = emit[state][zero]
        elif zero_like in emit[state]:
            del emit[state][zero_like]


def build_hmm(dictionary: dict[str, int]) -> tuple[list[float], list[list[float]], list[dict]]:
    """Returns start log-probabilities, the transition matrix and the emission tables, in
    state order B, E, M, S."""
    start, within, emit, single_weight, total_weight = count_hmm_weights(dictionary)
    symbols = symbol_characters()
    prune_emissions(emit, symbols)

    # Add-one smoothing over every character the model knows. The symbols join it whether or
    # not a dictionary word holds them, so that each is listed, under S only: a character no
    # emission table lists gets no finite score in any state, and the Viterbi path through
    # it is lost, so the characters before it are labelled by a tie, not by their scores
    # (a name followed by 是谁？ came out as one word with the 是谁).
    symbol_set = set(symbols)
    vocabulary = set(symbol_set)
    for state in STATES:
        vocabulary.update(emit[state])
    standalone = standalone_characters()
    tables = []
    for state in STATES:
        counts = emit[state]
        listed = sorted(c for c in vocabulary if state == "S" or c not in symbol_set)
        denominator = sum(counts.values()) + len(listed)
        table = {c: math.log((counts.get(c, 0.0) + 1.0) / denominator) for c in listed}
        for code in FULLWIDTH_ALNUM:
            table[chr(code)] = math.log(FULLWIDTH_PROBABILITY[state])
        if state != "S":
            for char in standalone & table.keys():
                table[char] += math.log(STANDALONE_FACTOR)
        tables.append(table)

    start_total = start["B"] + start["S"] + 2.0
    start_prob = [
        math.log((start["B"] + 1.0) / start_total),
        MIN_DOUBLE,
        MIN_DOUBLE,
        math.log((start["S"] + 1.0) / start_total),
    ]
    b_total = within[("B", "E")] + within[("B", "M")] + 2.0
    m_total = within[("M", "E")] + within[("M", "M")] + 2.0
    boundary_total = total_weight + 2.0
    to_b = math.log((total_weight - single_weight + 1.0) / boundary_total)
    to_s = math.log((single_weight + 1.0) / boundary_total)
    trans = [
        # to B, E, M, S
        [
            MIN_DOUBLE,
            math.log((within[("B", "E")] + 1.0) / b_total),
            math.log((within[("B", "M")] + 1.0) / b_total),
            MIN_DOUBLE,
        ],
        [to_b, MIN_DOUBLE, MIN_DOUBLE, to_s],
        [
            MIN_DOUBLE,
            math.log((within[("M", "E")] + 1.0) / m_total),
            math.log((within[("M", "M")] + 1.0) / m_total),
            MIN_DOUBLE,
        ],
        [to_b, MIN_DOUBLE, MIN_DOUBLE, to_s],
    ]
    return start_prob, trans, tables


def idf_table(dictionary: dict[str, int]) -> dict[str, float]:
    """Returns word -> ln(total / freq): the idf of a word when every counted occurrence of
    the dictionary is taken as a document of its own."""
    total = float(sum(dictionary.values()))
    return {w: math.log(total / f) for w, f in dictionary.items()}


def number(value: float) -> str:
    # Ten significant digits are far finer than the estimates and keep the file small.
    return f"{value:.10g}"


def dictionary_lines(dictionary: dict[str, int]) -> list[str]:
    return [f"{w} {dictionary[w]} {TAG}" for w in sorted(dictionary)]


def hmm_lines(start, trans, tables, versions: dict[str, str]) -> list[str]:
    lines = [
        "# HMM model of the default segmenter, built by tools/build_data.py from",
        f"# {PINYIN_PACKAGE} {versions[PINYIN_PACKAGE]} and "
        f"{FRISO_PACKAGE} {versions[FRISO_PACKAGE]}.",
        "# States in order: B (word begin), E (word end), M (word middle), S (single).",
        "# Natural-log probabilities; -3.14e+100 marks an impossible start or transition.",
        "# start probabilities: B E M S",
        " ".join(number(v) for v in start),
    ]
    for state, row in zip(STATES, trans, strict=True):
        lines.append(f"# transitions from {state} to B E M S")
        lines.append(" ".join(number(v) for v in row))
    for state, table in zip(STATES, tables, strict=True):
        lines.append(f"# emissions of {state}")
        lines.append(",".join(f"{c}:{number(table[c])}" for c in sorted(table)))
    return lines


def idf_lines(idf: dict[str, float]) -> list[str]:
    return [f"{w} {idf[w]:.6f}" for w in sorted(idf)]


def stop_word_lines() -> list[str]:
    seen = set()
    result = []
    for word in STOP_WORDS + QUESTION_WORDS + NAMING_WORDS:
        if word not in seen:
            seen.add(word)
            result.append(word)
    return result


def _dict_line_fault(line: str) -> str | None:
    fields = line.split(" ")
    if len(fields) != 3 or not all(fields):
        return "not exactly three single-space separated fields"
    if not fields[1].isdigit() or int(fields[1]) < 1:
        return "frequency is not a positive integer"
    return None


def _idf_line_fault(line: str) -> str | None:
    fields = line.split(" ")
    if len(fields) != 2 or not all(fields):
        return "not exactly two single-space separated fields"
    float(fields[1])
    return None


def _stop_word_line_fault(line: str) -> str | None:
    return "empty or padded stop word" if not line or line != line.strip() else None


def _hmm_line_fault(line: str) -> str | None:
    if line.startswith("#"):
        return None
    if ":" in line:
        for pair in line.split(","):
            parts = pair.split(":")
            if len(parts) != 2 or len(parts[0]) != 1 or ord(parts[0]) < 128:
                return f"bad emission pair {pair!r}"
            float(parts[1])
    else:
        fields = line.split(" ")
        if len(fields) != 4:
            return "not four single-space separated numbers"
        for field in fields:
            float(field)
    # The model reader trims ASCII whitespace only; a line may begin with U+00A0 or U+3000,
    # characters the model lists.
    return "leading or trailing whitespace" if line != line.strip(ASCII_SPACE) else None


# What a line of each file must look like; the function returns why a line is rejected.
LINE_FAULTS = {
    "dict.txt": _dict_line_fault,
    "idf.txt": _idf_line_fault,
    "stop_words.txt": _stop_word_line_fault,
    "hmm_model.txt": _hmm_line_fault,
}


def check_lines(name: str, lines: list[str]) -> None:
    """Exits with a message if a line would be rejected or misread by the loaders."""

    def fail(index: int, why: str) -> None:
        sys.exit(f"build_data: {name} line {index + 1}: {why}: {lines[index]!r}")

    line_fault = LINE_FAULTS.get(name)
    for i, line in enumerate(lines):
        if "\n" in line or "\r" in line:
            fail(i, "embedded line break")
        why = line_fault(line) if line_fault else None
        if why:
            fail(i, why)
    if name == "hmm_model.txt":
        meaningful = [
            x for x in lines if x.strip(ASCII_SPACE) and not x.strip(ASCII_SPACE).startswith("#")
        ]
        if len(meaningful) != 9:
            fail(len(lines) - 1, f"{len(meaningful)} meaningful lines instead of 9")


def write_lines(path: Path, lines: list[str]) -> None:
    check_lines(path.name, lines)
    path.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
    log(f"wrote {path} ({len(lines)} lines, {path.stat().st_size} bytes)")


def main(argv: list[str] | None = None) -> int:
    repo = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--out-dir", type=Path, default=repo / "data")
    parser.add_argument(
        "--no-install", action="store_true", help="fail instead of installing missing packages"
    )
    args = parser.parse_args(argv)

    versions = ensure_packages([PINYIN_PACKAGE, FRISO_PACKAGE], install=not args.no_install)
    pinyin = read_pinyin(package_file(PINYIN_PACKAGE, "/pinyin_simp.dict.yaml"))
    friso = read_friso(package_file(FRISO_PACKAGE, "/UTF-8/lex-main.lex"))
    log(f"read {len(pinyin)} words from {PINYIN_PACKAGE}, {len(friso)} from {FRISO_PACKAGE}")

    dictionary = build_dictionary(pinyin, friso)
    start, trans, tables = build_hmm(dictionary)

    out = args.out_dir
    out.mkdir(parents=True, exist_ok=True)
    write_lines(out / "dict.txt", dictionary_lines(dictionary))
    write_lines(out / "hmm_model.txt", hmm_lines(start, trans, tables, versions))
    write_lines(out / "idf.txt", idf_lines(idf_table(dictionary)))
    write_lines(out / "stop_words.txt", stop_word_lines())
    return 0


if __name__ == "__main__":
    sys.exit(main())
