#!/usr/bin/env bash
# Checks the C++ naming style (native/README.md) with clang-tidy's readability-identifier-naming
# over the translation units of the encoder, its bindings and converters, and the C++ tests;
# tools/naming.clang-tidy says which headers count and lists the names that keep their specified
# spelling. Prints each misnamed identifier and exits non-zero when there is one.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

apt_install clang-tidy-14
dir=build/naming
# Configured only: clang-tidy reads the compile commands, nothing is built.
"$VENV/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DVEVU_BUILD_MODULE=ON -DVEVU_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" \
  >/dev/null
# Two at a time, like the builds. clang-tidy's own chatter goes to standard error.
status=0
units=()
for unit in native/bm25/*.cpp bindings/bm25*.cpp bindings/convert/*.cpp tests/cpp/*.cpp; do
  # The tests of the segment files and of the index keep their own names for now.
  case "$unit" in tests/cpp/test_index.cpp | tests/cpp/test_dict_trie.cpp) continue ;; esac
  units+=("$unit")
done
printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P 2 clang-tidy-14 --quiet --config-file=tools/naming.clang-tidy -p "$dir" \
    2>/dev/null || status=1
if [ "$status" -ne 0 ]; then
  echo "naming: misnamed identifiers above (native/README.md gives the style)" >&2
  exit 1
fi
echo "naming: every identifier in the style"
