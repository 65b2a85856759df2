#!/usr/bin/env bash
# Makes a small certificate authority and the certificates a secure proxy and its clients need
# for trying TLS out and for the tests: nothing here is fit for production.
# Usage: scripts/make-test-ca.sh DIR
#
# In DIR (created when missing; files already there are replaced):
#   ca.pem                 the CA that signs everything below (its key: ca.key)
#   server.pem/.key        the proxy's certificate: CN=localhost, SAN DNS:localhost, IP:127.0.0.1
#   client.pem/.key        a client certificate: CN=rpcwire-client, SAN DNS:rpcwire-client
#   expired.pem/.key       like server.pem, but valid only in January 2020
#   future.pem/.key        like server.pem, but valid only in 2099 (not yet valid)
#   other-name.pem/.key    signed by ca.pem for another host: DNS:elsewhere.test, IP:127.0.0.2
#   other-ca.pem           a second CA that signed none of the above (its key: other-ca.key)
#   other-client.pem/.key  a client certificate signed by other-ca.pem
#   expired-client.pem/.key  like client.pem, but valid only in January 2020
# Every key is an EC P-256 key, mode 0600: the TLS library refuses a key that others can read.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/make-test-ca.sh DIR" >&2
  exit 2
fi
if ! command -v openssl >/dev/null; then
  echo "error: the openssl command is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
# Keys are born private, not chmod-ed after a window in which others could read them.
umask 077
work=$(mktemp -d ./.make-test-ca.XXXXXX)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# ca NAME CN: a self-signed CA valid for ten years.
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}

# leaf NAME ISSUER CN SAN USAGE [START END]: a certificate signed by ISSUER, valid for two years
# or from START to END (openssl's YYYYMMDDHHMMSSZ form).
leaf() {
  local name=$1 issuer=$2 cn=$3 san=$4 usage=$5
  key "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$cn" -out "$work/$name.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=$usage" "subjectAltName=$san" >"$work/$name.ext"
  if [ $# -eq 5 ]; then
    openssl x509 -req -in "$work/$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
      -CAcreateserial -CAserial "$work/$issuer.srl" -days 730 -sha256 \
      -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
    return
  fi
  # `openssl x509` cannot date a certificate in the past; `openssl ca` can, given its database.
  : >"$work/index.txt"
  printf '%s\n' "[ca]" "default_ca=test" "[test]" "database=$work/index.txt" \
    "new_certs_dir=$work" "serial=$work/serial" "default_md=sha256" "policy=any" \
    "unique_subject=no" "[any]" "commonName=supplied" >"$work/ca.cnf"
  echo 1000 >"$work/serial"
  openssl ca -batch -config "$work/ca.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
    -startdate "$6" -enddate "$7" -extfile "$work/$name.ext" -notext \
    -in "$work/$name.csr" -out "$name.pem" 2>/dev/null
}

ca ca "rpcwire test CA"
ca other-ca "unrelated test CA"
leaf server ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth
leaf client ca rpcwire-client "DNS:rpcwire-client" clientAuth
leaf expired ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth 20200101000000Z 20200131000000Z
leaf future ca localhost "DNS:localhost,IP:127.0.0.1" serverAuth 20990101000000Z 20991231000000Z
leaf other-name ca elsewhere.test "DNS:elsewhere.test,IP:127.0.0.2" serverAuth
leaf other-client other-ca rpcwire-client "DNS:rpcwire-client" clientAuth
leaf expired-client ca rpcwire-client "DNS:rpcwire-client" clientAuth 20200101000000Z \
  20200131000000Z
chmod 600 ./*.key
chmod 644 ./*.pem

echo "made in $(pwd):"
for f in ca server client expired future other-name other-ca other-client expired-client; do
  subject=$(openssl x509 -in "$f.pem" -noout -subject -nameopt sep_multiline | sed -n 's/^ *CN=//p')
  until=$(openssl x509 -in "$f.pem" -noout -enddate | sed 's/^notAfter=//')
  printf '  %-18s %-20s until %s  (key %s.key, 0600)\n' "$f.pem" "CN=$subject" "$until" "$f"
done
echo "a proxy uses server.pem + server.key and trusts ca.pem for client certificates;"
echo "a client trusts ca.pem, connects to 127.0.0.1 or localhost, and may show client.pem + client.key"
