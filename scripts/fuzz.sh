#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a while from its seed
# corpus. Exits non-zero when any target finds a crash, a leak or a hang.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_recv fuzz_params fuzz_probe fuzz_bridge fuzz_kvstore)
build=build/fuzz

# The Debian packages it needs, installed when missing (as scripts/deps.sh does): clang itself,
# then the compiler-rt package of that clang's version, which holds libFuzzer and the sanitizer
# runtimes (libclang-rt-N-dev; clang-N does not pull it in), and llvm-N for llvm-symbolizer, so
# a finding's stack shows file and line.
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_updated=0
install_missing() {
  local need=() p
  for p in "$@"; do have "$p" || need+=("$p"); done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "==> installing Debian packages: ${need[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
      sudo=(sudo)
    else
      echo "error: these packages are missing and this is not root: ${need[*]}" >&2
      return 1
    fi
  fi
  if [ $apt_updated -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq || return 1
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${need[@]}" >/dev/null
}
install_missing cmake ninja-build clang python3 || exit 1
clang_major=$(clang -dumpversion | cut -d. -f1)
case "$clang_major" in
  '' | *[!0-9]*)
    echo "error: cannot tell the version of clang ($(command -v clang))" >&2
    exit 1
    ;;
esac
install_missing "libclang-rt-$clang_major-dev" "llvm-$clang_major" || exit 1
# A one-line fuzzer tells a missing runtime apart from a fault of the project's build.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe_dir/probe.cc"
if ! clang++ -fsanitize=address,undefined,fuzzer "$probe_dir/probe.cc" -o "$probe_dir/probe" \
  2>"$probe_dir/err"; then
  echo "error: clang $clang_major cannot link a libFuzzer target:" >&2
  cat "$probe_dir/err" >&2
  exit 1
fi
symbolizer=/usr/lib/llvm-$clang_major/bin/llvm-symbolizer
[ -x "$symbolizer" ] || symbolizer=$(command -v llvm-symbolizer || true)
# -Wno-error=mismatched-tags: the C header declares the records as structs, the C++ code as
# classes, which matters only to the Microsoft ABI. (A plain -Wno- would not hold: the targets'
# own -Wall comes later on the command line and turns the warning back on.)
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags="$flags -Wno-error=mismatched-tags"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DRPCWIRE_BUILD_FUZZ=ON \
  -DRPCWIRE_BUILD_TESTS=OFF -DRPCWIRE_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null || exit 1
# The build's output (full of the mismatched-tags warnings) goes to a log, shown when it fails.
echo "==> [fuzz] build: ${targets[*]}"
if ! cmake --build "$build" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  grep -E -A12 "error|FAILED" "$build/build.log" | head -80
  echo "error: the fuzz build failed; see $build/build.log" >&2
  exit 1
fi
echo "==> [fuzz] running each target for $seconds s"
python3 fuzz/make_corpus.py || exit 1

failed=0
passed=0
for t in "${targets[@]}"; do
  # The run's own corpus grows in the build tree; the committed seeds stay as they are.
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  rm -rf "$artifacts"  # only this run's findings are reported
  mkdir -p "$work" "$artifacts"
  log="$build/$t.log"
  ASAN_SYMBOLIZER_PATH=$symbolizer ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "$t: ${execs:-?} executions (${rate:-?}/s), no findings"
    passed=$((passed + 1))
  else
    echo "$t: FINDING (exit $rc) after ${execs:-?} executions; see $log and $artifacts"
    grep -m3 -E "ERROR|SUMMARY|deadly signal" "$log" | sed 's/^/    /'
    # The build tree of a CI run is gone afterwards: the log keeps the stack and the input.
    grep -m1 -A12 -E "^ *#0 " "$log" | sed 's/^/    /'
    for f in "$artifacts"*; do
      [ -f "$f" ] || continue
      # Inputs are at most 4096 bytes (libFuzzer's default -max_len), so the whole one fits.
      echo "    input $f ($(stat -c %s "$f") bytes) in base64:"
      head -c 65536 "$f" | base64 -w 96 | sed 's/^/      /'
    done
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
