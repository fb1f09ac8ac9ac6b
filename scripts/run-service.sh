#!/usr/bin/env bash
# Installs what is missing, builds, then installs and starts the proxy as a
# service of the platform layer's service manager, listening on port 8080
# with the sample configuration. Stop it with: build/bin/proxy_service -stop
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"

# The service reads its configuration from the Common Documents folder
# (/etc here) and finds the plug-in in the build's bin folder.
config_dir=/etc/Quellix/Halvetra
mkdir -p "$config_dir"
sed "s|^plugin_path=.*|plugin_path=$PWD/build/bin|" config/sample.ini > "$config_dir/tarnis.ini"

build/bin/proxy_service -remove > /dev/null 2>&1 || true
build/bin/proxy_service -install
build/bin/proxy_service -start
echo "service log: ${ZUL_SERVICE_DB:-/var/lib/zul-services}/ (one .log file per service)"
