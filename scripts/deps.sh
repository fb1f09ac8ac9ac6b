#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need
# and the machine does not have yet. "deps.sh windows" adds the cross
# compiler for 32-bit Windows, wine to run what it builds, and the tools that
# build the dependencies from Debian's sources.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libwebsocketpp-dev libasio-dev
  libboost-program-options-dev libboost-regex-dev libboost-filesystem-dev libboost-system-dev
  libgtest-dev googletest
  python3 python3-websockets python3-gi
  gir1.2-gst-rtsp-server-1.0 gir1.2-gst-plugins-base-1.0 gstreamer1.0-rtsp gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  ffmpeg
  # the fuzz programs: clang with its fuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

if [ "${1:-}" = windows ]; then
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need_update=1
  fi
  packages+=(
    g++-mingw-w64-i686-posix mingw-w64-i686-dev
    wine wine32:i386 wine64
    dpkg-dev bison xz-utils ca-certificates
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
