#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (libraries instrumented for
# coverage, AddressSanitizer and UndefinedBehaviorSanitizer, which stops at
# the first finding) and runs each target for a bounded time.
# A crash leaves its input in the build dir and fails the script.
#
# Usage: tests/fuzz/run.sh [seconds in all, shared out over the targets (240)]
#                          [build dir (build-fuzz)]
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
total=${1:-240}
build=${2:-$src/build-fuzz}
# Absolute: some targets change their working directory before they run.
mkdir -p "$build"
build=$(cd "$build" && pwd)
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORM_FUZZ=ON -DVORM_TESTS=OFF -DVORM_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"

targets=()
for f in "$src"/tests/fuzz/*Fuzz.cpp; do
  targets+=("$(basename "$f" .cpp)")
done
ninja -C "$build" "${targets[@]}" FuzzSeeds

# Seeds of each target's own format, written by the system's own records.
rm -rf "$build/fuzz-seeds"
"$build/tests/fuzz/FuzzSeeds" "$build/fuzz-seeds"

# At least 10 s a target, however many there are.
secs=$(( total / ${#targets[@]} ))
[ "$secs" -ge 10 ] || secs=10

# Each target runs in private IPC, network and /tmp namespaces where the
# machine allows it: the segment targets use fixed System V keys, and the
# logging target resolves nothing and writes only below its own directory.
runner=()
if "$src/tests/tools/ns-run" true 2>/dev/null; then
  runner=("$src/tests/tools/ns-run")
fi

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/$t"
  corpus="$build/fuzz-corpus/$t"
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  seeds=()
  [ -d "$src/tests/fuzz/corpus/$t" ] && seeds+=("$src/tests/fuzz/corpus/$t")
  [ -d "$build/fuzz-seeds/$t" ] && seeds+=("$build/fuzz-seeds/$t")
  if [ ${#seeds[@]} -eq 0 ]; then
    echo "== $t has no seeds"
    status=1
  fi
  echo "== $t for ${secs}s"
  if ! ${runner[@]+"${runner[@]}"} "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$t-" "$corpus" "${seeds[@]}"; then
    echo "== $t FAILED (see $build/fuzz-artifacts)"
    status=1
  fi
done
exit $status
