#!/usr/bin/env bash
# The server under hostile and unlucky load, in a Release build, each server
# on a loopback port in a temporary directory of its own. Prints:
#   - the delay a real client's build sees behind 3 silent, 1 trickling (a
#     byte a second) and 200 idle connections;
#   - five wrong passwords, then a good one (root only: a temporary local
#     user is created and removed; skipped otherwise);
#   - 1000 connections with a bad frame: what the log grew by;
#   - a build printing 300 MB: the worker's peak memory (VmHWM) with the
#     default cap of 64 MiB on the output the result carries;
#   - the soak: 1000 builds one after another and 8 x 100 concurrent, with
#     failures, and the server's descriptors, RSS, zombie children and
#     leftover build directories before and after.
# Usage: bench/reliability.sh [--short] [build-dir]
#   --short: tens of builds and a few hostile connections (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
if [ "${1:-}" = "--short" ]; then short=1; shift; fi
dir=${1:-build-release}
. bench/server_lib.sh
build_release "$dir"

if [ "$short" = 1 ]; then
  silent=3; trickle=1; idle=20; serial=30; conc=8; per=5; bad=200; out_mb=30
else
  silent=3; trickle=1; idle=200; serial=1000; conc=8; per=100; bad=1000; out_mb=300
fi

work=$(mktemp -d)
# The logon row's user must reach the server's directory below it.
chmod 755 "$work"
pid=""
user=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  # Other programs may hold the account files' lock for a moment: a few tries.
  if [ -n "$user" ]; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      userdel -r "$user" >/dev/null 2>&1 && break
      id -u "$user" >/dev/null 2>&1 || break
      sleep 0.3
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  rm -rf "$work/srv"; mkdir -m 1777 "$work/srv"
  start_server_in "$work/srv" "$@"
}
stop_server() { stop_server_pid; }
# The server's descriptors, RSS (kB), zombie children, leftover build dirs.
state() {
  local fds rss zombies dirs
  fds=$(ls "/proc/$pid/fd" | wc -l)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  zombies=$(ps -o stat= --ppid "$pid" | grep -c '^Z' || true)
  dirs=$(find "$work/srv" -maxdepth 1 -name 'tb*' | wc -l)
  echo "fds=$fds rss_kb=$rss zombies=$zombies leftover_dirs=$dirs"
}

failures=0
echo "== a real build behind hostile connections (-w 2)"
start_server -w 2
"$bench" hostile "$port" "$silent" 0 0 || failures=$((failures + 1))
"$bench" hostile "$port" 0 "$trickle" 0 || failures=$((failures + 1))
"$bench" hostile "$port" 0 0 "$idle" || failures=$((failures + 1))
stop_server

echo "== five wrong passwords, then a good one (-a 1)"
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null; then
  user="zebr$$"
  password="Pw-$$-r7"
  useradd -m -s /bin/sh "$user" >/dev/null 2>&1
  echo "$user:$password" | chpasswd
  start_server -a 1 -w 2
  "$bench" logon "$port" "$user" "$password" 5 || failures=$((failures + 1))
  stop_server
else
  echo "skipped: needs root to create a temporary user"
fi

echo "== $bad connections with a bad frame"
start_server
before=$(stat -c %s "$work/srv/zebServer.log")
"$bench" badframes "$port" "$bad" || failures=$((failures + 1))
sleep 1.2
"$bench" latency "$port" 1 >/dev/null
after=$(stat -c %s "$work/srv/zebServer.log")
echo "log_growth_bytes=$((after - before)) lines_with_peer=$(grep -c '^.* Client 127.0.0.1: ' "$work/srv/zebServer.log" || true)"
stop_server

echo "== a build printing $out_mb MB: the worker's peak memory"
start_server
(cd "$work" && exec "$client" -h "127.0.0.1@$port" \
  -b "head -c $((out_mb * 1000000)) /dev/zero | tr '\\0' x" >/dev/null 2>&1) &
cpid=$!
hwm=0
# The worker is the server's child: its VmHWM only grows, so the last look
# before it ends is its peak. Bounded: the client ends within its own limits.
while kill -0 "$cpid" 2>/dev/null; do
  for w in $(ps -o pid= --ppid "$pid"); do
    v=$(awk '/^VmHWM:/ {print $2}' "/proc/$w/status" 2>/dev/null || true)
    if [ -n "$v" ] && [ "$v" -gt "$hwm" ]; then hwm=$v; fi
  done
  sleep 0.05
done
rc=0
wait "$cpid" || rc=$?
echo "output_mb=$out_mb client_exit=$rc worker_vmhwm_kb=$hwm"
[ "$rc" = 0 ] || failures=$((failures + 1))
stop_server

echo "== soak: $serial builds one after another, then $conc x $per concurrent (-w 4)"
start_server -w 4
echo "before: $(state)"
"$bench" latency "$port" "$serial" || failures=$((failures + 1))
"$bench" throughput "$port" "$((conc * per))" "$conc" || failures=$((failures + 1))
sleep 1
echo "after:  $(state)"
echo "failed_runs=$failures"
stop_server
[ "$failures" = 0 ]
