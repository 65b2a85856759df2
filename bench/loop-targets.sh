#!/usr/bin/env bash
# The proxy at 1, 128, 1,000 and 10,000 peers and the hostile peers that never read or claim huge
# frames, in one pass: builds what it needs (RelWithDebInfo, the default preset), runs every step
# in a network namespace of its own with 20,000 descriptors, each step under `timeout`, and writes
# build/loop-targets/results.md (a table) beside raw.txt (every line the programs printed).
#
#   bench/loop-targets.sh [--quick] [--peers "1 128 1000 10000"] [--jobs N]
#
# Run as root (the namespace). A run that hangs ends at its own limit and is reported as "hung: K
# peers unanswered"; the step timeouts (90, 90, 96, 150 and 180 s) bound the whole pass to under
# 10 minutes after the build. On 15 loaded processors a pass took 1.5 to 2.5 minutes on the tree
# whose 1,000 and 10,000 peers hang. --quick calls for 1 s instead of 3 s.
set -uo pipefail

QUICK=""
PEERS="1 128 1000 10000"
JOBS=4
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) QUICK="--quick" ;;
    --peers) PEERS=$2; shift ;;
    --jobs) JOBS=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/loop-targets
BUILD=$OUT/build
BIN=$BUILD/bin
RAW=$OUT/raw.txt
HOSTILE=$OUT/hostile.md
ERRORS=$OUT/errors.log

# ---- Inside the namespace: the runs. ----------------------------------------------------------
if [[ "${LOOP_TARGETS_INSIDE:-}" == 1 ]]; then
  ip link set lo up || { echo "cannot bring up lo in the namespace" >&2; exit 1; }
  # 10,000 peers take 10,000 descriptors in the driver and as many in the proxy.
  ulimit -Hn 20000 2>/dev/null
  ulimit -n 20000 || echo "ulimit -n 20000 refused: $(ulimit -n) descriptors" | tee -a "$ERRORS"
  echo "STEP descriptors $(ulimit -n)" >> "$RAW"
  for n in $PEERS; do
    # The driver bounds itself (30 s + 6 ms a peer to be served once, the calling time plus 10 s
    # for every call to return); the timeout only catches a driver that is stuck itself.
    limit=$(( 30 + n * 6 / 1000 + 60 ))
    echo "proxy_driver --peers $n (limit ${limit} s)"
    echo "STEP proxy $n" >> "$RAW"
    start=$(date +%s%N)
    timeout -k 10 "$limit" "$BIN/proxy_driver" --peers "$n" --bin "$BIN" $QUICK \
      >> "$RAW" 2>> "$ERRORS"
    rc=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    printf 'STEP proxy %s rc %s seconds %d.%d\n' "$n" "$rc" $((ms / 1000)) $((ms % 1000 / 100)) >> "$RAW"
    [[ $rc == 124 || $rc == 137 ]] && echo "proxy_driver --peers $n killed by timeout" >> "$ERRORS"
  done
  echo "hostile_harness: never read 9, never read 100, claimed length trickled"
  echo "STEP hostile" >> "$RAW"
  timeout -k 10 180 "$BIN/hostile_harness" --rpcwire "$BIN/rpcwire" \
    --only "never read 9,never read 100,claimed length trickled" > "$HOSTILE" 2>> "$ERRORS"
  echo "STEP hostile rc $?" >> "$RAW"
  sed 's/^/HOSTILE /' "$HOSTILE" >> "$RAW"
  exit 0
fi

# ---- Outside: build, then the namespace. ------------------------------------------------------
mkdir -p "$OUT"
echo "building in $BUILD"
cmake --preset default -B "$BUILD" -DRPCWIRE_BUILD_BENCH=ON -DRPCWIRE_BUILD_TESTS=OFF \
  -DRPCWIRE_BUILD_TOOLS=ON > "$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target proxy_driver bench_server_proxy hostile_harness \
  rpcwire_cli >> "$OUT/build.log" 2>&1 || { tail -50 "$OUT/build.log"; exit 1; }

: > "$RAW"
: > "$ERRORS"
{
  echo "STEP commit $(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD -- src platform include || echo "+changes")"
  echo "STEP date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "STEP processors $(nproc)"
  echo "STEP load_before $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "STEP pid_max $(cat /proc/sys/kernel/pid_max)"
} >> "$RAW"
# A network namespace of its own: the proxy's UDP 30001 and the ports do not meet any other
# proxy or test on the host. A PID namespace too, so that whatever a killed step leaves behind
# ends with the namespace.
timeout -k 10 900 unshare --net --pid --fork --kill-child --mount-proc \
  env LOOP_TARGETS_INSIDE=1 bash "$0" $QUICK --peers "$PEERS" --jobs "$JOBS"
echo "STEP load_after $(cut -d' ' -f1-3 /proc/loadavg)" >> "$RAW"

