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

# Creates .venv with the build and test tools when it is missing or incomplete.
ensure_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    rm -rf "$VENV"
    "$(find_python310)" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10,<2" "pybind11>=2.13,<3.1" "cmake>=3.18" ninja \
    "pytest>=7" "hypothesis>=6" "mypy>=1.8" ruff \
    "numpy>=1.23" "scipy>=1.8" "pymilvus>=2.5" "milvus-lite>=2.4"
}

# Builds and installs the module and its companion packages into .venv.
install_module() {
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
}
