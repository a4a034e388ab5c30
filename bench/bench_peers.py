"""Our search against its peers on the same tokens: segments (vevuvuviriv_pipeline.segments),
today's posting lists (_search.top_k, what Index.search ranked with before segments), bm25s and
tantivy; segments searched from the query texts (segments.search_texts, what Index.search
calls: the query cut and weighed inside the clock); and "hits", a user's whole call on a local
index: LocalSearcher.search of the query texts with texts=True (as a caller showing the hits
asks: their texts read in the ranking's call), each hit's text read, the searcher's model
parsed up front (a long-lived searcher's state; before that, looking its tokens up in the model
file costs about 1.6 us a token).

    .venv/bin/python -m pip install bm25s tantivy matplotlib   # the extra "peers", no rebuild
    .venv/bin/python bench/bench_peers.py --json build/bench/peers.json   # 5 minutes, 2 cores
    .venv/bin/python bench/bench_peers.py --megabytes 5 --rounds 1      # a smoke run
    .venv/bin/python bench/plot.py build/bench/peers.json               # bench/peers.png

Tokens: the main job's (Tokenizer.from_data(bigrams=MAIN_JOB_BIGRAMS).native_options(): the
search cut, stop words and punctuation dropped, the bigrams of kept words), made by
_search.text_tokens for documents and queries alike (a query's distinct tokens, as its BM25 row
holds them). Our engines search the rows BM25(frequency="documents").encode_texts makes of them
(queries with kind="queries"), "texts" the query texts themselves; bm25s (k1 1.2, b 0.75,
"lucene" weighting) indexes the token lists; tantivy indexes the tokens joined by spaces in a
field with its "whitespace" tokenizer (term frequencies, no positions), searched with a boolean
query of one term query per query token (SHOULD), its BM25 with its fixed k1 1.2, b 0.75
(document lengths rounded to its one-byte norms). Only "texts" segments a query inside the
clock: the other figures are the ranking's; k = 10, ids and scores (no stored text read),
except "hits", whose clock also holds making the Hit objects and reading their texts.

Speed: the lines of ../shared/corpus/laws.txt, news-a.txt and news-b.txt (the first --megabytes
MB), the questions of ../shared/retrieval/cmrc2018-trial. Each engine is measured per round as
one query per call (p50 and p99 of wall and process CPU time per call) and all questions in one
call (q/s; bm25s gets every core, tantivy has no many-query call and loops), the engines in an
order rotating every round; figures pool the calls of all rounds (percentiles) or take the
median of the rounds (q/s), with the load before and after. Size: our posting arrays, the
segment's postings (blocks, skips, bounds), bm25s's score matrix, tantivy's whole index folder.

Quality: MRR@10 of the same engines on the trial set's 256 paragraphs among the 4,714 news lines
of at least 20 characters (the "distr." set of bench/bench_retrieval.py), one relevant paragraph
per question.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402  (after the BLAS thread limits)
from bench_search import load_documents  # noqa: E402  (the same corpus)

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"
TRIAL = SHARED / "retrieval" / "cmrc2018-trial"
K = 10
ENGINES = ("hits", "texts", "segment", "today", "bm25s", "tantivy")


def read_tsv(name: str) -> list[tuple[str, str]]:
    rows = (TRIAL / name).read_text("utf-8").splitlines()
    return [tuple(row.split("\t", 1)) for row in rows if "\t" in row]  # type: ignore[misc]


def load() -> list[float]:
    return [round(x, 2) for x in os.getloadavg()]


def folder_bytes(folder: Path, names: tuple[str, ...] | None = None) -> int:
    return sum(
        p.stat().st_size
        for p in folder.rglob("*")
        if p.is_file() and (names is None or p.name in names)
    )


class Engines:
    """The four engines built over one set of token lists; each ranks token lists."""

    def __init__(self, jieba, options: dict, texts: list[str], where: Path) -> None:
        import bm25s
        import tantivy
        from vevuvuviriv import BM25
        from vevuvuviriv_pipeline import LocalIndex, _search, index_texts, segments
        from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS, Tokenizer

        self.jieba, self.options = jieba, options
        tokens = _search.text_tokens(jieba, texts, **options)
        self.model = BM25(frequency="documents")
        rows = self.model.encode_texts(jieba, texts, train=True, **options)
        self.n_rows = rows.shape[0]
        self.lists = _search.postings(rows.indptr, rows.indices, rows.data)
        where.mkdir(parents=True)
        writer = segments.SegmentWriter()
        writer.add(segments.count_texts(jieba, texts, **options), [None] * len(texts), texts)
        writer.write(where / "segment")
        self.segment = segments.Segment.open(where / "segment")
        tokenizer = Tokenizer.from_data(bigrams=MAIN_JOB_BIGRAMS)
        index_texts(texts, store=str(where / "index"), tokenizer=tokenizer)
        self.local = LocalIndex(where / "index").searcher()
        self.local.model  # noqa: B018  (parsed up front, as a long-lived searcher ends up)
        self.parts = segments.SearchParts([(self.segment, None)])
        self.common = {
            "doc_count": self.model.doc_count,
            "total_length": self.model.doc_length_total,
            "k1": self.model.k1(),
            "b": self.model.b(),
            "k": K,
        }

        self.bm25s = bm25s.BM25(k1=1.2, b=0.75, method="lucene")
        self.bm25s.index(tokens, show_progress=False)

        schema = tantivy.SchemaBuilder()
        schema.add_unsigned_field("id", stored=True)
        schema.add_text_field("body", tokenizer_name="whitespace", index_option="freq")
        self.schema = schema.build()
        (where / "tantivy").mkdir()
        index = tantivy.Index(self.schema, path=str(where / "tantivy"))
        writer = index.writer(heap_size=256_000_000, num_threads=1)
        for number, words in enumerate(tokens):
            writer.add_document(tantivy.Document(id=number, body=" ".join(words)))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        self.tantivy_index = index
        self.searcher = index.searcher()
        self.tantivy = tantivy
        self.sizes = {
            "today": sum(a.nbytes for a in self.lists),
            "segment": folder_bytes(where / "segment", ("postings", "skips", "bounds")),
            "texts": folder_bytes(where / "segment", ("postings", "skips", "bounds")),
            "hits": folder_bytes(where / "index"),
            "bm25s": sum(a.nbytes for a in self.bm25s.scores.values() if isinstance(a, np.ndarray)),
            "tantivy": folder_bytes(where / "tantivy"),
        }
        self.postings = int(rows.nnz)

    def queries(self, texts: list[str]):
        """Each engine's form of the queries: {engine: (list of single queries, batch)}."""
        # A query row holds each distinct token once (with its idf weight), so the peers get
        # each distinct token once too: a repeated term would count twice in their sums.
        tokens = [list(dict.fromkeys(words)) for words in self.text_tokens(texts)]
        rows = self.model.encode_texts(self.jieba, texts, kind="queries", **self.options)
        singles = [
            (
                rows.indptr[q : q + 2] - rows.indptr[q],
                rows.indices[rows.indptr[q] : rows.indptr[q + 1]],
                rows.data[rows.indptr[q] : rows.indptr[q + 1]],
            )
            for q in range(rows.shape[0])
        ]
        batch = (rows.indptr.astype(np.int64), rows.indices.astype(np.int64), rows.data)
        # bm25s refuses a token it has not seen; a query left with none finds nothing.
        known = self.bm25s.vocab_dict
        peer = [[t for t in words if t in known] for words in tokens]
        term, should = self.tantivy.Query.term_query, self.tantivy.Occur.Should
        boolean = [
            self.tantivy.Query.boolean_query(
                [(should, term(self.schema, "body", t)) for t in words]
            )
            for words in tokens
        ]
        return {
            "hits": (texts, texts),
            "texts": (texts, texts),
            "segment": (singles, batch),
            "today": (singles, batch),
            "bm25s": (peer, peer),
            "tantivy": (boolean, boolean),
        }

    def text_tokens(self, texts: list[str]) -> list[list[str]]:
        from vevuvuviriv_pipeline import _search

        return _search.text_tokens(self.jieba, texts, **self.options)

    def one(self, engine: str, query) -> None:
        """Ranks one query, as a caller wanting its best K asks for it."""
        self.many(engine, query, threads=1, single=True)

    def many(self, engine: str, queries, threads: int, single: bool = False) -> None:
        from vevuvuviriv_pipeline import _search, segments

        if engine == "hits":
            asked = [queries] if single else queries
            for hits in self.local.search(asked, k=K, texts=True):
                for hit in hits:
                    hit.text  # noqa: B018  (read, as a caller showing the hits does)
        elif engine == "texts":
            asked = [queries] if single else queries
            segments.search_texts(
                self.parts,
                self.model,
                self.jieba,
                asked,
                threads=threads,
                **self.common,
                **self.options,
            )
        elif engine == "segment":
            segments.search([(self.segment, None)], queries, threads=threads, **self.common)
        elif engine == "today":
            _search.top_k(*self.lists, self.n_rows, *queries, K, threads=threads)
        elif engine == "bm25s":
            asked = [queries] if single else [q for q in queries if q]
            if asked and asked[0]:
                self.bm25s.retrieve(asked, k=K, show_progress=False, n_threads=threads)
        else:
            for query in [queries] if single else queries:
                self.searcher.search(query, K)

    def ranked(self, engine: str, queries) -> list[list[int]]:
        """The document numbers each query ranks first to K-th (for the quality measure)."""
        from vevuvuviriv_pipeline import _search, segments

        singles, batch = queries
        if engine == "hits":
            return [[hit.position for hit in hits] for hits in self.local.search(batch, k=K)]
        if engine == "texts":
            _, ids, _ = segments.search_texts(
                self.parts, self.model, self.jieba, batch, **self.common, **self.options
            )
        elif engine == "segment":
            _, ids, _ = segments.search([(self.segment, None)], batch, **self.common)
        elif engine == "today":
            ids, _ = _search.top_k(*self.lists, self.n_rows, *batch, K)
        if engine in ("texts", "segment", "today"):
            return [[int(d) for d in row if d >= 0] for row in ids]
        if engine == "bm25s":
            out = []
            for words in singles:
                if not words:
                    out.append([])
                    continue
                found, _ = self.bm25s.retrieve([words], k=K, show_progress=False)
                out.append([int(d) for d in found[0]])
            return out
        return [
            [self.searcher.doc(address)["id"][0] for _, address in self.searcher.search(q, K).hits]
            for q in singles
        ]


