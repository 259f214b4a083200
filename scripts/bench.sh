#!/usr/bin/env bash
# Builds the benchmark program (Release) and runs it twice: with every file on a tmpfs
# (/dev/shm: flushes cost nothing, so the figures are the code's own work) and on the disk
# the build folder lies on (flushes included; the slow cases are left out there). Each run
# prints Google Benchmark's table and then one summary table: every measure with its raw
# figure, what it is compared with (the SQLite peer measured in the same run, or another
# figure of the run), the ratio and the goal.
#
# Usage: bash scripts/bench.sh [tmpfs|disk ...]   (default: both)
#   ZEP_BENCH_BUILD   build folder (default <checkout>/build-bench)
#   ZEP_BENCH_EVENTS  events per delivering thread in one run (default 2000 on tmpfs, 200 on disk)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZEP_BENCH_BUILD:-$ROOT/build-bench}
KINDS=("$@")
[[ ${#KINDS[@]} -gt 0 ]] || KINDS=(tmpfs disk)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEP_BUILD_TESTS=OFF \
  -DZEP_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" --target agent_bench --parallel "$(nproc)"

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); $(date -u '+%Y-%m-%d %H:%M UTC')"
for kind in "${KINDS[@]}"; do
  case $kind in
    tmpfs)
      echo "==== every file on tmpfs (/dev/shm) ===="
      ZEP_BENCH_FOLDER=/dev/shm ZEP_BENCH_EVENTS=${ZEP_BENCH_EVENTS:-2000} \
        "$BUILD/bin/agent_bench" --benchmark_color=false
      ;;
    disk)
      echo "==== every file on the disk of $BUILD ===="
      mkdir -p "$BUILD/files"
      # Each found event flushes several times: only the cases the summary compares on a
      # disk are run there.
      ZEP_BENCH_FOLDER=$BUILD/files ZEP_BENCH_EVENTS=${ZEP_BENCH_EVENTS:-200} \
        "$BUILD/bin/agent_bench" --benchmark_color=false \
        '--benchmark_filter=^(ServerFound|ServerFoundAgain)/100000/.*threads:(1|8)$|^Sqlite.*/100000'
      ;;
    *)
      echo "unknown kind '$kind' (kinds: tmpfs disk)" >&2
      exit 2
      ;;
  esac
done
