#!/usr/bin/env bash
# The whole system under Wine, in a fresh prefix of its own: registration as a service,
# a service run under the real control manager that maps the stand-in agent manager's
# servers onto the embedded repository, a stop, a plain-process run answering a launch
# request from another process, reconfiguration, uninstallation and unregistration.
# A failure prints what was seen; the Wine session ends whatever happens.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../wine-session.sh
source "$here/../wine-session.sh"

while [[ $# -gt 0 ]]; do
  case $1 in
    --program) program=$2 ;;
    --repository-library) repository_library=$2 ;;
    --agent-manager) agent_manager=$2 ;;
    --agent-manager-register) agent_manager_register=$2 ;;
    --repository-tool) repository_tool=$2 ;;
    --window-tool) window_tool=$2 ;;
    --work) work=$2 ;;
    *) echo "end_to_end: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

readonly service="Tavix TNG-KOA AutoDiscovery"
readonly appid='HKCR\AppID\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}'
readonly appid_exe='HKCR\AppID\ZEPTNGAgent.EXE'
readonly typelib='HKCR\TypeLib\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\1.0'
readonly service_key="HKLM\\System\\CurrentControlSet\\Services\\$service"
readonly repository=ZEPREPO

zep_wine_test_begin "$work"
mkdir -p "$work/install" "$work/machine" "$work/agentmgr"
session_log=$work/wine-session.log
boxes_log=$work/message-boxes.log
: >"$boxes_log"

# require <what> <command...>: a step the rest depends on; the test ends without it.
require() {
  local what=$1
  shift
  if "$@" >>"$log" 2>&1; then say "ok: $what"; else fail "$what"; exit 1; fi
}
# run <program> <argument...>: its output to the log, its exit code as the status.
run() {
  echo "\$ $*" >>"$log"
  "$ZEP_WINE" "$@" </dev/null >>"$log" 2>&1
}
dump() { w "$install_win\\wvrepo.exe" dump "$repository"; }
dump_has() { dump | grep -qE "$1"; }
dump_lacks() { ! dump | grep -qE "$1"; }
not() { ! "$@"; }
korvane_line() { dump | grep -E "^Korvane .* name=\"KOA_$1\"" | head -1; }
korvane_has() { korvane_line "$1" | grep -qE "$2"; }
korvane_exists() { korvane_line "$1" | grep -q .; }
korvane_gone() { ! korvane_exists "$1"; }
korvane_uuid() { korvane_line "$1" | awk '{print $2}'; }
# link_exists <child uuid> <parent class> [more text the link must carry]
link_exists() {
  dump | grep '^Inclusion ' | grep -F "child_uuid=uuid:$1" | grep -F "parent_class=\"$2\"" |
    grep -qF "${3:-}"
}
links_to() { dump | grep '^Inclusion ' | grep -cF "child_uuid=uuid:$1"; }
class_properties_published() {
  dump | grep -q '^@Korvane hWnd=' && dump | grep -q '^@Korvane Launch_MessageID='
}

# The repository by rule: every Inclusion joins two objects that exist, every managed
# system hangs under exactly one Unispace object and the business view, there is one
# business view, and the hosts are all there. Prints what breaks a rule.
repository_intact() {
  dump >"$work/dump.txt" 2>&1 || { echo "dump failed"; return 1; }
  awk '
    $1 !~ /^@/ && NF >= 2 { exists[$2] = 1; class[$2] = $1 }
    $1 == "BusinessView" && /name="KOA_Business_View"/ { views++ }
    $1 == "Windows_NT_Server" { hosts++ }
    $1 == "Inclusion" {
      child = ""; parent = ""; pclass = ""
      for (i = 3; i <= NF; i++) {
        if ($i ~ /^child_uuid=uuid:/) child = substr($i, 17)
        if ($i ~ /^parent_uuid=uuid:/) parent = substr($i, 18)
        if ($i ~ /^parent_class=/) pclass = substr($i, 14)
      }
      links[NR] = child " " parent
      if (/child_class="Korvane"/) under[child "," pclass]++
    }
    END {
      bad = 0
      for (n in links) {
        split(links[n], pair, " ")
        if (!(pair[1] in exists) || !(pair[2] in exists)) { print "dangling link " links[n]; bad = 1 }
      }
      for (u in class) if (class[u] == "Korvane") {
        if (under[u ",\"Unispace\""] != 1 || under[u ",\"BusinessView\""] != 1) {
          print "managed system " u " not linked once under Unispace and the view"; bad = 1
        }
      }
      if (views > 1) { print views " business views"; bad = 1 }
      if (hosts != 3) { print hosts " hosts"; bad = 1 }
      exit bad
    }' "$work/dump.txt"
}

