#!/usr/bin/env bash
# Builds the Debian package of this build, unpacks it into a scratch root and checks
# that what an administrator gets works: the files in their places, the links on the
# search path, and the installed program keeping a repository in step with a server
# the installed agent manager reports, with nothing but the package's own files.
set -uo pipefail

while [[ $# -gt 0 ]]; do
  case $1 in
    --cpack) cpack=$2 ;;
    --config) config=$2 ;;
    --program-dir) program_dir=$2 ;;
    --version) version=$2 ;;
    --work) work=$2 ;;
    *) echo "deb_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {  # what command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

rm -rf "$work"
mkdir -p "$work/root" "$work/machine"
agent=
cleanup() {
  [[ -n $agent ]] && kill -KILL "$agent" 2>/dev/null
  return 0
}
trap cleanup EXIT

if ! "$cpack" -G DEB --config "$config" -B "$work/package" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "deb_test: cpack failed"
  exit 1
fi
deb=$(find "$work/package" -maxdepth 1 -name '*.deb' | head -1)
[[ -n $deb ]] || { cat "$work/cpack.log"; echo "deb_test: no .deb made"; exit 1; }
ok "package built: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = zeptngagent
check "package version $version" test "$(field Version)" = "$version"
check "architecture of this machine" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "depends on the C and C++ run times" grep -q 'libstdc++6' <<<"$(field Depends)"

dpkg-deb -x "$deb" "$work/root" || { echo "deb_test: dpkg-deb -x failed"; exit 1; }
root=$work/root
private=$root/usr/$program_dir
for file in zeptngagent wvrepo agentmgr-register; do
  check "$file in $program_dir" test -x "$private/$file" -a ! -L "$private/$file"
  check "usr/bin/$file links to it" \
    test "$(realpath "$root/usr/bin/$file")" = "$(realpath "$private/$file")"
done
for file in libCAWVAPI.so libAgentMgr.so; do
  check "$file beside the program" test -f "$private/$file"
done
for file in README.md zeptngagent.md embedded-repository.md agent-manager.md; do
  check "usr/share/doc/zeptngagent/$file" test -s "$root/usr/share/doc/zeptngagent/$file"
done
check "nothing outside usr" test "$(ls "$root")" = usr
# The build's own folders must not leak into the installed programs.
for file in zeptngagent agentmgr-register; do
  check "$file has no run path into the build" \
    bash -c "! readelf -d '$private/$file' | grep -E 'R(UN)?PATH' | grep -q '/'"
done

# The installed programs at work, as the README's hands-on path runs them.
export ZEPTNG_MACHINE=$work/machine
bin=$root/usr/bin
run() { echo "\$ $*" >>"$work/run.log"; "$@" >>"$work/run.log" 2>&1 </dev/null; }
check "zeptngagent -RegServer" run "$bin/zeptngagent" -RegServer
check "agentmgr-register registers the installed library" \
  bash -c "'$bin/agentmgr-register' </dev/null | grep -qF '$(realpath "$private")/libAgentMgr.so'"
check "wvrepo create" run "$bin/wvrepo" create TNGREP
printf 'Windows_NT_Server {0A1B2C3D-0000-4000-8000-000000000001} address="10.1.2.3" address_type=int:1 label="One" name="srv1"\n' \
  >"$work/objects.txt"
check "wvrepo load" run "$bin/wvrepo" load TNGREP "$work/objects.txt"
{
  printf '\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng]\n"DiscoverAll"=dword:00000000\n'
  printf '\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng\\PartialDiscovery]\n"Hosts"="Windows_NT_Server"\n'
} >>"$ZEPTNG_MACHINE/registry.reg"
printf '10.1.2.3 1 77\n' >"$ZEPTNG_MACHINE/servers.txt"

"$bin/zeptngagent" </dev/null >"$work/agent.log" 2>&1 &
agent=$!
deadline=$((SECONDS + 60))
until "$bin/wvrepo" dump TNGREP 2>/dev/null | grep -q '^Korvane .*name="KOA_srv1"'; do
  if ! kill -0 "$agent" 2>/dev/null || ((SECONDS >= deadline)); then break; fi
  sleep 0.2
done
check "the installed agent made the managed system of srv1" \
  bash -c "'$bin/wvrepo' dump TNGREP | grep -q '^Korvane .*name=\"KOA_srv1\"'"
kill -TERM "$agent" 2>/dev/null
for _ in $(seq 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
wait "$agent"
rc=$?
agent=
check "the agent ended with exit code 0 after SIGTERM (was $rc)" test "$rc" -eq 0

if ((failures > 0)); then
  echo "---- what the programs said"
  cat "$work/run.log" "$work/agent.log"
  echo "---- trace"
  tail -20 "$ZEPTNG_MACHINE/ZEPTrace.txt" 2>/dev/null
  echo "deb_test: $failures check(s) failed"
  exit 1
fi
echo "deb_test: all checks passed"
