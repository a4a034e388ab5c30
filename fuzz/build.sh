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
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/fuzz}"
CXX="${CXX:-clang++-14}"
mkdir -p "$OUT"
"$CXX" -std=c++17 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -I "$ROOT" "$ROOT/fuzz/fuzz_json.cpp" -o "$OUT/fuzz_json"
echo "$OUT/fuzz_json"
