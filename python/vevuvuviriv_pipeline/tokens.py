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

With `bigrams`, the character bigrams of the kept words follow the words (native/batch/bigrams.h):
a name or rare term that the cut splits differently in a query and in a document still matches
on them. The rule is the native texts pass's alone (tests/python/token_reference.py models it
for the tests).
"""

from __future__ import annotations

import _thread
import dataclasses
import os
import sys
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
# One segmenter load at a time, so that a load started ahead (Tokenizer.load_ahead) is waited
# for rather than done twice. _thread's lock: threading is not imported for it.
_LOADING = _thread.allocate_lock()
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
            with _LOADING:
                segmenter = _SEGMENTERS.get(key)
                if segmenter is None:
                    paths = dict(zip(DATA_KEYS, self.paths, strict=True))
                    segmenter = _SEGMENTERS[key] = _load_jieba(paths)
            object.__setattr__(self, "_jieba", segmenter)
        return segmenter

    def load_ahead(self) -> None:
        """Starts loading the segmenter on a thread of its own (the load lets the interpreter
        lock go), for a caller with other work to do first: a command opening its index.
        jieba() then waits for that load rather than doing it again; a load that fails is
        left to jieba() to fail again, where its caller handles the error."""
        import threading

        def load() -> None:
            try:
                self.jieba()
            except PipelineError:
                pass

        threading.Thread(target=load, name="segmenter load", daemon=True).start()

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
        marks in a text is what the search counted in it. Which words are kept and which
        bigrams follow is the native rule's answer, found again in the text: a word is kept
        exactly when the rule keeps it wherever it stands, and each bigram, in text order, is
        the first pair after the last one whose two characters lie in kept words."""
        jieba = self.jieba()
        search = self.mode == "search"
        cut = jieba.tokenize(text, mode="search" if search else "default")
        kept = set(self._native(text, search, bigrams=False))
        spans = [(word, start, end) for word, start, end in cut if word in kept]
        if self.bigrams:
            plain = jieba.tokenize(text) if search else cut
            plain_kept = set(self._native(text, False, bigrams=False)) if search else kept
            spans += _bigram_spans(text, plain, plain_kept, self._native(text, False))
        return spans

    def _native(self, text: str, search: bool, **choices) -> list[str]:
        """The native rule's tokens of text with the plain or search cut."""
        from vevuvuviriv_pipeline import _search

        options = {**self.native_options(), "cut": "search" if search else "default", **choices}
        return _search.text_tokens(self.jieba(), [text], **options)[0]


def _bigram_spans(text: str, plain: list, kept: set[str], tokens: list[str]) -> list[tuple]:
    """(bigram, start, end) of the bigrams that end tokens (the plain cut's kept words, then
    the bigrams): a bigram is two ideographs, and any two adjacent characters that lie in kept
    words of the plain cut (plain: (word, start, end)) form one, so each lies at the first such
    place after the one before."""
    inside = [False] * len(text)
    words = 0
    for word, start, end in plain:
        if word in kept:
            inside[start:end] = [True] * (end - start)
            words += 1
    spans, place = [], 0
    for bigram in tokens[words:]:
        start = text.find(bigram, place)
        while start >= 0 and not (inside[start] and inside[start + 1]):
            start = text.find(bigram, start + 1)
        if start < 0:
            raise PipelineError(f"the bigram {bigram!r} is not where the rule puts bigrams")
        spans.append((bigram, start, start + 2))
        place = start + 1
    return spans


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
    from vevuvuviriv_data import cache_dir

    # The engine's log lines come back as data: a refused file is reported once, by the error
    # below; what the engine skipped in a file it accepted is passed on as a warning.
    log: list[str] = []
    try:
        # Through the per-user folder of data images: a few milliseconds instead of parsing.
        jieba = vevuvuviriv.Jieba(**paths, log=log, cache_dir=cache_dir())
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
