#!/usr/bin/env bash
# Sets up, builds the server and the panel simulator, starts the simulator on
# loopback and the server beside it in an application directory of its own
# (run/ below the project). Every data file and journal lands there.
#
# On a terminal, the simulator's console reads this terminal (type "help",
# or "event 44 zone=5 part=1"); without one (nohup, a service manager, CI)
# both simply run. Ctrl+C, SIGINT or SIGTERM stops both. When either process
# ends by itself, the other is stopped too and the script says which ended
# and how.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

build="$root/build-run"
if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAN_BUILD_TESTS=OFF
fi
cmake --build "$build" --target zelvan zelvan-panelsim

appdir="$root/run"
mkdir -p "$appdir/Base"
exec 9>"$appdir/.run.lock"
if ! flock -n 9; then
  echo "scripts/run.sh: another run already serves $appdir; stop it first." >&2
  exit 1
fi

# The server's application directory is the one its executable lies in.
cp "$build/app/zelvan" "$appdir/zelvan.new"
mv -f "$appdir/zelvan.new" "$appdir/zelvan"

port="${ZELVAN_SIM_PORT:-15020}"
if [ ! -f "$appdir/Base/port.ini" ]; then
  printf '[Port]\nOn=true\nType=2\nHost=127.0.0.1\nIPort=%s\nAddressPP=1\n' "$port" > "$appdir/Base/port.ini"
fi

# Replies paced as a 115200-baud line would carry them: the idle link then
# polls a few hundred times a second instead of as fast as loopback allows.
sim_args=(--tcp "127.0.0.1:$port" --unit 1 --wire-baud 115200)
if [ -t 0 ]; then
  exec 3<&0
else
  sim_args+=(--no-control)
  exec 3</dev/null
fi
"$build/tools/panelsim/zelvan-panelsim" "${sim_args[@]}" <&3 &
sim=$!
server=

stopping=
stop_both() {
  stopping=1
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null || true
  kill -TERM "$sim" 2>/dev/null || true
}
trap stop_both INT TERM

for _ in $(seq 100); do
  (exec 2>/dev/null 8<>"/dev/tcp/127.0.0.1/$port") && break
  if ! kill -0 "$sim" 2>/dev/null; then
    wait "$sim" && status=0 || status=$?
    echo "scripts/run.sh: the panel simulator ended at start with status $status (is port $port busy? set ZELVAN_SIM_PORT)." >&2
    exit 1
  fi
  sleep 0.1
done

"$appdir/zelvan" </dev/null &
server=$!
logs="$appdir/log/ZELVAN"
cat <<INFO
Server (pid $server) running in $appdir
  configuration tool: TCP port 55321 (or "/Base/server.ini"), the local socket, UDP discovery on 45454
  journals in $logs: Info.log, Critical.log, Fatal.log, CanalLocalServer.log, CanalSTcpServer.log
Panel simulator (pid $sim) on Modbus TCP 127.0.0.1:$port, unit 1, paced as 115200 baud
INFO
[ -t 0 ] && echo "Simulator console on this terminal: type \"help\"; Ctrl+C stops both."

# Whichever ends first takes the other with it.
set +e
wait -n "$server" "$sim"
first=$?
while [ -z "$stopping" ] && kill -0 "$server" 2>/dev/null && kill -0 "$sim" 2>/dev/null; do
  wait -n "$server" "$sim"
  first=$?
done
if [ -z "$stopping" ]; then
  if kill -0 "$server" 2>/dev/null; then
    echo "scripts/run.sh: the panel simulator ended with status $first; stopping the server." >&2
  else
    echo "scripts/run.sh: the server ended with status $first; stopping the simulator." >&2
  fi
  stop_both
fi
wait "$server"
server_status=$?
wait "$sim" 2>/dev/null
echo "Server stopped with status $server_status."
exit "$server_status"