# The program's processes in this test's prefix: Wine keeps the prefix in the
# environment of every process it runs.
agent_processes() {
  local pid
  for pid in /proc/[0-9]*; do
    # A process may end between the listing and the read.
    { tr '\0' '\n' <"$pid/cmdline"; } 2>/dev/null | grep -qi 'ZEPTNGAgent\.exe' || continue
    { tr '\0' '\n' <"$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${pid#/proc/}"
  done
}
no_agent_process() { [[ -z $(agent_processes) ]]; }
agent_starts() { grep -ac 'RVT successfully started' "$WINEPREFIX/drive_c/temp/ZEPTrace.txt"; }
agent_started_since() { (($(agent_starts) > $1)); }
stopped_events() { grep -ac 'ReportEvent.*"Service stopped"' "$session_log"; }

# cycle_ends <label> <stopped events before>: the stop left no process behind (within
# 5 s of the stopped state: one that lingers has hung at its end), the event log got
# "Service stopped", and the repository keeps its rules.
cycle_ends() {
  local label=$1 before=$2 deadline=$((SECONDS + 5)) ok=1
  while ! no_agent_process && ((SECONDS < deadline)); do sleep 0.1; done
  if ! no_agent_process; then
    fail "$label: ZEPTNGAgent.exe still running after the stopped state ($(agent_processes | tr '\n' ' '))"
    ok=0
  fi
  deadline=$((SECONDS + 5))
  while (($(stopped_events) <= before)) && ((SECONDS < deadline)); do sleep 0.1; done
  if (($(stopped_events) <= before)); then
    fail "$label: no \"Service stopped\" in the event log"
    ok=0
  fi
  local broken
  if ! broken=$(repository_intact); then
    fail "$label: repository broken: $broken"
    ok=0
  fi
  ((ok)) && echo "ok: $label" >>"$log"
  return $((1 - ok))
}

# What a failure leaves behind to look at.
show_what_was_seen() {
  echo "---- repository"
  dump 2>&1 | head -60
  echo "---- message boxes"
  cat "$boxes_log"
  echo "---- agent manager folder"
  for f in "$work"/agentmgr/*; do [[ -f $f ]] && { echo "$f:"; head -20 "$f"; }; done
  echo "---- trace file"
  head -40 "$WINEPREFIX/drive_c/temp/ZEPTrace.txt" 2>/dev/null
}

watcher=
plain=
cleanup() {
  local rc=$?
  [[ -n $watcher ]] && kill "$watcher" 2>/dev/null
  [[ -n $plain ]] && kill "$plain" 2>/dev/null
  zep_wine_test_end end_to_end "$rc" "$session_log" show_what_was_seen
}
trap cleanup EXIT

# ---- The machine: a fresh prefix, the program with its two components beside it.
zep_wine_test_prefix "$session_log"
cp "$program" "$repository_library" "$agent_manager" "$agent_manager_register" \
  "$repository_tool" "$work/install/"
install_win=$(zep_wine_path "$work/install")
program_win="$install_win\\$(basename "$program")"
machine_win=$(zep_wine_path "$work/machine")
agentmgr_win=$(zep_wine_path "$work/agentmgr")
"$ZEP_WINE" "$window_tool" boxes "$service" "$(zep_wine_path "$boxes_log")" </dev/null \
  >/dev/null 2>&1 &
watcher=$!

# The embedded repository's files, found through its registry value (a service does not
# see the environment of whoever started it).
w reg add 'HKLM\SOFTWARE\ZEPTNG' /v MachineFolder /d "$machine_win" /f >/dev/null
require "agent manager stand-in registered" \
  run "$install_win\\agentmgr-register.exe" --folder "$agentmgr_win"
require "repository created" run "$install_win\\wvrepo.exe" create "$repository"
cat >"$work/objects.txt" <<'EOF'
Windows_NT_Server {0A1B2C3D-0000-4000-8000-000000000001} address="10.1.2.3" address_type=int:1 label="Server one" name="srv1"
Windows_NT_Server {0A1B2C3D-0000-4000-8000-000000000002} address="10.1.2.4" address_type=int:1 label="Server two" name="srv2"
Windows_NT_Server {0A1B2C3D-0000-4000-8000-000000000003} address="10.1.2.9" address_type=int:1 label="Quiet" name="quiet"
Popup_Menu {0A1B2C3D-0000-4000-8000-000000000010} name="Korvane"
Popup_Menu {0A1B2C3D-0000-4000-8000-000000000011} name="Other_Menu"
Method {0A1B2C3D-0000-4000-8000-000000000020} name="Launch_ZEP"
Method {0A1B2C3D-0000-4000-8000-000000000021} name="Launch_Tavix_DMI"
Method {0A1B2C3D-0000-4000-8000-000000000022} name="Other_Method"
@Korvane Launch_Method=int:1 owner="Tavix"
EOF
require "hosts, menus and methods loaded" \
  run "$install_win\\wvrepo.exe" load "$repository" "$(zep_wine_path "$work/objects.txt")"
w reg add 'HKLM\SOFTWARE\ComputerAssociates\CA-Unicenter/TNG\WorldView\Services\ZepTngServ' \
  /v SQLServer /d "$repository" /f >/dev/null
w reg add 'HKLM\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng' /v DiscoverAll /t REG_DWORD /d 1 /f >/dev/null
w reg add 'HKLM\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng\FullDiscovery' /v Hosts /d Windows_NT_Server \
  /f >/dev/null
# Two servers run; the third host has none.
printf '10.1.2.3 1 77\n10.1.2.4 1 88\n' >"$work/agentmgr/servers.txt"

# Address numbers: the first part of the dotted text in the lowest byte.
addr_number() {
  local IFS=.
  read -r a b c d <<<"$1"
  echo $((a | b << 8 | c << 16 | d << 24))
}

# ---- 1. Registration as a service.
say "== 1. -Service"
run "$program_win" -Service
rc=$?
expect "exit code 0 (was $rc)" test "$rc" -eq 0
expect "AppID default value" test "$(reg_value "$appid" "")" = ZEPTNGAgent
expect "AppID LocalService" test "$(reg_value "$appid" LocalService)" = ZEPTNGAgent
expect "AppID ServiceParameters" test "$(reg_value "$appid" ServiceParameters)" = -Service
expect "AppID\\ZEPTNGAgent.EXE" test "$(reg_value "$appid_exe" AppID)" = \
  "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}"
expect "service known to the control manager, stopped" state_is 1
expect "service starts automatically" test "$(reg_value "$service_key" Start)" = 0x2
expect "service runs in its own process (interactive)" \
  test "$(reg_value "$service_key" Type)" = 0x110
expect "service program is the quoted path" \
  test "$(reg_value "$service_key" ImagePath)" = "\"$program_win\""
expect "type library registered for the program" \
  test "$(reg_value "$typelib\\409\\win64" "")" = "$program_win"

# ---- 2. The service maps the discovered servers onto the repository.
say "== 2. service run"
w sc start "$service" >/dev/null
wait_until 30 "service RUNNING" state_is 4
wait_until 60 "managed system created for srv1" korvane_exists srv1
wait_until 30 "managed system created for srv2" korvane_exists srv2
expect "no managed system for the host without a server" korvane_gone quiet
# A managed system is made first and completed by the next calls of the same event: its
# properties are waited for, as a slow machine may look in between.
wait_until 30 "srv1 address" korvane_has srv1 'address="10.1.2.3"'
wait_until 30 "srv1 Launch_WParam is the address number" \
  korvane_has srv1 "Launch_WParam=int:$(addr_number 10.1.2.3)( |$)"
wait_until 30 "srv1 Launch_LParam from the agent manager" korvane_has srv1 'Launch_LParam=int:77( |$)'
wait_until 30 "srv2 Launch_LParam from the agent manager" korvane_has srv2 'Launch_LParam=int:88( |$)'
expect "one business view" test "$(dump | grep -c '^BusinessView .*name="KOA_Business_View"')" -eq 1
uuid1=$(korvane_uuid srv1)
uuid2=$(korvane_uuid srv2)
expect "srv1 linked under a Unispace object" link_exists "$uuid1" Unispace
expect "srv1 linked under the business view with sequence number 1" \
  link_exists "$uuid1" BusinessView "child_sequence_no=int:1"
expect "srv2 linked twice" test "$(links_to "$uuid2")" -eq 2
expect "class-level hWnd and Launch_MessageID published" class_properties_published
expect "trace: agent manager connected" grep -aq "RVT successfully started" \
  "$WINEPREFIX/drive_c/temp/ZEPTrace.txt"

printf '10.1.2.3 4 77\n10.1.2.4 1 88\n' >"$work/agentmgr/servers.txt"
wait_until 30 "status 4 sets severity 2 on srv1" korvane_has srv1 'severity=int:2( |$)'
printf '10.1.2.3 4 77\n' >"$work/agentmgr/servers.txt"
wait_until 30 "the server gone from 10.1.2.4 removes its managed system" korvane_gone srv2
expect "no links left to the removed system" test "$(links_to "$uuid2")" -eq 0
expect "srv1 untouched by the removal" korvane_exists srv1

# ---- 3. Stop through the control manager.
say "== 3. stop"
before_stop=$(dump)
w sc stop "$service" >/dev/null
wait_until 30 "service STOPPED" state_is 1
# The service's own status reports, as Wine's control-manager client traces them:
# type, state, accepted controls, both exit codes, checkpoint, wait hint.
reports() {
  grep -a 'trace:service:SetServiceStatus [0-9A-Fa-f]* 0x10 ' "$session_log" |
    awk '{print $4, $5, $6, $7, $8, $9}'
}
# Stop pending shows the stop in progress: checkpoint 1 and a wait hint of 30 s.
expect "reported start pending, running, stop pending (checkpoint 1, wait hint 30 s), stopped" \
  test "$(reports | tr '\n' ';')" = "0x2 0x1 0 0 0 0;0x4 0x1 0 0 0 0;0x3 0x1 0 0 0x1 0x7530;0x1 0x1 0 0 0 0;"
wait_until 10 "event log: Service started" grep -aq 'ReportEvent.*"Service started"' "$session_log"
wait_until 10 "event log: Service stopped" grep -aq 'ReportEvent.*"Service stopped"' "$session_log"
expect "repository intact after the stop" test "$(dump)" = "$before_stop"
# grep takes the file line by line: every line must end in CR before its LF.
trace_in_crlf() {
  grep -aq $'RVT successfully started\r$' "$1" && ! grep -aqv $'\r$' "$1"
}
expect "trace lines end in CR LF" trace_in_crlf "$WINEPREFIX/drive_c/temp/ZEPTrace.txt"

# ---- 3a. Ten starts and stops in a row, each once the agent has started, and twenty
# stops racing the start (0 to 95 ms after it). Each cycle ends with no process left,
# "Service stopped" in the event log and the repository intact.
say "== 3a. start and stop cycles"
cycles_start=$SECONDS
cycle_failures=$failures
for cycle in $(seq 1 10); do
  before=$(stopped_events)
  started=$(agent_starts)
  w sc start "$service" >/dev/null
  wait_until 30 "cycle $cycle: RUNNING" state_is 4 >/dev/null
  wait_until 30 "cycle $cycle: agent started" agent_started_since "$started" >/dev/null
  # The process check sees a running service, so its silence after a stop means something.
  ((cycle == 1)) && expect "the running service's process is seen" not no_agent_process
  # The stop lands at another moment of the start's end each time (0 to 450 ms after the
  # agent manager took the sink): the repository library's watcher starts at its very end.
  sleep "$(printf '0.%03d' $(((cycle - 1) * 50)))"
  result=$(w "$window_tool" stop "$service" -1 40000) || fail "cycle $cycle: stop ($result)"
  echo "cycle $cycle: $result" >>"$log"
  cycle_ends "cycle $cycle" "$before" || true
done
say "ok: 10 start and stop cycles ($((failures - cycle_failures)) failed steps, $((SECONDS - cycles_start)) s)"
races_start=$SECONDS
race_failures=$failures
for race in $(seq 0 19); do
  delay=$((race * 5))
  before=$(stopped_events)
  result=$(w "$window_tool" stop "$service" "$delay" 40000) ||
    fail "race $race: stop $delay ms after the start ($result)"
  echo "race $race ($delay ms): $result" >>"$log"
  cycle_ends "race $race ($delay ms)" "$before" || true
done
say "ok: 20 stops racing the start ($((failures - race_failures)) failed steps, $((SECONDS - races_start)) s)"

# end_plain_run <output file>: the end of the session ends the loop of the plain
# process started last, and with it the process.
end_plain_run() {
  w "$window_tool" send "ZEP-Tng Discovery" 17 0 0 5000 >/dev/null
  local deadline=$((SECONDS + 20)) rc
  while kill -0 "$plain" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.25; done
  if kill -0 "$plain" 2>/dev/null; then
    fail "plain process ended after WM_QUERYENDSESSION"
    return
  fi
  wait "$plain"
  rc=$?
  plain=
  expect "plain process exit code 0 (was $rc)" test "$rc" -eq 0
  expect "plain process wrote Service started" grep -q "Service started" "$1"
}

# ---- 3b. Registered as a service but started from a console: the dispatcher refuses
# (after about 10 s under Wine) and the program runs as a plain process.
say "== 3b. started from a console while registered as a service"
"$ZEP_WINE" "$program_win" </dev/null >"$work/console.out" 2>&1 &
plain=$!
expect "its window appears once the dispatcher refused" \
  w "$window_tool" send "ZEP-Tng Discovery" 0 0 0 40000
end_plain_run "$work/console.out"

# ---- 4. A plain-process run answers a launch request from another process.
say "== 4. plain process"
run "$program_win" -RegServer
rc=$?
expect "-RegServer exit code 0 (was $rc)" test "$rc" -eq 0
expect "-RegServer removed LocalService" test -z "$(reg_value "$appid" LocalService)"
expect "-RegServer removed the service entry" test -z "$(service_state)"
"$ZEP_WINE" "$program_win" </dev/null >"$work/plain.out" 2>&1 &
plain=$!
launch=$(w "$window_tool" send "ZEP-Tng Discovery" Korvane "$(addr_number 10.1.2.3)" 0 30000)
expect "launch request for 10.1.2.3 answered S_OK (was '$launch')" test "$launch" = 0
expect "launch log shows 10.1.2.3" grep -q ' 10\.1\.2\.3 ' "$work/agentmgr/launch.log"
unknown=$(w "$window_tool" send "ZEP-Tng Discovery" Korvane "$(addr_number 10.9.9.9)" 0 5000)
expect "launch request for an unknown server fails (was '$unknown')" \
  test -n "$unknown" -a "$unknown" != 0
expect "no launch logged for the unknown server" not grep -q ' 10\.9\.9\.9 ' "$work/agentmgr/launch.log"
end_plain_run "$work/plain.out"

# ---- 5. Reconfiguration, uninstallation, unregistration.
say "== 5. -Config, -Uninstall, -UnregServer"
run "$program_win" -Service
w sc start "$service" >/dev/null
wait_until 30 "service RUNNING again" state_is 4
wait_until 60 "managed system for srv1 again" korvane_exists srv1
# A slow repository: every status write takes 3 s, so the stop waits for the events
# inside (up to the drain bound), far longer than a 600 ms poll would wait.
printf 'delay = update_objects:3000\n' >"$work/machine/worldview/knobs.txt"
printf '10.1.2.3 2 77\n10.1.2.4 2 88\n' >"$work/agentmgr/servers.txt"
sleep 0.6
config_start=$SECONDS
run "$program_win" -Config
rc=$?
rm -f "$work/machine/worldview/knobs.txt"
say "-Config took $((SECONDS - config_start)) s"
expect "-Config exit code 0 while the service was slow to stop (was $rc)" test "$rc" -eq 0
# An entry only marked for deletion goes when the old process ends: look after that.
wait_until 30 "the old service process has ended" no_agent_process
expect "-Config left the service installed" test -n "$(service_state)"
expect "-Config left the service registered and stopped" state_is 1
expect "-Config re-registered LocalService" test "$(reg_value "$appid" LocalService)" = ZEPTNGAgent
expect "-Config removed the managed systems" dump_lacks '^Korvane '
expect "-Config removed their links" dump_lacks '^Inclusion .*child_class="Korvane"'
expect "-Config removed the pop-up menu" dump_lacks '^Popup_Menu .*name="Korvane"'
expect "-Config removed the launch methods" dump_lacks '^Method .*name="Launch_(ZEP|Tavix_DMI)"'
expect "-Config kept the business view" dump_has '^BusinessView .*name="KOA_Business_View"'

w sc start "$service" >/dev/null
wait_until 30 "service RUNNING after -Config" state_is 4
wait_until 60 "managed system for srv1 after -Config" korvane_exists srv1
wait_until 10 "class-level properties published again" class_properties_published
expect "still one business view after three starts" \
  test "$(dump | grep -c '^BusinessView .*name="KOA_Business_View"')" -eq 1
run "$program_win" -Uninstall
rc=$?
expect "-Uninstall exit code 0 (was $rc)" test "$rc" -eq 0
expect "-Uninstall stopped the service" state_is 1
expect "-Uninstall removed the managed systems" dump_lacks '^Korvane '
expect "-Uninstall removed their links" dump_lacks '^Inclusion .*child_class="Korvane"'
expect "-Uninstall removed the class definition" dump_lacks '^@Korvane '
expect "-Uninstall removed the business view" dump_lacks '^BusinessView '
expect "-Uninstall kept the hosts" test "$(dump | grep -c '^Windows_NT_Server ')" -eq 3
expect "-Uninstall kept the other menu" dump_has '^Popup_Menu .*name="Other_Menu"'
expect "-Uninstall kept the other method" dump_has '^Method .*name="Other_Method"'

run "$program_win" -UnregServer
rc=$?
expect "-UnregServer exit code 0 (was $rc)" test "$rc" -eq 0
expect "-UnregServer removed the AppID key" reg_key_missing "$appid"
expect "-UnregServer removed AppID\\ZEPTNGAgent.EXE" reg_key_missing "$appid_exe"
expect "-UnregServer removed the service entry" test -z "$(service_state)"
expect "-UnregServer unregistered the type library" reg_key_missing "$typelib"

# No maintenance command may have needed a person.
expect "no message box was shown" test ! -s "$boxes_log"
