#!/usr/bin/env bash
# A five-minute tour of rpcwire on this host: a proxy, discovery, a call, the message bridge.
#
# Usage: scripts/demo.sh          (from anywhere; installs cmake, Ninja and g++ when missing, as
#                                  root or through sudo, and builds the library, the command and
#                                  the examples without the test suite)
#
# Everything stops before the script exits. The proxy's built-in settings are port 9999,
# description "Local" and ip 0.0.0.0 (all interfaces), so the demo gives it a settings file of its
# own with ip 127.0.0.1 and the port (9999 when that is free, else a free one): its TCP port takes
# calls on 127.0.0.1 only. Discovery is another matter: its UDP port 30001 is bound on every
# interface, as a proxy's always is, and answers a probe sent to any of this host's addresses,
# advertising 127.0.0.1 and the port. What limits who gets answers (and who may connect) is the
# setting allow, which the demo sets to 127.0.0.1: a probe from another host is not answered. Your own settings file (~/.config/rpcwire/rpcwire.ini)
# is neither read nor written. RPCWIRE_DEMO_BUILD_DIR picks another build directory (default
# build/demo, apart from the test builds of scripts/check.sh).
# Exits 0 when every step worked, non-zero at the first that did not.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${RPCWIRE_DEMO_BUILD_DIR:-build/demo}
step_timeout=15 # seconds; no single step may take longer, whatever goes wrong
pids=()
work=""

say() { printf '==> %s\n' "$*"; }
indent() { sed 's/^/    /'; }
die() {
  printf '!! %s\n' "$*" >&2
  exit 1
}

cleanup() {
  local status=$?
  # Only the processes this script started, by their ids.
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ -n "$work" ] && [ -f "$work/proxy.log" ]; then
    printf '!! the proxy'"'"'s last traces (%s):\n' "$work/proxy.log" >&2
    tail -n 20 "$work/proxy.log" | indent >&2
    cat "$work/proxy.err" 2>/dev/null | indent >&2
  fi
  [ -n "$work" ] && rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- build ---------------------------------------------------------------------------------
scripts/deps.sh --build-only
mkdir -p build
build_log=build/demo-build.log
: >"$build_log"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # No test suite: the demo needs neither GoogleTest nor the time to build the tests.
  say "configuring $build_dir (cmake --preset default, tests off; log in $build_log)"
  cmake --preset default -B "$build_dir" -DRPCWIRE_BUILD_TESTS=OFF >"$build_log" 2>&1 || {
    tail -n 30 "$build_log" >&2
    die "configuring failed"
  }
