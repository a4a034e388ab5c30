"""Jieba's data images (cache_dir): the same segmenter as parsing the files, read back only when
the image is intact and of exactly these files, written again otherwise, never a source of
errors of its own."""

import os
import shutil

import pytest
from vevuvuviriv import Jieba
from vevuvuviriv_data import default_paths

SENTENCES = [
    "我们在北京大学学习自然语言处理。",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "他来到了网易杭研大厦 and wrote 3.14 lines of C++ code!",
    "结婚的和尚未结婚的",
    "𠀀𠀁 emoji 😀 mixed 混合文本",
    "",
]
# A user dictionary with a one-character word, a word the main dictionary has (overridden,
# with a tag), and a word with a frequency.
USER = "鿏\n北京大学 nt\n自然语言处理 5 n\n"


def cuts(jieba):
    """Everything the segmenter answers that its data decides."""
    return [
        (
            jieba.cut(s),
            jieba.cut_for_search(s),
            jieba.cut_all(s),
            jieba.tokenize(s, mode="search"),
            jieba.extract_keywords(s, 5, with_weights=True),
        )
        for s in SENTENCES
    ]


@pytest.fixture
def data(tmp_path):
    """The default data, with a user dictionary, copied into a folder of the test."""
    paths = dict(default_paths())
    folder = tmp_path / "data"
    folder.mkdir()
    for key, path in paths.items():
        if path:
            paths[key] = shutil.copy(path, folder)
    (folder / "user.txt").write_text(USER, encoding="utf-8")
    paths["user_dict_path"] = str(folder / "user.txt")
    return paths


@pytest.fixture
def parsed(data):
    return cuts(Jieba(**data))


def only_image(folder):
    (image,) = folder.iterdir()
    return image


def test_the_image_gives_the_cuts_of_the_files_and_is_read_not_rewritten(data, parsed, tmp_path):
    images = tmp_path / "images"  # made by the first load
    assert cuts(Jieba(**data, cache_dir=str(images))) == parsed
    image = only_image(images)
    written = image.stat()
    assert cuts(Jieba(**data, cache_dir=str(images))) == parsed
    again = image.stat()
    assert (again.st_ino, again.st_mtime_ns) == (written.st_ino, written.st_mtime_ns)


def flip_last_byte(image, other):
    raw = bytearray(image.read_bytes())
    raw[-1] ^= 1
    image.write_bytes(bytes(raw))


def flip_version(image, other):
    raw = bytearray(image.read_bytes())
    raw[8] ^= 0x40  # the format version follows the 8 bytes of magic
    image.write_bytes(bytes(raw))


