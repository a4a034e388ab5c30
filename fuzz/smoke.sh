#!/usr/bin/env bash
# Builds every libFuzzer target with CMake (VEVU_FUZZ: clang++-14, AddressSanitizer and
# UndefinedBehaviorSanitizer, into build/fuzz) and runs each for a few seconds from its seed
# corpus, one at a time; fails on the first crash, leak, timeout or broken property.
#
#   fuzz/smoke.sh                      # 10 s per target
#   FUZZ_SECONDS=60 fuzz/smoke.sh      # longer
#   FUZZ_CXX=clang++-16 FUZZ_CC=clang-16 fuzz/smoke.sh  # another clang (C: the text codec)
#
# New inputs go to a temporary folder that is removed afterwards; a failing input is kept in
# build/fuzz/artifacts/ and named in the output.
#
# The targets, each with its seeds in fuzz/corpus/<target> (the binary name without "fuzz_"):
#   fuzz_json                     the JSON parser and writer on any bytes (-dict=fuzz/json.dict)
#   fuzz_bm25_load                BM25::load on any bytes (-dict=fuzz/json.dict)
#   fuzz_cut                      every cut of the segmenter on any bytes (-dict=fuzz/cut.dict)
#   fuzz_texts                    texts to BM25 statistics and rows against the token-list calls
#                                 (-dict=fuzz/cut.dict)
#   fuzz_loader_<file>            one data file of the segmenter on any content, for <file> in
#                                 dict, user_dict, hmm_model, idf, stop_words
#   fuzz_str_to_double            the loaders' number reading against strtod
# A long run of one target after a smoke run built them, new inputs kept in fuzz/corpus-work
# (not committed):
#   mkdir -p fuzz/corpus-work/cut
#   build/fuzz/fuzz_cut -dict=fuzz/cut.dict -max_len=8192 -max_total_time=900 -timeout=20 \
#       fuzz/corpus-work/cut fuzz/corpus/cut
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env.sh"
OUT="$ROOT/build/fuzz"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-10}"

[ -x "$VENV/bin/cmake" ] && [ -x "$VENV/bin/ninja" ] || ensure_venv >&2
cmake_build "$OUT" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-14}" \
  -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-14}" -DVEVU_FUZZ=ON \
  -DVEVU_BUILD_MODULE=OFF >/dev/null
mkdir -p "$OUT/artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/vevu-fuzz-smoke-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# target name (binary without "fuzz_"), then extra libFuzzer flags
targets=(
  "json -dict=$ROOT/fuzz/json.dict -max_len=8192"
  "bm25_load -dict=$ROOT/fuzz/json.dict -max_len=8192"
  "cut -dict=$ROOT/fuzz/cut.dict -max_len=8192"
  "texts -dict=$ROOT/fuzz/cut.dict -max_len=4096"
  "loader_dict"
  "loader_user_dict"
  "loader_hmm_model"
  "loader_idf"
  "loader_stop_words"
  "str_to_double"
)
for entry in "${targets[@]}"; do
  read -r name flags <<<"$entry"
  mkdir -p "$work/$name"
  log="$work/$name.log"
  # shellcheck disable=SC2086  # flags are separate words
  if ! "$OUT/fuzz_$name" $flags -max_total_time="$SECONDS_PER_TARGET" -timeout=20 \
    -rss_limit_mb=2048 -artifact_prefix="$OUT/artifacts/$name-" \
    "$work/$name" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz smoke: fuzz_$name FAILED (input kept in $OUT/artifacts/)" >&2
    exit 1
  fi
  runs="$(grep -o 'Done [0-9]* runs' "$log" | tail -n 1)"
  echo "fuzz smoke: fuzz_$name ok (${runs:-no run count})"
done
