"""A plain Python model of the token rule that the native texts pass keeps (native/batch/:
the words left out, the character bigrams): slow and obviously right, so that tests and
benchmarks can compare the native rule against it.

    keep(tokenizer, words)                   # the words that are tokens, as tokenizer chooses
    bigrams(["王金", "璐", "是", "谁"], kept)  # ['王金', '金璐'] when 是 and 谁 are dropped
    token_spans(tokenizer, text)             # Tokenizer.token_spans, from the rule itself
"""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Callable, Iterable

# Maximal runs of two or more CJK ideographs: the blocks of the Unified Ideographs and
# Extension A, Extensions B to H and the Compatibility Ideographs, whole blocks (assigned or
# not), as the native pass holds them (native/batch/bigrams.h).
IDEOGRAPH_RUNS = re.compile(
    "[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0002ebef"
    "\U0002f800-\U0002fa1f\U00030000-\U000323af]{2,}"
)


def is_filler(word: str) -> bool:
    """True for a word made only of whitespace and punctuation (Unicode categories P*)."""
    return all(c.isspace() or unicodedata.category(c)[0] == "P" for c in word)


def verdict(tokenizer) -> Callable[[str], bool]:
    """Word -> whether it is a token under the tokenizer's choices: not a filler (whitespace
    alone when punctuation is kept), not a stop word when those are dropped."""
    stop_words = tokenizer.stop_words()
    filler = is_filler if tokenizer.drop_punctuation else str.isspace
    return lambda word: not (filler(word) or word in stop_words)


def keep(tokenizer, words: list[str]) -> list[str]:
    """Returns the words that are tokens."""
    kept = verdict(tokenizer)
    return [word for word in words if kept(word)]


def bigrams(words: Iterable[str], keeps: Callable[[str], bool] = bool) -> list[str]:
    """Returns the character bigrams of a text cut into words (the words of `Jieba.cut`, which
    concatenate to the text), in text order: each pair of adjacent characters in every maximal
    run of CJK ideographs of the words that keeps(word) holds true for. A dropped word ends a
    run; two adjacent kept words do not."""
    words = list(words)
    text = "".join(words)
    return [text[start:end] for start, end in bigram_spans(words, keeps)]


def bigram_spans(
    words: Iterable[str], keeps: Callable[[str], bool] = bool
) -> list[tuple[int, int]]:
    """Returns where each bigram of bigrams(words, keeps) lies in the text the words make up:
    (start, end) offsets in characters, in the same order."""
    text = "".join(word if keeps(word) else "\n" * len(word) for word in words)
    return [
        (run.start() + i, run.start() + i + 2)
        for run in IDEOGRAPH_RUNS.finditer(text)
        for i in range(run.end() - run.start() - 1)
    ]


def tokens(tokenizer, text: str) -> list[str]:
    """The tokens of text: the kept words of the mode's cut, then the bigrams if chosen."""
    expected = keep(tokenizer, tokenizer.cut(text))
    if tokenizer.bigrams:
        expected += bigrams(tokenizer.cut(text, search=False), verdict(tokenizer))
    return expected


def token_spans(tokenizer, text: str) -> list[tuple[str, int, int]]:
    """tokens(tokenizer, text) with where each lies in text, offsets in characters: the words
    where the segmenter puts them (Jieba.tokenize), the bigrams where bigram_spans does."""
    jieba, kept = tokenizer.jieba(), verdict(tokenizer)
    search = tokenizer.mode == "search"
    cut = jieba.tokenize(text, mode="search" if search else "default")
    spans = [(word, start, end) for word, start, end in cut if kept(word)]
    if tokenizer.bigrams:
        plain = jieba.tokenize(text) if search else cut
        words = [word for word, _start, _end in plain]
        spans += [(text[s:e], s, e) for s, e in bigram_spans(words, kept)]
    return spans