fi
say "building the libraries, the rpcwire command and the examples in $build_dir"
# Ninja's "[n/m]" lines show the progress: on one line in a terminal, every tenth step otherwise.
set +e
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" 2>&1 | tee -a "$build_log" | while IFS= read -r line; do
  case "$line" in
  \[*/*\]*)
    if [ -t 1 ]; then
      printf '\r    %-76.76s' "$line"
    else
      n=${line#[}
      n=${n%%/*}
      [ $((n % 10)) -eq 0 ] && printf '    %.76s\n' "$line"
    fi
    ;;
  esac
done
build_status=${PIPESTATUS[0]}
set -e
[ -t 1 ] && printf '\r%-80s\r' ''
if [ "$build_status" -ne 0 ]; then
  grep -E 'error|FAILED' "$build_log" | tail -n 20 >&2 || true
  die "the build failed (full log: $build_log)"
fi
rpcwire=$build_dir/bin/rpcwire
[ -x "$rpcwire" ] || die "no $rpcwire after the build"
say "built: $("$rpcwire" --version)"

start=$(date +%s%N)
work=$(mktemp -d "${TMPDIR:-/tmp}/rpcwire-demo.XXXXXX")

# ---- settings --------------------------------------------------------------------------------
# Discovery has one fixed UDP port (30001), so only one proxy fits on a host.
if timeout "$step_timeout" "$rpcwire" discover --timeout 300 >"$work/pre.out" 2>/dev/null; then
  indent <"$work/pre.out" >&2
  die "a proxy already runs on this host (it answers on UDP 30001); stop it and try again"
fi

port_in_use() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
port=9999
if port_in_use "$port"; then
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    port_in_use "$port" || break
  done
  port_in_use "$port" && die "found no free TCP port on 127.0.0.1"
  say "port 9999 is taken on 127.0.0.1; the demo's proxy uses $port instead"
fi
address=127.0.0.1:$port
cat >"$work/proxy.ini" <<EOF
; The demo's proxy settings: calls on loopback only, and only this host admitted (allow), which
; is also what keeps discovery (UDP 30001, bound on every interface) from answering other hosts.
; Without this file the proxy would use the built-in defaults: port 9999 on every interface
; (ip 0.0.0.0), everyone admitted.
[proxy]
ip = 127.0.0.1
port = $port
desc = rpcwire demo
allow = 127.0.0.1
EOF
say "settings: [proxy] ip = 127.0.0.1, port = $port, desc = rpcwire demo, allow = 127.0.0.1 (a temporary file)"
say "calls reach it on 127.0.0.1 only; discovery listens on UDP 30001 on every interface, and allow = 127.0.0.1 keeps it from answering other hosts"

# ---- 1. the proxy -------------------------------------------------------------------------------
"$rpcwire" proxy --config "$work/proxy.ini" --log "$work/proxy.log" --level 5 \
  --register-echo --register-peers >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!
pids+=("$proxy_pid")
for _ in $(seq 100); do
  grep -q '^proxy started' "$work/proxy.out" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "^proxy started on $address" "$work/proxy.out" || {
  cat "$work/proxy.out" "$work/proxy.err" | indent >&2
  die "the proxy did not start"
}
say "proxy started on $address (pid $proxy_pid): rpcwire proxy --config ... --register-echo --register-peers"
indent <"$work/proxy.out"

# ---- 2. discovery ------------------------------------------------------------------------------
say "a client discovers it over UDP: rpcwire discover"
timeout "$step_timeout" "$rpcwire" discover --timeout 2000 >"$work/discover.out" || die "discovery found nothing"
indent <"$work/discover.out"
grep -Eq "rpcwire demo +127\.0\.0\.1 +$port " "$work/discover.out" || die "discovery did not report port $port"

# ---- 3. a call -------------------------------------------------------------------------------
say "calling the registered function echo: rpcwire call $address echo i32:7 str:hello hex:0a0b"
timeout "$step_timeout" "$rpcwire" call "$address" echo i32:7 str:hello hex:0a0b >"$work/call.out" ||
  die "the call failed"
indent <"$work/call.out"
grep -q 'reply 2: text "hello"' "$work/call.out" || die "echo did not answer with its parameters"

say "calling a function nobody registered: rpcwire call $address no_such_function"
if timeout "$step_timeout" "$rpcwire" call "$address" no_such_function 2>"$work/nosuch.err"; then
  die "a call of an unregistered function succeeded"
else
  echo "    (exit status $?) $(cat "$work/nosuch.err")"
fi

# ---- 4. the message bridge ------------------------------------------------------------------
say "subscribing in the background: rpcwire subscribe $address --count 1"
"$rpcwire" subscribe "$address" --count 1 --timeout 10000 >"$work/sub.out" 2>"$work/sub.err" &
sub_pid=$!
pids+=("$sub_pid")
for _ in $(seq 100); do
  grep -q '^subscribed' "$work/sub.out" 2>/dev/null && break
  kill -0 "$sub_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^subscribed' "$work/sub.out" || {
  cat "$work/sub.err" | indent >&2
  die "the subscriber did not subscribe"
}
indent <"$work/sub.out"

say "the connected peers (the subscriber, and this call itself): rpcwire call $address peers"
timeout "$step_timeout" "$rpcwire" call "$address" peers >"$work/peers.out" || die "peers failed"
indent <"$work/peers.out"

say "sending a message: rpcwire send-message $address \"hello from the demo\" 42"
timeout "$step_timeout" "$rpcwire" send-message "$address" "hello from the demo" 42 | indent ||
  die "send-message failed"
sub_status=0
for _ in $(seq 100); do kill -0 "$sub_pid" 2>/dev/null || break; sleep 0.1; done
wait "$sub_pid" || sub_status=$?
grep -q '^message: hello from the demo 42$' "$work/sub.out" || die "the subscriber got no message"
[ "$sub_status" -eq 0 ] || die "the subscriber exited with status $sub_status"
say "the subscriber got it and left: $(grep '^message:' "$work/sub.out")"

# ---- 5. stop -----------------------------------------------------------------------------------
sleep 0.3 # one more turn of the proxy's 200 ms peer poll, so it reports the subscriber leaving
say "stopping the proxy with SIGTERM"
kill -TERM "$proxy_pid"
proxy_status=0
for _ in $(seq 100); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
wait "$proxy_pid" || proxy_status=$?
pids=()
[ "$proxy_status" -eq 0 ] || die "the proxy exited with status $proxy_status"
say "what the proxy printed while it ran (peers as they came and went):"
# What came after the start lines, which were shown when it started.
sed '1,/^stop with Ctrl-C$/d' "$work/proxy.out" | indent
grep -q '^proxy stopped' "$work/proxy.out" || die "the proxy did not stop cleanly"

elapsed=$((($(date +%s%N) - start) / 1000000))
say "the examples (C programs on the public headers) are in $build_dir/bin: $(cd "$build_dir/bin" && ls echo_server echo_client proxy_service discover_client subscriber | tr '\n' ' ')"
say "demo finished in $((elapsed / 1000)).$((elapsed % 1000 / 100)) s: every step worked, nothing left running"
