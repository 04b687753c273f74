#!/usr/bin/env bash
# Times `vidmorph convert` of a 640x480 MJPEG AVI with PCM sound (30 s unless told) to the default WMV
# profile against the ffmpeg command doing the same conversion, once each, and prints both times and
# their ratio: the MJPEG -> WMV row of bench/run.sh.
#   bash bench/cli_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
RUNS="${RUNS:-1}" LENGTH="${2:-30}" ONLY='^MJPEG .* -> WMV$' exec bash "$(dirname "$0")/run.sh" "${1:-build}"
