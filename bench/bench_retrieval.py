"""Retrieval benchmark: our main job end to end, our in-memory modes and peers, on the same
questions, with measures from ir-measures (trec_eval's implementation through pytrec_eval).

    bash bench/run.sh                                           # runs this after bench.py
    .venv-bench/bin/python bench/bench_retrieval.py             # every system, both sets
    .venv-bench/bin/python bench/bench_retrieval.py --no-peers  # a smoke run: ours only
    .venv-bench/bin/python bench/bench_retrieval.py --store '--index {dir}/index'
                                # the command line's store arguments ({dir}: a scratch folder)
    .venv-bench/bin/python bench/bench_retrieval.py --cli-options=--bigrams
                                # one more command-line row per store, with those index options

Data: ../shared/retrieval/cmrc2018-trial (256 passages, 1,000 questions, one relevant passage
each), alone ("clean") and among the news lines of at least 20 characters ("distr."). The data
is read from the shared folder and written only to a scratch folder that is removed at the end.

Systems (k1 1.2, b 0.75 everywhere; the top 100 passages of each question are measured):
- main job (CLI): `vevuvuviriv index DOCS` then `vevuvuviriv search --queries FILE --json -k
  100`, with the store arguments of each --store (default: a Milvus Lite file, and a local
  index folder when the command line has them); once more with each --cli-options value (for
  example --bigrams, when the command line has it). Index time is the whole command, the store
  size what the index left in the scratch folder; the time per query is the search command's
  time for all questions less that for one question alone, over the questions, and that fixed
  cost (starting the process, loading the model, opening the store) is its own column.
- words (in memory): the main job's tokens through the native one-pass calls
  (BM25(frequency="documents").encode_texts), scored by BM25.scores.
- words + bigrams, native: encode_texts(bigrams=True), when the module has it.
- words + kept bigrams (Python): the main job's tokens and the bigrams of adjacent ideographs
  that both belong to kept words (bench/retrieval_variants.py), train_many / encode_*.
- peers, bm25s (its default Lucene variant: idf ln(1 + (N - df + 0.5) / (df + 0.5)), query
  terms summed once each) over: CJK characters; bigrams of ideograph runs (a lone ideograph as
  itself); characters + bigrams (letters and digits as words in all three); and pkuseg's words
  (its default model, words made only of whitespace or punctuation dropped, no stop words).

Times: wall time with CPU time beside it (for the command line, the CPU time of the finished
child processes). The load is printed before and after; the table is Markdown, with the date
and the commit, to paste into the README.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import platform
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402
from retrieval_variants import (  # noqa: E402
    OTHER_WORD,
    bigram_only_tokens,
    chars_bigram_tokens,
    ideograph_runs,
    kept_bigrams,
    load_set,
)

ROOT = Path(__file__).resolve().parent.parent
K = 100
MEASURES = ("RR@10", "R@1", "R@5", "R@20", "R@100", "nDCG@10")
HEADINGS = ("MRR@10", "R@1", "R@5", "R@20", "R@100", "nDCG@10")


class Skipped(Exception):
    """A system that cannot run here (a peer not installed, an option the CLI lacks)."""


class Result:
    def __init__(self) -> None:
        self.index: list[tuple[float, float]] = []  # (wall, CPU) per round
        self.query: list[tuple[float, float]] = []  # per question, per round
        self.run: dict[str, dict[str, float]] = {}
        self.start: list[float] = []  # the command line's fixed cost of a search, per round
        self.store_bytes = 0


class Timer:
    """Wall and CPU time of a block: this process's CPU (every thread), or with children=True
    the CPU of the child processes that ended within it."""

    def __init__(self, children: bool = False) -> None:
        self.children = children

    def cpu(self) -> float:
        if self.children:
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            return usage.ru_utime + usage.ru_stime
        return time.process_time()

    def __enter__(self) -> Timer:
        self.start = (time.perf_counter(), self.cpu())
        return self

    def __exit__(self, *exc) -> None:
        self.wall = time.perf_counter() - self.start[0]
        self.cpu_seconds = self.cpu() - self.start[1]


def top_run(scores: np.ndarray, query_ids, doc_ids) -> dict[str, dict[str, float]]:
    """The best K passages with a positive score of each question, as an ir-measures run."""
    run = {}
    k = min(K, scores.shape[1])
    for qid, row in zip(query_ids, scores, strict=True):
        best = np.argpartition(-row, k - 1)[:k]
        run[qid] = {doc_ids[i]: float(row[i]) for i in best if row[i] > 0}
    return run


# ---------------------------------------------------------------------------------------------
# Systems. Each takes the set and returns (index timer, query timer, run); the command line
# also returns a Result with what only it has (start-up cost, store size).


def in_memory(doc_tokens: Callable, query_tokens: Callable) -> Callable:
    """A system of ours: tokens by the given functions, our BM25, BM25.scores."""

    def system(data) -> tuple[Timer, Timer, dict]:
        from vevuvuviriv import BM25

        doc_ids, docs, query_ids, queries = data
        with Timer() as index:
            model = BM25(frequency="documents")
            documents = doc_tokens(model, docs)
        with Timer() as search:
            encoded = query_tokens(model, queries)
            scores = np.asarray(BM25.scores(encoded, documents))
            run = top_run(scores, query_ids, doc_ids)
        return index, search, run

    return system


def ours(tokenizer, jieba, native_bigrams: bool | None) -> dict[str, Callable]:
    """Our in-memory systems: words through the one-pass calls, words + bigrams."""
    tokenizer = tokenizer.with_choices({"bigrams": False})  # words alone, whatever the default

    def native(extra: dict):
        options = {**tokenizer.native_options(), **extra}

        def docs(model, texts):
            return model.encode_texts(jieba, texts, train=True, **options)

        def queries(model, texts):
            return model.encode_texts(jieba, texts, kind="queries", **options)

        return in_memory(docs, queries)

    from token_reference import keep

    def kept(word: str) -> bool:
        return bool(keep(tokenizer, [word]))

    def reference_tokens(texts):
        cuts = zip(tokenizer.tokens_many(texts), jieba.cut_many(texts), strict=True)
        return [words + kept_bigrams(cut, kept) for words, cut in cuts]

    def reference_docs(model, texts):
        tokens = reference_tokens(texts)
        model.train_many(tokens)
        return model.encode_documents(tokens)

    def reference_queries(model, texts):
        return model.encode_queries(reference_tokens(texts))

    systems = {"words, one-pass (in memory)": native({})}
    if native_bigrams:
        systems["words + bigrams, one-pass (in memory)"] = native({"bigrams": True})
    systems["words + kept bigrams, Python (in memory)"] = in_memory(
        reference_docs, reference_queries
    )
    return systems


def supports_native_bigrams(jieba) -> bool:
    from vevuvuviriv import BM25

    try:
        BM25(frequency="documents").encode_texts(jieba, ["中文"], train=True, bigrams=True)
    except TypeError:
        return False
    return True


def chars_tokens(text: str) -> list[str]:
    return OTHER_WORD.findall(text) + [c for run in ideograph_runs(text) for c in run]


def bm25s_system(tokens_of: Callable[[list[str]], list[list[str]]]) -> Callable:
    """A peer: bm25s with its defaults (Lucene variant, k1 1.2, b 0.75) over the tokens."""

    def system(data) -> tuple[Timer, Timer, dict]:
        try:
            import bm25s
        except ImportError as error:
            raise Skipped(f"bm25s not installed ({error})") from None
        doc_ids, docs, query_ids, queries = data
        tokens_of([])  # a segmenter loads its model once, outside the times
        with Timer() as index:
            retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
            with contextlib.redirect_stdout(io.StringIO()):
                retriever.index(tokens_of(docs), show_progress=False)
        vocabulary = retriever.vocab_dict
        with Timer() as search:
            run = {}
            for qid, tokens in zip(query_ids, tokens_of(queries), strict=True):
                known = [t for t in tokens if t in vocabulary]
                scores = retriever.get_scores(known) if known else np.zeros(len(docs))
                run.update(top_run(np.asarray(scores)[None, :], [qid], doc_ids))
        return index, search, run

    return system


def pkuseg_tokens() -> Callable[[list[str]], list[list[str]]]:
    from token_reference import is_filler

    segmenter = None

    def tokens_of(texts: list[str]) -> list[list[str]]:
        nonlocal segmenter
        if segmenter is None:
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    import pkuseg

                    segmenter = pkuseg.pkuseg()
            except Exception as error:  # noqa: BLE001 - any failure to set the peer up skips it
                raise Skipped(f"pkuseg: {type(error).__name__}: {error}") from None
        return [[w for w in segmenter.cut(t) if not is_filler(w)] for t in texts]

    return tokens_of


def peers() -> dict[str, Callable]:
    def each(function):
        return lambda texts: [function(t) for t in texts]

    return {
        "bm25s, characters": bm25s_system(each(chars_tokens)),
        "bm25s, bigrams": bm25s_system(each(bigram_only_tokens)),
        "bm25s, characters + bigrams": bm25s_system(each(chars_bigram_tokens)),
        "bm25s, pkuseg words": bm25s_system(pkuseg_tokens()),
    }


def cli_system(cli: str, store: list[str], options: list[str], scratch: Path) -> Callable:
    """The main job end to end: the command line indexes a file of the passages (one a line)
    and answers a file of the questions."""

    def system(data) -> tuple[Timer, Timer, dict]:
        doc_ids, docs, query_ids, queries = data
        work = Path(tempfile.mkdtemp(dir=scratch))
        docs_file, queries_file = work / "docs.txt", work / "queries.txt"
        docs_file.write_text("".join(d + "\n" for d in docs), "utf-8")
        queries_file.write_text("".join(q + "\n" for q in queries), "utf-8")
        where = [arg.replace("{dir}", str(work)) for arg in store]
        with Timer(children=True) as index:
            run_cli([cli, "index", str(docs_file), "-q", *where, *options])
        store_bytes = sum(f.stat().st_size for f in work.rglob("*") if f.is_file())
        store_bytes -= docs_file.stat().st_size + queries_file.stat().st_size
        search_command = [cli, "search", "--json", "-k", str(K), *where]
        with Timer(children=True) as search:
            out = run_cli([*search_command, "--queries", str(queries_file)])
        # One question alone: the fixed cost of a search command (start, model, store).
        with Timer(children=True) as one:
            run_cli([*search_command, queries[0]])
        shutil.rmtree(work, ignore_errors=True)
        # The questions' own time, without the fixed cost of a search command (start, model,
        # store) that one question alone shows; the fixed cost is reported apart.
        share = len(queries) / (len(queries) - 1)
        search.wall = (search.wall - one.wall) * share
        search.cpu_seconds = (search.cpu_seconds - one.cpu_seconds) * share
        extra = Result()
        extra.start, extra.store_bytes = [one.wall], store_bytes
        return index, search, cli_run(out, doc_ids, query_ids, queries), extra

    return system


def default_stores(cli: str) -> list[str]:
    """The Milvus Lite file, and the local index folder when the command line has one."""
    stores = ["--store {dir}/retrieval.db"]
    usage = subprocess.run([cli, "index", "--help"], capture_output=True, text=True).stdout
    if "--index" in usage:
        stores.append("--index {dir}/index")
    return stores


def run_cli(command: list[str]) -> str:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        message = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        raise Skipped(f"{command[1]}: {message[0]}"[:160])
    return done.stdout


def cli_run(out: str, doc_ids, query_ids, queries) -> dict[str, dict[str, float]]:
    """The run of `search --json`: records carry the question's number (from 1); a question
    without hits has one record whose rank is null. The documents are the lines of the
    passages file, so a hit's line names its passage."""
    run: dict[str, dict[str, float]] = {qid: {} for qid in query_ids}
    for line in out.splitlines():
        hit = json.loads(line)
        if hit["query"] != queries[hit["number"] - 1]:
            raise RuntimeError("search --json: a record whose query is not the question")
        if hit["rank"] is not None:
            run[query_ids[hit["number"] - 1]][doc_ids[hit["line"] - 1]] = float(hit["score"])
    return run


