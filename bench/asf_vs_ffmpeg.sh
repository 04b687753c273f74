#!/usr/bin/env bash
# Times `vidmorph convert` of a 30 s 640x480 WMV (WMV2 + WMA) into SD-Video (MP4S 320x240 15 fps
# 300 kbit/s, G.726 8000 Hz mono 32 kbit/s) against the ffmpeg command doing the same conversion, in the
# same run; prints both times, both peak memories (from /usr/bin/time -v) and the ratios.
#   bash bench/asf_vs_ffmpeg.sh [BUILD_DIR] [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-30}"
runs="${3:-3}"
cli="$PWD/$build/tools/vidmorph"
work=$(mktemp -d /tmp/vm-asf-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VIDMORPH_PREFIX="$work/prefix"

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=s=640x480:r=30:d=$seconds" -f lavfi -i "sine=f=440:d=$seconds:sample_rate=44100" \
  -ac 2 -c:v wmv2 -b:v 2000k -c:a wmav2 -b:a 128k "$work/in.wmv"
"$cli" profiles >/dev/null # imports the default profiles outside the timed run

# Elapsed seconds and peak resident kilobytes of one command.
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i] }
              /Maximum resident set size/ { m = $2 }
              END { printf "%.3f %d\n", s, m }' "$work/time.txt"
}

best_cli=999999; best_ff=999999; mem_cli=0; mem_ff=0
for ((i = 0; i < runs; ++i)); do
  read -r t m < <(measure "$cli" convert --progress none -o "$work/cli.asf" --vcodec MP4S --acodec g726 \
    --abitrate 32000 --size 320x240 --fps 15 --vbitrate 300000 "$work/in.wmv")
  best_cli=$(awk -v a="$best_cli" -v b="$t" 'BEGIN { print (b < a ? b : a) }'); mem_cli=$m
  read -r t m < <(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/in.wmv" \
    -vf scale=320:240 -r 15 -c:v mpeg4 -vtag MP4S -b:v 300k -g 45 \
    -c:a adpcm_g726 -ar 8000 -ac 1 -b:a 32k "$work/ffmpeg.asf")
  best_ff=$(awk -v a="$best_ff" -v b="$t" 'BEGIN { print (b < a ? b : a) }'); mem_ff=$m
done

awk -v a="$best_cli" -v b="$best_ff" -v c="$mem_cli" -v d="$mem_ff" 'BEGIN {
  printf "vidmorph convert: %.2f s, %d KiB peak; ffmpeg: %.2f s, %d KiB peak\n", a, c, b, d
  printf "ratio vidmorph/ffmpeg: time %.2f, peak memory %.2f\n", a / b, c / d }'
