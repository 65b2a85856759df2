#!/usr/bin/env bash
# Checks the library's lock annotations with clang's thread-safety analysis (a build of the library
# alone, no tests), then builds and runs the whole test suite: Linux, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer, and the Windows cross build under Wine. Every preset
# runs even after one failed, so one run tells which pass; the summary names each preset's outcome
# and the script exits non-zero at the end when any failed.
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
failed=()
# "default: 190 tests, 0 failed, 3 skipped in 2m05s (build 1m10s, tests 55s)": one line per preset.
run_preset() {
  local p=$1 t0 t1 t2 log counts skipped
  t0=$(date +%s)
  if [ "$p" = clang-tsa ]; then
    # Build only: the analysis runs in the compiler, and its warnings are errors.
    echo "==> [$p] lock analysis: build the library with clang -Wthread-safety"
    if ! { cmake --preset "$p" >/dev/null && cmake --build --preset "$p" -j "$jobs"; }; then
      summary+=("$(printf '%-8s FAILED: the build failed after %s' "$p:" \
        "$(span $(($(date +%s) - t0)))")")
      failed+=("$p")
      return
    fi
    summary+=("$(printf '%-8s build only, clean in %s' "$p:" "$(span $(($(date +%s) - t0)))")")
    return
  fi
  echo "==> [$p] configure and build"
  # Tests on, whatever an earlier configure of the same directory chose (scripts/demo.sh turns
  # them off in its own directory).
  if ! { cmake --preset "$p" -DRPCWIRE_BUILD_TESTS=ON >/dev/null &&
    cmake --build --preset "$p" -j "$jobs"; }; then
    summary+=("$(printf '%-8s FAILED: the build failed after %s, no test ran' "$p:" \
      "$(span $(($(date +%s) - t0)))")")
    failed+=("$p")
    return
  fi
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
  local verdict=""
  if [ "$status" -ne 0 ]; then
    verdict="FAILED (ctest status $status): "
    failed+=("$p")
  fi
  summary+=("$(printf '%-8s %s%s tests, %s failed, %s skipped in %s (build %s, tests %s)' "$p:" \
    "$verdict" "${counts##* }" "$(echo "$counts" | cut -d' ' -f1)" "$skipped" \
    "$(span $((t2 - t0)))" "$(span $((t1 - t0)))" "$(span $((t2 - t1)))")")
}

span() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
print_summary() {
  echo "==> summary"
  for line in "${summary[@]}"; do echo "    $line"; done
}

for p in "${presets[@]}"; do run_preset "$p"; done
print_summary
if [ ${#failed[@]} -gt 0 ]; then
  echo "==> failed: ${failed[*]} (of ${presets[*]})"
  exit 1
fi
echo "==> all presets passed: ${presets[*]}"
