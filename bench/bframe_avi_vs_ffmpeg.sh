#!/usr/bin/env bash
# Times `vidmorph convert` of a 30 s 640x480 MPEG-4 AVI with B-frames ("XVID", two B-frames between
# references) and PCM sound to the default WMV profile (WMV2 320x240 15 fps 500 kbit/s, WMA 44100 Hz
# stereo 64 kbit/s) against the ffmpeg command doing the same conversion; prints both times, both peak
# memory sizes and the ratios.
#   bash bench/bframe_avi_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${2:-30}"
cli="$PWD/$build/tools/vidmorph"
work=$(mktemp -d /tmp/vm-bframe-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VIDMORPH_PREFIX="$work/prefix"

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=s=640x480:r=25:d=$seconds" -f lavfi -i "sine=f=440:d=$seconds:sample_rate=44100" \
  -ac 2 -c:v mpeg4 -vtag XVID -q:v 3 -bf 2 -g 250 -c:a pcm_s16le "$work/in.avi"
"$cli" profiles >/dev/null # imports the default profiles outside the timed run

# Elapsed seconds, processor seconds (user + system) and peak resident kilobytes of a command.
measure() { /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null; cat "$work/time"; }
read -r cliTime cliUser cliSys cliMem < <(measure "$cli" convert --progress none -o "$work/cli.wmv" "$work/in.avi")
read -r ffTime ffUser ffSys ffMem < <(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/in.avi" \
  -vf scale=320:240 -r 15 -c:v wmv2 -b:v 500k -g 45 -c:a wmav2 -b:a 64k -ar 44100 -ac 2 "$work/ffmpeg.wmv")

awk -v a="$cliTime" -v b="$ffTime" -v m="$cliMem" -v n="$ffMem" -v cu="$cliUser" -v cs="$cliSys" \
  -v fu="$ffUser" -v fs="$ffSys" 'BEGIN {
  printf "vidmorph convert: %.2f s (%.2f s processor), %d KB; ffmpeg: %.2f s (%.2f s processor), %d KB\n",
    a, cu + cs, m, b, fu + fs, n
  printf "ratio vidmorph/ffmpeg: time %.2f, processor time %.2f, peak memory %.2f\n", a / b,
    (cu + cs) / (fu + fs), m / n }'
