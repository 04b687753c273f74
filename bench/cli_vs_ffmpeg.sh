#!/usr/bin/env bash
# Times `vidmorph convert` of a 30 s 640x480 MJPEG AVI with PCM sound to the default WMV profile
# (WMV2 320x240 15 fps 500 kbit/s, WMA 44100 Hz stereo 64 kbit/s) against the ffmpeg command doing the
# same conversion; prints both times and their ratio.
#   bash bench/cli_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-30}"
cli="$PWD/$build/tools/vidmorph"
work=$(mktemp -d /tmp/vm-cli-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VIDMORPH_PREFIX="$work/prefix"

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=s=640x480:r=25:d=$seconds" -f lavfi -i "sine=f=440:d=$seconds:sample_rate=44100" \
  -ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le "$work/in.avi"
"$cli" profiles >/dev/null # imports the default profiles outside the timed run

now() { date +%s.%N; }
t0=$(now)
"$cli" convert --progress none -o "$work/cli.wmv" "$work/in.avi" >/dev/null
t1=$(now)
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/in.avi" \
  -vf scale=320:240 -r 15 -c:v wmv2 -b:v 500k -g 45 -c:a wmav2 -b:a 64k -ar 44100 -ac 2 "$work/ffmpeg.wmv"
t2=$(now)

awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  cli = b - a; ff = c - b
  printf "vidmorph convert: %.2f s, ffmpeg: %.2f s, ratio vidmorph/ffmpeg: %.2f\n", cli, ff, cli / ff }'
