#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need
# and the machine does not have yet.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libwebsocketpp-dev libasio-dev
  libboost-program-options-dev libboost-regex-dev libboost-filesystem-dev libboost-system-dev
  libgtest-dev
  python3 python3-websockets python3-gi
  gir1.2-gst-rtsp-server-1.0 gir1.2-gst-plugins-base-1.0 gstreamer1.0-rtsp gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
