"""The settings that change an index's scores, kept in its meta data: the token choices and the
segmenter data its documents were cut with, so that its queries are cut the same way.

    meta = {**settings.stored(tokenizer), "b": ..., ...}        # what a build writes
    tokenizer = settings.query_tokenizer(meta, given, where)    # what its searches cut with

The data are the files that decide the tokens: the dictionary, the HMM model, the user
dictionaries and the stop words (the idf table only weighs keywords, which indexing does not
use). For each, the meta data keeps its path (None for the installed default data, found
again wherever the package is installed; a user dictionary's several files joined by ";") and
the SHA-256 of its content ("" when there is none, as for no user dictionary):

    "data": {"dict_path": {"path": null, "sha256": "9f2c..."}, "user_dict_path": {...}, ...}

A search that names no data (given None) reads the stored paths; one that names data files
reads those. Either way each file's digest must equal the stored one, or the search is refused
in one line naming the file and the setting, before any query is cut: a changed user
dictionary or another data folder would cut queries differently and change the scores in
silence. An index stored without data (made before they were kept) is searched with the data
given, as it was then.

The choices (mode, drop_punctuation, drop_stop_words, bigrams) are checked for their type: a
hand-edited meta file with a value of the wrong kind is reported as damaged, not cut with.
"""

from __future__ import annotations

import hashlib
import os
import re

from vevuvuviriv_pipeline.errors import NotIndexed, PipelineError
from vevuvuviriv_pipeline.tokens import CHOICES, DATA_KEYS, MODES, Tokenizer

# The data files that decide the tokens, in constructor order, and what each is (messages).
KEPT = {
    "dict_path": ("the dictionary", "--data-dir"),
    "hmm_path": ("the HMM model", "--data-dir"),
    "user_dict_path": ("the user dictionary", "--user-dict"),
    "stop_word_path": ("the stop words", "--data-dir"),
}
_SEPARATORS = re.compile(r"[|;]")  # between the files of user_dict_path, as the engine splits
_DIGESTS: dict[tuple, str] = {}  # by path, size and time of change: each file is read once


def stored(tokenizer: Tokenizer) -> dict:
    """Returns what an index keeps of the tokenizer in its meta data: its choices and data."""
    from vevuvuviriv_data import default_paths

    defaults = default_paths()
    paths = dict(zip(DATA_KEYS, tokenizer.paths, strict=True))
    data = {}
    for key in KEPT:
        path = paths[key]
        kept = None if path == defaults[key] else ";".join(_absolute(path))
        data[key] = {"path": kept or None, "sha256": _digest(path)}
    return {**tokenizer.choices(), "data": data}


def query_tokenizer(meta: dict, given: Tokenizer | None, where: str) -> Tokenizer:
    """Returns the tokenizer that cuts an index's queries: the data given (None: the data the
    index stored) with the index's choices; raises PipelineError when the data differ from the
    index's, NotIndexed when the meta data are damaged. where names the meta data ("the index
    file .../meta.json")."""
    choices = _choices(meta, where)
    data = meta.get("data")
    if data is None:
        return (given or Tokenizer.from_data()).with_choices(choices)
    data = _data(data, where)
    tokenizer = given or _from_stored(data)
    paths = dict(zip(DATA_KEYS, tokenizer.paths, strict=True))
    for key, (what, option) in KEPT.items():
        digest = _digest(paths[key])
        if digest == data[key]["sha256"]:
            continue
        built = _shown(key, data[key]["path"] or "")
        if given is None:
            state = "cannot be read" if digest == "missing" else "has changed since"
            problem = f"the index was built with {what} ({built}), which {state}"
        else:
            problem = (
                f"{what} given ({_shown(key, paths[key])}) differs from the one the index was "
                f"built with ({built})"
            )
        raise PipelineError(
            f"{problem}; give the data it was built with ({option}), or index again"
        )
    return tokenizer.with_choices(choices)


def _shown(key: str, path: str) -> str:
    """A data path as messages name it."""
    from vevuvuviriv_data import default_paths

    if not path:
        return "none" if key == "user_dict_path" else "the installed default"
    if path == default_paths()[key]:
        return "the installed default"
    return ";".join(_absolute(path))


def _choices(meta: dict, where: str) -> dict:
    """The meta data's token choices, checked for their kind."""
    choices = {name: meta[name] for name in CHOICES if name in meta}
    for name, value in choices.items():
        right = value in MODES if name == "mode" else isinstance(value, bool)
        if not right:
            raise NotIndexed(f"{where} is damaged (its {name!r} is {value!r})", again=True)
    return choices


def _data(data: object, where: str) -> dict:
    """The meta data's data files, checked for their shape."""
    fine = isinstance(data, dict) and all(
        isinstance(data.get(key), dict)
        and isinstance(data[key].get("sha256"), str)
        and isinstance(data[key].get("path"), (str, type(None)))
        for key in KEPT
    )
    if not fine:
        raise NotIndexed(f"{where} is damaged (its 'data' is not what an index keeps)", again=True)
    return data


def _from_stored(data: dict) -> Tokenizer:
    """The tokenizer of the stored paths: the default data where none is stored."""
    from vevuvuviriv_data import default_paths

    paths = default_paths()
    for key in KEPT:
        stored_path = data[key]["path"]
        if stored_path is not None:
            paths[key] = stored_path
    return Tokenizer(tuple(paths[key] for key in DATA_KEYS))


def _absolute(path: str) -> list[str]:
    """The files of a data path (a user dictionary may name several), as absolute paths."""
    return [os.path.abspath(part) for part in _SEPARATORS.split(path) if part]


def _digest(path: str) -> str:
    """The SHA-256 of the files' contents ("" for none; "missing" for a file that cannot be
    read, which equals no digest)."""
    files = _absolute(path)
    if not files:
        return ""
    total = hashlib.sha256()
    for file in files:
        try:
            info = os.stat(file)
            signature = (file, info.st_size, info.st_mtime_ns)
            digest = _DIGESTS.get(signature)
            if digest is None:
                one = hashlib.sha256()
                with open(file, "rb") as stream:
                    while block := stream.read(1 << 20):
                        one.update(block)
                digest = _DIGESTS[signature] = one.hexdigest()
        except OSError:
            return "missing"
        total.update(digest.encode("ascii"))
    return total.hexdigest() if len(files) > 1 else digest
