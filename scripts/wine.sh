#!/usr/bin/env bash
# Runs Windows programs under wine, in the project's own prefix.
#   wine.sh PROGRAM.exe [ARGS...]  run one (the prefix is made the first time;
#                                  without --start, wine's server ends with it)
#   wine.sh --start                make the prefix and start its persistent wineserver
#   wine.sh --stop                 end that wineserver and every program it runs
# The prefix is build-windows/wine (or $ZUL_WINEPREFIX); nothing outside it
# is written: no desktop integration, no download of Mono or Gecko.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${ZUL_WINEPREFIX:-$root/build-windows/wine}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export XDG_CACHE_HOME=$WINEPREFIX/.cache XDG_DATA_HOME=$WINEPREFIX/.local XDG_CONFIG_HOME=$WINEPREFIX/.config
unset DISPLAY WAYLAND_DISPLAY

# make_prefix [--persistent]: the prefix, made once; with --persistent also
# its persistent wineserver and the session it runs. What outlives the call
# (wineserver, the session's services) gets no copy of the lock's descriptor:
# holding it, they would keep every later call waiting for the lock.
make_prefix() {
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.made" ]; then
      wineboot -i > "$WINEPREFIX/.boot.log" 2>&1 9>&-
      # The boot leaves a second service manager running beside the first;
      # the next program starts one anew.
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
      touch "$WINEPREFIX/.made"
    fi
    [ "${1:-}" = --persistent ] || exit 0
    wineserver -p 2>/dev/null 9>&- || true
    # Bring the session (service manager, devices) up now, so that the
    # first program run is not also the one that starts it.
    wineboot >> "$WINEPREFIX/.boot.log" 2>&1 9>&- || true
  ) 9> "$WINEPREFIX/.lock"
}

case "${1:-}" in
  --start) make_prefix --persistent ;;
  --stop) [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true ;;
  "") echo "usage: wine.sh PROGRAM.exe [ARGS...] | --start | --stop" >&2; exit 2 ;;
  *)
    [ -f "$WINEPREFIX/.made" ] || make_prefix
    exec wine "$@"
    ;;
esac
