"""Golden outputs: proves that a faster build cuts and encodes exactly like the one before it.

    python bench/golden.py record /tmp/golden --data /tmp/golden/data [--engine ENGINE]
    python bench/golden.py check  /tmp/golden --data /tmp/golden/data [--engine ENGINE]

ENGINE is a build of bench/golden_engine.cpp.

`record` writes every output of the sections below into the folder with their SHA-256 in
hashes.json; `check` recomputes them and reports, per section, "same" or the first differing
output. The module is imported from sys.path (PYTHONPATH selects the build under test). Keep the
data folder fixed between record and check (copy it once): the outputs depend on it.

Sections: `cut` and `cut_for_search` of every line of the news files, every `# text = ` sentence
of the CoNLL-U file and a few edge inputs, with the default data and with a user dictionary;
BM25 training on those cuts (string and integer tokens), the encoding of every document and of
1,000 queries, and the dumped model; argument kinds and odd values (bytes, subclasses,
surrogates, generators, wrong types, non-finite parameters) with their results' exact types or
their errors; with --engine, every cut of the C++ engine (bench/golden_engine.cpp) over the same
inputs. Run both with the same PYTHONHASHSEED.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

EDGE_INPUTS = [
    "",
    " ",
    "a b",
    "abc123 x",
    "3.14.15 2. .5 abc3.14",
    "ＡＢ1２３",
    "😀你好世界😀",
    "\t\n，。 ",
    "中华人民共和国成立了",
    "北京大学生前来应聘",
    "我来到北京清华大学",
    "他来到了网易杭研大厦",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
    "é ß Ω Я ا",
    "\r\n\r\n",
]


def inputs(corpus: Path) -> list[str]:
    """Returns every input, in a fixed order."""
    result: list[str] = []
    for name in ("news-a.txt", "news-b.txt"):
        text = (corpus / name).read_text(encoding="utf-8")
        result.extend(text.split("\n"))  # keeps the carriage returns
        result.append(text[:200_000])  # one long input with every kind of separator
    for line in (corpus / "gsdsimp-dev.conllu").read_text(encoding="utf-8").splitlines():
        if line.startswith("# text = "):
            result.append(line[len("# text = ") :])
    # Separator-free runs longer than any inline buffer and than the longest word considered.
    joined = "".join(ch for line in result[:2000] for ch in line if ch not in " \t\n，。\r")
    result.extend(joined[i : i + 3000] for i in range(0, 30_000, 3000))
    result.extend(EDGE_INPUTS)
    return result


def user_dict(folder: Path) -> Path:
    """Writes a user dictionary that exercises every line form and single-character words."""
    path = folder / "user.txt"
    path.write_text(
        "的\n国 n\n年\n云计算 5 n\n新世纪 nz\n北京大学 100000 nt\n江泽民 3 nr\n"
        "贺词\n二○○一年 m\n 1 x\n",
        encoding="utf-8",
    )
    return path


def default_paths(data: Path) -> dict[str, str]:
    return {
        "dict_path": str(data / "dict.txt"),
        "hmm_path": str(data / "hmm_model.txt"),
        "user_dict_path": "",
        "idf_path": str(data / "idf.txt"),
        "stop_word_path": str(data / "stop_words.txt"),
    }


def jieba_sections(data: Path, texts: list[str], work: Path) -> Iterator[tuple[str, list[str]]]:
    import vevuvuviriv

    variants = {"default": default_paths(data)}
    variants["user"] = {**variants["default"], "user_dict_path": str(user_dict(work))}
    for variant, paths in variants.items():
        jieba = vevuvuviriv.Jieba(**paths)
        for method in ("cut", "cut_for_search"):
            cut = getattr(jieba, method)
            yield f"{variant}.{method}", [json.dumps(cut(t), ensure_ascii=False) for t in texts]


def bm25_sections(data: Path, texts: list[str], work: Path) -> Iterator[tuple[str, list[str]]]:
    import vevuvuviriv

    jieba = vevuvuviriv.Jieba(**default_paths(data))
    docs = [jieba.cut(t) for t in texts]
    ids: dict[str, int] = {}
    id_docs = [[ids.setdefault(w, len(ids) * 7919 - 50_000) for w in doc] for doc in docs]
    queries = [doc[:4] for doc in docs[:: max(1, len(docs) // 1000)]][:1000]
    id_queries = [doc[:4] for doc in id_docs[:: max(1, len(id_docs) // 1000)]][:1000]

    def dumps(value: object) -> str:
        return json.dumps(value, ensure_ascii=False)

    for kind, train_docs, enc_docs, enc_queries in (
        ("str", docs, docs, queries),
        ("int", id_docs, id_docs, id_queries),
        ("mixed", [d if i % 2 else id_docs[i] for i, d in enumerate(docs)], docs, id_queries),
    ):
        model = vevuvuviriv.BM25(0.7, 1.5)
        for doc in train_docs:
            if doc:
                model.train(doc)
        encoded = [dumps(list(model.encode_document(d).items())) for d in enc_docs]
        yield f"bm25.{kind}.documents", encoded
        encoded = [dumps(list(model.encode_query(q).items())) for q in enc_queries]
        yield f"bm25.{kind}.queries", encoded
        model_path = work / f"model-{kind}.json"
        model.dump(str(model_path))
        text = model_path.read_text(encoding="utf-8")
        loaded = vevuvuviriv.BM25()
        loaded.load(text)
        yield f"bm25.{kind}.model", [text, dumps(list(loaded.encode_query(queries[0]).items()))]


def outcome(call: Callable[[], object]) -> str:
    """Returns the result of `call` with the exact type of every item, or its exception."""
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return re.sub(r" at 0x[0-9a-f]+", " at 0x...", f"{type(error).__name__}: {error}")

    def typed(v: object) -> object:
        if isinstance(v, dict):
            return [(typed(k), repr(x)) for k, x in v.items()]
        if isinstance(v, list):
            return [typed(x) for x in v]
        return (type(v).__name__, repr(v))

    return repr(typed(value))


class Text(str):
    """A str subclass, which converters must treat as str but results must not return."""


def edge_sections(data: Path) -> Iterator[tuple[str, list[str]]]:
    import vevuvuviriv

    jieba = vevuvuviriv.Jieba(**default_paths(data))
    sentences: list[object] = [
        "",
        "\x00",
        "a\ud800b",
        "\udfff",
        "😀𝄞你好",
        "café naïve Ω",
        "ÿ",
        Text("北京大学生"),
        b"\xe4\xbd\xa0\xe5\xa5\xbd abc",
        b"\xe4\xbd",
        b"\xff",
        bytearray("我们在北京".encode()),
        "，。 \t\n" * 3,
        "中" * 40 + "abc" * 30 + "。" + "x" * 600,
        None,
        42,
        ["a"],
    ]
    lines = []
    for method in ("cut", "cut_for_search"):
        for sentence in sentences:
            lines.append(outcome(lambda s=sentence, m=method: getattr(jieba, m)(s)))

    model = vevuvuviriv.BM25()
    for doc in (["北京", "大学", "北京", "a"], ["b", "😀", "ÿ"], ["", "x", "x", "x"]):
        model.train(doc)
    model.train([1, 2, 3])
    token_lists: list[object] = [
        [],
        ["北京", "a", "北京", "zz"],
        ("大学", "b"),
        (t for t in ["x", "北京"]),
        {"x": 1, "ÿ": 2}.keys(),
        [b"a", "a", bytearray(b"b")],
        [bytearray("北京".encode()), "北京"],
        [Text("北京"), "x"],
        [b"\xff", "a"],
        ["a\ud800", "b"],
        ["a", 1],
        [1.5],
        "ab",
        b"ab",
        [""],
        ["😀", "ÿ", "𝄞"],
        [1, 2, 2, -5],
        [True, 3],
    ]
    for method in ("encode_document", "encode_query", "train"):
        for tokens in token_lists:
            if hasattr(tokens, "__next__"):
                tokens = (t for t in ["x", "北京"])
            lines.append(outcome(lambda t=tokens, m=method: getattr(model, m)(t)))
    for b, k1 in ((float("nan"), 1.2), (0.75, float("-inf")), (-1.0, 0.0), (0.75, -3.0)):
        model.b(b)
        model.k1(k1)
        for tokens in (["北京", "a"], ["zz"], ["x", "x", "b"]):
            lines.append(outcome(lambda t=tokens: model.encode_document(t)))
            lines.append(outcome(lambda t=tokens: model.encode_query(t)))
    yield "edge", lines


def engine_section(
    engine: Path, data: Path, texts: list[str], work: Path
) -> Iterator[tuple[str, list[str]]]:
    records = b"".join(str(len(b)).encode() + b"\n" + b for b in (t.encode("utf-8") for t in texts))
    for variant, user in (("default", ""), ("user", str(user_dict(work)))):
        paths = default_paths(data)
        out = subprocess.run(
            [
                str(engine),
                paths["dict_path"],
                paths["hmm_path"],
                user,
                paths["idf_path"],
                paths["stop_word_path"],
            ],
            input=records,
            capture_output=True,
            check=True,
        ).stdout
        yield f"engine.{variant}", out.decode("utf-8", "backslashreplace").split("\n")


def sections(args: argparse.Namespace, work: Path) -> Iterator[tuple[str, list[str]]]:
    texts = inputs(args.corpus)
    yield from jieba_sections(args.data, texts, work)
    yield from bm25_sections(args.data, texts, work)
    yield from edge_sections(args.data)
    if args.engine is not None:
        yield from engine_section(args.engine, args.data, texts, work)


def digest(lines: list[str]) -> str:
    h = hashlib.sha256()
    for line in lines:
        h.update(line.encode("utf-8", "surrogatepass") + b"\n")
    return h.hexdigest()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("record", "check"))
    parser.add_argument("folder", type=Path)
    parser.add_argument("--data", type=Path, default=ROOT / "data")
    parser.add_argument("--corpus", type=Path, default=ROOT.parent / "shared" / "corpus")
    parser.add_argument("--engine", type=Path, default=None)
    args = parser.parse_args(argv)

    args.folder.mkdir(parents=True, exist_ok=True)
    hashes_path = args.folder / "hashes.json"
    recorded = json.loads(hashes_path.read_text()) if args.mode == "check" else {}
    hashes: dict[str, str] = {}
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, lines in sections(args, Path(tmp)):
            hashes[name] = digest(lines)
            if args.mode == "record":
                (args.folder / f"{name}.txt").write_text(
                    "\n".join(lines), encoding="utf-8", errors="surrogatepass"
                )
                print(f"{name}: {len(lines)} outputs, {hashes[name][:16]}")
                continue
            if name not in recorded:
                print(f"{name}: not recorded")
                continue
            if recorded[name] == hashes[name]:
                print(f"{name}: same ({len(lines)} outputs)")
                continue
            failures += 1
            old = (args.folder / f"{name}.txt").read_text(encoding="utf-8").split("\n")
            for i, (a, b) in enumerate(zip(old, lines, strict=False)):
                if a != b:
                    print(f"{name}: DIFFERS at output {i}\n  was: {a[:400]}\n  now: {b[:400]}")
                    break
            else:
                print(f"{name}: DIFFERS in length: {len(old)} outputs before, {len(lines)} now")
    if args.mode == "record":
        hashes_path.write_text(json.dumps(hashes, indent=1) + "\n")
        return 0
    missing = sorted(set(recorded) - set(hashes))
    for name in missing:
        print(f"{name}: recorded but not computed")
    return 1 if failures or missing else 0


if __name__ == "__main__":
    sys.exit(main())
