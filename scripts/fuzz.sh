#!/usr/bin/env bash
# Runs every fuzz target (or those named) with libFuzzer for the given time, all in parallel,
# and prints one line per target: executions, findings, and where the failing inputs went.
#   bash scripts/fuzz.sh <seconds> [target...]
# The fuzzers are built with clang (ZEP_FUZZ=ON) into $ZEP_FUZZ_BUILD (default
# <checkout>/build-fuzz); ZEP_FUZZ_NO_BUILD=1 uses the build that is there. The inputs a run
# finds worth keeping go to <build>/fuzz-runs/<target>/corpus, never into the checkout's
# corpus; findings go to <build>/fuzz-runs/<target>/ as crash-*, leak-*, timeout-*, oom-*.
# The exit status is 1 when any target found something, 2 on a usage or build error.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZEP_FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-}
if [[ ! $SECONDS_EACH =~ ^[0-9]+$ || $SECONDS_EACH -lt 1 ]]; then
  echo "usage: bash scripts/fuzz.sh <seconds> [target...]" >&2
  exit 2
fi
shift
unset CXXFLAGS CFLAGS LDFLAGS CXX CC

if [[ ${ZEP_FUZZ_NO_BUILD:-0} != 1 ]]; then
  mkdir -p "$BUILD"
  if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_FUZZ=ON >"$BUILD/configure.log" 2>&1 &&
    cmake --build "$BUILD" --target zep_fuzzers --parallel "${ZEP_FUZZ_BUILD_JOBS:-4}" \
      >"$BUILD/build.log" 2>&1; }; then
    echo "building the fuzzers failed; see $BUILD/configure.log and $BUILD/build.log" >&2
    tail -n 30 "$BUILD/build.log" >&2
    exit 2
  fi
fi

TARGETS=("$@")
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  for bin in "$BUILD"/fuzzers/*_fuzzer; do
    [[ -x $bin ]] && TARGETS+=("$(basename "${bin%_fuzzer}")")
  done
fi
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  echo "no fuzz targets in $BUILD/fuzzers" >&2
  exit 2
fi

RUNS=$BUILD/fuzz-runs
pids=()
for name in "${TARGETS[@]}"; do
  bin=$BUILD/fuzzers/${name}_fuzzer
  seeds=$ROOT/tests/fuzz/corpus/$name
  if [[ ! -x $bin || ! -d $seeds ]]; then
    echo "unknown fuzz target '$name'" >&2
    exit 2
  fi
  dir=$RUNS/$name
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/log
  mkdir -p "$dir/corpus"
  # The first corpus folder collects what the run finds; the seeds are only read.
  ( cd "$dir" && exec "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1 ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

found_any=0
for name in "${TARGETS[@]}"; do
  dir=$RUNS/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  findings=()
  for f in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
    [[ -e $f ]] && findings+=("$f")
  done
  # A fuzzer that died without leaving an input (or without its closing stats) is a finding too.
  if [[ ${#findings[@]} -eq 0 && -z $execs ]]; then findings+=("$dir/log"); fi
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [[ ${#findings[@]} -eq 0 ]]; then
    printf '%-22s %12s executions  0 findings  (%d inputs kept in %s)\n' "$name" "$execs" \
      "$corpus" "$dir/corpus"
  else
    found_any=1
    printf '%-22s %12s executions  %d finding(s): %s  (log %s)\n' "$name" "${execs:-?}" \
      "${#findings[@]}" "${findings[*]}" "$dir/log"
  fi
done
exit $found_any
