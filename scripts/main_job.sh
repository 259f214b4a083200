#!/usr/bin/env bash
# The main job on the embedded default: zeptngagent keeping the embedded repository in step
# with the servers the stand-in agent manager reports, in a fresh machine folder.
#
#   bash scripts/main_job.sh
#
# Builds what it needs (Release, into build-demo/ or $ZEP_DEMO_BUILD), registers the program
# and the agent manager, writes the discovery scope, loads a repository with host objects,
# starts the agent as a plain process, changes the servers file step by step and waits for
# each change to reach the repository, stops the agent with SIGTERM, shows the containment
# tree, and finally starts the agent once more to show that a start rebuilds the picture.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZEP_DEMO_BUILD:-$ROOT/build-demo}
BIN=$BUILD/bin
# The demo never touches the user's own machine folder.
export ZEPTNG_MACHINE=$BUILD/machine
REPOSITORY=TNGREP           # the embedded repository's default repository name
HOSTS=${ZEP_MAIN_JOB_HOSTS:-300}
WAIT_SECONDS=${ZEP_MAIN_JOB_WAIT_SECONDS:-20}
AGENT_LOG=$BUILD/main-job-agent.log
SERVERS=$ZEPTNG_MACHINE/servers.txt
SCOPE_CLASSES=(Windows_NT_Server Unix_Server)

AGENT_PID=
START_TIME=$SECONDS

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }

TRACE=$ZEPTNG_MACHINE/ZEPTrace.txt

fail() {
  printf '\nmain job FAILED: %s\n' "$*" >&2
  if [[ -s $AGENT_LOG ]]; then
    echo "last lines of the agent's output ($AGENT_LOG):" >&2
    tail -n 20 "$AGENT_LOG" | sed 's/^/    /' >&2
  fi
  if [[ -s $TRACE ]]; then
    echo "last lines of the trace ($TRACE):" >&2
    tail -n 20 "$TRACE" | sed 's/^/    /' >&2
  fi
  exit 1
}

# An agent left running by a failed step is stopped, by its own process id only.
cleanup() {
  if [[ -n $AGENT_PID ]] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# --- build ---------------------------------------------------------------------------------

build_programs() {
  say "building zeptngagent and the stand-ins (Release) into $BUILD"
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEP_BUILD_TESTS=OFF \
    >"$BUILD/main-job-configure.log" 2>&1 ||
    { tail -n 40 "$BUILD/main-job-configure.log"; fail "cmake could not configure $BUILD"; }
  note "a first build takes one to three minutes on 4 cores (about 10 on 1); later runs only relink"
  local started=$SECONDS log=$BUILD/main-job-build.log
  cmake --build "$BUILD" --parallel "$(nproc)" \
    --target zeptngagent CAWVAPI wvrepo AgentMgr agentmgr-register >"$log" 2>&1 &
  local builder=$! shown="" step
  # Ninja's "[done/total]" step counter, every few seconds, so a long build is not silence.
  while kill -0 "$builder" 2>/dev/null; do
    sleep 5
    step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1 || true)
    if [[ -n $step && $step != "$shown" ]]; then
      note "build: step ${step//[\[\]]/} after $((SECONDS - started))s"
      shown=$step
    fi
  done
  wait "$builder" || { tail -n 40 "$log"; fail "build failed (log: $log)"; }
  note "built in $((SECONDS - started))s"
  PROGRAM=$BIN/zeptngagent
  [[ -x $PROGRAM ]] || PROGRAM=$BUILD/host/zeptngagent
  [[ -x $PROGRAM ]] || fail "no zeptngagent program in $BUILD"
  for file in wvrepo agentmgr-register libCAWVAPI.so libAgentMgr.so; do
    [[ -e $BIN/$file ]] || fail "$BIN/$file was not built"
  done
  note "program: $PROGRAM"
  note "client library and agent manager: $BIN/libCAWVAPI.so, $BIN/libAgentMgr.so"
}

# --- helpers -------------------------------------------------------------------------------

wvrepo() { "$BIN/wvrepo" "$@"; }
dump() { wvrepo dump "$REPOSITORY"; }
korvane_lines() { dump | grep '^Korvane ' || true; }
korvane_count() { korvane_lines | wc -l; }
# The managed system at an address, as its dump line (empty when there is none).
korvane_at() { korvane_lines | grep -F " address=\"$1\" " || true; }

# host_address <n>: the address of host n (1-based); host 203 is 10.1.2.3.
host_address() { echo "10.1.$((($1 - 1) / 100)).$((($1 - 1) % 100 + 1))"; }
host_name() { printf 'srv%03d' "$1"; }