# ---------------------------------------------------------------------------------------------


def evaluate(run: dict[str, dict[str, float]], qrels) -> dict[str, float]:
    import ir_measures

    # trec_eval averages over the questions of the run: a question with no hit gets a
    # non-relevant placeholder so that it counts, as a miss.
    complete = {qid: (hits or {"-": 0.0}) for qid, hits in run.items()}
    measures = [ir_measures.parse_measure(m) for m in MEASURES]
    values = ir_measures.calc_aggregate(measures, qrels, complete)
    return {m: float(values[parsed]) for m, parsed in zip(MEASURES, measures, strict=True)}


def commit() -> str:
    def git(*args):
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True).stdout

    head = git("rev-parse", "--short", "HEAD").strip() or "unknown"
    return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def load() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-peers", action="store_true", help="our systems only")
    parser.add_argument("--no-cli", action="store_true", help="skip the command-line job")
    parser.add_argument(
        "--store",
        action="append",
        metavar="ARGS",
        help="the command line's store arguments, one row each (repeatable); {dir} is a scratch "
        "folder (default: '--store {dir}/retrieval.db', and '--index {dir}/index' when the "
        "command line has local indexes)",
    )
    parser.add_argument(
        "--cli-options",
        action="append",
        default=[],
        metavar="OPTIONS",
        help="index options of one more command-line row, e.g. '--bigrams' (repeatable)",
    )
    parser.add_argument("--sets", default="clean,distr.", help="clean, distr. or both")
    parser.add_argument("--rounds", type=int, default=3, help="rounds for the times (median)")
    args = parser.parse_args()

    from vevuvuviriv import Jieba
    from vevuvuviriv_data import default_paths
    from vevuvuviriv_pipeline import Tokenizer

    jieba = Jieba(**default_paths())
    tokenizer = Tokenizer.from_data().load()
    # The first cuts page the segmenter's tables in (some tenths of a second): a cost of no
    # system in particular, paid before the clock runs.
    tokenizer.tokens_many(load_set(False)[1])
    systems: dict[str, Callable] = {}
    scratch = Path(tempfile.mkdtemp(prefix="bench-retrieval-"))
    if not args.no_cli:
        cli = shutil.which("vevuvuviriv", path=str(Path(sys.executable).parent)) or "vevuvuviriv"
        for store in args.store or default_stores(cli):
            for options in ["", *args.cli_options]:
                label = f"main job, CLI {store} {options}".replace("{dir}/", "").strip()
                systems[label] = cli_system(cli, shlex.split(store), shlex.split(options), scratch)
    systems.update(ours(tokenizer, jieba, supports_native_bigrams(jieba)))
    if not args.no_peers:
        systems.update(peers())

    print(f"load before: {load()}", file=sys.stderr)
    rows = []
    try:
        for set_name in args.sets.split(","):
            rows += measure_set(set_name, systems, args.rounds)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print_table(rows, args)
    return 0


