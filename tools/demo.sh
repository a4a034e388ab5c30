#!/usr/bin/env bash
# The main job on the embedded default data: builds the module, indexes the bundled sample
# collection of Chinese documents and answers a few queries with ranked results.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
ensure_venv >&2
install_module >&2
exec "$VENV/bin/vevuvuviriv" demo "$@"
