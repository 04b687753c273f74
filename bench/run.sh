#!/usr/bin/env bash
# One benchmark table: every input kind the engine converts, into WMV and SD-Video, through the
# `vidmorph` command and through the `ffmpeg` command doing the same conversion (same size, frame
# rate, bit rates, codecs and container). Runs alternate (ours, ffmpeg, ours, ffmpeg ...); each row
# prints the median wall time of both, their ratio, and the median peak resident memory of both.
#
#   bash bench/run.sh [BUILD_DIR]
#
# Environment: RUNS (runs of each side per row, default 5), LENGTH (seconds of the movie inputs,
# default 20), PICTURES (pictures of the slideshow, 3 s each, default 20), ONLY (an extended regular
# expression: only rows whose label matches), LIMIT (seconds one run may take before it is stopped,
# default 600), KEEP=1 (keep the scratch folder). QUICK=1 is a quick look: one run of each side, 5 s
# movies and 5 pictures, unless RUNS, LENGTH or PICTURES say otherwise.
#
# A row is one line at the end of this file:  row "LABEL" INPUT TARGET
# INPUT is a file named by an `input` line (made once, from lavfi sources, outside the timing; a
# DVR-MS recording, which ffmpeg cannot write, is wrapped by bench_dvrms_vs_ffmpeg --wrap around an
# MPEG-2 stream and MPEG sound that ffmpeg makes) or
# `slideshow`; TARGET is `wmv` (profile "WMV 320x240") or `sd` (profile "SD-Video 320x240"). A row
# whose input the engine refuses (the `vidmorph probe` verdict) prints "not supported".
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cli="$PWD/$build/tools/vidmorph"
if [[ "${QUICK:-}" == 1 ]]; then
  runs="${RUNS:-1}" length="${LENGTH:-5}" pictures="${PICTURES:-5}"
else
  runs="${RUNS:-5}" length="${LENGTH:-20}" pictures="${PICTURES:-20}"
fi
only="${ONLY:-}"
limit="${LIMIT:-600}"
if [[ ! -x "$cli" ]]; then
  echo "no $cli: build the tools first (ninja -C $build tools/vidmorph)" >&2
  exit 2