def measure_set(set_name: str, systems: dict[str, Callable], rounds: int) -> list[tuple]:
    """Runs every system on one set, rounds times interleaved (the order rotates each round);
    returns a row per system: (set, system, Result or None, measures or why it was skipped)."""
    doc_ids, docs, query_ids, queries, relevant = load_set(set_name != "clean")
    qrels = {qid: {doc_ids[r]: 1} for qid, r in zip(query_ids, relevant, strict=True)}
    data = (doc_ids, docs, query_ids, queries)
    results = {name: Result() for name in systems}
    skipped: dict[str, str] = {}
    for round_ in range(rounds):
        order = list(systems)
        order = order[round_ % len(order) :] + order[: round_ % len(order)]
        for name in (name for name in order if name not in skipped):
            try:
                index, search, run, *extra = systems[name](data)
            except Skipped as error:
                skipped[name] = str(error)
                continue
            result = results[name]
            for more in extra:
                result.start += more.start
                result.store_bytes = more.store_bytes
            result.index.append((index.wall, index.cpu_seconds))
            result.query.append((search.wall / len(queries), search.cpu_seconds / len(queries)))
            result.run = run
            print(f"  {set_name} round {round_ + 1}: {name} done", file=sys.stderr)
    return [
        (set_name, name, None, skipped[name])
        if name in skipped
        else (set_name, name, result, evaluate(result.run, qrels))
        for name, result in results.items()
    ]


