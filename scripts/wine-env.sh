#!/usr/bin/env bash
# Runs a command with a warm private Wine prefix: one persistent wineserver for the whole run
# (starting one per test costs seconds, and ctest can hang on helper processes without it).
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
"$@"
