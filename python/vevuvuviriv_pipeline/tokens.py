"""Text to BM25 tokens: the segmenter with its data files, the cut, and the words left out.

    tokenizer = Tokenizer.from_data()                 # default data, search cut, no stop words
    tokenizer.tokens("北京的博物馆")                    # ['北京', '博物', '博物馆']

A Tokenizer is a small value (five data paths and three choices) that pickles cheaply, so it
can travel to the worker processes of a cluster; each process builds the segmenter it needs
once, on first use, and shares it between Tokenizers with the same data.

Tokens are the words of `cut_for_search` (mode "search") or `cut` (mode "default"), without
the words made only of whitespace and punctuation and, unless kept, without stop words. Stop
words are the lines of the stop-word file exactly as the engine reads them: every line as
read, untrimmed (a carriage return before the line feed stays part of the word), so that the
words the encoder drops are the words the engine itself holds as stop words.

With `bigrams`, the character bigrams of the kept words follow the words (see `bigrams`): a
name or rare term that the cut splits differently in a query and in a document still matches
on them.
"""

from __future__ import annotations

import dataclasses
import os
import re
import sys
import unicodedata
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path

from vevuvuviriv_pipeline.errors import PipelineError

# Constructor arguments of Jieba, in constructor order.
DATA_KEYS = ("dict_path", "hmm_path", "user_dict_path", "idf_path", "stop_word_path")
MODES = ("search", "default")
# Whether the main job (index_files, index_texts, `vevuvuviriv index`) adds bigrams unless told:
# on the question-answering set of bench/bench_retrieval.py they lift MRR@10 among unrelated
# documents by about 0.04 over words alone, and put it above character bigrams by about 0.05.
MAIN_JOB_BIGRAMS = True
# The fields of Tokenizer that decide the tokens, stored with an index.
CHOICES = ("mode", "drop_punctuation", "drop_stop_words", "bigrams")

# Maximal runs of two or more CJK ideographs: the blocks of the Unified Ideographs and
# Extension A, Extensions B to H and the Compatibility Ideographs, whole blocks (assigned or
# not), as the native pass holds them (native/batch/bigrams.h).
_IDEOGRAPH_RUNS = re.compile(
    "[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0002ebef"
    "\U0002f800-\U0002fa1f\U00030000-\U000323af]{2,}"
)

# What each data file is, for error messages.
_DATA_KINDS = {
    "dict_path": "dictionary",
    "hmm_path": "HMM model",
    "user_dict_path": "user dictionary",
    "idf_path": "idf table",
    "stop_word_path": "stop words",
}

# Built once per process and data (paths, sizes and times of change): building a segmenter
# reads the whole dictionary.
_SEGMENTERS: dict[tuple, object] = {}
_STOP_WORDS: dict[tuple, frozenset[str]] = {}


def data_paths(data_dir: str | os.PathLike | None = None, user_dict: str | None = None):
    """Returns the five data paths: the installed default data, or the files of data_dir.

    user_dict, when given, names the user dictionaries (several joined by ';' or '|').
    """
    from vevuvuviriv_data import DATA_FILES, default_paths

    if data_dir is not None:
        paths = {key: str(Path(data_dir) / name) for key, name in DATA_FILES.items()}
        paths["user_dict_path"] = ""
    else:
        try:
            paths = default_paths()
        except FileNotFoundError as error:
            raise PipelineError(str(error)) from None
    if user_dict:
        paths["user_dict_path"] = str(user_dict)
    return {key: paths[key] for key in DATA_KEYS}