def print_table(rows, args) -> None:
    def median(pairs, i):
        return statistics.median(p[i] for p in pairs)

    print(
        f"\nRetrieval, cmrc2018-trial (1,000 questions, 256 passages; distr.: + 4,714 news lines),"
        f" {time.strftime('%Y-%m-%d')}, commit {commit()}, {platform.machine()}"
        f" {os.cpu_count()} cores, load {load()}, {args.rounds} round(s), top {K}\n"
    )
    print(
        "| set | system | index s (CPU) | ms/query (CPU) | search start s | store MB | "
        + " | ".join(HEADINGS)
        + " |"
    )
    print("|---|---|---|---|---|---|" + "---|" * len(HEADINGS))
    for set_name, name, result, values in rows:
        if result is None:
            print(f"| {set_name} | {name} | skipped: {values} |" + " |" * (len(HEADINGS) + 3))
            continue
        index = f"{median(result.index, 0):.2f} ({median(result.index, 1):.2f})"
        query = f"{median(result.query, 0) * 1e3:.2f} ({median(result.query, 1) * 1e3:.2f})"
        start = f"{statistics.median(result.start):.2f}" if result.start else "–"
        size = f"{result.store_bytes / 1e6:.1f}" if result.store_bytes else "–"
        figures = " | ".join(f"{values[m]:.4f}" for m in MEASURES)
        print(f"| {set_name} | {name} | {index} | {query} | {start} | {size} | {figures} |")


if __name__ == "__main__":
    sys.exit(main())
