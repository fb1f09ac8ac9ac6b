#!/usr/bin/env bash
# Installs what is missing, builds the proxy and its plug-in, and runs the
# proxy in the foreground on port 8080 with the sample configuration
# (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
# Only what runs: the tests are left to scripts/test.sh or a full build.
cmake --build build -j"$(nproc)" --target proxy_console zul_rtsp
exec build/bin/proxy_console "${PORT:-8080}" config/sample.ini
