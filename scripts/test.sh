#!/usr/bin/env bash
# Sets up, checks the formatting, builds every target with AddressSanitizer
# and UndefinedBehaviorSanitizer, runs every test (any sanitizer report fails
# the test that caused it), then builds the fuzz targets and runs each
# briefly from its seed corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/check-format.sh"

build="$root/build-test"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAN_SANITIZE=ON -DZELVAN_WERROR=ON -DZELVAN_BUILD_TESTS=ON -DZELVAN_BUILD_BENCH=ON
cmake --build "$build"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@")

"$root/scripts/fuzz.sh" "${ZELVAN_FUZZ_SECONDS:-10}"
