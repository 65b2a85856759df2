#!/usr/bin/env bash
# Checks the library's lock annotations with clang's thread-safety analysis (a build of the library
# alone, no tests), then builds and runs the whole test suite: Linux, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer, and the Windows cross build under Wine. Exits
# non-zero on the first failure.
# Usage: scripts/check.sh [preset ...]   (default: clang-tsa default asan tsan windows)
#        RPCWIRE_JOBS=N scripts/check.sh  (parallel jobs for building and testing; default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(clang-tsa default asan tsan windows)
jobs=${RPCWIRE_JOBS:-$(nproc 2>/dev/null || echo 2)}

native_only=--native-only
for p in "${presets[@]}"; do [ "$p" = windows ] && native_only=; done
scripts/deps.sh $native_only

summary=()
# "default: 190 tests passed (3 skipped) in 2m05s (build 1m10s, tests 55s)": one line per preset.
run_preset() {
  local p=$1 t0 t1 t2 log counts skipped
  t0=$(date +%s)
  if [ "$p" = clang-tsa ]; then
    # Build only: the analysis runs in the compiler, and its warnings are errors.
    echo "==> [$p] lock analysis: build the library with clang -Wthread-safety"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs"
    summary+=("$(printf '%-8s build only, clean in %s' "$p:" "$(span $(($(date +%s) - t0)))")")
    return
  fi
  echo "==> [$p] configure and build"
  # Tests on, whatever an earlier configure of the same directory chose (scripts/demo.sh turns
  # them off in its own directory).
  cmake --preset "$p" -DRPCWIRE_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  t1=$(date +%s)
  echo "==> [$p] test"
  log=$(mktemp)
  local runner=()
  [ "$p" = windows ] && runner=(scripts/wine-env.sh)
  set +e
  "${runner[@]}" ctest --preset "$p" -j "$jobs" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  set -e
  t2=$(date +%s)
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)' "$log" || true)
  rm -f "$log"
  summary+=("$(printf '%-8s %s tests, %s failed, %s skipped in %s (build %s, tests %s)' "$p:" \
    "${counts##* }" "$(echo "$counts" | cut -d' ' -f1)" "$skipped" "$(span $((t2 - t0)))" \
    "$(span $((t1 - t0)))" "$(span $((t2 - t1)))")")
  if [ "$status" -ne 0 ]; then
    print_summary
    exit "$status"
  fi
}

span() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
print_summary() {
  echo "==> summary"
  for line in "${summary[@]}"; do echo "    $line"; done
}

for p in "${presets[@]}"; do run_preset "$p"; done
print_summary
echo "==> all presets passed: ${presets[*]}"
