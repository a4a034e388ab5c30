"""Which tokens retrieve best: our words, character bigrams beside them (several rules), and
extra question words as stop words, measured in memory on the retrieval set.

    .venv/bin/python bench/retrieval_variants.py                # the table of every variant
    .venv/bin/python bench/retrieval_variants.py --words        # and each question word's effect
    .venv/bin/python bench/retrieval_variants.py --data-dir DIR # with the data files of DIR

Data: ../shared/retrieval/cmrc2018-trial (passages, questions, one relevant passage per
question), alone ("clean") and among the news lines of at least 20 characters ("distractors").
It is read from the shared folder and never copied.

Every variant trains BM25(frequency="documents") (k1 1.2, b 0.75) on the passages (and the
distractors), encodes them as documents and the questions as queries, and ranks by
BM25.scores. A passage with score 0 is not retrieved. Ties rank against the relevant passage
(the pessimistic rank), so a rule gains nothing from ties.

Token rules (words = the main job's tokens: cut_for_search, words made only of whitespace or
punctuation dropped, stop words dropped):
- words: the words alone;
- words+bi: the overlapping bigrams of every maximal run of CJK ideographs in the raw text,
  as plain tokens (a bigram equal to a two-character word is that word);
- words+bi marked: the same bigrams with a prefix, so they never merge with words;
- words+bi kept (plain or marked): bigrams only between adjacent ideographs that both belong
  to kept words of the default cut (runs break at stop words and punctuation);
- bi: the bigrams alone (a run of one ideograph gives that ideograph), with the words of
  other characters (letters, digits) as the tokens of everything else;
- chars+bi: every ideograph and every bigram, the same other words.
With question words (+q: the interrogatives and particles; +q+naming: and the verbs of naming
such as 叫 and 称为), the extra words are stop words too: dropped from the words, and
for the rules that break runs at dropped words, they break runs as well; the bigram-only
rules drop the tokens that equal a question word.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# The tests' model of the token rule (token_reference.py): the fillers dropped by the variants.
sys.path.insert(0, str(ROOT / "tests" / "python"))
SHARED = ROOT.parent / "shared"
RETRIEVAL = SHARED / "retrieval" / "cmrc2018-trial"
CORPUS = SHARED / "corpus"

# CJK ideographs: Unified (with Extension A and B-H) and the compatibility blocks.
IDEOGRAPH_RANGES = (
    (0x3400, 0x4DBF),
    (0x4E00, 0x9FFF),
    (0xF900, 0xFAFF),
    (0x20000, 0x2EBEF),
    (0x2F800, 0x2FA1F),
    (0x30000, 0x323AF),
)
_IDEOGRAPH_CLASS = "".join(f"\\U{lo:08x}-\\U{hi:08x}" for lo, hi in IDEOGRAPH_RANGES)
IDEOGRAPH_RUN = re.compile(f"[{_IDEOGRAPH_CLASS}]+")
# The words of the text outside ideograph runs, for the bigram-only rules: letters and digits.
OTHER_WORD = re.compile(f"[^\\W{_IDEOGRAPH_CLASS}]+")
MARK = "\u0001"  # no word of a cut starts with a control character the filter would keep

# Interrogatives and question particles, grouped by what they are; candidates for stop words.
# (Those already in data/stop_words.txt are reported as such and change nothing.)
QUESTION_GROUPS = {
    "which": "哪 哪个 哪些 哪里 哪儿 哪种 哪位 哪一 哪一个 哪家 哪国 哪年 哪天",
    "who/what": "谁 是谁 什么 是什么 什么样 啥 何 何种 何人 何物",
    "why/how": "为什么 为何 怎么 怎样 怎么样 怎 咋 如何",
    "when/where": "何时 何处 何地 几时",
    "how much": "多少 几 几个 几种 几次 几年 多久 多大 多长 多高 多远 多深 多少年",
    "particles": "吗 呢 么 吧 是否",
    "naming": "叫 叫做 叫作 称作 称为 被称为 被称作 名为 又称",
}


def ideograph_runs(text: str) -> list[str]:
    return IDEOGRAPH_RUN.findall(text)


def bigrams_of(run: str) -> list[str]:
    return [run[i : i + 2] for i in range(len(run) - 1)]


def raw_bigrams(text: str) -> list[str]:
    """The overlapping bigrams of every maximal run of ideographs in the text."""
    return [b for run in ideograph_runs(text) for b in bigrams_of(run)]


def kept_bigrams(words: list[str], keep) -> list[str]:
    """Bigrams of adjacent ideographs that both belong to kept words: words is a cut that
    concatenates back to the text; keep(word) tells whether the word is a token."""
    text = "".join(w if keep(w) else "\0" for w in words)
    return raw_bigrams(text)


def bigram_only_tokens(text: str) -> list[str]:
    """Lucene's CJK bigrams: bigrams of ideograph runs (a lone ideograph stays itself), and
    the letter and digit words in between."""
    tokens = OTHER_WORD.findall(text)
    for run in ideograph_runs(text):
        tokens += bigrams_of(run) if len(run) > 1 else [run]
    return tokens


def chars_bigram_tokens(text: str) -> list[str]:
    tokens = OTHER_WORD.findall(text)
    for run in ideograph_runs(text):
        tokens += list(run) + bigrams_of(run)
    return tokens


def load_set(distractors: bool):
    """Returns (doc ids, doc texts, query ids, query texts, relevant doc index per query)."""
    passages = [
        line.split("\t", 1) for line in (RETRIEVAL / "passages.tsv").read_text("utf-8").splitlines()
    ]
    queries = [
        line.split("\t", 1) for line in (RETRIEVAL / "queries.tsv").read_text("utf-8").splitlines()
    ]
    qrels = dict(
        line.split("\t") for line in (RETRIEVAL / "qrels.tsv").read_text("utf-8").splitlines()
    )
    doc_ids = [pid for pid, _ in passages]
    docs = [text for _, text in passages]
    if distractors:
        for line in distractor_lines():
            doc_ids.append(f"N{len(doc_ids):05d}")
            docs.append(line)
    index = {pid: i for i, pid in enumerate(doc_ids)}
    relevant = np.array([index[qrels[qid]] for qid, _ in queries])
    return doc_ids, docs, [q for q, _ in queries], [t for _, t in queries], relevant


def distractor_lines() -> list[str]:
    """Every line of the two news files with at least 20 characters, line ends stripped."""
    lines = []
    for name in ("news-a.txt", "news-b.txt"):
        with open(CORPUS / name, encoding="utf-8", newline="") as f:
            lines += [line.rstrip("\r\n") for line in f]
    return [line for line in lines if len(line) >= 20]


def ranks_of(scores: np.ndarray, relevant: np.ndarray) -> np.ndarray:
    """1-based rank of each query's relevant doc (ties count against it); 0 when its score
    is 0 (not retrieved)."""
    own = scores[np.arange(len(relevant)), relevant]
    ranks = (scores >= own[:, None]).sum(axis=1)
    ranks[own <= 0] = 0
    return ranks


MEASURES = ("MRR@10", "R@1", "R@5", "R@20", "R@100", "nDCG@10")


def measures(ranks: np.ndarray) -> dict[str, float]:
    """With one relevant doc per query: reciprocal rank, recall (found within k) and nDCG
    (1 / log2(rank + 1), the ideal being 1)."""
    found = ranks > 0
    r = np.where(found, ranks, 10**9).astype(float)
    return {
        "MRR@10": float(np.mean(np.where(r <= 10, 1 / r, 0))),
        "R@1": float(np.mean(r <= 1)),
        "R@5": float(np.mean(r <= 5)),
        "R@20": float(np.mean(r <= 20)),
        "R@100": float(np.mean(r <= 100)),
        "nDCG@10": float(np.mean(np.where(r <= 10, 1 / np.log2(r + 1), 0))),
    }


def evaluate(doc_tokens, query_tokens, relevant) -> tuple[dict[str, float], np.ndarray]:
    from vevuvuviriv import BM25

    model = BM25(frequency="documents")
    model.train_many(doc_tokens)
    scores = BM25.scores(model.encode_queries(query_tokens), model.encode_documents(doc_tokens))
    ranks = ranks_of(np.asarray(scores), relevant)
    return measures(ranks), ranks


class Cuts:
    """The cuts of a set of texts, made once: the search cut and the default cut."""

    def __init__(self, jieba, texts: list[str]) -> None:
        self.texts = texts
        self.search = jieba.cut_for_search_many(texts)
        self.default = jieba.cut_many(texts)


def rule_tokens(rule: str, cuts: Cuts, keep) -> list[list[str]]:
    """The tokens of every text under a rule; keep(word) tells whether a word is a token."""
    out = []
    for text, search, default in zip(cuts.texts, cuts.search, cuts.default, strict=True):
        if rule == "bi":
            tokens = [t for t in bigram_only_tokens(text) if keep(t)]
        elif rule == "chars+bi":
            tokens = [t for t in chars_bigram_tokens(text) if keep(t)]
        else:
            tokens = [w for w in search if keep(w)]
            if rule.startswith("words+bi kept"):
                extra = kept_bigrams(default, keep)
            elif rule.startswith("words+bi"):
                extra = raw_bigrams(text)
            else:
                extra = []
            if rule.endswith("marked"):
                extra = [MARK + b for b in extra]
            tokens += extra
        out.append(tokens)
    return out


RULES = (
    "words",
    "words+bi",
    "words+bi marked",
    "words+bi kept",
    "words+bi kept marked",
    "bi",
    "chars+bi",
)


def make_keep(stop_words: frozenset[str], extra: frozenset[str]):
    from token_reference import is_filler

    dropped = stop_words | extra
    cache: dict[str, bool] = {}

    def keep(word: str) -> bool:
        verdict = cache.get(word)
        if verdict is None:
            verdict = cache[word] = not (is_filler(word) or word in dropped)
        return verdict

    return keep


def make_keep_peer(extra: frozenset[str]):
    """The bigram-only rules have no stop words of their own: only the extra words drop."""
    return lambda token: token not in extra


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", action="store_true", help="also each question word's effect")
    parser.add_argument("--data-dir", help="segmenter data of this folder (default: installed)")
    args = parser.parse_args()

    from vevuvuviriv import Jieba
    from vevuvuviriv_pipeline import Tokenizer
    from vevuvuviriv_pipeline.tokens import data_paths

    jieba = Jieba(**data_paths(args.data_dir))
    tokenizer = Tokenizer.from_data(args.data_dir)
    stop_words = tokenizer.stop_words()
    candidates = [w for group in QUESTION_GROUPS.values() for w in group.split()]
    already = [w for w in candidates if w in stop_words]
    new = [w for w in candidates if w not in stop_words]
    print(f"question words already stop words ({len(already)}): {' '.join(already)}")
    print(f"question words not yet stop words ({len(new)}): {' '.join(new)}")
    naming = set(QUESTION_GROUPS["naming"].split())
    qsets = {
        "": frozenset(),
        "+q": frozenset(w for w in new if w not in naming),
        "+q+naming": frozenset(new),
    }

    sets = {}
    for name, distractors in (("clean", False), ("distractors", True)):
        _, docs, _, queries, relevant = load_set(distractors)
        sets[name] = (Cuts(jieba, docs), Cuts(jieba, queries), relevant)
        # The main job's tokens are the rule "words" with the default stop words.
        assert rule_tokens("words", sets[name][1], make_keep(stop_words, frozenset())) == [
            tokenizer.tokens(q) for q in queries
        ]

    print(f"\n{time.strftime('%Y-%m-%d %H:%M')}  load {os.getloadavg()[0]:.2f}\n")
    header = "| rule | " + " | ".join(f"{m} clean / distr." for m in MEASURES) + " |"
    print(header)
    print("|" + "---|" * (len(MEASURES) + 1))
    for rule in RULES:
        for qname, extra in qsets.items():
            cells = []
            for name in ("clean", "distractors"):
                doc_cuts, query_cuts, relevant = sets[name]
                peer = rule in ("bi", "chars+bi")
                keep = make_keep_peer(extra) if peer else make_keep(stop_words, extra)
                result, _ = evaluate(
                    rule_tokens(rule, doc_cuts, keep), rule_tokens(rule, query_cuts, keep), relevant
                )
                cells.append(result)
            row = " | ".join(f"{cells[0][m]:.4f} / {cells[1][m]:.4f}" for m in MEASURES)
            print(f"| {rule}{qname} | {row} |", flush=True)

    if args.words:
        word_effects(sets, stop_words, new)
    return 0


def word_effects(sets, stop_words, new) -> None:
    """For each new question word: MRR@10 and R@100 among distractors when it alone is added
    (to the words rule and to words+bi kept), and when it alone is left out of the full list."""
    print("\nper question word, among distractors, MRR@10 / R@100 change:")
    print("| word | queries with it | words: +word | kept bi: +word | kept bi: all but word |")
    print("|---|---|---|---|---|")
    doc_cuts, query_cuts, relevant = sets["distractors"]

    def run(rule, extra):
        keep = make_keep(stop_words, frozenset(extra))
        result, _ = evaluate(
            rule_tokens(rule, doc_cuts, keep), rule_tokens(rule, query_cuts, keep), relevant
        )
        return result

    base_words = run("words", ())
    base_bi = run("words+bi kept", ())
    full_bi = run("words+bi kept", new)

    def delta(a, b):
        return f"{b['MRR@10'] - a['MRR@10']:+.4f} / {b['R@100'] - a['R@100']:+.4f}"

    for word in new:
        count = sum(word in q for q in query_cuts.search)
        rest = [w for w in new if w != word]
        print(
            f"| {word} | {count} | {delta(base_words, run('words', [word]))} | "
            f"{delta(base_bi, run('words+bi kept', [word]))} | "
            f"{delta(run('words+bi kept', rest), full_bi)} |",
            flush=True,
        )


if __name__ == "__main__":
    sys.exit(main())
