#!/usr/bin/env bash
# Sets up, builds the server and the panel simulator, starts the simulator on
# loopback and the server beside it in an application directory of its own
# (run/ below the project). Every data file and log lands there. Type
# simulator commands (try "help", "event 44 zone=5 part=1") on this terminal;
# Ctrl+C stops both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build-run"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_BUILD_TESTS=OFF
cmake --build "$build" --target zelvan zelvan-panelsim

appdir="$root/run"
mkdir -p "$appdir/Base"
# The server's application directory is the one its executable lies in.
cp "$build/app/zelvan" "$appdir/zelvan.new"
mv -f "$appdir/zelvan.new" "$appdir/zelvan"

port="${ZELVAN_SIM_PORT:-15020}"
if [ ! -f "$appdir/Base/port.ini" ]; then
  printf '[Port]\nOn=true\nType=2\nHost=127.0.0.1\nIPort=%s\nAddressPP=1\n' "$port" > "$appdir/Base/port.ini"
fi

"$appdir/zelvan" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
echo "Server running in $appdir (logs in $appdir/log/ZELVAN); simulator on 127.0.0.1:$port."
"$build/tools/panelsim/zelvan-panelsim" --tcp "127.0.0.1:$port" --unit 1
