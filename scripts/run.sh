#!/usr/bin/env bash
# Sets up, builds the server and starts it in an application directory of its
# own (run/ below the project). Every data file and log lands there; stop it
# with Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build-run"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_BUILD_TESTS=OFF
cmake --build "$build" --target zelvan

appdir="$root/run"
mkdir -p "$appdir"
# The server's application directory is the one its executable lies in.
cp "$build/core/root/zelvan" "$appdir/zelvan.new"
mv -f "$appdir/zelvan.new" "$appdir/zelvan"
echo "Application directory: $appdir (logs in $appdir/log/ZELVAN)"
exec "$appdir/zelvan"
