#!/usr/bin/env bash
# Builds every fuzz target (fuzz/build.sh) and runs each for a few seconds from its seed corpus,
# one at a time; fails on the first crash, leak, timeout or broken property.
#
#   fuzz/smoke.sh                  # 10 s per target
#   FUZZ_SECONDS=60 fuzz/smoke.sh  # longer
#
# New inputs go to a temporary folder that is removed afterwards; a failing input is kept in
# build/fuzz/artifacts/ and named in the output.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/fuzz"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-10}"

"$ROOT/fuzz/build.sh" "$OUT" >/dev/null
mkdir -p "$OUT/artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/vevu-fuzz-smoke-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# target name (binary without "fuzz_"), then extra libFuzzer flags
targets=(
  "json -dict=$ROOT/fuzz/json.dict -max_len=8192"
  "bm25_load -dict=$ROOT/fuzz/json.dict -max_len=8192"
  "cut -dict=$ROOT/fuzz/cut.dict -max_len=8192"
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
