#!/usr/bin/env bash
# Many callers on one connection, side by side: rpcwire (and optionally an earlier rpcwire build),
# ZeroMQ and raw TCP in one pass, client and server each pinned to their own four processors.
#   bench/pinned.sh [--quick] [--reps N] [--before BINDIR] [--cases "tput1 tput64 ..."]
# BINDIR is the bin directory of another bench build (an older commit, built the same way); its
# rpcwire figures are reported as "rpcwire-before". Prints RESULT lines to
# bench/results/pinned_raw.txt and a table of medians to standard output.
set -uo pipefail

QUICK=""
REPS=3
BEFORE=""
CASES="latency tput1 tput8 tput64 bulk1m bulk64m"
CLIENT_CPUS=${CLIENT_CPUS:-0-3}
SERVER_CPUS=${SERVER_CPUS:-4-7}
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) QUICK="--quick" ;;
    --reps) REPS=$2; shift ;;
    --before) BEFORE=$2; shift ;;
    --cases) CASES=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
BIN=$BUILD/bin
OUT=$ROOT/bench/results
mkdir -p "$OUT"
RAW=$OUT/pinned_raw.txt
: > "$RAW"
: > "$OUT/pinned_errors.log"

cmake --preset default -B "$BUILD" -DRPCWIRE_BUILD_BENCH=ON -DRPCWIRE_BUILD_TESTS=OFF \
  -DRPCWIRE_BUILD_TOOLS=OFF > /dev/null || exit 1
cmake --build "$BUILD" > /dev/null || exit 1

# With PERF=1 the 64-caller case runs under `perf stat` (client and server together, warm-up
# included), and context switches and system calls per call are reported with the case.
run_one() {  # label system bindir case
  echo "REP $rep" >> "$RAW"
  local wrap=() stat tmp
  stat=$(mktemp)
  if [[ ${PERF:-0} == 1 && $4 == tput64 ]]; then
    wrap=(perf stat -x, -e context-switches,raw_syscalls:sys_enter,task-clock -o "$stat" --)
  fi
  tmp=$(mktemp)
  # The other build's programs find its own libraries first, whatever run path they were
  # linked with (a copied bin directory still points at the tree it was built in).
  BENCH_SERVER_CPUS=$SERVER_CPUS LD_LIBRARY_PATH=$3${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    timeout 180 "${wrap[@]}" taskset -c "$CLIENT_CPUS" \
    "$3/e2e_driver" --system "$2" --case "$4" --bin "$3" $QUICK 2>> "$OUT/pinned_errors.log" |
    sed "s/^RESULT $2 /RESULT $1 /" > "$tmp" || echo "FAILED $1 $4" >&2
  cat "$tmp" >> "$RAW"
  if [[ ${#wrap[@]} -gt 0 && -s $stat ]]; then
    local calls
    calls=$(awk -v l="$1" '$1 == "RESULT" && $2 == l && $4 == "calls" {print $5}' "$tmp")
    if [[ -n $calls ]]; then
      awk -F, -v calls="$calls" -v l="$1" -v c="$4" '
        $3 == "context-switches" {printf "RESULT %s %s perf_ctxsw_per_call %.4g\n", l, c, $1 / calls}
        $3 == "raw_syscalls:sys_enter" {printf "RESULT %s %s perf_syscalls_per_call %.4g\n", l, c, $1 / calls}
        $3 == "task-clock" {printf "RESULT %s %s perf_cpu_us_per_call %.4g\n", l, c, $1 * 1000 / calls}
      ' "$stat" >> "$RAW"
    fi
  fi
  rm -f "$tmp" "$stat"
}

for rep in $(seq 1 "$REPS"); do
  for c in $CASES; do
    echo "run $rep: $c" >&2
    run_one tcp tcp "$BIN" "$c"
    run_one zmq zmq "$BIN" "$c"
    if [[ -n $BEFORE ]]; then run_one rpcwire-before rpcwire "$BEFORE" "$c"; fi
    run_one rpcwire rpcwire "$BIN" "$c"
  done
done

python3 - "$RAW" <<'PY'
import collections, statistics, sys
vals = collections.defaultdict(list)
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) == 5 and p[0] == "RESULT":
        vals[(p[2], p[3], p[1])].append(float(p[4]))
    elif len(p) == 3 and p[0] == "SERVER":
        pass
systems = sorted({k[2] for k in vals}, key=lambda s: ["tcp", "zmq", "rpcwire-before", "rpcwire"].index(s) if s in ["tcp", "zmq", "rpcwire-before", "rpcwire"] else 9)
keys = sorted({(k[0], k[1]) for k in vals})
print("| case | figure | " + " | ".join(systems) + " |")
print("|---|---|" + "---|" * len(systems))
for c, n in keys:
    cells = []
    for s in systems:
        v = vals.get((c, n, s))
        cells.append("%.4g" % statistics.median(v) if v else "–")
    print("| %s | %s | %s |" % (c, n, " | ".join(cells)))
PY
