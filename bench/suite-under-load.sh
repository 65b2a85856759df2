#!/usr/bin/env bash
# Runs the whole test suite several times in a row with one busy loop per processor beside it, and
# prints each run's per-preset summary and a count of failed runs. Not part of CI: it shows that
# the suite holds when the machine is loaded, which a single green run does not.
# Usage: bench/suite-under-load.sh [runs, default 10] [preset ...]   (default presets: check.sh's)
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
shift || true
cores=$(nproc 2>/dev/null || echo 2)
out=build/suite-under-load
mkdir -p "$out"

hogs=()
stop_hogs() { [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null; wait 2>/dev/null; hogs=(); }
trap stop_hogs EXIT
for _ in $(seq "$cores"); do
  # Bounded even if this script is killed without running its trap.
  timeout 6h sh -c 'while :; do :; done' &
  hogs+=($!)
done
echo "==> $runs runs beside $cores busy loops, logs in $out"

failed=0
for i in $(seq "$runs"); do
  log="$out/run-$i.log"
  t0=$(date +%s)
  scripts/check.sh "$@" >"$log" 2>&1
  st=$?
  [ "$st" -eq 0 ] || failed=$((failed + 1))
  echo "--> run $i: exit $st in $(($(date +%s) - t0)) s"
  sed -n '/^==> summary/,$p' "$log" | sed 's/^/    /'
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run)\)' "$log" | sed 's/^/    failed: /'
done
echo "==> $failed of $runs runs failed"
[ "$failed" -eq 0 ]