def speed(engines: Engines, queries: list[str], rounds: int) -> dict:
    forms = engines.queries(queries)
    threads = os.cpu_count() or 1
    calls: dict[str, list[tuple[float, float]]] = {e: [] for e in ENGINES}
    batch: dict[str, list[tuple[float, float]]] = {e: [] for e in ENGINES}
    for engine in ENGINES:  # warm up
        for query in forms[engine][0][:20]:
            engines.one(engine, query)
    for round_ in range(rounds):
        turn = round_ % len(ENGINES)
        for engine in ENGINES[turn:] + ENGINES[:turn]:
            singles, many = forms[engine]
            for query in singles:
                cpu, wall = time.process_time(), time.perf_counter()
                engines.one(engine, query)
                calls[engine].append((time.perf_counter() - wall, time.process_time() - cpu))
            cpu, wall = time.process_time(), time.perf_counter()
            engines.many(engine, many, threads)
            batch[engine].append((time.perf_counter() - wall, time.process_time() - cpu))
    out = {}
    for engine in ENGINES:
        times = np.array(calls[engine]) * 1e3
        walls = [w for w, _ in batch[engine]]
        out[engine] = {
            "p50_ms": float(np.percentile(times[:, 0], 50)),
            "p99_ms": float(np.percentile(times[:, 0], 99)),
            "cpu_p50_ms": float(np.percentile(times[:, 1], 50)),
            "cpu_p99_ms": float(np.percentile(times[:, 1], 99)),
            "batch_qps": len(queries) / statistics.median(walls),
            "batch_cpu_ms_per_query": statistics.median(c for _, c in batch[engine])
            / len(queries)
            * 1e3,
            "batch_threads": 1 if engine == "tantivy" else threads,
        }
    return out


