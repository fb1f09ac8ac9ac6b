#!/usr/bin/env bash
# Measures the proxy beside the limit (the player reading the camera itself)
# and two plain relays (socat for TCP, websockify for WebSocket-to-TCP) on
# the same fake camera stream, then prints a table and the ratios.
#
# usage: bench/run_bench.sh [--out FILE] [--scenarios LIST] [--repeat N]
#   --out FILE        also keep the raw result lines (JSON, one per run)
#   --repeat N        runs of each relay in each scenario, in turns; the table
#                     shows the median of each figure (default 3)
#   --scenarios LIST  comma-separated subset of: full,s200,s1000,s1000x,idle
#   BUILD_DIR         build folder (default: build-bench beside bench/)
#   PROXY_DIR         folder holding the proxy_console and libzul_rtsp.so to
#                     measure (default: BUILD_DIR/bin, built by this script)
#
# Every relay runs fresh for each run (a relay that served an earlier run
# keeps its heap, which would hide the next run's memory) in its own process
# group, and is stopped when the run ends, the script fails or is interrupted.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
build=${BUILD_DIR:-$root/build-bench}
out_file=""
scenarios="full,s200,s1000,s1000x,idle"
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out_file=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/zul_bench.XXXXXX)
relay_pid=""
relay_pgid=""
bench_pid=""
stop_relay() {
  [ -n "$relay_pid" ] || return 0
  if [ -n "$relay_pgid" ]; then
    kill -TERM -- "-$relay_pgid" 2>/dev/null || true
  else
    kill -TERM "$relay_pid" 2>/dev/null || true
  fi
  for _ in $(seq 100); do
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$relay_pgid" ]; then
    kill -KILL -- "-$relay_pgid" 2>/dev/null || true
  else
    kill -KILL "$relay_pid" 2>/dev/null || true
  fi
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  relay_pgid=""
}
cleanup() {
  if [ -n "$bench_pid" ]; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  stop_relay
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build and tools --------------------------------------------------------
build_bench_tools

missing=()
command -v socat > /dev/null || missing+=(socat)
command -v websockify > /dev/null || missing+=(websockify)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

# 1000 sessions hold about 3000 descriptors in the proxy and as many here.
raise_open_file_limit
if [ "$(ulimit -n)" -lt 8192 ]; then
  echo "warning: open-file limit $(ulimit -n) is low for 1000 sessions" >&2
fi

printf '[General]\nplugin_path=%s\n[ACL]\nallow=127.0.0.1\n' "$plugin_dir" > "$work/proxy.ini"

# --- relays -----------------------------------------------------------------
# start_relay KIND CAMERA_PORT LOG: sets relay_pid and relay_port.
# What the relays bring by default, and why the runs are shaped as they are:
# - the proxy listens with the system's backlog and gives a WebSocket
#   handshake 5 s; zul_bench sets at most 64 sessions up at once (--parallel);
# - socat listens with a backlog of 5 and forks per connection: a player counts
#   as up only once the camera's answer came back through it, which paces the
#   setup, idle sessions included;
# - websockify 0.10 hands each connection to a child process that waits with
#   select(), which fails for descriptors above 1023 ("filedescriptor out of
#   range in select()"): it holds about 500 sessions, the rest fail.
start_relay() {
  local kind=$1 cam=$2 log=$3
  relay_port=$("$bench" --free-port)
  # setsid makes the relay the leader of its own process group, so that it
  # and whatever it forks are stopped together.
  case "$kind" in
    proxy) setsid "$proxy_console" "$relay_port" "$work/proxy.ini" > "$log" 2>&1 & ;;
    socat) setsid socat "TCP-LISTEN:$relay_port,fork,reuseaddr,bind=127.0.0.1" "TCP:127.0.0.1:$cam" > "$log" 2>&1 & ;;
    websockify) setsid websockify "127.0.0.1:$relay_port" "127.0.0.1:$cam" > "$log" 2>&1 & ;;
  esac
  relay_pid=$!
  sleep 0.05
  relay_pgid=""
  if [ "$(ps -o pgid= -p "$relay_pid" 2>/dev/null | tr -d ' ')" = "$relay_pid" ]; then
    relay_pgid=$relay_pid
  fi
  if ! wait_listening "$relay_port" "$relay_pid"; then
    echo "$kind did not listen on $relay_port:" >&2
    tail -n 20 "$log" >&2
    stop_relay
    return 1
  fi
}

results="$work/results.jsonl"
: > "$results"

