"""Draws the main job against its peers from the figures of bench/bench_local.py --json: index
throughput (MB/s) on the left, search latency per query (ms, log scale) on the right. Given the
figures of bench/bench_peers.py --json instead, draws the search engines on the same tokens:
latency of one query a call on the left, queries per second of one many-query call on the right.

    .venv-bench/bin/python bench/plot.py build/bench/main_job.json            # bench/main_job.png
    .venv-bench/bin/python bench/plot.py build/bench/main_job.json -o x.png
    .venv/bin/python bench/plot.py build/bench/peers.json                     # bench/peers.png

A figure the run did not measure (--no-peers, --no-milvus) is drawn as "not run". The picture
is 900 px wide, the width of a README on GitHub.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display on the benchmark machine
import matplotlib.pyplot as plt  # noqa: E402  after the backend is chosen

OURS, MILVUS, PEER = "#1f77b4", "#6baed6", "#999999"

# (label, figure key, field, colour); latencies may carry a p99 drawn as an error bar.
THROUGHPUT = [
    ("local index", "index_local", "mb_per_s", OURS),
    ("into Milvus Lite", "index_milvus", "mb_per_s", MILVUS),
    ("bm25s (bigrams)", "index_bm25s", "mb_per_s", PEER),
]
LATENCY = [
    ("local index, warm", "warm_local", "median_ms", OURS),
    ("local index, {queries} in one call", "batch_local", "ms_per_query", OURS),
    ("one search command", "search_command_local", "wall_s", OURS),
    ("Milvus Lite, warm", "warm_milvus", "median_ms", MILVUS),
    ("bm25s, one by one", "warm_bm25s", "median_ms", PEER),
    ("bm25s, {queries} in one call", "batch_bm25s", "ms_per_query", PEER),
]
# bench_peers.py's engines: (label, engine, colour).
ENGINES = [
    ("Index.search, hits with texts", "hits", OURS),
    ("segments, from the query text", "texts", OURS),
    ("segments (pruned)", "segment", OURS),
    ("today's top_k", "today", OURS),
    ("bm25s", "bm25s", PEER),
    ("tantivy", "tantivy", PEER),
]


def value_of(figure: dict, field: str) -> float:
    return figure[field] * 1e3 if field == "wall_s" else figure[field]


def label_of(text: str, figure: dict | None) -> str:
    return text.format(queries=(figure or {}).get("queries", "all"))


def bars(axis, rows, figures: dict, unit: str, log: bool) -> None:
    labels, values, colours, errors = [], [], [], []
    for text, key, field, colour in rows:
        figure = figures.get(key)
        labels.append(label_of(text, figure))
        values.append(value_of(figure, field) if figure else 0.0)
        colours.append(colour)
        p99 = figure.get("p99_ms") if figure and field == "median_ms" else None
        errors.append(p99 - values[-1] if p99 else 0.0)
    places = range(len(rows))[::-1]  # first row on top
    axis.barh(places, values, color=colours)
    # Error bars only on the rows with a p99: one of zero width would still draw its caps.
    for place, value, error in zip(places, values, errors, strict=True):
        if error:
            axis.errorbar(value, place, xerr=[[0.0], [error]], fmt="none", ecolor="#333", capsize=3)
    axis.set_yticks(list(places), labels)
    if log:
        axis.set_xscale("log")
    measured = [v for v in values if v > 0]
    top = max((v + e for v, e in zip(values, errors, strict=True) if v > 0), default=1.0)
    if log:
        axis.set_xlim(min(measured, default=1.0) / 3, top * 12)
    else:
        axis.set_xlim(0, top * 1.35)
    for place, value, error in zip(places, values, errors, strict=True):
        if value <= 0:
            at = axis.get_xlim()[0] * (1.3 if log else 1) + (0 if log else top * 0.02)
            axis.text(at, place, "not run", va="center", fontsize=8, color="#666666")
            continue
        number = f"{value:,.0f}" if value >= 1000 else f"{value:.3g}"
        text = f"{number} {unit}" + (f"  (p99 {value + error:.3g})" if error else "")
        end = value + error
        axis.text(end * 1.25 if log else end + top * 0.02, place, text, va="center", fontsize=8)
    axis.tick_params(axis="y", labelsize=9)
    axis.tick_params(axis="x", labelsize=8)
    axis.grid(axis="x", color="#dddddd", lw=0.6)
    axis.set_axisbelow(True)
    for side in ("top", "right"):
        axis.spines[side].set_visible(False)


def plot(report: dict, out: Path) -> None:
    figures = report["figures"]
    fig, (left, right) = plt.subplots(
        1, 2, figsize=(9, 3.6), dpi=100, gridspec_kw={"width_ratios": [1, 1.35]}
    )
    bars(left, THROUGHPUT, figures, "MB/s", log=False)
    left.set_xlabel("index, end to end: MB/s (higher is better)", fontsize=9)
    bars(right, LATENCY, figures, "ms", log=True)
    right.set_xlabel("search: ms per query, log scale (lower is better)", fontsize=9)
    corpus = report["corpus"]
    load = ", ".join(f"{x:.1f}" for x in report["load_start"])
    fig.suptitle(
        f"{corpus['megabytes']:.0f} MB ({' + '.join(corpus['files'])}), "
        f"{report['date']}, commit {report['commit']}, {report['cores']} cores, load {load}"
        "\nwarm: median, error bar to p99; one search command: process start to exit",
        fontsize=9,
    )
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out)
    plt.close(fig)
    print(f"plot written to {out}")


def plot_peers(report: dict, out: Path) -> None:
    engines = report["engines"]
    figures = {
        name: {"median_ms": f["p50_ms"], "p99_ms": f["p99_ms"], "qps": f["batch_qps"]}
        for name, f in engines.items()
    }
    shown = [(label, name, colour) for label, name, colour in ENGINES if name in engines]
    latency = [(label, name, "median_ms", colour) for label, name, colour in shown]
    rate = [
        (f"{label} ({engines[name]['batch_threads']} thr.)", name, "qps", colour)
        for label, name, colour in shown
    ]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.2), dpi=100)
    bars(left, latency, figures, "ms", log=True)
    left.set_xlabel("one query a call: ms, log scale (lower is better)", fontsize=9)
    bars(right, rate, figures, "q/s", log=False)
    right.set_xlabel("all questions, one call: q/s (higher is better)", fontsize=9)
    corpus = report["corpus"]
    fig.suptitle(
        f"same tokens, {corpus['documents']:,} documents ({corpus['megabytes']:.0f} MB), "
        f"k = 10, {report['date']}, commit {report['commit']}, load "
        f"{report['load_start'][0]:.1f} to {report['load_end'][0]:.1f}"
        "\nmedian (p50), error bar to p99, over all calls of interleaved rounds",
        fontsize=9,
    )
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out)
    plt.close(fig)
    print(f"plot written to {out}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "figures", type=Path, help="the JSON of bench_local.py or bench_peers.py --json"
    )
    parser.add_argument(
        "-o", "--output", type=Path, help="default: bench/main_job.png or bench/peers.png"
    )
    args = parser.parse_args()
    report = json.loads(args.figures.read_text(encoding="utf-8"))
    peers = "engines" in report
    default = Path(__file__).with_name("peers.png" if peers else "main_job.png")
    (plot_peers if peers else plot)(report, args.output or default)


if __name__ == "__main__":
    main()
