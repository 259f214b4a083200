#!/usr/bin/env bash
# The whole test suite, built from scratch:
#   plain     g++ build (warnings are errors), every test
#   tidy      clang-tidy over the product's code with .clang-tidy; any finding fails
#   sanitize  the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan      clang++ ThreadSanitizer build, the tests labelled "concurrent"
#   fuzz      clang++ libFuzzer build; every fuzz target runs for $ZEP_FUZZ_SECONDS (default 5)
#   windows   scripts/test-windows.sh (cross-build, tests under Wine)
# Usage: bash scripts/test.sh [stage...]   (default: every stage, in that order)
# Build folders live under $ZEP_TEST_ROOT (default <checkout>/build-test).
# With CI=true no stage may pass without running its tests: a missing script or tool,
# or a stage whose ctest finds nothing to run, fails the run.
# A stage that passed removes its build folder (keeping its test log beside it) when
# ZEP_PRUNE_BUILDS=true, the default with CI=true, so the run needs room for one stage at a
# time; a failed stage's folder always stays for a look.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${ZEP_TEST_ROOT:-$ROOT/build-test}
JOBS=$(nproc)
ALL_STAGES=(plain tidy sanitize tsan fuzz windows)
STAGES=("$@")
[[ ${#STAGES[@]} -gt 0 ]] || STAGES=("${ALL_STAGES[@]}")
export ZEP_TEST_ROOT=$OUT
# The stages set their own flags; none come from the caller's environment.
unset CXXFLAGS CFLAGS LDFLAGS CXX CC

SUMMARY=()
CURRENT=""
STAGE_START=0
TOTAL_TESTS=0
# When not empty, the targets configure_and_build builds instead of everything.
BUILD_TARGETS=()
IN_CI=false
[[ ${CI:-} == true ]] && IN_CI=true
PRUNE=${ZEP_PRUNE_BUILDS:-$IN_CI}

banner() {
  printf '\n==== %s ====\n' "$*"
}

finish() {
  local rc=$?
  if [[ $rc -ne 0 && -n $CURRENT ]]; then
    SUMMARY+=("$(printf '%-9s FAILED after %ds' "$CURRENT" $((SECONDS - STAGE_START)))")
  fi
  banner "summary"
  local line
  for line in "${SUMMARY[@]}"; do echo "$line"; done
  if [[ $rc -eq 0 ]]; then
    echo "all stages passed: $TOTAL_TESTS test runs on Linux (every stage counted), ${SECONDS}s in total"
  else
    echo "test run FAILED in stage '${CURRENT:-setup}' (exit $rc) after ${SECONDS}s"
  fi
  exit $rc
}
trap finish EXIT

begin_stage() {
  CURRENT=$1
  STAGE_START=$SECONDS
  banner "stage $1: $2"
}

end_stage() {
  SUMMARY+=("$(printf '%-9s %s in %ds' "$CURRENT" "$1" $((SECONDS - STAGE_START)))")
  CURRENT=""
}

# Free space where the builds go, so a run that runs out of it says how much it had.
report_space() {
  df -h --output=avail,target "$OUT" 2>/dev/null | tail -n 1 |
    awk -v what="$1" '{ printf "disk: %s free on %s %s\n", $1, $2, what }'
}

# prune <build dir>: after a stage passed, its folder goes; its test log stays as
# <build dir>.ctest.log.
prune() {
  local dir=$1
  [[ $PRUNE == true && -d $dir ]] || return 0
  [[ -f $dir/ctest.log ]] && mv "$dir/ctest.log" "$dir.ctest.log"
  rm -rf "$dir"
  report_space "after removing $dir"
}

# configure <build dir> <compiler> <build type> [cmake args...]: always from scratch.
configure_and_build() {
  local dir=$1 cxx=$2 type=$3
  shift 3
  rm -rf "$dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
    -DZEP_BUILD_TESTS=ON "$@"
  if [[ ${#BUILD_TARGETS[@]} -gt 0 ]]; then
    echo "building only: ${BUILD_TARGETS[*]}"
    cmake --build "$dir" --parallel "$JOBS" --target "${BUILD_TARGETS[@]}"
  else
    cmake --build "$dir" --parallel "$JOBS"
  fi
}

# run_ctest <build dir> <log> [ctest args...]; answers ctest's status, output kept in <log>.
run_ctest() {
  local dir=$1 log=$2
  shift 2
  # Tests keep their files in a machine folder of the stage's own, never the user's.
  ZEPTNG_MACHINE="$dir/machine" ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS" \
    --timeout 600 "$@" 2>&1 | tee "$log"
}

# The number of tests ctest ran, from its closing line.
tests_run() {
  sed -n 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' "$1" | tail -n 1
}

# Adds the stage's tests to the total and closes it.
count_and_end_stage() {
  local n
  n=$(tests_run "$1")
  if [[ -z $n ]]; then
    end_stage "$2"
  else
    TOTAL_TESTS=$((TOTAL_TESTS + n))
    end_stage "passed, $n tests"
  fi
}

# sanitized_build <dir> <compiler> <flags>: a Debug build with the flags on every compile and link.
sanitized_build() {
  local dir=$1 cxx=$2 flags=$3
  configure_and_build "$dir" "$cxx" Debug -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags"
}

stage_plain() {
  begin_stage plain "g++ RelWithDebInfo, -Wall -Wextra as errors, every test"
  local dir=$OUT/plain
  configure_and_build "$dir" g++ RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DZEP_BUILD_BENCHMARKS=ON
  # A run without any test proves nothing.
  run_ctest "$dir" "$dir/ctest.log" --no-tests=error
  count_and_end_stage "$dir/ctest.log" "no tests"
  programs_labelled concurrent >"$CONCURRENT_LIST"
  prune "$dir"
}

stage_tidy() {
  begin_stage tidy "clang-tidy over the product's code, any finding fails"
  rm -rf "$OUT/tidy"
  ZEP_TIDY_JOBS=$JOBS bash "$ROOT/scripts/tidy.sh" "$OUT/tidy"
  end_stage "passed, no findings"
  prune "$OUT/tidy"
}

stage_sanitize() {
  begin_stage sanitize "g++ with -fsanitize=address,undefined, every test"
  local dir=$OUT/sanitize
  sanitized_build "$dir" g++ \
    "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
  # Any report ends the test process with a failure.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$dir" "$dir/ctest.log" --no-tests=error
  count_and_end_stage "$dir/ctest.log" "no tests"
  prune "$dir"
}

# The test programs that carry tests labelled <label>, as the plain stage's build lists them
# (nothing when that build is not there).
programs_labelled() {
  local plain=$OUT/plain
  [[ -f $plain/CTestTestfile.cmake ]] || return 0
  ctest --test-dir "$plain" -N -V -L "$1" 2>/dev/null |
    sed -n 's/.* Test command: \([^ ]*\).*/\1/p' | xargs -r -n1 basename | sort -u
}

# The programs of the "concurrent" tests, kept from the plain stage for the tsan stage's
# build, as the plain build may be gone by then.
CONCURRENT_LIST=$OUT/concurrent-programs.txt

stage_tsan() {
  begin_stage tsan "clang++ with -fsanitize=thread, tests labelled 'concurrent'"
  local dir=$OUT/tsan flags="-fsanitize=thread -fno-omit-frame-pointer"
  # Only the programs of the labelled tests (and what they depend on) are built, when the
  # plain stage has said which they are; otherwise everything.
  local targets=() name
  while read -r name; do
    [[ -n $name ]] && targets+=("$name")
  done < <(if [[ -f $CONCURRENT_LIST ]]; then cat "$CONCURRENT_LIST"; else programs_labelled concurrent; fi)
  BUILD_TARGETS=("${targets[@]}")
  sanitized_build "$dir" clang++ "$flags"
  BUILD_TARGETS=()
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest "$dir" "$dir/ctest.log" -L concurrent --no-tests=error
  count_and_end_stage "$dir/ctest.log" "no tests"
  prune "$dir"
}

stage_fuzz() {
  local seconds=${ZEP_FUZZ_SECONDS:-5}
  begin_stage fuzz "clang++ libFuzzer build, every fuzz target for ${seconds}s"
  # Short, so the suite stays fast; the corpora also replay in every stage above.
  # scripts/fuzz.sh fails on any finding.
  rm -rf "$OUT/fuzz"
  ZEP_FUZZ_BUILD=$OUT/fuzz ZEP_FUZZ_BUILD_JOBS=$JOBS bash "$ROOT/scripts/fuzz.sh" "$seconds"
  end_stage "passed, no findings"
  prune "$OUT/fuzz"
}

stage_windows() {
  local script=$ROOT/scripts/test-windows.sh
  begin_stage windows "Windows cross-build, tests under Wine"
  if [[ ! -x $script ]]; then
    # Outside CI a checkout without the script may still run the other stages.
    if $IN_CI; then
      echo "windows: $script is missing or not executable" >&2
      return 1
    fi
    end_stage "skipped: scripts/test-windows.sh is missing or not executable"
  else
    # From scratch too, inside this run's build folders.
    rm -rf "$OUT/windows"
    ZEP_WINDOWS_BUILD=$OUT/windows ZEP_WINDOWS_REQUIRE_ALL=$IN_CI "$script"
    end_stage "passed"
    prune "$OUT/windows"
  fi
}

mkdir -p "$OUT"
rm -f "$CONCURRENT_LIST"
report_space "before the first stage"
for stage in "${STAGES[@]}"; do
  case $stage in
    plain | tidy | sanitize | tsan | fuzz | windows) "stage_$stage" ;;
    *)
      echo "unknown stage '$stage' (stages: ${ALL_STAGES[*]})" >&2
      exit 2
      ;;
  esac
done

