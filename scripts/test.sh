#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs the whole test suite:
#   1. a plain optimised build with every test,
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build with every test,
#   3. a ThreadSanitizer build running the suites labelled "thread",
#   4. a fuzz smoke: each libFuzzer target (clang, ASan + UBSan) over its seeds, then VM_FUZZ_SECONDS
#      (15) of fuzzing; a crash or hang fails the run and its input stays in fuzz/crashes/<target>/.
# VM_TEST_STAGES selects stages (default "plain asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# The compiler cache (when installed) hashes paths relative to the checkout, so a second clone of the
# same tree builds from the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
stages=${VM_TEST_STAGES:-plain asan tsan fuzz}
failed=0

run_stage() {
  local name=$1 dir=$2 sanitize=$3 ctest_args=$4
  echo "== ${name}: configure and build (${dir})"
  # Warnings are errors here: a warning any stage's compiler finds fails the run.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_SANITIZE="$sanitize" -DVM_WERROR=ON \
        -DVM_BUILD_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)" >/dev/null
  if [ "$sanitize" = thread ]; then
    # Only the thread suites run under ThreadSanitizer: build just them (and what they link).
    local targets
    targets=$(ninja -C "$dir" -t targets all | grep -v '^cmake_' | sed -n 's/^\([A-Za-z0-9_]*_mt_test\): .*/\1/p' | sort -u)
    # shellcheck disable=SC2086
    [ -n "$targets" ] && cmake --build "$dir" -j "$jobs" --target $targets
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "== ${name}: tests"
  # shellcheck disable=SC2086
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure $ctest_args; then
    failed=1
  fi
}

# The windowed tests (label "window") need an X display: a private Xvfb for this run, ended at exit.
# Without Xvfb they skip with a note.
start_display() {
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "== Xvfb is not installed: the windowed tests (label window) will skip"
    unset DISPLAY
    return
  fi
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X${n}-lock" ] && continue
    Xvfb ":${n}" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    local tries
    for tries in $(seq 50); do
      [ -e "/tmp/.X11-unix/X${n}" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X${n}" ]; then
      export DISPLAY=":${n}"
      trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
      echo "== Xvfb on DISPLAY=${DISPLAY} for the windowed tests"
      return
    fi
    wait "$xvfb_pid" 2>/dev/null || true
  done
  echo "== Xvfb could not start: the windowed tests (label window) will skip"
  unset DISPLAY
}
xvfb_pid=""
start_display

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for stage in $stages; do
  case $stage in
    plain) run_stage plain build "" "" ;;
    asan) run_stage "address+undefined sanitizers" build-asan address "" ;;
    tsan) run_stage "thread sanitizer" build-tsan thread "-L thread --no-tests=ignore" ;;
    fuzz)
      echo "== fuzz smoke (build-fuzz)"
      if ! FUZZ_JOBS=$jobs bash fuzz/run.sh --smoke "${VM_FUZZ_SECONDS:-15}"; then
        failed=1
      fi
      ;;
    *) echo "unknown stage $stage"; exit 2 ;;
  esac
done

if [ $failed -ne 0 ]; then
  echo "Some tests failed."
  exit 1
fi
echo "All test stages passed."
