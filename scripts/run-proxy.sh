#!/usr/bin/env bash
# Installs what is missing, builds, and runs the proxy in the foreground on
# port 8080 with the sample configuration (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
exec build/bin/proxy_console "${PORT:-8080}" config/sample.ini
