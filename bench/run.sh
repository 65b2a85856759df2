#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo), runs every case three times and writes bench/RESULTS.md.
#   bench/run.sh           the full pass (about 10 minutes)
#   bench/run.sh --quick   shorter loops, for a fast check that everything runs
set -uo pipefail

QUICK=""
if [[ "${1:-}" == "--quick" ]]; then QUICK="--quick"; fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
OUT=$ROOT/bench/results
BIN=$BUILD/bin

cmake --preset default -B "$BUILD" -DRPCWIRE_BUILD_BENCH=ON -DRPCWIRE_BUILD_TESTS=OFF \
  -DRPCWIRE_BUILD_TOOLS=OFF > /dev/null || exit 1
cmake --build "$BUILD" || exit 1

mkdir -p "$OUT"
RAW=$OUT/raw.txt
LOG=$OUT/errors.log
: > "$RAW"
: > "$LOG"

# The proxy binds UDP 30001, which only one process on the host may hold: when another one (a
# test suite, say) has it, wait and try again a few times.
run_proxy() {
  for attempt in 1 2 3 4; do
    if timeout 180 "$BIN/proxy_driver" --bin "$BIN" $QUICK "$@" >> "$RAW" 2>> "$LOG"; then
      return 0
    fi
    sleep 10
  done
  echo "FAILED proxy $* run $rep" | tee -a "$LOG"
}

SYSTEMS=""
for s in tcp rpcwire grpc zmq nng; do
  if [[ -x $BIN/bench_server_$s && -f $BIN/bench_tp_$s.so ]]; then SYSTEMS="$SYSTEMS $s"; fi
done
echo "systems:$SYSTEMS"

# Each process bounds its own loops; the timeouts only catch a hung library.
for rep in 1 2 3; do
  for c in latency tput1 tput8 tput64 bulk1m bulk64m; do
    for s in $SYSTEMS; do
      echo "run $rep: $s $c"
      echo "REP $rep" >> "$RAW"
      timeout 180 "$BIN/e2e_driver" --system "$s" --case "$c" --bin "$BIN" $QUICK \
        >> "$RAW" 2>> "$LOG" || echo "FAILED $s $c run $rep" | tee -a "$LOG"
    done
  done
  # One proxy per host (UDP 30001), so these run one at a time.
  for n in 1 16 128; do
    echo "run $rep: proxy $n peers"
    echo "REP $rep" >> "$RAW"
    run_proxy --peers "$n"
  done
  echo "run $rep: proxy 16 peers, every trace journaled"
  echo "REP $rep" >> "$RAW"
  run_proxy --peers 16 --journal-level 6
done

MIN_TIME=0.3
if [[ -n $QUICK ]]; then MIN_TIME=0.05; fi
echo "micro benchmarks"
"$BIN/micro_bench" --benchmark_repetitions=3 --benchmark_min_time=$MIN_TIME \
  --benchmark_format=console --benchmark_out="$OUT/micro.json" --benchmark_out_format=json \
  > /dev/null 2>> "$LOG" || echo "FAILED micro_bench" | tee -a "$LOG"

python3 "$ROOT/bench/report.py" "$RAW" "$OUT/micro.json" "$ROOT/bench/findings.md" \
  ${QUICK:+--quick} > "$ROOT/bench/RESULTS.md"
# The Python binding's small call beside the C client's, in the same run.
python3 "$ROOT/bench/python_latency.py" --bin "$BIN" ${QUICK:+--quick} --markdown \
  >> "$ROOT/bench/RESULTS.md" 2>> "$LOG" || echo "FAILED python_latency" | tee -a "$LOG"
echo "wrote $ROOT/bench/RESULTS.md"
