#!/usr/bin/env bash
# The main job on the bundled sample: builds the module with the store extra, indexes the sample
# collection of Chinese documents into an embedded Milvus Lite store (build/demo.db) and answers
# a few queries from it, printing each command as it runs. Arguments are queries of your own.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
ensure_venv >&2
install_module >&2
mapfile -t store_packages < <("$VENV/bin/python" "$ROOT/tools/requirements.py" extra store)
"$VENV/bin/python" -m pip install -q --disable-pip-version-check "${store_packages[@]}" >&2

mkdir -p build
export PATH="$VENV/bin:$PATH"
show() {
  echo "\$ $*"
  "$@"
  echo
}
show vevuvuviriv index python/vevuvuviriv_cli/sample_docs.txt --store build/demo.db
if [ $# -eq 0 ]; then
  set -- "自然语言处理" "北京的博物馆" "健康饮食" "足球比赛"
fi
for query in "$@"; do
  show vevuvuviriv search "$query" -k 3 --width 40 --store build/demo.db
done