# run SCENARIO KIND ROUND ZUL_BENCH_ARGS...
run() {
  local scenario=$1 kind=$2 round=$3
  shift 3
  local cam log="$work/$scenario-$kind.log" line
  cam=$("$bench" --free-port)
  local target=()
  case "$kind" in
    direct) target=(--direct) ;;
    proxy) start_relay proxy "$cam" "$log" || return 0; target=(--proxy "127.0.0.1:$relay_port" --pid "$relay_pid") ;;
    socat) start_relay socat "$cam" "$log" || return 0; target=(--tcp-relay "127.0.0.1:$relay_port" --pid "$relay_pid") ;;
    websockify) start_relay websockify "$cam" "$log" || return 0; target=(--websockify "127.0.0.1:$relay_port" --pid "$relay_pid") ;;
  esac
  echo "== $scenario / $kind, run $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  local status=0
  # In the background, so that a signal to this script is handled at once.
  timeout -k 5 400 "$bench" "${target[@]}" --camera-port "$cam" --label "$scenario/$kind#$round" \
    --setup-timeout 120 "$@" > "$work/out.txt" 2> "$work/err.txt" &
  bench_pid=$!
  wait "$bench_pid" || status=$?
  bench_pid=""
  grep '^#' "$work/out.txt" || true
  grep '^zul_bench: .*\(failed\|closed\|error\|exceeded\|refused\|timed\)' "$work/err.txt" | head -n 5 || true
  if [ -n "$relay_pid" ] && grep -qiE 'exception|error|fatal' "$log"; then
    echo "   relay log, most frequent complaints:"
    grep -iE 'exception|error|fatal' "$log" | sed -E 's/^(\[[^]]*\] ?)+//; s/^[0-9.]+ - - //' |
      sort | uniq -c | sort -rn | head -n 3 | sed 's/^/   /'
  fi
  if [ -n "$relay_pid" ] && ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "!! $kind exited during the run; its last output:"
    tail -n 20 "$log"
  fi
  line=$(grep '^{' "$work/out.txt" || true)
  if [ -n "$line" ]; then
    echo "$line" >> "$results"
  else
    echo "!! no result (zul_bench exit $status)"
    tail -n 5 "$work/err.txt"
  fi
  stop_relay
  # The camera side of every connection is closed: let TIME_WAIT and the
  # relays' children settle before the next run.
  sleep 1
}

wants() { [[ ",$scenarios," == *",$1,"* ]]; }

echo "zul_bench on $(nproc) cores, open-file limit $(ulimit -n), proxy from $plugin_dir"
# scenario KINDS ZUL_BENCH_ARGS...: every relay once per round, in turns,
# so that a slow spell of the machine does not fall on one relay alone.
scenario() {
  local name=$1 kinds=$2
  shift 2
  wants "$name" || return 0
  for round in $(seq "$repeat"); do
    for kind in $kinds; do
      run "$name" "$kind" "$round" "$@"
    done
  done
}

scenario full "direct proxy socat websockify" --sessions 1 --rate max --frame-size 1400 --duration 5
scenario s200 "direct proxy socat websockify" --sessions 200 --rate-mbit 4 --frame-size 1400 --duration 10
scenario s1000 "direct proxy socat websockify" --sessions 1000 --rate-mbit 4 --frame-size 1400 --duration 10
# The same load with every stream bursting at the same instant every 5 ms:
# many small reads at once, the hardest case for a relay's per-read costs.
scenario s1000x "direct proxy socat" --sessions 1000 --rate-mbit 4 --frame-size 1400 --duration 10 --burst-ms 5 --aligned
scenario idle "proxy socat websockify" --sessions 1000 --idle --duration 5

[ -n "$out_file" ] && cp "$results" "$out_file"

/usr/bin/python3 - "$results" <<'EOF'
import json, statistics, sys

runs = {}  # (scenario, relay) -> [result of each round]
for l in open(sys.argv[1]):
    if not l.strip():
        continue
    r = json.loads(l)
    scenario, rest = r["label"].split("/", 1)
    kind = rest.split("#", 1)[0]
    runs.setdefault((scenario, kind), []).append(r)

# One row per scenario and relay: the median of each figure over the rounds,
# except that losses count at their worst.
worst_high = ("frames_lost", "dropped", "failed", "frames_out_of_order", "bad_frames")
worst_low = ("delivered_ratio", "ready")
def summary(results):
    row = dict(results[0])
    for key, value in results[0].items():
        values = [x.get(key) for x in results]
        if isinstance(value, bool) or not all(isinstance(v, (int, float)) for v in values) or len(set(values)) == 1:
            continue
        row[key] = max(values) if key in worst_high else min(values) if key in worst_low else statistics.median(values)
    row["rounds"] = len(results)
    return row

by = {key: summary(results) for key, results in runs.items()}
rows = list(by.values())