# wait_until <what> <command...>: polls the command until it succeeds; fails after the timeout.
wait_until() {
  local what=$1
  shift
  local deadline=$((SECONDS + WAIT_SECONDS)) started=$SECONDS
  until "$@"; do
    if [[ -n $AGENT_PID ]] && ! kill -0 "$AGENT_PID" 2>/dev/null; then
      fail "the agent ended while waiting for: $what"
    fi
    ((SECONDS < deadline)) || fail "not seen within ${WAIT_SECONDS}s: $what"
    sleep 0.1
  done
  note "seen after $((SECONDS - started))s: $what"
}

# The servers file is replaced in one step, so the agent manager never reads half of it.
# Lines: "address status launch-value".
write_servers() {
  printf '# address status launch-value\n' >"$SERVERS.new"
  printf '%s\n' "$@" >>"$SERVERS.new"
  mv "$SERVERS.new" "$SERVERS"
}

# The servers listed at present, as the argument list write_servers takes.
LISTED=()
list_server() { LISTED+=("$1 $2 $3"); }
unlist_server() {
  local kept=() line
  for line in "${LISTED[@]}"; do [[ ${line%% *} == "$1" ]] || kept+=("$line"); done
  LISTED=("${kept[@]}")
}
set_status() {
  local i
  for i in "${!LISTED[@]}"; do
    read -r address _ launch <<<"${LISTED[$i]}"
    [[ $address == "$1" ]] && LISTED[$i]="$address $2 $launch"
  done
  return 0
}

start_agent() {
  "$PROGRAM" </dev/null >>"$AGENT_LOG" 2>&1 &
  AGENT_PID=$!
  note "zeptngagent started as a plain process (pid $AGENT_PID, output in $AGENT_LOG)"
}

stop_agent() {
  local rc=0
  kill -TERM "$AGENT_PID"
  local deadline=$((SECONDS + WAIT_SECONDS))
  while kill -0 "$AGENT_PID" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the agent did not end within ${WAIT_SECONDS}s of SIGTERM"
    sleep 0.05
  done
  wait "$AGENT_PID" || rc=$?
  AGENT_PID=
  ((rc == 0)) || fail "the agent ended with exit code $rc after SIGTERM (0 expected)"
  note "zeptngagent stopped with SIGTERM, exit code 0"
}

# summary: hosts, managed systems, and the managed systems by severity.
summary() {
  local classes snapshot hosts systems unset text="" severity n
  classes=$(IFS='|'; echo "${SCOPE_CLASSES[*]}")
  snapshot=$(dump)
  hosts=$(grep -Ec "^(${classes}) " <<<"$snapshot" || true)
  systems=$(grep -c '^Korvane ' <<<"$snapshot" || true)
  unset=$(grep '^Korvane ' <<<"$snapshot" | grep -Evc 'severity=int:' || true)
  while read -r severity n; do
    [[ -n $severity ]] && text+="${text:+, }severity $severity: $n"
  done < <(grep '^Korvane ' <<<"$snapshot" | grep -Eo 'severity=int:-?[0-9]+' |
    cut -d: -f2 | sort -n | uniq -c | awk '{print $2, $1}')
  ((unset > 0)) && text+="${text:+, }no severity: $unset"
  echo "summary: $hosts hosts, $systems managed systems (${text:-none})"
}

# The containment tree, trimmed to a readable part when it is long.
show_tree() {
  local tree
  tree=$(wvrepo tree "$REPOSITORY")
  if (($(wc -l <<<"$tree") <= 40)); then
    sed 's/^/   /' <<<"$tree"
    return
  fi
  awk -v max_hosts=3 -v max_members=4 '
    /^summary:/ { summary = $0; next }
    /^[A-Za-z]/ {
      if ($1 == "BusinessView") {
        if (hosts > max_hosts) printf "   ... and %d more hosts with their managed systems\n", hosts - max_hosts
        hosts_done = 1; in_view = 1; members = 0; print "   " $0; next
      }
      in_view = 0; hosts++
      if (hosts <= max_hosts) print "   " $0
      next
    }
    {
      if (in_view) { if (++members <= max_members) print "   " $0; else more_members++ }
      else if (hosts <= max_hosts) print "   " $0
    }
    END {
      if (more_members > 0) printf "   ... and %d more members of the business view\n", more_members
      print "   " summary
    }' <<<"$tree"
}

