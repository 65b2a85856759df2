#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
# Usage: scripts/deps.sh [--native-only | --build-only | --package]
#   --native-only: skip the Windows cross toolchain and Wine
#   --build-only:  what building the library, the command and the examples needs, and the README's
#                  next steps after the demo (pkg-config, man); no tests
#   --package:     what scripts/package-test.sh needs (building, pkg-config, man, systemd-analyze)
set -euo pipefail

# Building and testing: the library and its tests, the Python package's tests, the Wireshark
# dissector's capture test, clang for the check of the lock annotations, and what the README's
# next steps use: pkg-config for building against an installed tree, man-db for the manual page
# (and its test), python3-venv for the Python package's virtual environment; OpenSSL's headers for
# the TLS engine and its command for the certificates its tests make (scripts/make-test-ca.sh).
test_pkgs=(cmake ninja-build g++ libssl-dev googletest libgtest-dev pkg-config man-db python3
  python3-pytest python3-pip python3-setuptools python3-venv tshark clang openssl)
case "${1:-}" in
# The demo's build (the TLS engine's included: OpenSSL's headers), and the README's next steps
# after it (pkg-config, man).
--build-only) pkgs=(cmake ninja-build g++ libssl-dev pkg-config man-db) ;;
--package) pkgs=(cmake ninja-build g++ libssl-dev pkg-config man-db systemd) ;;
--native-only) pkgs=("${test_pkgs[@]}") ;;
"")
  pkgs=("${test_pkgs[@]}" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine)
  ;;
*)
  echo "usage: scripts/deps.sh [--native-only | --build-only | --package]" >&2
  exit 2
  ;;
esac

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done
[ ${#need[@]} -eq 0 ] && exit 0

echo "==> installing Debian packages: ${need[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "error: these packages are missing and this is not root: ${need[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
