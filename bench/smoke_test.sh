#!/usr/bin/env bash
# A short stream through proxy_console: 2 sessions, 1 second, 1 Mbit/s each.
# Passes when frames arrived and none was lost.
# With "churn": 20 sessions at once for 4 seconds, each held for half a
# second and replaced; passes when every session was set up, streamed and
# was closed cleanly on both connections.
# usage: smoke_test.sh ZUL_BENCH PROXY_CONSOLE PLUGIN_DIR [churn]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench=$1
proxy_console=$2
plugin_dir=$3
mode=${4:-stream}

work=$(mktemp -d)
proxy_pid=""
cleanup() {
  [ -z "$proxy_pid" ] || stop_pid "$proxy_pid" TERM 5
  rm -rf "$work"
}
trap cleanup EXIT

printf '[General]\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\n' "$plugin_dir" > "$work/proxy.ini"

if ! start_proxy "$proxy_console" "$work/proxy.ini" "$work/proxy.log"; then
  echo "proxy_console did not listen; its output:"
  cat "$work/proxy.log"
  exit 1
fi

status=0
if [ "$mode" = churn ]; then
  "$bench" --proxy "127.0.0.1:$port" --churn --sessions 20 --duration 4 --hold 0.5 --sample-interval 1 \
    --pid "$proxy_pid" --label churn-smoke --check || status=$?
else
  "$bench" --proxy "127.0.0.1:$port" --sessions 2 --duration 1 --rate-mbit 1 --frame-size 1000 \
    --setup-timeout 10 --drain 3 --pid "$proxy_pid" --label smoke --check || status=$?
fi
if [ "$status" != 0 ]; then
  echo "zul_bench failed ($status); the proxy's last output:"
  tail -n 40 "$work/proxy.log"
  exit 1
fi
echo "smoke test passed"