# --- the machine ---------------------------------------------------------------------------

prepare_machine() {
  say "fresh machine folder $ZEPTNG_MACHINE"
  rm -rf "$ZEPTNG_MACHINE"
  mkdir -p "$ZEPTNG_MACHINE"
  : >"$AGENT_LOG"

  say "registering zeptngagent as a COM local server and the stand-in agent manager"
  "$PROGRAM" -RegServer </dev/null || fail "zeptngagent -RegServer ended with exit code $?"
  "$BIN/agentmgr-register" | sed 's/^/   /'

  say "writing the discovery scope: PartialDiscovery with ${SCOPE_CLASSES[*]}, DiscoverAll 0"
  # The registry is a registry-editor export file; nothing holds it open now, so a section
  # is appended as an administrator would import one.
  {
    printf '\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng]\n'
    printf '"DiscoverAll"=dword:00000000\n\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng\\PartialDiscovery]\n'
    local n=1 class
    for class in "${SCOPE_CLASSES[@]}"; do printf '"class%d"="%s"\n' $((n++)) "$class"; done
  } >>"$ZEPTNG_MACHINE/registry.reg"
  note "no repository name is configured, so the agent opens the default one, $REPOSITORY"
}

load_repository() {
  say "creating repository $REPOSITORY with $HOSTS hosts, other objects and a legacy business view"
  wvrepo create "$REPOSITORY" | sed 's/^/   /'
  local objects=$BUILD/main-job-objects.txt i class
  {
    echo "# hosts of the discovery scope"
    for ((i = 1; i <= HOSTS; i++)); do
      class=${SCOPE_CLASSES[$((i % 2))]}
      printf '%s {%08X-0000-4000-8000-%012X} name="%s" label="Server %03d" address="%s" address_type=int:1\n' \
        "$class" 1 "$i" "$(host_name "$i")" "$i" "$(host_address "$i")"
    done
    echo "# objects of other classes, outside the scope"
    for ((i = 1; i <= 3; i++)); do
      printf 'Printer {%08X-0000-4000-8000-%012X} name="prn%d" label="Printer %d" address="10.2.0.%d" address_type=int:1\n' \
        2 "$i" "$i" "$i" "$i"
    done
    printf 'Router {%08X-0000-4000-8000-%012X} name="gw1" label="Gateway" address="10.2.1.1" address_type=int:1\n' 3 1
    echo "# the business view of an older installation"
    printf 'KOA_Buisness_View {%08X-0000-4000-8000-%012X} name="KOA_Business_View" label="KOA World View"\n' 4 1
  } >"$objects"
  wvrepo load "$REPOSITORY" "$objects" | sed 's/^/   /'

  # Every fifth host runs a managed server; the printer and an address without any object
  # are listed too and must be ignored.
  for ((i = 3; i <= HOSTS; i += 5)); do list_server "$(host_address "$i")" 0 $((1000 + i)); done
  list_server 10.2.0.1 0 1
  list_server 10.9.9.9 0 1
  write_servers "${LISTED[@]}"
  note "servers file $SERVERS lists ${#LISTED[@]} servers ($(((HOSTS + 2) / 5)) of them on hosts of the scope)"
}

# --- the run -------------------------------------------------------------------------------

# managed_addresses: the addresses of the servers listed that sit on hosts of the scope.
expected_systems() {
  local line n=0
  for line in "${LISTED[@]}"; do [[ ${line%% *} == 10.1.* ]] && n=$((n + 1)); done
  echo "$n"
}
count_is() { [[ $(korvane_count) -eq $1 ]]; }
severity_is() { grep -Eq "severity=int:$2( |$)" <<<"$(korvane_at "$1")"; }
gone() { [[ -z $(korvane_at "$1") ]]; }
launch_lparam_is() { grep -Eq "Launch_LParam=int:$2( |$)" <<<"$(korvane_at "$1")"; }

