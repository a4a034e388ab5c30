# Shared setup for the project's scripts: finds Python 3.10, installs the system packages the
# build and tests need, and prepares the virtual environment in .venv. Source it, do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

# Prints the path of a working Python 3.10 interpreter, or fails.
find_python310() {
  local candidate
  for candidate in "${PYTHON310:-}" "$(command -v python3.10 || true)" \
      "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.10.*/bin/python3.10 \
      /usr/bin/python3.10 /usr/local/bin/python3.10; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  echo "error: no working Python 3.10 found (set PYTHON310=/path/to/python3.10)" >&2
  return 1
}

# Installs Debian packages that are missing, as root or through sudo.
apt_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Creates .venv when it is missing or not Python 3.10, and installs into it what pyproject.toml
# lists: the build tools (build_tools: the module is built without isolation, see
# install_module) and the extra $1, by default the test extra, which holds the test runners and
# CMake and Ninja for the C++ suite and the fuzz targets; "" installs the build tools only.
ensure_venv() {
  local extra="${1-test}"
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    rm -rf "$VENV"
    "$(find_python310)" -m venv "$VENV"
  fi
  local pip=("$VENV/bin/python" -m pip install -q --disable-pip-version-check)
  "${pip[@]}" --upgrade pip
  # tools/requirements.py reads pyproject.toml with tomli on Python 3.10 (tomllib is 3.11's).
  "${pip[@]}" "tomli>=1.1"
  local wanted
  wanted="$(build_tools)"
  if [ -n "$extra" ]; then
    wanted+=$'\n'"$("$VENV/bin/python" "$ROOT/tools/requirements.py" extra "$extra")"
  fi
  local requirements
  mapfile -t requirements <<<"$wanted"
  "${pip[@]}" "${requirements[@]}"
}

# Prints what a build without isolation needs, one requirement a line: [build-system].requires,
# and CMake and Ninja as the test extra pins them (scikit-build-core runs them; an isolated build
# would fetch them itself).
build_tools() {
  "$VENV/bin/python" "$ROOT/tools/requirements.py" build
  "$VENV/bin/python" "$ROOT/tools/requirements.py" extra test | grep -E '^(cmake|ninja)([^A-Za-z0-9_.-]|$)'
}

# Builds and installs the module and its companion packages into .venv with the extras $1 (by
# default "[test]"; "" for none), with the build tools ensure_venv installed (no isolated build
# environment, so no download per build).
install_module() {
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT${1-[test]}"
}

# Configures the CMake build folder $1 with Ninja (further arguments are CMake options) and builds
# it with two jobs; .venv must exist.
cmake_build() {
  local dir="$1"
  shift
  "$VENV/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" "$@" >/dev/null
  "$VENV/bin/cmake" --build "$dir" -j 2
}