def f(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"

head = ("scenario", "relay", "up", "ended", "frames/s", "MB/s", "deliv%", "lost", "p50 ms", "p99 ms", "max ms",
        "CPU s", "CPU s/GB", "RSS peak MB", "RSS/sess kB", "anon/sess kB")
table = []
for (scenario, kind), r in by.items():
    idle = r["idle"]
    table.append((
        scenario, kind, f'{r["ready"]}/{r["sessions"]}', str(r["dropped"]),
        "-" if idle else f(r["frames_per_s"], 0),
        "-" if idle else f(r["mbyte_per_s"], 1),
        "-" if idle else f(100 * r["delivered_ratio"], 2),
        "-" if idle else str(r["frames_lost"]),
        "-" if idle else f(r["latency_p50_us"] / 1000, 2),
        "-" if idle else f(r["latency_p99_us"] / 1000, 2),
        "-" if idle else f(r["latency_max_us"] / 1000, 1),
        f(r.get("relay_cpu_s"), 2),
        "-" if idle else f(r.get("relay_cpu_s_per_gb"), 2),
        f(r["relay_rss_peak_kb"] / 1024, 1) if "relay_rss_peak_kb" in r else "-",
        f(r.get("relay_rss_per_session_kb"), 1),
        f(r.get("relay_anon_per_session_kb"), 1),
    ))
widths = [max(len(str(x)) for x in col) for col in zip(head, *table)]
line = lambda cells: "  ".join(str(c).rjust(w) for c, w in zip(cells, widths))
print()
print(line(head))
for t in table:
    print(line(t))

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

print()
print("ratios (proxy / other; throughput above 1 is better, CPU, latency and memory below 1):")
for scenario in ("full", "s200", "s1000", "s1000x", "idle"):
    p = by.get((scenario, "proxy"))
    if not p:
        continue
    for other in ("direct", "socat", "websockify"):
        o = by.get((scenario, other))
        if not o:
            continue
        parts = []
        if not p["idle"]:
            parts.append("throughput " + f(ratio(p["mbyte_per_s"], o["mbyte_per_s"]), 3))
            parts.append("p99 latency " + f(ratio(p["latency_p99_us"], o["latency_p99_us"]), 2) +
                         " (" + f((p["latency_p99_us"] - o["latency_p99_us"]) / 1000, 2) + " ms more)")
            if other != "direct":
                parts.append("CPU/GB " + f(ratio(p.get("relay_cpu_s_per_gb"), o.get("relay_cpu_s_per_gb")), 2))
        if other != "direct" and scenario != "full":
            parts.append("memory/session (anon PSS) " +
                         f(ratio(p.get("relay_anon_per_session_kb"), o.get("relay_anon_per_session_kb")), 2))
        print(f"  {scenario:6} proxy vs {other:10} " + ", ".join(parts))

def check(name, ok):
    print(f"  {'met    ' if ok else 'NOT MET'}  {name}")

print()
print("targets:")
full, full_socat = by.get(("full", "proxy")), by.get(("full", "socat"))
if full and full_socat:
    check("one session at full speed: at least 0.5x socat's throughput (%.2fx)"
          % ratio(full["mbyte_per_s"], full_socat["mbyte_per_s"]),
          full["mbyte_per_s"] >= 0.5 * full_socat["mbyte_per_s"])
s1000, s1000_direct = by.get(("s1000", "proxy")), by.get(("s1000", "direct"))
if s1000:
    check("1000 sessions: at least 99.9%% of frames delivered (%.3f%%), none lost (%d)"
          % (100 * s1000["delivered_ratio"], s1000["frames_lost"]),
          s1000["delivered_ratio"] >= 0.999 and s1000["frames_lost"] == 0)
    if s1000_direct:
        # Run against run of the same round, then the median of the rounds.
        pairs = zip(runs[("s1000", "proxy")], runs[("s1000", "direct")])
        extra = statistics.median((p["latency_p99_us"] - d["latency_p99_us"]) / 1000 for p, d in pairs)
        check("1000 sessions: p99 latency within 5 ms of direct TCP's in the same round (%.2f ms more)" % extra,
              extra <= 5)
    if s1000.get("relay_cpu_s_per_gb") is not None:
        check("1000 sessions: at most 2 CPU seconds per GB (%.2f)" % s1000["relay_cpu_s_per_gb"],
              s1000["relay_cpu_s_per_gb"] <= 2)
idle = by.get(("idle", "proxy"))
if idle and idle.get("relay_anon_per_session_kb") is not None:
    check("idle sessions: at most 64 KiB of memory each (%.1f KiB)" % idle["relay_anon_per_session_kb"],
          idle["relay_anon_per_session_kb"] <= 64)

print()
print("notes: each figure is the median of %d rounds (losses: the worst round);" % max(r["rounds"] for r in rows))
print("up = sessions set up; ended = of those, ended by the relay before the run was over;")
print("MB = 10^6 bytes of whole \"$\" frames; latency = camera write to player receive;")
print("CPU and memory count the relay and the processes it forked (socat and websockify fork one per")
print("connection, so their RSS sums shared pages many times over); memory per session = growth of the")
print("anonymous PSS (heap and stacks, each shared page counted once) from before the first session to the")
print("end of the run, divided by the sessions still up; RSS/sess is the same with VmRSS.")
EOF
