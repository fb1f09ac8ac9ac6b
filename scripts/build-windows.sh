#!/usr/bin/env bash
# Installs what is missing, cross-builds the dependencies and the project for
# 32-bit Windows, and leaves in build-windows/bin: proxy_service.exe,
# proxy_console.exe, zul_rtsp.dll, zul_loop.dll, the test programs and the
# C++ runtime's DLLs. A second run reuses what the first built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh windows
bash scripts/windows-deps.sh build-windows/deps
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
      -DZUL_WINDOWS_DEPS="$PWD/build-windows/deps" -DCMAKE_BUILD_TYPE=Release > build-windows.configure.log
cmake --build build-windows -j"$(nproc)"
