# Wine prefixes and sessions for the Windows tests, and the steps the test scripts are
# made of; sourced by scripts/test-windows.sh, the end-to-end test and the installer
# test. Only 64-bit programs run here, through wine64.
ZEP_WINE=/usr/lib/wine/wine64
ZEP_WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="

# zep_wine_template <folder>: a booted prefix with the null graphics driver, made once
# and copied for every run (booting takes seconds, a copy about one).
zep_wine_template() {
  local template=$1
  [[ -f $template/.zeptng-ready ]] && return 0
  rm -rf "$template"
  WINEPREFIX=$template "$ZEP_WINE" wineboot --init >/dev/null 2>&1
  WINEPREFIX=$template "$ZEP_WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    >/dev/null 2>&1
  # Until the boot session has ended, services fail to start (1055) and windows fail.
  WINEPREFIX=$template "$ZEP_WINESERVER" -w
  touch "$template/.zeptng-ready"
}

# zep_wine_fresh_prefix <template> <prefix>: a fresh copy, made the current prefix.
zep_wine_fresh_prefix() {
  rm -rf "$2"
  cp -a "$1" "$2"
  export WINEPREFIX=$2
}

# zep_wine_session_start <log>: one session for the whole run (without it, services die
# 2-3 s after the last other process ends). Its first process's stderr is where the
# services' debug output lands (the event log, and each service's status reports): a
# file, never a pipe, which would hang until the session ends.
zep_wine_session_start() {
  "$ZEP_WINESERVER" -p
  WINEDEBUG=-all,+eventlog,+service "$ZEP_WINE" cmd /c exit </dev/null >/dev/null 2>>"$1"
}

# Ends the current prefix's session; its services are killed without a shutdown control.
zep_wine_session_end() {
  "$ZEP_WINESERVER" -k >/dev/null 2>&1 || true
}

# zep_wine_path <linux path>: the same place as Wine's Z: drive names it.
zep_wine_path() {
  local path
  path=$(realpath -m "$1")
  printf 'Z:%s' "${path//\//\\}"
}

# ---- The steps of a test script. Each step says how it went in $work/steps.log and on
# standard output; $failures counts the ones that failed. The script sets $service.

# zep_wine_test_begin <work folder>: an empty work folder ($work) with an empty log ($log).
zep_wine_test_begin() {
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
  log=$work/steps.log
  : >"$log"
  failures=0
}

# zep_wine_test_prefix <session log>: a fresh prefix of the test's own in $work, copied
# from the stage's template (or one made beside the work folder), its session started.
zep_wine_test_prefix() {
  local template=${ZEP_WINE_TEMPLATE:-${ZEP_WINE_TEMPLATE_DEFAULT:-$work/../wine-template}}
  zep_wine_template "$template"
  zep_wine_fresh_prefix "$template" "$work/prefix"
  zep_wine_session_start "$1"
  mkdir -p "$WINEPREFIX/drive_c/temp"  # the trace file's folder
}

# zep_wine_test_end <name> <exit status> <session log> <command...>: ends the session
# and says how the test went; after a failed step or a failed script the command shows
# what was seen (between the steps and the event log) and the test fails.
zep_wine_test_end() {
  local name=$1 rc=$2 session_log=$3
  shift 3
  zep_wine_session_end
  if ((failures > 0 || rc != 0)); then
    echo "---- steps"
    cat "$log"
    "$@"
    echo "---- Wine session output (event log)"
    grep -a eventlog "$session_log" | tail -20
    echo "$name: $failures step(s) failed"
    exit 1
  fi
  echo "$name: all steps passed"
}

say() { echo "$*" | tee -a "$log"; }
fail() {
  failures=$((failures + 1))
  say "FAILED: $*"
}
# expect <what> <command...>: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@" >>"$log" 2>&1; then say "ok: $what"; else fail "$what"; fi
}
# wait_until <seconds> <what> <command...>: polls the command until it succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      fail "$what (waited ${seconds} s)"
      return 1
    fi
    sleep 0.25
  done
  say "ok: $what"
}

# A Wine program's output without the CRs; its stderr to the work folder.
w() { "$ZEP_WINE" "$@" </dev/null 2>>"$work/wine-stderr.log" | tr -d '\r'; }
# The data of one registry value ("" for the default value), empty when missing.
reg_value() {
  local out
  if [[ -z $2 ]]; then out=$(w reg query "$1" /ve 2>/dev/null); else out=$(w reg query "$1" /v "$2" 2>/dev/null); fi
  sed -n 's/^    .*    REG_[A-Z_]*    //p' <<<"$out" | head -1
}
reg_key_missing() { ! "$ZEP_WINE" reg query "$1" </dev/null >/dev/null 2>&1; }
# The state number of $service (1 stopped, 4 running, ...), empty when there is no entry.
service_state() { w sc query "$service" | awk '/STATE/ {print $3; exit}'; }
state_is() { [[ $(service_state) == "$1" ]]; }
