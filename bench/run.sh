#!/usr/bin/env bash
# Builds the module and the peers into the benchmark's own venv (.venv-bench), builds the C++
# lower-bound probe, and prints the benchmark table, then the retrieval table
# (bench/bench_retrieval.py). Arguments go to bench/bench.py (e.g. --megabytes 1 --repeat 1
# --no-peers for a smoke run); --no-peers also goes to the retrieval benchmark.
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env.sh"
cd "$ROOT"
BENCH_VENV="$ROOT/.venv-bench"
ensure_venv >&2
if [ ! -x "$BENCH_VENV/bin/python" ]; then
  "$(find_python310)" -m venv "$BENCH_VENV"
fi
pip_bench() { "$BENCH_VENV/bin/python" -m pip install -q --disable-pip-version-check "$@"; }
pip_bench --upgrade pip >&2
pip_bench "scikit-build-core>=0.10,<2" "pybind11>=2.13,<3.1" cmake ninja numpy cython wheel setuptools >&2
# The store extra: the retrieval benchmark runs the command line's index and search.
pip_bench --no-build-isolation "$ROOT[store]" >&2
# The retrieval benchmark's measures (trec_eval's, through pytrec_eval).
pip_bench ir-measures >&2
# Peers: each may fail to install here; bench.py then reports it as skipped with the reason.
for peer in bm25s rank-bm25 snownlp thulac; do
  pip_bench "$peer" >&2 || echo "note: could not install $peer" >&2
done
pip_bench --no-build-isolation pkuseg >&2 || echo "note: could not install pkuseg" >&2

mkdir -p build/bench
c++ -O2 -std=c++17 -pthread -o build/bench/decode_probe bench/decode_probe.cpp
"$BENCH_VENV/bin/python" bench/bench.py "$@"
retrieval=()
for arg in "$@"; do
  if [ "$arg" = --no-peers ]; then retrieval+=(--no-peers); fi
done
exec "$BENCH_VENV/bin/python" bench/bench_retrieval.py "${retrieval[@]}"
