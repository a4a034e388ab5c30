#!/usr/bin/env python3
"""Measures word precision, recall and F1 of Jieba.cut against a CoNLL-U treebank.

A predicted word counts as correct when its character span equals the span of a gold
word. Whitespace is not scored: spans are counted over the non-whitespace characters
of each sentence, and words made only of whitespace are ignored.

Usage: python3 tools/eval_f1.py [--data-dir DIR] [--corpus FILE.conllu] [--show N]
The data directory must hold dict.txt, hmm_model.txt, idf.txt and stop_words.txt
(default: the repository's data/); the module vevuvuviriv must be importable.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus" / "gsdsimp-dev.conllu"


def read_conllu(path: Path) -> Iterator[tuple[str, list[str]]]:
    """Yields (raw sentence, gold words) for every sentence with a '# text = ' line."""
    text: str | None = None
    words: list[str] = []
    for line in path.read_text(encoding="utf-8").split("\n"):
        line = line.rstrip("\r")
        if line.startswith("# text = "):
            text = line[len("# text = ") :]
        elif not line:
            if text is not None:
                yield text, words
            text, words = None, []
        elif not line.startswith("#"):
            fields = line.split("\t")
            if len(fields) >= 2 and fields[0].isdigit():  # skip ranges (1-2) and empty nodes
                words.append(fields[1])
    if text is not None:
        yield text, words


def spans(words: list[str]) -> set[tuple[int, int]]:
    """Returns the (start, end) spans of the words over their non-whitespace characters."""
    result = set()
    position = 0
    for word in words:
        length = sum(1 for c in word if not c.isspace())
        if length:
            result.add((position, position + length))
            position += length
    return result


def evaluate(
    cut: Callable[[str], list[str]], sentences: list[tuple[str, list[str]]], show: int = 0
) -> tuple[float, float, float, int, int]:
    """Returns precision, recall, F1, the gold word count and the predicted word count."""
    correct = gold_total = predicted_total = 0
    shown = 0
    for text, gold_words in sentences:
        predicted_words = cut(text)
        if "".join(predicted_words) != text:
            raise ValueError(f"cut does not reproduce the sentence: {text!r}")
        gold_stripped = "".join(c for w in gold_words for c in w if not c.isspace())
        text_stripped = "".join(c for c in text if not c.isspace())
        if gold_stripped != text_stripped:
            raise ValueError(f"gold words do not match the sentence: {text!r}")
        gold = spans(gold_words)
        predicted = spans(predicted_words)
        correct += len(gold & predicted)
        gold_total += len(gold)
        predicted_total += len(predicted)
        if shown < show and gold != predicted:
            shown += 1
            print("gold:", " ".join(gold_words))
            print("cut: ", " ".join(w for w in predicted_words if not w.isspace()))
            print()
    precision = correct / predicted_total if predicted_total else 0.0
    recall = correct / gold_total if gold_total else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return precision, recall, f1, gold_total, predicted_total


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--data-dir", type=Path, default=REPO / "data")
    parser.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--show", type=int, default=0, help="print the first N mismatches")
    args = parser.parse_args(argv)

    import vevuvuviriv

    data = args.data_dir
    jieba = vevuvuviriv.Jieba(
        dict_path=str(data / "dict.txt"),
        hmm_path=str(data / "hmm_model.txt"),
        user_dict_path="",
        idf_path=str(data / "idf.txt"),
        stop_word_path=str(data / "stop_words.txt"),
    )
    sentences = list(read_conllu(args.corpus))
    precision, recall, f1, gold, predicted = evaluate(jieba.cut, sentences, args.show)
    print(f"corpus:    {args.corpus.name} ({len(sentences)} sentences, {gold} gold words)")
    print(f"predicted: {predicted} words")
    print(f"precision: {precision:.4f}")
    print(f"recall:    {recall:.4f}")
    print(f"F1:        {f1:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
