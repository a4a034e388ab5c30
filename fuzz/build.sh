#!/usr/bin/env bash
# Builds the libFuzzer harness of the JSON parser with clang++-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   fuzz/build.sh                      # writes build/fuzz/fuzz_json
#   mkdir -p fuzz/corpus-work
#   build/fuzz/fuzz_json -dict=fuzz/json.dict -max_len=8192 -max_total_time=600 \
#       fuzz/corpus-work fuzz/corpus/json
#
# fuzz/corpus/json holds the seed inputs; new inputs go to fuzz/corpus-work (not committed).
#
# It then builds the other targets, whose properties live in fuzz/checks.h, each with its seeds
# in fuzz/corpus/<target> (the binary name without "fuzz_"):
#   fuzz_bm25_load                BM25::load on any bytes
#   fuzz_cut                      every cut of the segmenter on any bytes (-dict=fuzz/cut.dict)
#   fuzz_loader_<file>            one data file of the segmenter on any content, for <file> in
#                                 dict, user_dict, hmm_model, idf, stop_words
#   fuzz_str_to_double            the loaders' number reading against strtod
# for example
#   build/fuzz/fuzz_cut -dict=fuzz/cut.dict -max_len=8192 -max_total_time=900 -timeout=20 \
#       fuzz/corpus-work/cut fuzz/corpus/cut
# fuzz/smoke.sh builds and runs every target for a few seconds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/fuzz}"
CXX="${CXX:-clang++-14}"
mkdir -p "$OUT"
"$CXX" -std=c++17 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -I "$ROOT" "$ROOT/fuzz/fuzz_json.cpp" -o "$OUT/fuzz_json"
echo "$OUT/fuzz_json"

# Two compilers at a time; each target is one translation unit over the header-only engine.
build_target() {
  local name="$1"
  shift
  "$CXX" -std=c++17 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
    -I "$ROOT" "$@" -o "$OUT/$name"
  echo "$OUT/$name"
}
pids=()
start_target() {
  if [ "${#pids[@]}" -ge 2 ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
  build_target "$@" &
  pids+=("$!")
}
start_target fuzz_bm25_load "$ROOT/fuzz/fuzz_bm25_load.cpp" "$ROOT/bm25/bm25.cpp" \
  "$ROOT/bm25/atomic_file.cpp"
start_target fuzz_cut "$ROOT/fuzz/fuzz_cut.cpp"
start_target fuzz_str_to_double "$ROOT/fuzz/fuzz_str_to_double.cpp"
for pair in dict:kDict user_dict:kUserDict hmm_model:kHmmModel idf:kIdf stop_words:kStopWords; do
  start_target "fuzz_loader_${pair%%:*}" -DVEVU_FUZZ_DATA_FILE="${pair##*:}" \
    "$ROOT/fuzz/fuzz_loader.cpp"
done
for pid in "${pids[@]}"; do wait "$pid"; done