@dataclass(frozen=True)
class Tokenizer:
    """How text becomes tokens; see the module description."""

    paths: tuple[str, ...]
    mode: str = "search"
    drop_punctuation: bool = True
    drop_stop_words: bool = True
    bigrams: bool = False

    @classmethod
    def from_data(
        cls,
        data_dir: str | os.PathLike | None = None,
        user_dict: str | None = None,
        *,
        mode: str = "search",
        drop_punctuation: bool = True,
        drop_stop_words: bool = True,
        bigrams: bool = False,
    ) -> Tokenizer:
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}, not {mode!r}")
        paths = data_paths(data_dir, user_dict)
        return cls(tuple(paths.values()), mode, drop_punctuation, drop_stop_words, bigrams)

    @classmethod
    def main_job(cls) -> Tokenizer:
        """Returns the tokenizer of the main job with the default data (bigrams included)."""
        return cls.from_data(bigrams=MAIN_JOB_BIGRAMS)

    def jieba(self):
        """Returns this process's segmenter for the data; raises PipelineError for unusable data."""
        segmenter = self.__dict__.get("_jieba")
        if segmenter is None:
            key = (self.paths, _signature(self.paths))
            segmenter = _SEGMENTERS.get(key)
            if segmenter is None:
                paths = dict(zip(DATA_KEYS, self.paths, strict=True))
                segmenter = _SEGMENTERS[key] = _load_jieba(paths)
            object.__setattr__(self, "_jieba", segmenter)
        return segmenter

    def stop_words(self) -> frozenset[str]:
        words = self.__dict__.get("_stop_words")
        if words is None:
            words = frozenset()
            if self.drop_stop_words:
                path = self.paths[DATA_KEYS.index("stop_word_path")]
                key = (path, _signature((path,)))
                words = _STOP_WORDS.get(key)
                if words is None:
                    words = _STOP_WORDS[key] = read_stop_words(path)
            object.__setattr__(self, "_stop_words", words)
        return words

    def __getstate__(self):  # the segmenter and caches stay behind: each process builds its own
        return {name: getattr(self, name) for name in self.__dataclass_fields__}

    def __setstate__(self, state) -> None:
        for name, value in state.items():
            object.__setattr__(self, name, value)

    def load(self) -> Tokenizer:
        """Builds what the tokenizer needs now rather than at the first text; returns self."""
        self.jieba()
        self.stop_words()
        return self

    def choices(self) -> dict:
        """Returns the choices that decide which tokens a text gives (not the data files):
        what an index stores so that its queries are cut as its documents were."""
        return {name: getattr(self, name) for name in CHOICES}

    def with_choices(self, choices: dict) -> Tokenizer:
        """Returns this tokenizer with the choices an index stored (missing ones unchanged,
        except bigrams: an index stored without that choice was made before it, without them)."""
        choices = {"bigrams": False, **choices}
        return dataclasses.replace(
            self, **{name: choices[name] for name in CHOICES if name in choices}
        )

    def native_options(self) -> dict:
        """Returns the keyword arguments of BM25.train_texts and encode_texts that make the
        same tokens as tokens(): the mode's cut, the same words dropped, the same bigrams."""
        return {
            "cut": "search" if self.mode == "search" else "default",
            "drop_whitespace": True,
            "drop_punctuation": self.drop_punctuation,
            "drop_stop_words": self.drop_stop_words,
            "bigrams": self.bigrams,
        }

    def cut(self, text: str, search: bool | None = None) -> list[str]:
        """Returns the words of text: the search cut if search (default: the mode's cut)."""
        jieba = self.jieba()
        if search is None:
            search = self.mode == "search"
        return jieba.cut_for_search(text) if search else jieba.cut(text)

    def tokens(self, text: str) -> list[str]:
        """Returns the BM25 tokens of text: the words kept, then the bigrams if chosen."""
        return self.tokens_many([text])[0]

    def tokens_many(self, texts: list[str]) -> list[list[str]]:
        """Returns the BM25 tokens of each text: the native rule that indexing counts
        (native_options()), so that a query and its documents share one token space."""
        from vevuvuviriv_pipeline import _search

        return _search.text_tokens(self.jieba(), texts, **self.native_options())

    def token_spans(self, text: str) -> list[tuple[str, int, int]]:
        """Returns tokens(text) with where each lies in text: (token, start, end), offsets in
        characters. The words' offsets are the segmenter's (Jieba.tokenize), so what a page
        marks in a text is what the search counted in it."""
        jieba = self.jieba()
        verdicts = self._word_verdicts()
        cut = jieba.tokenize(text, mode="search" if self.mode == "search" else "default")
        spans = [(word, start, end) for word, start, end in cut if verdicts[word]]
        if self.bigrams:
            plain = cut if self.mode != "search" else jieba.tokenize(text)
            words = [word for word, _start, _end in plain]
            spans += [(text[s:e], s, e) for s, e in bigram_spans(words, verdicts.__getitem__)]
        return spans

    def keep(self, words: list[str]) -> list[str]:
        """Returns the words that are tokens: without fillers and stop words as configured."""
        verdicts = self._word_verdicts()
        return [w for w in words if verdicts[w]]

    def _word_verdicts(self) -> _Verdicts:
        verdicts = self.__dict__.get("_verdicts")
        if verdicts is None:
            verdicts = _Verdicts(self.stop_words(), self.drop_punctuation)
            object.__setattr__(self, "_verdicts", verdicts)
        return verdicts


