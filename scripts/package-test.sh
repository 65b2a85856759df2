#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, uses it as a user would and
# removes it again: `rpcwire --version`, `rpcwire discover --help`, the manual page, the README's
# C example built with pkg-config, a CMake project with find_package, the service unit checked by
# systemd-analyze and its command stopped with SIGTERM.
#
# Usage: scripts/package-test.sh     (as root or through sudo; Debian 12. Refuses to run when a
#                                     package named rpcwire is installed already, to leave it be.)
# Uses TCP port 9999 and UDP port 30001 on 127.0.0.1 for a moment (the service's settings).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '==> %s\n' "$*"; }
die() {
  printf '!! %s\n' "$*" >&2
  exit 1
}

scripts/deps.sh --package
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if dpkg-query -W -f='${Status}' rpcwire 2>/dev/null | grep -q "install ok installed"; then
  die "a package named rpcwire is installed already; remove it first (apt-get remove rpcwire)"
fi

build=build/package
say "building $build (Release, prefix /usr, no tests) and packing it with cpack -G DEB"
cmake --preset default -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DRPCWIRE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -f "$build"/packages/rpcwire_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
debs=("$build"/packages/rpcwire_*.deb)
[ -f "${debs[0]}" ] || die "cpack made no rpcwire_*.deb"
deb=$(realpath "${debs[0]}")
say "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"

work=$(mktemp -d "${TMPDIR:-/tmp}/rpcwire-package.XXXXXX")
proxy_pid=""
cleanup() {
  local status=$?
  [ -n "$proxy_pid" ] && kill -KILL "$proxy_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' rpcwire 2>/dev/null | grep -q "install ok installed"; then
    say "removing the package"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove --purge -y -qq rpcwire >/dev/null ||
      status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

say "apt-get install ./$(basename "$deb")"
(cd "$(dirname "$deb")" &&
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "./$(basename "$deb")" >/dev/null)

version=$(/usr/bin/rpcwire --version)
say "rpcwire --version: $version"
[[ "$version" =~ ^rpcwire\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || die "unexpected version line"
/usr/bin/rpcwire discover --help >"$work/help.out" || die "rpcwire discover --help failed"
grep -q '^Usage: rpcwire discover' "$work/help.out" || die "no usage from discover --help"
say "rpcwire discover --help: $(head -n 1 "$work/help.out")"

page=$(man -w rpcwire) || die "man finds no rpcwire(1)"
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || die "man warns about $page: $warnings"
say "manual page: $page, renders without warnings"

# The TLS engine is loaded by name at run time, so nothing fails at install when it is missing:
# look for it, and for the OpenSSL it needs, the package's dependencies must have brought.
engine=$(dpkg -L rpcwire | grep '/rpcwire/libtlsengine\.so$') || die "the package holds no libtlsengine.so"
! ldd "$engine" | grep -q 'not found' || die "$engine misses a library: $(ldd "$engine" | grep 'not found')"
say "TLS engine: $engine, its libraries found"

say "building the README's C example with pkg-config against the package"
sed -n '/^```c$/,/^```$/p' README.md | sed '1d;$d' >"$work/example.c"
[ -s "$work/example.c" ] || die "no C example in README.md"
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
cc -Wall -Wextra -Werror "$work/example.c" $(pkg-config --cflags --libs rpcwire) -o "$work/example"
out=$("$work/example")
[ "$out" = "2 + 40 = 42" ] || die "the README example printed '$out'"
say "README example: $out"

say "building a CMake project with find_package(rpcwire CONFIG) against the package"
cmake -S tests/install/consumer -B "$work/consumer" -G Ninja >/dev/null
cmake --build "$work/consumer" >/dev/null
printf '[proxy]\nip = 127.0.0.1\nport = 9998\ndesc = installed\n' >"$work/consumer.ini"
KVSTORE_FILE="$work/consumer.ini" JOURNAL_FILE="$work/consumer.log" JOURNAL_LEVEL=5 \
  timeout 60 "$work/consumer/consumer" 9998 || die "the find_package consumer failed"

unit=/usr/lib/systemd/system/rpcwire-proxy.service
[ -f "$unit" ] || die "no $unit"
[ -f /etc/rpcwire/rpcwire.ini ] || die "no /etc/rpcwire/rpcwire.ini"
systemd-analyze verify "$unit" || die "systemd-analyze rejects $unit"
[ ! -e /etc/systemd/system/multi-user.target.wants/rpcwire-proxy.service ] ||
  die "the service was enabled by the installation"
grep -q '^Restart=on-failure$' "$unit" || die "the unit does not restart on failure"
say "systemd-analyze verify $unit: accepted; installed, not enabled"

# The unit's own command line, as systemd would run it, stopped the way systemd stops it.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
# shellcheck disable=SC2086 # the command line is split into words as systemd splits it
$exec_start >"$work/service.out" 2>"$work/service.err" &
proxy_pid=$!
for _ in $(seq 100); do
  grep -q '^proxy started' "$work/service.out" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^proxy started on 127.0.0.1:9999' "$work/service.out" ||
  die "the service's command did not start: $(cat "$work/service.out" "$work/service.err")"
kill -TERM "$proxy_pid"
status=0
for _ in $(seq 200); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
wait "$proxy_pid" || status=$?
proxy_pid=""
[ "$status" -eq 0 ] || die "the service's command exited $status on SIGTERM"
grep -q '^proxy stopped' "$work/service.out" || die "the service's command did not stop cleanly"
say "service command: $exec_start; started on 127.0.0.1:9999, stopped on SIGTERM with status 0"

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove --purge -y -qq rpcwire >/dev/null
[ ! -e /usr/bin/rpcwire ] || die "/usr/bin/rpcwire is still there after the removal"
say "removed again; the package test passed"
