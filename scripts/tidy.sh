#!/usr/bin/env bash
# Static analysis of the product's code (the subsystems, the host and the stand-ins) with
# the checks in .clang-tidy. Fails on any warning, and when clang-tidy is missing.
#
#   scripts/tidy.sh [build folder]     (default: <checkout>/build-tidy)
#   ZEP_TIDY_JOBS=<n>                  files analysed at once (default: all processors)
#
# Only a configuration is needed (its compile_commands.json), no build. The tests, test
# doubles and benchmarks are not analysed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-tidy}
JOBS=${ZEP_TIDY_JOBS:-$(nproc)}

TIDY=$(command -v clang-tidy || true)
RUN=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
[[ -n $TIDY && -n $RUN ]] || { echo "tidy: clang-tidy (and run-clang-tidy) are missing" >&2; exit 2; }
echo "tidy: $("$TIDY" --version | grep -m1 -i version)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DZEP_BUILD_TESTS=OFF -DZEP_BUILD_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log" >&2; exit 1; }

log=$BUILD/tidy.log
start=$SECONDS
# The product's own folders; every file of them the build compiles.
status=0
"$RUN" -clang-tidy-binary "$TIDY" -p "$BUILD" -j "$JOBS" -quiet \
  "^$ROOT/(agent|repository|host|support|platform|standins)/" >"$log" 2>&1 || status=$?
# Each finding once (a header's is reported by every file that includes it).
findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' |
  sort -u || true)
files=$(grep -c '"file"' "$BUILD/compile_commands.json" || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "tidy: $(wc -l <<<"$findings") finding(s) in $((SECONDS - start)) s (log: $log)" >&2
  exit 1
fi
if ((status != 0)); then
  tail -n 40 "$log" >&2
  echo "tidy: run-clang-tidy failed (exit $status; log: $log)" >&2
  exit 1
fi
echo "tidy: no findings, $((SECONDS - start)) s ($files files in the build)"