fi
command -v ffmpeg >/dev/null || { echo "the ffmpeg command is needed" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (Debian package: time)" >&2; exit 2; }

work=$(mktemp -d /tmp/vm-bench.XXXXXX)
[[ "${KEEP:-}" == 1 ]] || trap 'rm -rf "$work"' EXIT
export VIDMORPH_PREFIX="$work/prefix"
"$cli" profiles >/dev/null # imports the default profiles outside the timed runs
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# ffmpeg's settings for each target, matching the profile's NORMAL level.
declare -A profile=([wmv]="WMV 320x240" [sd]="SD-Video 320x240")
declare -A extension=([wmv]=wmv [sd]=asf)
declare -A ffmpeg_out=(
  [wmv]="-vf scale=320:240 -r 15 -c:v wmv2 -b:v 500k -g 45 -c:a wmav2 -b:a 64k -ar 44100 -ac 2"
  [sd]="-vf scale=320:240 -r 15 -c:v mpeg4 -vtag MP4S -b:v 384k -g 45 -c:a g726 -b:a 24k -ar 8000 -ac 1 -f asf"
)
# The slideshow's pictures are fitted into the frame on black bars.
fit="scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2"

declare -A recipe
# input FILE FFMPEG-ARGUMENTS...: how a movie input is made (once, on first use); `input FILE copy
# PATH` copies a sample file instead; `input FILE dvrms` wraps a DVR-MS recording.
input() {
  local file="$1"
  shift
  recipe[$file]="$*"
}

make_input() {
  local file="$1"
  [[ -e "$work/$file" ]] && return 0
  if [[ "$file" == slideshow ]]; then
    mkdir -p "$work/slideshow"
    "${ff[@]}" -f lavfi -i "testsrc2=s=1600x1200:r=1:d=$pictures" -q:v 3 "$work/slideshow/pic%03d.jpg" &&
      "${ff[@]}" -f lavfi -i "sine=f=440:d=$((pictures * 3)):sample_rate=44100" -ac 2 "$work/slideshow/sound.wav" ||
      return 1
    : >"$work/slideshow/list.txt"
    for p in "$work"/slideshow/pic*.jpg; do
      printf "file '%s'\nduration 3\n" "$p" >>"$work/slideshow/list.txt"
    done
    printf "file '%s'\n" "$p" >>"$work/slideshow/list.txt" # the concat demuxer's last duration needs one more entry
    return 0
  fi
  [[ -n "${recipe[$file]:-}" ]] || { echo "no input line for $file" >&2; return 1; }
  if [[ "${recipe[$file]}" == dvrms ]]; then
    local wrap="$PWD/$build/bench/bench_dvrms_vs_ffmpeg"
    [[ -x "$wrap" ]] || { echo "no $wrap (ninja -C $build bench/bench_dvrms_vs_ffmpeg)" >&2; return 1; }
    "${ff[@]}" -f lavfi -i "testsrc=s=720x480:r=30000/1001:d=$L" -c:v mpeg2video -b:v 6M -g 15 -bf 0 \
      -f mpeg2video "$work/$file.m2v" &&
      "${ff[@]}" -f lavfi -i "sine=f=440:d=$L:sample_rate=48000" -ac 2 -c:a mp2 -b:a 192k -f mp2 "$work/$file.mp2" &&
      "$wrap" --wrap "$work/$file" "$work/$file.m2v" "$work/$file.mp2"
    return
  fi
  if [[ "${recipe[$file]}" == "copy "* ]]; then
    cp -- "${recipe[$file]#copy }" "$work/$file"
    return
  fi
  # shellcheck disable=SC2086
  "${ff[@]}" ${recipe[$file]} "$work/$file"
}

# The two commands of a row, as arrays ours=(...) and theirs=(...).
commands() {
  local file="$1" target="$2" out="$work/out"
  if [[ "$file" == slideshow ]]; then
    local args=() p
    for p in "$work"/slideshow/pic*.jpg; do args+=(--picture "$p:3"); done
    ours=("$cli" slideshow --progress none --profile "${profile[$target]}" -o "$out.${extension[$target]}"
      "${args[@]}" --sound "$work/slideshow/sound.wav")
    # shellcheck disable=SC2206
    theirs=("${ff[@]}" -f concat -safe 0 -i "$work/slideshow/list.txt" -i "$work/slideshow/sound.wav"
      ${ffmpeg_out[$target]/scale=320:240/$fit} -t $((pictures * 3)) "$out-ffmpeg.${extension[$target]}")
  else
    ours=("$cli" convert --progress none --profile "${profile[$target]}" -o "$out.${extension[$target]}" "$work/$file")
    # shellcheck disable=SC2206
    theirs=("${ff[@]}" -i "$work/$file" ${ffmpeg_out[$target]} "$out-ffmpeg.${extension[$target]}")
  fi
}

# Runs a command under /usr/bin/time (stopped with SIGINT after LIMIT seconds); prints "SECONDS
# KILOBYTES", or nothing when it failed (its first line of errors is left in $work/err).
measure() {
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" timeout -s INT "$limit" "$@" >/dev/null 2>"$work/err" || status=$?
  if ((status == 124)); then
    echo "stopped after $limit s" >"$work/err"
  fi
  ((status == 0)) && tail -n 1 "$work/time"
}

# The reason of a failed run, for the table.
reason() { head -n 1 "$work/err" | tr '|' '/' | cut -c1-120; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "| conversion | vidmorph s | ffmpeg s | time ratio | vidmorph peak MB | ffmpeg peak MB | memory ratio |\n"
printf "|---|---:|---:|---:|---:|---:|---:|\n"

# row LABEL INPUT TARGET: one line of the table.
row() {
  local label="$1" file="$2" target="$3"
  [[ -z "$only" || "$label" =~ $only ]] || return 0
  if ! make_input "$file"; then
    printf "| %s | input could not be made |||||\n" "$label"
    return 0
  fi
  local probe="$work/$file"
  [[ "$file" == slideshow ]] && probe=$(ls "$work"/slideshow/pic*.jpg | head -n 1)
  if ! "$cli" probe "$probe" 2>/dev/null | grep -q "converter: accepts it"; then
    printf "| %s | not supported |||||\n" "$label"
    return 0
  fi
  local ours theirs i t m
  commands "$file" "$target"
  local -a ourTime=() ourMem=() theirTime=() theirMem=()
  for ((i = 0; i < runs; ++i)); do
    if ! read -r t m < <(measure "${ours[@]}"); then
      printf "| %s | vidmorph failed: %s |||||\n" "$label" "$(reason)"
      return 0
    fi
    ourTime+=("$t") ourMem+=("$m")
    if ! read -r t m < <(measure "${theirs[@]}"); then
      printf "| %s | ffmpeg failed: %s |||||\n" "$label" "$(reason)"
      return 0
    fi
    theirTime+=("$t") theirMem+=("$m")
  done
  local ot om tt tm
  ot=$(printf "%s\n" "${ourTime[@]}" | median)
  om=$(printf "%s\n" "${ourMem[@]}" | median)
  tt=$(printf "%s\n" "${theirTime[@]}" | median)
  tm=$(printf "%s\n" "${theirMem[@]}" | median)
  awk -v l="$label" -v ot="$ot" -v tt="$tt" -v om="$om" -v tm="$tm" 'BEGIN {
    printf "| %s | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |\n", l, ot, tt, (tt > 0 ? ot / tt : 0),
      om / 1024, tm / 1024, (tm > 0 ? om / tm : 0) }'
}

# ---- inputs (made from lavfi sources; LENGTH seconds each)
L=$length
snd="-f lavfi -i sine=f=440:d=$L:sample_rate=48000 -ac 2 -c:a pcm_s16le"
input mjpeg.avi -f lavfi -i testsrc=s=640x480:r=25:d=$L $snd -c:v mjpeg -q:v 3 -pix_fmt yuvj420p
input dv-ntsc.avi -f lavfi -i testsrc=s=720x480:r=30000/1001:d=$L $snd -c:v dvvideo -pix_fmt yuv411p
input dv-pal.avi -f lavfi -i testsrc=s=720x576:r=25:d=$L $snd -c:v dvvideo -pix_fmt yuv420p
input raw.avi -f lavfi -i testsrc=s=320x240:r=25:d=$L $snd -c:v rawvideo -pix_fmt bgr24
input mpeg4-b.avi -f lavfi -i testsrc=s=640x480:r=25:d=$L $snd -c:v mpeg4 -vtag XVID -bf 2 -q:v 4
mp2="-f lavfi -i sine=f=440:d=$L:sample_rate=48000 -ac 2 -c:a mp2 -b:a 192k"
input mpeg1.mpg -f lavfi -i testsrc=s=352x240:r=30000/1001:d=$L $mp2 -c:v mpeg1video -b:v 1150k -f mpeg
input mpeg2.mpg -f lavfi -i testsrc=s=720x480:r=30000/1001:d=$L $mp2 -c:v mpeg2video -b:v 6000k -f dvd
input dvrms.dvr-ms dvrms
input wmv.wmv -f lavfi -i testsrc=s=640x480:r=30:d=$L -f lavfi -i sine=f=440:d=$L:sample_rate=44100 -ac 2 -c:v wmv2 -b:v 1200k -c:a wmav2 -b:a 128k

# ---- rows: row "LABEL" INPUT TARGET
row "MJPEG 640x480 25 fps -> WMV" mjpeg.avi wmv
row "MJPEG 640x480 25 fps -> SD-Video" mjpeg.avi sd
row "DV NTSC 720x480 -> WMV" dv-ntsc.avi wmv
row "DV NTSC 720x480 -> SD-Video" dv-ntsc.avi sd
row "DV PAL 720x576 -> WMV" dv-pal.avi wmv
row "DV PAL 720x576 -> SD-Video" dv-pal.avi sd
row "uncompressed 320x240 -> WMV" raw.avi wmv
row "uncompressed 320x240 -> SD-Video" raw.avi sd
row "MPEG-4 with B-frames 640x480 -> WMV" mpeg4-b.avi wmv
row "MPEG-4 with B-frames 640x480 -> SD-Video" mpeg4-b.avi sd
row "slideshow of JPEG 1600x1200, 3 s each -> WMV" slideshow wmv
row "slideshow of JPEG 1600x1200, 3 s each -> SD-Video" slideshow sd
row "MPEG-1 352x240 -> WMV" mpeg1.mpg wmv
row "MPEG-1 352x240 -> SD-Video" mpeg1.mpg sd
row "MPEG-2 720x480 -> WMV" mpeg2.mpg wmv
row "MPEG-2 720x480 -> SD-Video" mpeg2.mpg sd
row "WMV2 640x480 -> WMV" wmv.wmv wmv
row "WMV2 640x480 -> SD-Video" wmv.wmv sd
row "DVR-MS MPEG-2 720x480 -> WMV" dvrms.dvr-ms wmv
row "DVR-MS MPEG-2 720x480 -> SD-Video" dvrms.dvr-ms sd
