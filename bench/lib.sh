# What the benchmark scripts share; sourced, with root (the tree) set.

# wait_listening PORT [PID]: true once 127.0.0.1:PORT takes a connection,
# within 10 s; false at once when process PID has ended.
wait_listening() {
  local port=$1 pid=${2:-}
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_pid PID SIGNAL SECONDS: sends SIGNAL, and SIGKILL when the process
# has not ended within SECONDS; waits for it (when it is this shell's child)
# and sets stop_status to its exit status and stop_killed to 1 if it was
# killed.
stop_pid() {
  local pid=$1 signal=$2 seconds=$3
  stop_killed=0
  kill -"$signal" "$pid" 2>/dev/null || true
  for _ in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    stop_killed=1
    kill -KILL "$pid" 2>/dev/null || true
  fi
  stop_status=0
  wait "$pid" 2>/dev/null || stop_status=$?
}

# start_proxy PROXY_CONSOLE INI LOG: starts it on a free port and waits for
# its listen; sets port and proxy_pid. A port taken between the probe and
# the listen is retried once. False (proxy_pid empty) when it never listens.
start_proxy() {
  local console=$1 ini=$2 log=$3
  for _ in 1 2; do
    port=$("$bench" --free-port)
    "$console" "$port" "$ini" > "$log" 2>&1 &
    proxy_pid=$!
    wait_listening "$port" "$proxy_pid" && return 0
    stop_pid "$proxy_pid" TERM 5
    proxy_pid=""
  done
  return 1
}

# build_bench_tools: configures build (Release) the first time and builds
# zul_bench, and the proxy unless PROXY_DIR names one to use; sets bench,
# plugin_dir and proxy_console. Logs go to work.
build_bench_tools() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > "$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; exit 1; }
  fi
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    echo "warning: $build is not a Release build; figures will not be representative" >&2
  fi
  local targets=(zul_bench)
  [ -n "${PROXY_DIR:-}" ] || targets+=(proxy_console zul_rtsp)
  cmake --build "$build" -j4 --target "${targets[@]}" > "$work/build.log" 2>&1 ||
    { tail -n 50 "$work/build.log"; exit 1; }
  bench="$build/bin/zul_bench"
  plugin_dir=$(cd "${PROXY_DIR:-$build/bin}" && pwd)
  proxy_console="$plugin_dir/proxy_console"
  local f
  for f in "$proxy_console" "$plugin_dir/libzul_rtsp.so"; do
    [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }
  done
}

# Open files: as many as the hard limit allows, up to 65536.
raise_open_file_limit() {
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then ulimit -n 65536; else ulimit -n "$hard"; fi
}
