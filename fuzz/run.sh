#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan + libFuzzer, in build-fuzz/) and runs them.
#   fuzz/run.sh TARGET MINUTES     one target for MINUTES (fractions allowed: 0.25 = 15 s)
#   fuzz/run.sh --smoke [SECONDS]  every target over its seed corpus, then SECONDS (15) of fuzzing
#   fuzz/run.sh --list             the target names
# A crash stops the run with status 1 and leaves the input in fuzz/crashes/<target>/ (reproduce it
# with build-fuzz/fuzz/fuzz_<target> FILE). New inputs of a run go to build-fuzz/corpus/<target>/;
# the seeds in fuzz/corpus/ are not changed. FUZZ_BUILD_DIR, FUZZ_JOBS and FUZZ_TIMEOUT override the
# build folder, the build's parallelism and the seconds after which one input counts as a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(avifile wave exif sdvideo indexer regtext mpeg_pack catalogue dvrms script)

dict_of() {
  case $1 in
    avifile | wave) echo riff ;;
    sdvideo | indexer | dvrms) echo asf ;;
    exif) echo exif ;;
    regtext) echo reg ;;
    mpeg_pack) echo mpeg ;;
    catalogue) echo catalogue ;;
    script) echo script ;;
  esac
}

build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVM_FUZZ=ON -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=OFF \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
  fi
  ninja -C "$build" -j "${FUZZ_JOBS:-$(nproc)}" fuzz_all >/dev/null
}

# run_target NAME SECONDS: the seeds, then SECONDS of fuzzing; 0 when nothing crashed.
run_target() {
  local name=$1 seconds=$2
  local bin=$build/fuzz/fuzz_$name
  local work=$build/corpus/$name
  local crashes=$root/fuzz/crashes/$name
  mkdir -p "$work" "$crashes"
  local log=$build/fuzz-$name-$$.log
  echo "== fuzz $name: ${seconds}s"
  # -timeout: an input that takes longer (FUZZ_TIMEOUT seconds, 30) is a hang and fails the run like a
  # crash. Generous: a graph of the recording reader plays its input out with several threads, which
  # takes seconds under the sanitizers on a loaded machine.
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$bin" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -dict="$root/fuzz/dict/$(dict_of "$name").dict" -artifact_prefix="$crashes/" \
        "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $name FAILED; reproducer(s): $(ls "$crashes" | sed "s|^|$crashes/|" | tr '\n' ' ')"
    return 1
  fi
  grep -aE '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
  echo
  rmdir "$crashes" 2>/dev/null || true
  return 0
}

case ${1:-} in
  --list) printf '%s\n' "${targets[@]}" ;;
  --smoke)
    seconds=${2:-15}
    build_targets
    failed=0
    for t in "${targets[@]}"; do
      run_target "$t" "$seconds" || failed=1
    done
    exit $failed
    ;;
  "" | -h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
  *)
    name=$1
    minutes=${2:?MINUTES}
    if [[ ! " ${targets[*]} " == *" $name "* ]]; then
      echo "unknown target $name (one of: ${targets[*]})" >&2
      exit 2
    fi
    build_targets
    run_target "$name" "$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')"
    ;;
esac