class _Verdicts(dict):
    """Word -> whether it is a token, decided once per word: the cut of a corpus repeats a
    vocabulary far smaller than its words."""

    def __init__(self, stop_words: frozenset[str], drop_punctuation: bool) -> None:
        super().__init__()
        self.stop_words = stop_words
        self.filler = is_filler if drop_punctuation else str.isspace

    def __missing__(self, word: str) -> bool:
        verdict = not (self.filler(word) or word in self.stop_words)
        if len(self) < 1 << 22:  # a bound for corpora of endless distinct words
            self[word] = verdict
        return verdict


def bigrams(words: Iterable[str], keeps: Callable[[str], bool] = bool) -> list[str]:
    """Returns the character bigrams of a text cut into words (the words of `Jieba.cut`, which
    concatenate to the text), in text order: each pair of adjacent characters in every maximal
    run of CJK ideographs of the words that keeps(word) holds true for. A dropped word ends a
    run; two adjacent kept words do not: bigrams(["王金", "璐", "是", "谁"], lambda w: w not in
    {"是", "谁"}) == ['王金', '金璐']."""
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
        for run in _IDEOGRAPH_RUNS.finditer(text)
        for i in range(run.end() - run.start() - 1)
    ]


def is_filler(word: str) -> bool:
    """True for a word made only of whitespace and punctuation (Unicode categories P*)."""
    return all(c.isspace() or unicodedata.category(c)[0] == "P" for c in word)


def read_stop_words(path: str) -> frozenset[str]:
    """Returns the lines of a stop-word file as the engine reads them: untrimmed, the empty
    string for an empty line, no line after a final line feed. Bytes that are not UTF-8 stay
    as surrogate escapes, which no word of a cut can equal."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise PipelineError(f"cannot read stop words {path}: {error.strerror or error}") from None
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return frozenset(line.decode("utf-8", "surrogateescape") for line in lines)


def _signature(paths: tuple[str, ...]) -> tuple:
    """Size and time of change of each file, so that a changed file is read again."""
    signature = []
    for path in paths:
        try:
            info = os.stat(path)
            signature.append((info.st_size, info.st_mtime_ns))
        except OSError:  # several user dictionaries, or a missing file: the load will tell
            signature.append(None)
    return tuple(signature)


def _load_jieba(paths: dict[str, str]):
    try:
        import vevuvuviriv
    except ImportError as error:
        raise PipelineError(f"cannot import the module vevuvuviriv: {error}") from None
    # The engine's log lines come back as data: a refused file is reported once, by the error
    # below; what the engine skipped in a file it accepted is passed on as a warning.
    log: list[str] = []
    try:
        jieba = vevuvuviriv.Jieba(**paths, log=log)
    except OSError as error:  # carries the file that failed to open and why
        kind = next((_DATA_KINDS[k] for k, v in paths.items() if v == error.filename), None)
        kind = kind or _DATA_KINDS["user_dict_path"]  # one of several user dictionaries
        reason = os.strerror(error.errno) if error.errno else error.strerror
        raise PipelineError(f"cannot read {kind} {error.filename}: {reason}") from None
    except (ValueError, RuntimeError) as error:
        raise PipelineError(f"cannot load the segmenter data: {error}") from None
    for line in log:
        print(line, file=sys.stderr)
    return jieba
