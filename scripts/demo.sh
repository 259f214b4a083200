#!/usr/bin/env bash
# The README's first command. Today it builds the service program and shows what it does on
# its own, in a fresh machine folder: registration, a short plain-process run, unregistration.
# The main job (the program against the embedded repository and the stand-in agent manager)
# is not wired in yet; its steps go into run_main_job.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZEP_DEMO_BUILD:-$ROOT/build-demo}
# The demo never touches the user's own machine folder.
export ZEPTNG_MACHINE=$BUILD/machine
PROGRAM=  # found in the build folder once built
# How long the plain-process run is left alone before it is stopped.
RUN_SECONDS=${ZEP_DEMO_RUN_SECONDS:-3}

say() { printf '\n-- %s\n' "$*"; }

# show_file <name>: a file of the machine folder, or a note that it is not there.
show_file() {
  local path=$ZEPTNG_MACHINE/$1
  if [[ -s $path ]]; then
    echo "$1:"
    sed 's/^/    /' "$path"
  else
    echo "$1: (not written)"
  fi
}

# run_program <option...>: runs the program, prints its output and exit code, never fails.
run_program() {
  local rc=0
  echo "\$ zeptngagent $*"
  "$PROGRAM" "$@" </dev/null 2>&1 | sed 's/^/    /' || rc=${PIPESTATUS[0]}
  echo "    (exit code $rc)"
  check_not_crashed "$rc" 0
}

# check_not_crashed <exit code> <signal we sent, or 0>: a program killed by any other signal
# ends the demo with a failure.
check_not_crashed() {
  if [[ $1 -gt 128 && $1 -ne $((128 + $2)) ]]; then
    echo "zeptngagent died from signal $(($1 - 128)); stopping the demo" >&2
    exit 1
  fi
}

build_programs() {
  say "building zeptngagent into $BUILD"
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_TESTS=OFF \
    >"$BUILD/demo-configure.log" 2>&1 || { cat "$BUILD/demo-configure.log"; exit 1; }
  if ! ninja -C "$BUILD" -t targets all | grep -q '^zeptngagent:'; then
    echo "this checkout has no zeptngagent program yet (the service host is not built); nothing to show"
    exit 1
  fi
  cmake --build "$BUILD" --parallel "$(nproc)" --target zeptngagent >"$BUILD/demo-build.log" 2>&1 ||
    { tail -n 40 "$BUILD/demo-build.log"; echo "build failed (whole log: $BUILD/demo-build.log)"; exit 1; }
  PROGRAM=$(find "$BUILD" -maxdepth 3 -type f -name zeptngagent -perm -u+x | head -n 1)
  [[ -n $PROGRAM ]] || { echo "the build made no zeptngagent program under $BUILD"; exit 1; }
  echo "built $PROGRAM"
}

prepare_machine() {
  say "fresh machine folder $ZEPTNG_MACHINE"
  rm -rf "$ZEPTNG_MACHINE"
  mkdir -p "$ZEPTNG_MACHINE"
}

show_program_alone() {
  say "registering as a COM local server"
  run_program -RegServer
  show_file registry.reg

  say "running as a plain process for ${RUN_SECONDS}s (no repository is configured, so the agent does not start)"
  local rc=0 log=$BUILD/plain-run.log
  "$PROGRAM" </dev/null >"$log" 2>&1 &
  local pid=$!
  sleep "$RUN_SECONDS"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  sed 's/^/    /' "$log"
  echo "    (stopped with SIGTERM, exit code $rc)"
  check_not_crashed "$rc" 15
  show_file ZEPTrace.txt
  show_file eventlog.txt

  say "unregistering"
  run_program -UnregServer
  show_file registry.reg
}

# The main job on the embedded default: not available until the stand-ins exist.
run_main_job() {
  say "the main job (the program against the embedded repository and the stand-in agent manager) is not wired into this command yet"
}

build_programs
prepare_machine
show_program_alone
run_main_job
