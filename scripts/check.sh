#!/usr/bin/env bash
# Builds and runs the whole test suite: Linux, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer, and the Windows cross build under Wine. Exits non-zero on the first failure.
# Usage: scripts/check.sh [preset ...]   (default: default asan tsan windows)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan windows)
jobs=$(nproc 2>/dev/null || echo 2)

native_only=--native-only
for p in "${presets[@]}"; do [ "$p" = windows ] && native_only=; done
scripts/deps.sh $native_only

run_preset() {
  local p=$1
  echo "==> [$p] configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "==> [$p] test"
  if [ "$p" = windows ]; then
    scripts/wine-env.sh ctest --preset "$p" -j "$jobs"
  else
    ctest --preset "$p" -j "$jobs"
  fi
}

for p in "${presets[@]}"; do run_preset "$p"; done
echo "==> all presets passed: ${presets[*]}"
