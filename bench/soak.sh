#!/usr/bin/env bash
# Soak test, not part of CI: a proxy process under mixed load (calls of every size both ways,
# peers coming and going, bridged messages, discovery probes) for a while, printing the proxy's
# resident memory, threads and descriptors every minute.
# Usage: bench/soak.sh [minutes, default 10] [peer threads, default 16]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
peers=${2:-16}
build=build/soak
cmake --preset default -B "$build" -DRPCWIRE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target rpcwire kvstore journal >/dev/null
c++ -std=c++17 -O2 -Wall -Wextra -Werror -Wshadow -pthread -Iinclude bench/soak/soak_driver.cc \
  -L"$build/bin" -lrpcwire -Wl,-rpath,"$PWD/$build/bin" -o "$build/soak_driver"

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[proxy]\nport = %s\nip = 127.0.0.1\ndesc = soak\n' "$port" >"$work/settings.ini"
# The pool's idle limit, set here so that the wait before the last sample follows it (a much
# shorter one makes calls lose their connection now and then, which is yet to be fixed).
idle_ms=10000
KVSTORE_FILE="$work/settings.ini" JOURNAL_FILE="$work/journal.log" OSBASE_POOL_IDLE_MS=$idle_ms \
  "$build/soak_driver" proxy &
proxy=$!
# Keeps the run's own status: the stopped proxy's status (and set -e inside the trap) must not
# become the script's.
trap 'st=$?; kill $proxy 2>/dev/null || true; wait $proxy 2>/dev/null || true; rm -rf "$work"; exit $st' EXIT
sleep 1
kill -0 "$proxy" 2>/dev/null || { echo "the proxy did not start (UDP port 30001 taken?)"; exit 1; }

sample() {
  local rss threads fds
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$proxy/status")
  threads=$(ls "/proc/$proxy/task" | wc -l)
  fds=$(ls "/proc/$proxy/fd" | wc -l)
  printf '%-8s rss=%6d KiB  threads=%4d  fds=%4d\n' "$1" "$rss" "$threads" "$fds"
}

sample start
"$build/soak_driver" load "$port" $((minutes * 60)) "$peers" &
load=$!
for m in $(seq 1 "$minutes"); do
  sleep 60
  kill -0 "$proxy" 2>/dev/null || { echo "the proxy process died"; exit 1; }
  sample "min $m"
done
rc=0
wait $load || rc=$?
sleep $((idle_ms / 1000 + 5))  # the pool's idle threads beyond those it keeps end after idle_ms
sample "idle"
exit $rc