def quality(jieba, options: dict, where: Path) -> dict[str, float]:
    """MRR@10 of every engine on the trial paragraphs among the news distractors."""
    passages = read_tsv("passages.tsv")
    ids = [pid for pid, _ in passages]
    texts = [text for _, text in passages]
    for name in ("news-a.txt", "news-b.txt"):
        lines = (SHARED / "corpus" / name).read_text("utf-8").splitlines()
        texts += [line for line in lines if len(line.strip()) >= 20]
    relevant = dict(read_tsv("qrels.tsv"))
    questions = [(qid, q) for qid, q in read_tsv("queries.tsv") if qid in relevant]
    engines = Engines(jieba, options, texts, where)
    forms = engines.queries([q for _, q in questions])
    out = {}
    for engine in ENGINES:
        ranks = engines.ranked(engine, forms[engine])
        total = 0.0
        for (qid, _), found in zip(questions, ranks, strict=True):
            hits = [ids[d] if d < len(ids) else None for d in found]
            if relevant[qid] in hits:
                total += 1 / (hits.index(relevant[qid]) + 1)
        out[engine] = total / len(questions)
    return out


def commit() -> str:
    result = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    )
    return result.stdout.strip() or "unknown"


def main() -> None:
    import bm25s
    import tantivy
    from vevuvuviriv_data import default_paths
    from vevuvuviriv_pipeline.tokens import MAIN_JOB_BIGRAMS, Tokenizer

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=None, help="default: all of it")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()

    from vevuvuviriv import Jieba

    jieba = Jieba(**default_paths())
    options = Tokenizer.from_data(bigrams=MAIN_JOB_BIGRAMS).native_options()
    report: dict = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "cores": os.cpu_count(),
        "versions": {"bm25s": bm25s.__version__, "tantivy": tantivy.__version__},
        "load_start": load(),
        "rounds": args.rounds,
    }
    print(f"load average {report['load_start']}; options {options}")
    with tempfile.TemporaryDirectory() as where:
        report["mrr10"] = quality(jieba, options, Path(where) / "quality")
        print(f"MRR@10 {report['mrr10']}")
        texts, size = load_documents(args.megabytes)
        started = time.perf_counter()
        engines = Engines(jieba, options, texts, Path(where) / "speed")
        print(f"built the engines over {len(texts)} lines in {time.perf_counter() - started:.0f} s")
        questions = [q for _, q in read_tsv("queries.tsv")]
        report["corpus"] = {"documents": len(texts), "megabytes": size / 1e6}
        report["postings"] = engines.postings
        report["bytes"] = engines.sizes
        report["queries"] = len(questions)
        report["engines"] = speed(engines, questions, args.rounds)
    report["load_end"] = load()
    print(f"load average {report['load_end']}")
    print(
        f"{'engine':8} {'p50':>8} {'p99':>8} {'CPU p50':>8} {'CPU p99':>8} {'batch q/s':>10} "
        f"{'MB':>7} {'MRR@10':>7}"
    )
    for engine in ENGINES:
        f = report["engines"][engine]
        print(
            f"{engine:8} {f['p50_ms']:8.3f} {f['p99_ms']:8.3f} {f['cpu_p50_ms']:8.3f} "
            f"{f['cpu_p99_ms']:8.3f} {f['batch_qps']:10.0f} "
            f"{report['bytes'][engine] / 1e6:7.1f} {report['mrr10'][engine]:7.4f}"
        )
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(report, indent=1), encoding="utf-8")


if __name__ == "__main__":
    main()
