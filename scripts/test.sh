#!/usr/bin/env bash
# Sets up, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Any sanitizer report fails
# the test that caused it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build-test"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAN_SANITIZE=ON -DZELVAN_WERROR=ON -DZELVAN_BUILD_TESTS=ON -DZELVAN_BUILD_BENCH=ON
cmake --build "$build"
cd "$build"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
