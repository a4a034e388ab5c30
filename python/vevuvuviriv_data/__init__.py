"""Default data files of the vevuvuviriv segmenter.

    from vevuvuviriv import Jieba
    from vevuvuviriv_data import default_paths

    jieba = Jieba(**default_paths())

The files are built by tools/build_data.py from openly licensed Debian packages; see the
data README in the source tree for their sources and licences.
"""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["CACHE_ENV", "DATA_FILES", "cache_dir", "data_dir", "default_paths"]

# The environment variable naming the folder of the segmenter's data images; set empty, none.
CACHE_ENV = "VEVUVUVIRIV_CACHE_DIR"

# Keyword argument of Jieba -> file name; user_dict_path has no default file.
DATA_FILES = {
    "dict_path": "dict.txt",
    "hmm_path": "hmm_model.txt",
    "idf_path": "idf.txt",
    "stop_word_path": "stop_words.txt",
}


def data_dir() -> Path:
    """Returns the directory that holds the data files.

    An installed package carries them in its own data/ folder; a source checkout keeps them
    in the repository's data/ folder, which is used when the package folder has none.
    Raises FileNotFoundError when neither holds the main dictionary.
    """
    package = Path(__file__).resolve().parent
    candidates = (package / "data", package.parent.parent / "data")
    for candidate in candidates:
        if (candidate / DATA_FILES["dict_path"]).is_file():
            return candidate
    raise FileNotFoundError(
        "vevuvuviriv_data: no data files in " + " or ".join(str(c) for c in candidates)
    )


def default_paths() -> dict[str, str]:
    """Returns the five constructor arguments of Jieba for the default data.

    Keys, in constructor order: dict_path, hmm_path, user_dict_path (empty: no user
    dictionary), idf_path, stop_word_path; values are absolute paths.
    """
    folder = data_dir()
    return {
        "dict_path": str(folder / DATA_FILES["dict_path"]),
        "hmm_path": str(folder / DATA_FILES["hmm_path"]),
        "user_dict_path": "",
        "idf_path": str(folder / DATA_FILES["idf_path"]),
        "stop_word_path": str(folder / DATA_FILES["stop_word_path"]),
    }


def cache_dir() -> str:
    """Returns the folder where the pipeline keeps the segmenter's data images (Jieba's
    cache_dir): $VEVUVUVIRIV_CACHE_DIR when set ("" when set empty: no images), else
    vevuvuviriv under $XDG_CACHE_HOME, else ~/.cache/vevuvuviriv; "" without a home folder or
    for a name that is not UTF-8.

    An image is named by the sizes and hashes of the data files it was parsed from, so one
    folder serves every dictionary, and nothing is ever written beside a data file."""
    chosen = os.environ.get(CACHE_ENV)
    if chosen is not None:
        return chosen if _utf8(chosen) else ""
    base = os.environ.get("XDG_CACHE_HOME")
    if not base:
        home = os.path.expanduser("~")
        if home == "~":
            return ""
        base = os.path.join(home, ".cache")
    folder = os.path.join(base, "vevuvuviriv")
    return folder if _utf8(folder) else ""


def _utf8(path: str) -> bool:
    """Whether path can be handed to Jieba (a name with undecodable bytes cannot: no images)."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
