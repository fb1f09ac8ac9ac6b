#!/usr/bin/env bash
# Installs what is missing, builds the service program and its plug-in,
# then installs and starts the proxy as a service of the platform layer's
# service manager, listening on port 8080 with the sample configuration. Stop it with: build/bin/proxy_service -stop
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
# Only what runs: the tests are left to scripts/test.sh or a full build.
cmake --build build -j"$(nproc)" --target proxy_service zul_rtsp

# The service reads its configuration from the Common Documents folder
# (/etc here) and finds the plug-in in the build's bin folder.
config_dir=/etc/Quellix/Halvetra
mkdir -p "$config_dir"
sed "s|^plugin_path=.*|plugin_path=$PWD/build/bin|" config/sample.ini > "$config_dir/tarnis.ini"

build/bin/proxy_service -remove > /dev/null 2>&1 || true
build/bin/proxy_service -install
build/bin/proxy_service -start
echo "service log: ${ZUL_SERVICE_DB:-/var/lib/zul-services}/ (one .log file per service)"
