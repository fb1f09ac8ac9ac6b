#!/usr/bin/env bash
# Churn soak: sessions come and go through proxy_console for MINUTES (default
# 10) while zul_bench samples the proxy's RSS, descriptors and threads every
# 10 s; prints zul_bench's result (one JSON line, one line for people), the
# proxy's exit after SIGTERM, and any sanitizer report it wrote.
#
# usage: bench/soak.sh [MINUTES]
#   SESSIONS    sessions open at once (default 200)
#   BUILD_DIR   build folder (default: build-bench beside bench/, Release)
#   PROXY_DIR   folder holding the proxy_console and libzul_rtsp.so to soak
#               (default: BUILD_DIR/bin, built by this script), e.g. the bin
#               folder of a -DZUL_SANITIZE=address build
#   OUT         file that keeps the JSON line
#
# Exit status: zul_bench's (1 when its check failed: sessions that did not
# come and go cleanly, or growth after the warm-up), else 1 when the proxy did
# not end cleanly on SIGTERM or wrote a sanitizer report.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build-bench}
minutes=${1:-10}
sessions=${SESSIONS:-200}
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$(awk -v m="$minutes" 'BEGIN { print (m > 0 && m <= 60) }')" != 1 ]; then
  echo "usage: $0 [MINUTES]  (more than 0, at most 60)" >&2
  exit 2
fi
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')

work=$(mktemp -d /tmp/zul_soak.XXXXXX)
proxy_pid=""
bench_pid=""
stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  # A sanitizer build takes its time to write its report at exit.
  stop_pid "$proxy_pid" TERM 30
  [ "$stop_killed" = 0 ] || echo "proxy_console did not end within 30 s of SIGTERM; killed" >&2
  proxy_status=$stop_status
  proxy_pid=""
}
cleanup() {
  if [ -n "$bench_pid" ]; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  stop_proxy
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build -------------------------------------------------------------------
build_bench_tools

# 200 sessions hold about 600 descriptors in the proxy and as many here.
raise_open_file_limit

printf '[General]\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\n' "$plugin_dir" > "$work/proxy.ini"

# --- the proxy ------------------------------------------------------------------
log="$work/proxy.log"
if ! start_proxy "$proxy_console" "$work/proxy.ini" "$log"; then
  echo "proxy_console did not listen; its output:"
  tail -n 40 "$log"
  exit 1
fi

echo "soak: $sessions sessions at once for $minutes min through $proxy_console (pid $proxy_pid, port $port)," \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"

# --- the churn ------------------------------------------------------------------
bench_status=0
"$bench" --proxy "127.0.0.1:$port" --churn --sessions "$sessions" --duration "$seconds" --pid "$proxy_pid" \
  --label soak --check > "$work/result.txt" &
bench_pid=$!
wait "$bench_pid" || bench_status=$?
bench_pid=""
cat "$work/result.txt"
[ -z "${OUT:-}" ] || grep '^{' "$work/result.txt" >> "$OUT"

# --- the proxy's end --------------------------------------------------------------
proxy_status=0
stop_proxy
echo "proxy_console ended with status $proxy_status after SIGTERM; its log: $(wc -l < "$log") lines"
report_status=0
if grep -q 'Sanitizer' "$log"; then
  echo "sanitizer report:"
  sed -n '/^=\{10,\}$/,$p' "$log" | head -n 200
  report_status=1
fi
if [ "$bench_status" != 0 ]; then
  echo "soak: zul_bench ended with status $bench_status"
  exit "$bench_status"
fi
if [ "$proxy_status" != 0 ] || [ "$report_status" != 0 ]; then
  echo "soak: the proxy did not end cleanly"
  exit 1
fi
echo "soak passed"
