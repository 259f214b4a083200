#!/usr/bin/env bash
# The Windows installer in a fresh Wine prefix of its own: a silent install with the
# stand-ins leaves the files, the service entry with its description, the AppID keys, the
# event source and the uninstall entry; the service then runs on the stand-ins; a silent
# uninstall stops it and removes all of that again.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../wine-session.sh
source "$here/../wine-session.sh"

while [[ $# -gt 0 ]]; do
  case $1 in
    --installer) installer=$2 ;;
    --version) version=$2 ;;
    --work) work=$2 ;;
    *) echo "installer_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

readonly service="Tavix TNG-KOA AutoDiscovery"
readonly appid='HKCR\AppID\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}'
readonly appid_exe='HKCR\AppID\ZEPTNGAgent.EXE'
readonly service_key="HKLM\\System\\CurrentControlSet\\Services\\$service"
readonly source_key="HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\$service"
readonly typelib='HKCR\TypeLib\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\1.0'
readonly uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEPTNGAgent'
readonly install_win='C:\Program Files\Tavix\ZEPTNGAgent'
readonly program_win="$install_win\\ZEPTNGAgent.exe"

zep_wine_test_begin "$work"
service_gone() { reg_key_missing "$service_key" && [[ -z $(service_state) ]]; }

# What a failure leaves behind to look at.
show_what_was_seen() {
  echo "---- installer's folder"
  ls -la "$install_dir" 2>&1
  echo "---- trace file"
  tail -20 "$WINEPREFIX/drive_c/temp/ZEPTrace.txt" 2>/dev/null
  echo "---- machine folder"
  find "$WINEPREFIX/drive_c/ProgramData/ZEPTNG" -type f 2>/dev/null
}
cleanup() { zep_wine_test_end installer_test $? "$work/wine-session.log" show_what_was_seen; }
trap cleanup EXIT

zep_wine_test_prefix "$work/wine-session.log"
install_dir="$WINEPREFIX/drive_c/Program Files/Tavix/ZEPTNGAgent"

# One machine folder for the service and the console tools (under Wine a service's
# ProgramData is not the console's).
w reg add 'HKLM\SOFTWARE\ZEPTNG' /v MachineFolder /d 'C:\ProgramData\ZEPTNG' /f >/dev/null

say "== silent install"
"$ZEP_WINE" "$installer" /S /STANDINS "/D=$install_win" </dev/null >>"$log" 2>&1
rc=$?
expect "installer exit code 0 (was $rc)" test "$rc" -eq 0
for file in ZEPTNGAgent.exe CAWVAPI.dll AgentMgr.dll wvrepo.exe agentmgr-register.exe \
  uninstall.exe doc/README.md; do
  expect "$file installed" test -s "$install_dir/$file"
done
# What -Service leaves, as the end-to-end test checks it after running -Service itself.
expect "AppID default value" test "$(reg_value "$appid" "")" = ZEPTNGAgent
expect "AppID LocalService" test "$(reg_value "$appid" LocalService)" = ZEPTNGAgent
expect "AppID ServiceParameters" test "$(reg_value "$appid" ServiceParameters)" = -Service
expect "AppID\\ZEPTNGAgent.EXE" test "$(reg_value "$appid_exe" AppID)" = \
  "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}"
expect "service entry, stopped" state_is 1
expect "type library registered for the installed program" \
  test "$(reg_value "$typelib\\409\\win64" "")" = "$program_win"
expect "service program is the installed program, quoted" \
  test "$(reg_value "$service_key" ImagePath)" = "\"$program_win\""
expect "service starts automatically" test "$(reg_value "$service_key" Start)" = 0x2
expect "service has its description" \
  grep -q "WorldView repository" <<<"$(reg_value "$service_key" Description)"
expect "event source names the program as its message file" \
  test "$(reg_value "$source_key" EventMessageFile)" = "$program_win"
expect "event source supports error, warning and information events" \
  test "$(reg_value "$source_key" TypesSupported)" = 0x7
expect "uninstall entry with the version" test "$(reg_value "$uninstall_key" DisplayVersion)" = "$version"
# (Either separator names the file.)
expect "stand-in agent manager registered from the installed folder" \
  test "$(reg_value 'HKCR\CLSID\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}\InprocServer32' "" |
    tr '/' '\\')" = "$install_win\\AgentMgr.dll"

say "== the installed service runs"
# A repository with one host and a scope, in the machine folder's default place.
w "$install_win\\wvrepo.exe" create TNGREP >>"$log"
printf 'Windows_NT_Server {0A1B2C3D-0000-4000-8000-000000000001} address="10.1.2.3" address_type=int:1 label="One" name="srv1"\n' \
  >"$work/objects.txt"
w "$install_win\\wvrepo.exe" load TNGREP "$(zep_wine_path "$work/objects.txt")" >>"$log"
w reg add 'HKLM\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng' /v DiscoverAll /t REG_DWORD /d 0 /f >/dev/null
w reg add 'HKLM\SOFTWARE\Tavix\Fleetwatch\MI\CA-Tng\PartialDiscovery' /v Hosts /d Windows_NT_Server \
  /f >/dev/null
printf '10.1.2.3 1 77\n' >"$WINEPREFIX/drive_c/ProgramData/ZEPTNG/servers.txt"
w sc start "$service" >/dev/null
wait_until 30 "service RUNNING" state_is 4
korvane() { w "$install_win\\wvrepo.exe" dump TNGREP | grep -q '^Korvane .*name="KOA_srv1"'; }
wait_until 60 "the service made the managed system of srv1" korvane
w "$install_win\\wvrepo.exe" dump TNGREP >>"$log" 2>&1

say "== silent uninstall"
"$ZEP_WINE" "$install_dir/uninstall.exe" /S </dev/null >>"$log" 2>&1
# The uninstaller hands over to a copy of itself and returns at once.
wait_until 60 "uninstall entry removed" reg_key_missing "$uninstall_key"
expect "service stopped and its entry deleted" service_gone
expect "AppID key removed" reg_key_missing "$appid"
expect "AppID\\ZEPTNGAgent.EXE removed" reg_key_missing "$appid_exe"
expect "event source removed" reg_key_missing "$source_key"
expect "type library unregistered" reg_key_missing "$typelib"
expect "stand-in agent manager unregistered" \
  reg_key_missing 'HKCR\CLSID\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}'
wait_until 30 "installed folder removed" test ! -e "$install_dir"
