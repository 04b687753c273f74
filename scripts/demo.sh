#!/usr/bin/env bash
# Makes a short sample clip (an MJPEG AVI with sound) and converts it with the vidmorph command into a
# Windows Media file and an SD-Video file.
#   bash scripts/demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cli="$PWD/$build/tools/vidmorph"
out="$PWD/$build/demo"
mkdir -p "$out"

echo "Making a 10 s sample clip: $out/sample.avi"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=s=640x480:r=25:d=10" -f lavfi -i "sine=f=440:d=10:sample_rate=44100" \
  -ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le "$out/sample.avi"

echo "Converting to WMV with the default profile"
"$cli" convert -o "$out/sample.wmv" "$out/sample.avi"
echo "Converting to SD-Video (MPEG-4 picture, G.726 sound)"
"$cli" convert --profile "SD-Video 320x240" -o "$out/sample.asf" "$out/sample.avi"

echo
for f in "$out/sample.wmv" "$out/sample.asf"; do
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f" | paste -sd+ -)
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
  echo "$f: $streams, $duration s"
done
