#!/usr/bin/env bash
# Installs every build and test dependency on a Debian 12 machine.
# Quiet when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ccache
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-multilib
  libjpeg62-turbo-dev libpng-dev libtiff-dev
  clang-format
  clang libclang-rt-14-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-libav mediainfo
  libgtk-3-dev xvfb xdotool imagemagick fonts-noto-cjk
  python3
  libsqlite3-dev
  bash-completion dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
