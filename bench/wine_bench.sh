#!/usr/bin/env bash
# One session at full speed through the Linux build of the proxy and through
# the Windows build under wine, in turns, on the same fake camera stream
# (1400-byte frames, 5 s). Prints each run's line and the medians.
#
# usage: bench/wine_bench.sh [ROUNDS]   (default 3)
#   LINUX_BIN    folder of zul_bench, proxy_console, libzul_rtsp.so (default build-bench/bin)
#   WINDOWS_BIN  folder of proxy_console.exe and zul_rtsp.dll (default build-windows/bin)
#
# Under wine the proxy's sockets are served by the prefix's wineserver, so
# its CPU time counts too: the wine figure is the proxy process's CPU plus
# the wineserver's over the run, per GB relayed. Builds nothing: run
# bench/run_bench.sh (or cmake) and scripts/build-windows.sh first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
rounds=${1:-3}
linux_bin=${LINUX_BIN:-$root/build-bench/bin}
windows_bin=${WINDOWS_BIN:-$root/build-windows/bin}
bench=$linux_bin/zul_bench
for f in "$bench" "$linux_bin/proxy_console" "$windows_bin/proxy_console.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zul_wine_bench.XXXXXX)
proxy_pid=""
# Ctrl-C (SIGINT) stops either build; SIGKILL after 10 s.
stop_proxy() {
  [ -n "$proxy_pid" ] || return 0
  stop_pid "$proxy_pid" INT 10
  proxy_pid=""
}
cleanup() {
  stop_proxy
  rm -rf "$work"
  bash "$root/scripts/wine.sh" --stop
}
trap cleanup EXIT
bash "$root/scripts/wine.sh" --start
prefix=${ZUL_WINEPREFIX:-$root/build-windows/wine}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wineserver_pid() {
  for p in $(pgrep -f wineserver); do
    tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix" && { echo "$p"; return; }
  done
}

printf '[General]\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\n' "$linux_bin" > "$work/linux.ini"
printf '[General]\nplugin_path=Z:%s\n[ACL]\nallow=127.0.0.1\n' "${windows_bin//\//\\}" > "$work/windows.ini"

: > "$work/results"
run() {
  local kind=$1 port cam server=0 server_before=0 line
  port=$("$bench" --free-port)
  cam=$("$bench" --free-port)
  if [ "$kind" = linux ]; then
    "$linux_bin/proxy_console" "$port" "$work/linux.ini" > "$work/proxy.log" 2>&1 &
  else
    bash "$root/scripts/wine.sh" "$windows_bin/proxy_console.exe" "$port" "Z:${work//\//\\}\\windows.ini" \
      > "$work/proxy.log" 2>&1 &
  fi
  proxy_pid=$!
  wait_listening "$port" || { echo "$kind proxy did not listen:" >&2; cat "$work/proxy.log" >&2; exit 1; }
  if [ "$kind" = wine ]; then
    server=$(wineserver_pid)
    server_before=$(ticks "$server")
  fi
  line=$("$bench" --proxy "127.0.0.1:$port" --pid "$proxy_pid" --camera-port "$cam" --sessions 1 --rate max \
           --frame-size 1400 --duration 5 --label "$kind" 2>/dev/null | grep '^{')
  local extra=0
  [ "$kind" = wine ] && extra=$(( $(ticks "$server") - server_before ))
  stop_proxy
  /usr/bin/python3 - "$kind" "$extra" "$(getconf CLK_TCK)" "$line" >> "$work/results" <<'EOF'
import json, sys
kind, extra, tck, line = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
cpu = line["relay_cpu_s"] + extra / tck
print(json.dumps({"kind": kind, "mbyte_per_s": line["mbyte_per_s"],
                  "cpu_s_per_gb": cpu / (line["bytes_received"] / 1e9), "lost": line["frames_lost"]}))
EOF
  tail -n 1 "$work/results"
  sleep 1
}

for round in $(seq "$rounds"); do
  run linux
  run wine
done

/usr/bin/python3 - "$work/results" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for kind, label in (("linux", "Linux build"), ("wine", "Windows build under wine")):
    mine = [r for r in rows if r["kind"] == kind]
    if mine:
        print("%-26s %7.1f MB/s  %5.2f CPU-s/GB  lost %d  (median of %d)" % (
            label, statistics.median(r["mbyte_per_s"] for r in mine),
            statistics.median(r["cpu_s_per_gb"] for r in mine), sum(r["lost"] for r in mine), len(mine)))
EOF
