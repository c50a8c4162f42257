#!/usr/bin/env bash
# A long soak of the real server beside the simulated panel: the soak test
# (tests/system/tst_soak.cpp) run again and again, each time with a fresh
# seed and for longer than the suite runs it, on Modbus TCP, RTU over UDP and
# the serial line, until the time given is up. Built with the sanitizers.
#   scripts/soak.sh           four hours
#   scripts/soak.sh 3600      one hour
#   scripts/soak.sh 3600 900  one hour, 900 s per transport and run
# Every run's figures and, for a failed run, what happened with its seed go
# to build-soak/soak-<date>.log; the script fails when any run failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
total="${1:-14400}"
each="${2:-600}"
build="$root/build-soak"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAN_SANITIZE=ON -DZELVAN_WERROR=ON -DZELVAN_BUILD_TESTS=ON -DZELVAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tst_soak zelvan

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export QT_QPA_PLATFORM=offscreen
export LC_ALL=C.UTF-8
# QtTest stops a test function after five minutes unless told otherwise.
export QTEST_FUNCTION_TIMEOUT=$(((3 * each + 600) * 1000))
log="$build/soak-$(date +%Y%m%d-%H%M%S).log"
end=$((SECONDS + total))
runs=0
failed=0
while [ "$SECONDS" -lt "$end" ]; do
  seed=$((RANDOM * 32768 + RANDOM))
  runs=$((runs + 1))
  echo "== run $runs, seed $seed, $each s per transport" | tee -a "$log"
  if ZELVAN_SOAK_SEED="$seed" ZELVAN_SOAK_SECONDS="$each" \
      "$build/tests/tst_soak" soak -maxwarnings 0 >>"$log" 2>&1; then
    echo "ok" | tee -a "$log"
  else
    echo "FAILED: seed $seed (details in $log)" | tee -a "$log"
    failed=$((failed + 1))
  fi
  grep -E "^QINFO.*: events" "$log" | tail -3
done
echo "$runs runs, $failed failed; figures in $log"
[ "$failed" -eq 0 ]
