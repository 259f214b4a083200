# Wine prefixes and sessions for the Windows tests; sourced by scripts/test-windows.sh
# and the end-to-end test. Only 64-bit programs run here, through wine64.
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