python3 - "$RAW" "$OUT/results.md" <<'EOF'
import re, sys
raw, out = sys.argv[1], sys.argv[2]
steps, res, hung, failed, rcs, hostile = {}, {}, {}, {}, {}, []
for line in open(raw):
    line = line.rstrip("\n")
    p = line.split()
    if not p:
        continue
    if p[0] == "STEP" and len(p) >= 3 and p[1] != "proxy" and p[1] != "hostile":
        steps[p[1]] = " ".join(p[2:])
    elif p[0] == "STEP" and p[1] == "proxy" and len(p) >= 5 and p[3] == "rc":
        rcs[int(p[2])] = (int(p[4]), p[6] if len(p) > 6 else "?")
    elif p[0] == "RESULT" and p[1] == "proxy":
        n = int(re.sub(r"\D", "", p[2]) or 0)
        res.setdefault(n, {})[p[3]] = float(p[4])
    elif p[0] == "HUNG":
        hung[int(re.sub(r"\D", "", p[1]))] = line.split(":", 1)[1].strip()
    elif p[0] == "FAILED":
        failed[int(re.sub(r"\D", "", p[1]))] = line.split(":", 1)[1].strip()
    elif p[0] == "HOSTILE":
        hostile.append(line[len("HOSTILE "):])

def f(r, k, fmt="{:.0f}"):
    return fmt.format(r[k]) if k in r else "-"

w = []
w.append("# Event-loop targets: proxy peers and hostile peers")
w.append("")
w.append(f"Commit {steps.get('commit', '?')}, {steps.get('date', '?')}; "
         f"{steps.get('processors', '?')} processors, load average {steps.get('load_before', '?')} "
         f"before and {steps.get('load_after', '?')} after; {steps.get('descriptors', '?')} "
         f"descriptors; pid_max {steps.get('pid_max', '?')}.")
w.append("")
w.append("## Proxy (`bench/e2e/proxy_driver`, proxy process `bench_server_proxy`)")
w.append("")
w.append("N peers (threads of the driver, one channel each) connect at once and make a first echo "
         "call (16 bytes, checked byte for byte), wait idle, then all call in a loop. First call: "
         "from create_rpcwire to the first answered call. Proxy figures from /proc/PID of the "
         "proxy: threads are its task entries; idle figures with every peer connected and idle, "
         "per peer the growth over the proxy before any peer, divided by N.")
w.append("")
w.append("| peers | outcome | first call median (ms) | slowest (ms) | calls/s, all calling | "
         "unanswered | failed or wrong calls | proxy threads idle | peak | RSS idle (MiB) | "
         "address space idle (MiB) | per idle peer RSS (KiB) | per idle peer address space (KiB) "
         "| run (s) |")
w.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for n in sorted(set(res) | set(rcs)):
    r = res.get(n, {})
    rc, secs = rcs.get(n, (None, "?"))
    if n in hung:
        outcome = "hung: " + hung[n]
    elif n in failed:
        outcome = "failed: " + failed[n]
    elif rc == 0:
        outcome = "finished"
    elif rc in (124, 137):
        outcome = "killed by timeout"
    else:
        outcome = f"exit {rc}"
    if "peers_not_started" in r:
        outcome += f"; {r['peers_not_started']:.0f} peer threads not started"
    unanswered = r.get("calls_unanswered", r.get("peers_unanswered"))
    wrong = (f"{r.get('calls_failed', 0) + r.get('calls_wrong', 0):.0f}"
             if "calls_failed" in r else "-")
    mib = lambda k: f"{r[k] / 1024:.0f}" if k in r else "-"
    threads_idle = f(r, "proxy_threads_idle")
    if threads_idle == "-" and "proxy_threads_at_hang" in r:
        threads_idle = f"({r['proxy_threads_at_hang']:.0f} at the hang)"
    w.append(f"| {n} | {outcome} | {f(r, 'connect_first_call_ms_median', '{:.1f}')} | "
             f"{f(r, 'connect_first_call_ms_max', '{:.1f}')} | {f(r, 'calls_per_s')} | "
             f"{'-' if unanswered is None else f'{unanswered:.0f}'} | {wrong} | "
             f"{threads_idle} | {f(r, 'proxy_threads_max')} | {mib('proxy_rss_kb')} | "
             f"{mib('proxy_vm_kb')} | {f(r, 'proxy_rss_per_peer_kb', '{:.1f}')} | "
             f"{f(r, 'proxy_vm_per_peer_kb', '{:.0f}')} | {secs} |")
w.append("")
w.append("## Hostile peers (`bench/hostile/hostile_harness`, proxy process `rpcwire proxy "
         "--register-echo`)")
w.append("")
w.append("\"well-behaved\": a new connection every 100 ms, one echo call on it (3 s limit); "
         "\"steady caller\": one connection opened before the attack, a call every 100 ms "
         "(3 s limit; 60 tries in 6 s when all are answered, 2 when none is). Address-space rise: "
         "the peak during the attack over the proxy's size just before it.")
w.append("")
w.extend(hostile if hostile else ["(no hostile figures: see errors.log)"])
w.append("")
open(out, "w").write("\n".join(w) + "\n")
EOF
echo "results: $OUT/results.md (raw lines: $RAW, errors: $ERRORS)"
cat "$OUT/results.md"
