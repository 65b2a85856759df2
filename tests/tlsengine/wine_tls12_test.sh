#!/usr/bin/env bash
# The engine's client side after the hello, against an OpenSSL server on the host: the judgement
# of the server's certificate (CA, name or address, dates), records both ways and the close.
# Wine's SChannel speaks TLS 1.2 at most, so the client here is a build of the engine for the
# tests that also speaks 1.2; everything but the protocol version is the engine's own code.
# Usage: wine_tls12_test.sh CERT_DIR PORT CLIENT_EXE EMULATOR...
set -uo pipefail
certs=$1 port=$2 client=$3
shift 3
emulator=("$@")
command -v openssl >/dev/null || { echo "the openssl command is missing"; exit 1; }
work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

# case DESCRIPTION SERVER_CERT CA NAME EXPECTED_RC EXPECTED_WORDS
case_() {
  local what=$1 server=$2 ca=$3 name=$4 want_rc=$5 words=$6
  openssl s_server -quiet -rev -tls1_2 -accept "127.0.0.1:$port" -cert "$certs/$server.pem" \
    -key "$certs/$server.key" -naccept 1 </dev/null >"$work/server.log" 2>&1 &
  server_pid=$!
  # Bounded wait for the server to listen.
  for _ in $(seq 200); do
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  local line
  line=$(timeout 60 "${emulator[@]}" "$client" "$port" "$certs/$ca.pem" "$name" 10000 | tr -d '\r')
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
  local ok=1
  [[ "$line" == "rc=$want_rc "* ]] || ok=0
  [[ "$line" == *"$words"* ]] || ok=0
  if [ $ok -eq 1 ]; then
    echo "ok: $what: $line"
  else
    echo "FAILED: $what: wanted rc=$want_rc and '$words', got: $line"
    failures=$((failures + 1))
  fi
}

case_ "by name" server ca localhost 0 "peer=localhost version=303 echo=ok reason="
case_ "by address" server ca 127.0.0.1 0 "peer=127.0.0.1 version=303 echo=ok"
case_ "another name" other-name ca localhost -16 \
  "reason=name mismatch: the server's certificate (/CN=elsewhere.test) does not show localhost"
case_ "another address" server ca 127.0.0.2 -16 "does not show 127.0.0.2 among its"
case_ "expired" expired ca localhost -17 \
  "is expired: valid 2020-01-01 00:00:00 UTC to 2020-01-31 00:00:00 UTC"
case_ "unknown CA" server other-ca localhost -15 \
  "reason=unknown CA: the server's certificate (/CN=localhost) does not chain to a trusted CA"
if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
