#!/usr/bin/env bash
# The main job on the bundled sample: builds the module, indexes the sample collection of Chinese
# documents into a local index (build/demo-index) and answers a few queries from it, printing
# each command as it runs. Arguments are queries of your own.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
# Only what the demo needs: the build tools and the module with its base dependencies (numpy,
# scipy), not the test extra (the store, the cluster, pyarrow, the test runners).
ensure_venv "" >&2
install_module "" >&2

mkdir -p build
export PATH="$VENV/bin:$PATH"
show() {
  echo "\$ $*"
  "$@"
  echo
}
show vevuvuviriv index python/vevuvuviriv_cli/sample_docs.txt --index build/demo-index
if [ $# -eq 0 ]; then
  set -- "自然语言处理" "北京的博物馆" "健康饮食" "足球比赛"
fi
for query in "$@"; do
  show vevuvuviriv search "$query" -k 3 --width 40 --index build/demo-index
done
