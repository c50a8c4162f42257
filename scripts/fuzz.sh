#!/usr/bin/env bash
# Builds every libFuzzer target under tests/fuzz with clang, ASan and UBSan,
# and runs each from its seed corpus for a bounded time. Any crash, leak,
# time-out or sanitizer report fails the run.
#   scripts/fuzz.sh                 a short smoke of every target (as in CI)
#   scripts/fuzz.sh 3600            an hour per target, for a deeper search
#   scripts/fuzz.sh 600 canalframe  one target
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
only="${2:-}"
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAN_FUZZ=ON -DZELVAN_BUILD_TESTS=OFF -DZELVAN_BUILD_BENCH=OFF >/dev/null
targets=()
for source in "$root"/tests/fuzz/fuzz_*.cpp; do
  name="$(basename "$source" .cpp)"
  [ -z "$only" ] || [ "$name" = "fuzz_$only" ] || continue
  targets+=("$name")
done
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export QT_QPA_PLATFORM=offscreen
results="$build/results"
mkdir -p "$results"
failed=0
for name in "${targets[@]}"; do
  corpus="$root/tests/fuzz/corpus/${name#fuzz_}"
  work="$results/$name"
  rm -rf "$work" && mkdir -p "$work/corpus"
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  if ! (cd "$work" && "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$work/corpus" "$corpus" \
        >"$work/log" 2>&1); then
    echo "FAILED: $name (log: $work/log)"
    tail -40 "$work/log"
    failed=1
  else
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)"
    echo "ok: $name runs=${runs:-?} ${cov}"
  fi
done
exit "$failed"
