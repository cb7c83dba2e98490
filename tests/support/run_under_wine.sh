#!/usr/bin/env bash
# Runs a Windows check program under Wine, in a Wine prefix of its own:
#   run_under_wine.sh PROGRAM.exe PREFIX-FOLDER
# Exits 77 (reported as skipped) with the reason when Wine cannot start on this machine, and
# otherwise with the program's own verdict. Ends the prefix's Wine server, so nothing outlives it.
set -uo pipefail
program=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# No .NET or browser engine: they are never needed, and their installers would look for the
# network on the prefix's first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

find_tool() { command -v "$1" 2>/dev/null || { [ -x "/usr/lib/wine/$1" ] && echo "/usr/lib/wine/$1"; }; }
wine=$(find_tool wine64) || { echo "skipped: wine64 is not installed (scripts/setup installs it)"; exit 77; }
wineserver=$(find_tool wineserver64 || find_tool wineserver) || {
    echo "skipped: the Wine server is not installed"; exit 77; }

# Into a file, not a pipe: the Wine server inherits the output and would hold a pipe open.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { mkdir -p "$WINEPREFIX" && "$wine" wineboot --init; } >"$log" 2>&1; then
    echo "skipped: Wine cannot start here: $(cat "$log")"
    "$wineserver" -k 2>/dev/null
    exit 77
fi
"$wine" "$program"
status=$?
# The server would linger for a few seconds after its last client; this prefix is ours alone.
"$wineserver" -k 2>/dev/null
"$wineserver" -w
exit $status