def truncate(image, other):
    image.write_bytes(image.read_bytes()[: image.stat().st_size // 2])


def empty(image, other):
    image.write_bytes(b"")


def trailing_bytes(image, other):
    image.write_bytes(image.read_bytes() + b"\0")


def foreign(image, other):
    """The intact image of other data files, under this image's name."""
    image.write_bytes(other.read_bytes())


@pytest.mark.parametrize(
    "damage", [flip_last_byte, flip_version, truncate, empty, trailing_bytes, foreign]
)
def test_a_damaged_or_foreign_image_is_never_used_and_is_written_again(
    data, parsed, tmp_path, damage
):
    other_images = tmp_path / "other"
    Jieba(**{**data, "user_dict_path": ""}, cache_dir=str(other_images))
    images = tmp_path / "images"
    Jieba(**data, cache_dir=str(images))
    image = only_image(images)
    good = image.read_bytes()
    damage(image, only_image(other_images))
    assert cuts(Jieba(**data, cache_dir=str(images))) == parsed
    assert image.read_bytes() == good


# A line each data file may gain (the model's is a blank line: the same model, other bytes).
ADDED_LINES = {
    "dict_path": "新造词 3 n\n",
    "user_dict_path": "新造词 3 n\n",
    "hmm_path": "\n",
    "idf_path": "新造词 9.5\n",
    "stop_word_path": "新造词\n",
}


@pytest.mark.parametrize("key", list(ADDED_LINES))
def test_a_changed_data_file_is_parsed_again_under_a_new_image(data, tmp_path, key):
    images = tmp_path / "images"
    Jieba(**data, cache_dir=str(images))
    first = only_image(images).name
    with open(data[key], "a", encoding="utf-8") as file:
        file.write(ADDED_LINES[key])
    assert cuts(Jieba(**data, cache_dir=str(images))) == cuts(Jieba(**data))
    assert len(list(images.iterdir())) == 2 and (images / first).exists()


def test_writing_an_image_keeps_the_newest_few_and_removes_abandoned_temporaries(data, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    abandoned = images / "segmenter-0000000000000000.img.tmp-1-0"
    recent = images / "segmenter-0000000000000000.img.tmp-2-0"
    for temporary in (abandoned, recent):
        temporary.write_bytes(b"part of an image")
    os.utime(abandoned, (0, 0))
    written = []
    for version in range(6):  # six user dictionaries: six images, oldest first
        with open(data["user_dict_path"], "a", encoding="utf-8") as file:
            file.write(f"新词{version}\n")
        Jieba(**data, cache_dir=str(images))
        (newest,) = set(images.glob("*.img")) - set(written)
        os.utime(newest, (1_000_000 + version, 1_000_000 + version))  # distinct, in order
        written.append(newest)
    assert sorted(images.glob("*.img")) == sorted(written[-4:])
    assert not abandoned.exists() and recent.exists()
    assert cuts(Jieba(**data, cache_dir=str(images))) == cuts(Jieba(**data))


def test_a_file_with_skipped_lines_is_always_parsed_and_logs_each_time(data, tmp_path):
    with open(data["dict_path"], "ab") as file:
        file.write(b"\xff\xfe 1 n\n")  # an undecodable word: skipped with an ERROR line
    images = tmp_path / "images"
    logs = []
    for _ in range(2):
        log = []
        Jieba(**data, log=log, cache_dir=str(images))
        logs.append([line.split(" ", 2)[2] for line in log])  # without the date and time
    assert logs[0] == logs[1] and len(logs[0]) == 1 and " ERROR " in logs[0][0]
    assert not images.exists() or not list(images.iterdir())


def test_errors_are_those_of_the_files_not_of_the_cache(data, tmp_path):
    images = tmp_path / "images"
    missing = {**data, "idf_path": str(tmp_path / "nowhere.txt")}
    with pytest.raises(FileNotFoundError) as without:
        Jieba(**missing, log=[])
    with pytest.raises(FileNotFoundError) as with_cache:
        Jieba(**missing, log=[], cache_dir=str(images))
    assert str(with_cache.value) == str(without.value)
    assert not images.exists()


@pytest.mark.parametrize("kind", ["a file", "unwritable"])
def test_a_cache_folder_that_cannot_be_used_costs_only_the_parse(data, parsed, tmp_path, kind):
    images = tmp_path / "images"
    if kind == "a file":
        images.write_text("not a folder")
    else:
        images.mkdir()
        images.chmod(0o500)
        if os.access(images, os.W_OK):  # root writes anyway
            pytest.skip("the folder stays writable for this user")
    log = []
    assert cuts(Jieba(**data, log=log, cache_dir=str(images))) == parsed
    assert log == []


def test_an_empty_cache_dir_or_none_reads_and_writes_no_image(data, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for cache_dir in ("", None):
        Jieba(**data, cache_dir=cache_dir)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data"]


def test_images_are_built_for_threads_loading_at_once(data, parsed, tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    images = tmp_path / "images"
    with ThreadPoolExecutor(4) as pool:
        loaded = list(pool.map(lambda _: Jieba(**data, cache_dir=str(images)), range(4)))
    assert all(cuts(jieba) == parsed for jieba in loaded)
    assert [p.suffix for p in images.iterdir()] == [".img"]  # no temporary file left


@pytest.mark.parametrize(
    ("environment", "expected"),
    [
        ({"VEVUVUVIRIV_CACHE_DIR": "/some/images"}, "/some/images"),
        ({"VEVUVUVIRIV_CACHE_DIR": ""}, ""),
        ({"VEVUVUVIRIV_CACHE_DIR": "/not-utf8-\udcff"}, ""),
        ({"XDG_CACHE_HOME": "/xdg", "HOME": "/home/u"}, "/xdg/vevuvuviriv"),
        ({"XDG_CACHE_HOME": "", "HOME": "/home/u"}, "/home/u/.cache/vevuvuviriv"),
    ],
)
def test_the_pipeline_s_cache_folder(monkeypatch, environment, expected):
    from vevuvuviriv_data import cache_dir

    for name in ("VEVUVUVIRIV_CACHE_DIR", "XDG_CACHE_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert cache_dir() == expected


def test_the_pipeline_s_tokenizer_keeps_its_image_in_the_cache_folder(data, tmp_path, monkeypatch):
    from vevuvuviriv_pipeline import Tokenizer

    folder = tmp_path / "data"
    (folder / "user.txt").unlink()
    monkeypatch.setenv("VEVUVUVIRIV_CACHE_DIR", str(tmp_path / "images"))
    tokens = Tokenizer.from_data(folder).tokens("我们在北京大学学习")
    assert [p.suffix for p in (tmp_path / "images").iterdir()] == [".img"]
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["dict.txt", "hmm_model.txt", "idf.txt", "stop_words.txt"]
    )
    assert tokens == Tokenizer.from_data().tokens("我们在北京大学学习")
