#!/usr/bin/env bash
# Runs every test from a fresh machine: system packages, venv, build, pytest, the C++ naming
# style, the C++ suite (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), the
# checks of scripts, a short run of every fuzz target and the test of the packages
# (tools/wheel_test.sh).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

# The data sources let test_default_data.py check that tools/build_data.py regenerates data/ exactly;
# Chromium runs the search page of `vevuvuviriv serve` in test_serve_browser.py.
apt_install libgtest-dev rime-data-pinyin-simp friso-dict clang-14 libclang-rt-14-dev chromium
ensure_venv
install_module

echo "== pytest"
# Runs from the tests folder so that the installed module is imported, not the source tree.
status=0
"$VENV/bin/python" -m pytest -q tests/python || status=$?
if [ "$status" -eq 5 ]; then
  echo "error: pytest collected no tests" >&2
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"

echo "== ruff"
ruff_paths=()
for path in tools tests python bench fuzz; do [ -d "$path" ] && ruff_paths+=("$path"); done
"$VENV/bin/ruff" check "${ruff_paths[@]}"

run_cpp_suite() {
  local dir="$1"
  shift
  cmake_build "$dir" -DVEVU_BUILD_MODULE=OFF -DVEVU_BUILD_TESTS=ON "$@"
  "$VENV/bin/ctest" --test-dir "$dir" --output-on-failure
}

echo "== C++ naming"
bash tools/check_naming.sh
echo "== C++ tests"
run_cpp_suite build/test-release -DCMAKE_BUILD_TYPE=Release
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_cpp_suite build/test-asan -DCMAKE_BUILD_TYPE=Debug -DVEVU_SANITIZE=ON
echo "== fuzz smoke: every libFuzzer target for a few seconds"
bash fuzz/smoke.sh
echo "== wheel: sdist, wheel built from it, manylinux repair, installed and run without a compiler"
bash tools/wheel_test.sh
echo "all tests passed"
