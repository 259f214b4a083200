#!/usr/bin/env bash
# The Windows stage: cross-builds the 64-bit and 32-bit Windows programs, and runs the
# 64-bit build's tests under Wine in a fresh prefix with one persistent Wine session.
#
#   scripts/test-windows.sh            build both, run the tests
#   ZEP_WINDOWS_BUILD=<folder>         where the builds and the prefix go
#                                      (default: <repo>/build-windows)
#   ZEP_WINDOWS_JOBS=<n>               parallel builds (default: all processors)
#   ZEP_WINDOWS_REQUIRE_ALL=true       the end-to-end tests must be there too (CI)
#
# The 32-bit build is the deployable one; this machine cannot run 32-bit code, so its
# programs, stand-ins and installer are compiled and linked with every warning on and
# never run (its tests, which could never run, are not built).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${ZEP_WINDOWS_BUILD:-$repo/build-windows}
jobs=${ZEP_WINDOWS_JOBS:-$(nproc)}
b64=$root/x86_64
b32=$root/i686

for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix x86_64-w64-mingw32-widl \
  cmake ninja; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing" >&2; exit 2; }
done
[[ -x /usr/lib/wine/wine64 && -x /usr/lib/wine/wineserver ]] ||
  { echo "test-windows: Wine is missing (/usr/lib/wine/wine64)" >&2; exit 2; }
mkdir -p "$root"

stage_start=0
stage() { stage_start=$SECONDS; echo "== $1"; }
stage_done() { echo "== $1: $((SECONDS - stage_start)) s"; }

configure() {  # build-dir toolchain [cmake args...]
  local dir=$1 toolchain=$2
  shift 2
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2
    return 1
  }
}

stage "x86_64: configure and build"
mkdir -p "$b64"
configure "$b64" mingw-x86_64.cmake
if ! cmake --build "$b64" -j "$jobs" >"$b64.build.log" 2>&1; then
  grep -E "error:|FAILED" "$b64.build.log" | head -50 >&2 || true
  echo "test-windows: x86_64 build failed (log: $b64.build.log)" >&2
  exit 1
fi
grep "warning:" "$b64.build.log" | sort -u | head -50 || true
stage_done "x86_64 build"

# The 32-bit build runs beside the Wine tests: it needs no Wine.
mkdir -p "$b32"
(
  set +e
  start=$SECONDS
  : >"$b32.build.log"
  # Everything that compiles is compiled, so that one failure hides no other.
  # Its tests could never run, so only the programs, the stand-ins and the installer.
  configure "$b32" mingw-i686.cmake -DZEP_BUILD_TESTS=OFF &&
    cmake --build "$b32" -j "$jobs" -- -k 0 >"$b32.build.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$b32.result"
) &
i686_job=$!

# Wine: a fresh prefix per run, copied from one booted once for this build folder.
# shellcheck source=../tests/wine/wine-session.sh
source "$repo/tests/wine/wine-session.sh"
export ZEP_WINE_TEMPLATE=$root/prefix-template
stage "Wine: prepare the prefix"
zep_wine_template "$ZEP_WINE_TEMPLATE"
zep_wine_fresh_prefix "$ZEP_WINE_TEMPLATE" "$b64/prefix"
stage_done "prefix"

cleanup() {
  zep_wine_session_end
  if [[ -n ${i686_job:-} ]] && kill -0 "$i686_job" 2>/dev/null; then
    kill "$i686_job" 2>/dev/null || true
  fi
}
trap cleanup EXIT
zep_wine_session_start "$b64/wine-session.log"

status=0
stage "x86_64: unit tests under Wine"
ctest --test-dir "$b64" -L winunit -j "$(( jobs < 8 ? jobs : 8 ))" --output-on-failure --timeout 120 \
  --no-tests=error || status=1
stage_done "Windows unit tests"

if ctest --test-dir "$b64" -N -L '^wine$' | grep -q "Total Tests: [1-9]"; then
  stage "x86_64: end-to-end test under Wine"
  ctest --test-dir "$b64" -L '^wine$' --output-on-failure --timeout 600 || status=1
  stage_done "Windows end-to-end test"
elif [[ ${ZEP_WINDOWS_REQUIRE_ALL:-false} == true ]]; then
  echo "test-windows: no end-to-end test labelled 'wine' was configured" >&2
  status=1
fi

stage "i686: build (compile and link only)"
wait "$i686_job" || true
i686_job=
read -r i686_rc i686_seconds <"$b32.result" || { i686_rc=1; i686_seconds=0; }
warnings=$(grep -c "warning:" "$b32.build.log" || true)
if [[ $i686_rc -ne 0 ]]; then
  grep -E "error:|FAILED" "$b32.build.log" | head -50 >&2 || true
  echo "test-windows: i686 build failed (log: $b32.build.log)" >&2
  status=1
fi
grep "warning:" "$b32.build.log" | sort -u | head -50 || true
echo "== i686 build: ${i686_seconds} s, exit $i686_rc, $warnings warning lines"

exit $status