first_run() {
  say "starting the agent: it removes stale managed systems, hands every host's address to the agent manager"
  start_agent
  local expected
  expected=$(expected_systems)
  wait_until "$expected managed systems in the repository" count_is "$expected"

  local story=10.1.2.3 line uuid
  line=$(korvane_at "$story")
  [[ -n $line ]] || fail "no managed system for $story"
  uuid=$(awk '{print $2}' <<<"$line")
  note "the server at $story became:"
  note "  $line"
  dump | grep '^Inclusion ' | grep -F "child_uuid=uuid:$uuid" | sed 's/^/      link: /'
  grep -q 'name="KOA_srv203"' <<<"$line" || fail "the server at $story is not named KOA_srv203"
  [[ $(dump | grep '^BusinessView ' | grep -c 'name="KOA_Business_View"') -eq 1 ]] ||
    fail "not exactly one business view KOA_Business_View"
  [[ -z $(dump | grep '^KOA_Buisness_View ') ]] || fail "the legacy business view is still there"
  note "the legacy business view was replaced by one BusinessView under its old uuid"
  summary | sed 's/^/   /'

  say "step 1: six servers change their status"
  local -A severity_of=([3]=0 [4]=2 [5]=5 [6]=6 [7]=9)
  local address status
  local -a changes=("10.1.0.3 3" "10.1.0.8 4" "10.1.0.13 5" "10.1.0.18 6" "10.1.0.23 7" "10.1.2.3 4")
  for change in "${changes[@]}"; do
    read -r address status <<<"$change"
    set_status "$address" "$status"
  done
  write_servers "${LISTED[@]}"
  for change in "${changes[@]}"; do
    read -r address status <<<"$change"
    wait_until "$address: status $status gives severity ${severity_of[$status]}" \
      severity_is "$address" "${severity_of[$status]}"
  done

  say "step 2: the server at 10.1.0.28 is gone"
  unlist_server 10.1.0.28
  write_servers "${LISTED[@]}"
  wait_until "no managed system at 10.1.0.28" gone 10.1.0.28
  grep -q '^Unispace .*name="srv028"' <<<"$(dump)" || fail "the Unispace object of srv028 went too"
  note "its Unispace object under srv028 stays"

  say "step 3: a new server at 10.1.1.100"
  list_server 10.1.1.100 0 1200
  write_servers "${LISTED[@]}"
  wait_until "a managed system at 10.1.1.100 with its launch value 1200" launch_lparam_is 10.1.1.100 1200
  note "  $(korvane_at 10.1.1.100)"

  say "stopping the agent with SIGTERM"
  stop_agent

  say "the containment tree"
  show_tree
  summary
}

second_run() {
  say "while the agent is stopped: 10.1.0.33 goes, 10.1.1.99 comes"
  unlist_server 10.1.0.33
  list_server 10.1.1.99 0 1199
  write_servers "${LISTED[@]}"
  local old_uuids
  old_uuids=$(korvane_lines | awk '{print $2}' | sort)

  say "starting the agent again on the same folder: it rebuilds the picture"
  start_agent
  local expected
  expected=$(expected_systems)
  rebuilt() {
    local now
    now=$(korvane_lines | awk '{print $2}' | sort)
    [[ $(wc -l <<<"$now") -eq $expected ]] && [[ -z $(comm -12 <(echo "$old_uuids") <(echo "$now")) ]]
  }
  wait_until "$expected managed systems, every one created anew (no stale uuid left)" rebuilt
  gone 10.1.0.33 || fail "the managed system of 10.1.0.33 survived the restart"
  [[ -n $(korvane_at 10.1.1.99) ]] || fail "no managed system for 10.1.1.99 after the restart"
  [[ $(dump | grep -c '^BusinessView ') -eq 1 ]] || fail "the restart made a second business view"
  [[ $(dump | grep -c '^Unispace ') -eq $((expected + 2)) ]] ||
    fail "Unispace objects were not reused (one per host that ever had a managed system)"
  note "stale managed systems removed, the listed servers found again, Unispace objects reused"
  stop_agent
  summary
  note "(a restart knows no status yet: severities come back with the next status change)"
}

# What the run left behind, and the commands to look around in it.
look_around() {
  say "to look around in what the demo left behind:"
  cat <<EOF
   export ZEPTNG_MACHINE=$ZEPTNG_MACHINE
   # hosts, Unispace objects, managed systems and the business view, as a tree
   $BIN/wvrepo tree $REPOSITORY | less
   # the managed systems, with their severity and launch values
   $BIN/wvrepo dump $REPOSITORY | grep '^Korvane'
   # the agent's trace, and what the stand-in agent manager reports (edit it while the agent runs)
   cat \$ZEPTNG_MACHINE/ZEPTrace.txt \$ZEPTNG_MACHINE/servers.txt
   # the registry: the registration, the discovery scope, the agent manager's class
   cat \$ZEPTNG_MACHINE/registry.reg
   # the agent once more (Ctrl+C ends it)
   $PROGRAM
EOF
}

build_programs
prepare_machine
load_repository
first_run
second_run
say "main job done in $((SECONDS - START_TIME))s"
look_around
