#!/usr/bin/env bash
# Takes the README's screenshot of the search page (tools/serve_page.png): indexes the bundled
# sample into a temporary local index, serves it on a free port of the loopback, lets headless
# Chromium (Debian's chromium, installed here if missing) load the page with a query in its
# address, and stops the server. Needs .venv with the serve extra (tools/test.sh makes it).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
apt_install chromium fonts-wqy-microhei
query="${1:-北京的博物馆和自然}"
work="$(mktemp -d)"
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
"$VENV/bin/python" -m vevuvuviriv_cli index -q --index "$work/index" python/vevuvuviriv_cli/sample_docs.txt
"$VENV/bin/python" -m vevuvuviriv_cli serve --index "$work/index" --port 0 2>"$work/log" &
server=$!
for _ in $(seq 100); do grep -q "serving" "$work/log" && break; sleep 0.1; done
address="$(grep -o 'http://[^ ]*' "$work/log")"
encoded="$("$VENV/bin/python" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$query")"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,700 \
  --virtual-time-budget=5000 --screenshot="$ROOT/tools/serve_page.png" "${address}?q=$encoded" 2>/dev/null
echo "wrote tools/serve_page.png"
