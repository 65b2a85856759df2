#!/usr/bin/env bash
# Event-loop benchmark, not part of the CMake build or CI: builds the echo servers (Asio in four
# setups, a minimal epoll loop, a poll loop, and the library's own poller: poller_server over
# src/loop) and the client driver straight with c++, then runs
# each server against 1, 64, 1,000 and 10,000 connections (at most 64 of them active) in a private
# network namespace, RUNS times interleaved, and prints the medians as a table.
#   bench/loop/run.sh            Linux servers
#   bench/loop/run.sh windows    the Asio, WSAPoll and library-poller servers cross-built with
#                                MinGW, run under Wine (the poller both ways: completion port, WSAPoll)
# Needs root (unshare -n), libasio-dev, python3; for windows also g++-mingw-w64-x86-64-posix, wine64.
# Environment: RUNS (3), SECONDS_PER_RUN (3), CONNS ("1 64 1000 10000"; windows "1 64 1000"),
# IO_THREADS (2), CLIENT_THREADS (2).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/loopbench
mode=${1:-linux}

if [ "${2:-}" != --inside ]; then
  mkdir -p "$out"
  flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Wshadow)
  c++ "${flags[@]}" -pthread bench/loop/client.cc -o "$out/client"
  if [ "$mode" = windows ]; then
    # The cross compiler must not see the rest of /usr/include: a folder with only Asio in it,
    # taken as system headers (Asio's Windows parts do not pass -Wshadow).
    mkdir -p "$out/asio-include"
    ln -sfn /usr/include/asio.hpp "$out/asio-include/asio.hpp"
    ln -sfn /usr/include/asio "$out/asio-include/asio"
    mingw=(x86_64-w64-mingw32-g++-posix "${flags[@]}" -D_WIN32_WINNT=0x0601)
    "${mingw[@]}" -DASIO_STANDALONE -isystem "$out/asio-include" bench/loop/asio_server.cc \
      -o "$out/asio_server.exe" -static -lws2_32 -lmswsock
    "${mingw[@]}" bench/loop/poll_server.cc -o "$out/poll_server.exe" -static -lws2_32
    "${mingw[@]}" -Isrc bench/loop/poller_server.cc src/loop/win_poller.cc src/loop/win_afd_poller.cc \
      -o "$out/poller_server.exe" -static -lws2_32
  else
    c++ "${flags[@]}" -pthread -DASIO_STANDALONE bench/loop/asio_server.cc -o "$out/asio_server"
    c++ "${flags[@]}" -pthread bench/loop/epoll_server.cc -o "$out/epoll_server"
    c++ "${flags[@]}" -pthread bench/loop/poll_server.cc -o "$out/poll_server"
    c++ "${flags[@]}" -pthread -Isrc bench/loop/poller_server.cc src/loop/posix_poller.cc \
      -o "$out/poller_server"
  fi
  exec unshare -n "$0" "$mode" --inside
fi

# From here on inside the private network namespace: nobody else's ports, a fixed one is fine.
ip link set lo up
ulimit -n 20000
runs=${RUNS:-3}
seconds=${SECONDS_PER_RUN:-3}
io=${IO_THREADS:-2}
cthreads=${CLIENT_THREADS:-2}
port=7001
results="$out/results-$mode.txt"
: >"$results"
life=$((seconds + 240))  # each server ends by itself after this, whatever the client does

if [ "$mode" = windows ]; then
  conns=${CONNS:-1 64 1000}
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d)
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver=/usr/lib/wine/wineserver64
  # wineserver owns Wine's sockets, so it has to live in this namespace: started here, warmed once.
  "$wineserver" -p
  trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
  servers=("asio-shared-read|/usr/lib/wine/wine64 $out/asio_server.exe $port $io $life shared read"
    "asio-perthread-read|/usr/lib/wine/wine64 $out/asio_server.exe $port $io $life per-thread read"
    "asio-perthread-wait|/usr/lib/wine/wine64 $out/asio_server.exe $port $io $life per-thread wait"
    "wsapoll|/usr/lib/wine/wine64 $out/poll_server.exe $port $io $life"
    "rpcwire-afd|/usr/lib/wine/wine64 $out/poller_server.exe $port $io $life"
    "rpcwire-wsapoll|env RPCWIRE_POLLER=wsapoll /usr/lib/wine/wine64 $out/poller_server.exe $port $io $life")
else
  conns=${CONNS:-1 64 1000 10000}
  servers=("asio-shared-read|$out/asio_server $port $io $life shared read"
    "asio-shared-wait|$out/asio_server $port $io $life shared wait"
    "asio-perthread-read|$out/asio_server $port $io $life per-thread read"
    "asio-perthread-wait|$out/asio_server $port $io $life per-thread wait"
    "epoll|$out/epoll_server $port $io $life"
    "poll|$out/poll_server $port $io $life"
    "rpcwire-epoll|$out/poller_server $port $io $life")
fi

# Under Wine every socket call goes through wineserver, whose CPU time is not the server's own:
# the wineserver of this namespace (ours alone) is sampled around each client run too.
wineserver_cpu_us() {
  local me p
  me=$(readlink /proc/self/ns/net)
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$me" ] || continue
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000 / hz }' "$p/stat"
    return
  done
  echo 0
}

log=$(mktemp)
for run in $(seq 1 "$runs"); do
  for c in $conns; do
    for s in "${servers[@]}"; do
      name=${s%%|*}
      read -ra cmd <<<"${s#*|}"  # the command's words (no word holds a space)
      : >"$log"
      timeout $((life + 10)) "${cmd[@]}" </dev/null >"$log" 2>&1 &
      srv=$!
      for _ in $(seq 1 100); do grep -q listening "$log" && break; sleep 0.1; done
      if ! grep -q listening "$log"; then
        echo "$name: the server did not start: $(cat "$log")" >&2
        kill "$srv" 2>/dev/null || true
        wait "$srv" 2>/dev/null || true
        continue
      fi
      load=$(cut -d' ' -f1 /proc/loadavg)
      ws0=0
      [ "$mode" = windows ] && ws0=$(wineserver_cpu_us)
      if line=$(timeout $((seconds + 200)) "$out/client" $port "$c" 64 "$seconds" "$cthreads"); then
        extra=""
        if [ "$mode" = windows ]; then
          # Setup included, so an upper bound of wineserver's share of each measured call.
          calls=$(sed 's/.* calls=\([0-9]*\) .*/\1/' <<<"$line")
          extra=" wineserver_cpu_us_per_call_max=$(awk -v a="$(wineserver_cpu_us)" -v b="$ws0" \
            -v c="$calls" 'BEGIN { printf "%.1f", (a - b) / (c > 0 ? c : 1) }')"
        fi
        echo "server=$name run=$run load=$load $line$extra" | tee -a "$results"
      else
        echo "server=$name run=$run conns=$c FAILED (status $?)" | tee -a "$results"
      fi
      # The client's quit frame ends the server; the bound above covers a client that failed.
      timeout 30 tail --pid="$srv" -f /dev/null || kill "$srv" 2>/dev/null || true
      wait "$srv" 2>/dev/null || true
    done
  done
done
rm -f "$log"
python3 bench/loop/summarize.py "$results" "$([ "$mode" = windows ] && echo wsapoll || echo epoll)"
